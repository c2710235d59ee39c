// Feeds arbitrary bytes to NiBuffer in varying chunk sizes and checks every
// frame against a straightforward parse of the same stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rfc/wire/wire.h"

using namespace quib_proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: payload limit (small, so the refusal path is reached);
  // second: chunk size seed.
  const std::uint64_t limit = std::uint64_t{data[0]} * 16;
  const std::size_t chunk = 1 + data[1] % 64;
  ByteView stream(data + 2, size - 2);

  NiBuffer buffer(limit);
  std::size_t expect_at = 0;  // reference parser position in `stream`
  bool failed = false;
  for (std::size_t at = 0; at < stream.size() && !failed;) {
    std::size_t n = std::min(chunk, stream.size() - at);
    buffer.append(stream.subspan(at, n));
    at += n;
    for (;;) {
      auto taken = buffer.take_frame();
      if (!taken) {
        std::uint64_t length = load_be32(stream.data() + expect_at);
        if (length <= limit || taken.error().length != length) std::abort();
        failed = true;
        break;
      }
      if (!taken->has_value()) break;
      ByteView frame = **taken;
      std::uint64_t length = load_be32(stream.data() + expect_at);
      if (frame.size() != length) std::abort();
      if (!frame.empty() && std::memcmp(frame.data(), stream.data() + expect_at + 4, length) != 0)
        std::abort();
      expect_at += 4 + length;
    }
    if (buffer.unconsumed() != at - expect_at && !failed) std::abort();
  }
  return 0;
}
