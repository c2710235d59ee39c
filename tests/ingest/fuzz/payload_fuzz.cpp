// Arbitrary bytes as an ingest package: inflated (envelope, gzip or plain,
// under a small limit) and then read as a binary sXML table, as the ingest
// does. Runtime errors are expected; out-of-bounds reads, leaks, undefined
// behaviour and an output buffer grown past the limit are not. Also checks
// the two inflaters against each other, and the ingest's inflating (magic
// check and shared budget) against them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/formats/formats.h"

namespace {

constexpr std::size_t kLimit = 256 << 10;

using Inflater = std::string_view (*)(std::string_view, std::size_t, quib_rev::InflateBuffer&);

// The inflated bytes, or the error text prefixed with '!'. Each inflater
// keeps its buffer from input to input, as a worker thread does.
std::string outcome(Inflater inflate, std::string_view in, quib_rev::InflateBuffer& buffer) {
  try {
    const std::string_view out = inflate(in, kLimit, buffer);
    if (buffer.capacity() > kLimit + 1 + 4096) std::abort();  // past the limit plus one page
    return std::string(out);
  } catch (const std::runtime_error& e) {
    return std::string("!") + e.what();
  }
}

quib_rev::InflateBuffer fast_buffer, slow_buffer, rule_buffer;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string fast = outcome(&quib_rev::inflate_payload, in, fast_buffer);
  std::string slow = fast;
  if (quib_rev::is_compressed_payload(in)) {
    // Where both inflate, they give the same bytes; where the fast one fails,
    // the text is the streaming one's. (The whole-buffer inflater accepts a
    // few malformed Huffman tables that zlib refuses.)
    slow = outcome(&quib_rev::inflate_payload_zlib, in, slow_buffer);
    const bool fast_failed = !fast.empty() && fast[0] == '!';
    const bool slow_failed = !slow.empty() && slow[0] == '!';
    if (fast != slow && (fast_failed || !slow_failed)) std::abort();
  }
  // As the ingest inflates it: held to be binary sXML, under a budget of
  // half the limit. It gives the bytes inflate_payload gives, or fails where
  // the magic is missing or the budget is short (or as the streaming
  // inflater fails), and never holds more than the budget.
  {
    quib_rev::InflateBudget budget;
    quib_rev::InflateLease lease(budget, kLimit / 2);
    std::string ruled;
    try {
      ruled = std::string(quib_rev::inflate_package(
          in, quib_rev::InflateRules{kLimit, true, &lease}, rule_buffer));
    } catch (const std::runtime_error& e) {
      ruled = std::string("!") + e.what();
    }
    const bool fast_ok = fast.empty() || fast[0] != '!';
    if (budget.peak() > kLimit / 2 || budget.in_use() != lease.held()) std::abort();
    if (ruled == "!sXML: missing BXML magic") {
      if (fast_ok && (fast.size() < 4 || fast.compare(0, 4, "BXML") == 0)) std::abort();
    } else if (ruled.rfind("!inflate budget exceeded: ", 0) == 0) {
      if (fast_ok && fast.size() <= kLimit / 2) std::abort();
    } else if (fast_ok && ruled != fast && ruled != slow) {
      std::abort();
    }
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
