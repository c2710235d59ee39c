// Arbitrary bytes as an ingest package: inflated (envelope, gzip or plain,
// under a small limit) and then read as a binary sXML table, as the ingest
// does. Runtime errors are expected; out-of-bounds reads, leaks and
// undefined behaviour are not. Also checks the two inflaters against each
// other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/formats/formats.h"

namespace {

constexpr std::size_t kLimit = 256 << 10;

// The inflated bytes, or the error text prefixed with '!'.
std::string outcome(std::string (*inflate)(std::string_view, std::size_t), std::string_view in) {
  try {
    return inflate(in, kLimit);
  } catch (const std::runtime_error& e) {
    return std::string("!") + e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string fast = outcome(&quib_rev::inflate_payload, in);
  if (quib_rev::is_compressed_payload(in)) {
    // Where both inflate, they give the same bytes; where the fast one fails,
    // the text is the streaming one's. (The whole-buffer inflater accepts a
    // few malformed Huffman tables that zlib refuses.)
    const std::string slow = outcome(&quib_rev::inflate_payload_zlib, in);
    const bool fast_failed = !fast.empty() && fast[0] == '!';
    const bool slow_failed = !slow.empty() && slow[0] == '!';
    if (fast != slow && (fast_failed || !slow_failed)) std::abort();
  }
  if (!fast.empty() && fast[0] == '!') return 0;
  std::size_t sink = 0;
  try {
    quib_rev::read_bxml_table(
        fast, [&](const std::vector<std::string>& cols) { sink += cols.size(); },
        [&](const std::vector<quib_rev::BxmlCell>& cells) {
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
