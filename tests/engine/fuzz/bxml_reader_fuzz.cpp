// Feeds arbitrary bytes to the binary sXML reader: it may throw its runtime
// errors, but must never read out of bounds or hand out dangling views.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "engine/formats/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  std::size_t sink = 0;
  try {
    quib_rev::read_bxml_table(
        payload,
        [&](const std::vector<std::string>& cols) {
          for (const auto& c : cols) sink += c.size();
        },
        [&](const std::vector<quib_rev::BxmlCell>& cells) {
          // Touch every byte of every view.
          for (const auto& c : cells) {
            if (c) {
              for (char ch : *c) sink += static_cast<unsigned char>(ch);
            }
          }
        });
  } catch (const std::runtime_error&) {
  }
  return sink == 42 ? 0 : 0;
}
