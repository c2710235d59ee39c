// Helpers of the ingest tests: binary sXML packages and their compressed
// forms.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/formats/formats.h"

namespace ingest_test {

// A binary sXML table; an empty cell text is written as a cell without text.
inline std::string bxml(const std::vector<std::string>& columns,
                        const std::vector<std::vector<std::string>>& rows) {
  quib_rev::BxmlWriter w(columns);
  for (const auto& row : rows) {
    w.begin_row();
    for (std::size_t i = 0; i < row.size(); ++i) w.add_cell(i, row[i].data(), row[i].size());
    w.end_row();
  }
  return w.finish();
}

// The compressed forms at zlib's default level: the "QUBZ" envelope with a
// raw deflate stream, and gzip.
inline std::string qubz(const std::string& bytes) {
  return quib_rev::deflate_payload(bytes, false, 6);
}
inline std::string gzip(const std::string& bytes) { return quib_rev::deflate_payload(bytes, true, 6); }

// A compressed package that inflates to 'head' followed by 'mib' MiB of
// zero bytes: about 1 KB per MiB, so 1024 MiB make a bomb of about 1 MB. Built
// without compressing the zeros themselves: after a full flush the raw
// deflate of one MiB of zeros does not depend on what came before, so the
// stream is that piece 'mib' times and a final empty block.
inline std::string zero_bomb(std::size_t mib, bool gzip, const std::string& head = "") {
  const std::string zeros(std::size_t{1} << 20, '\0');
  auto deflate_all = [](z_stream& z, const std::string& in, int flush) {
    std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, flush) == Z_STREAM_ERROR || z.avail_in != 0) throw std::runtime_error("deflate");
    out.resize(out.size() - z.avail_out);
    return out;
  };
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflate");
  }
  const std::string first = deflate_all(z, head, Z_FULL_FLUSH);
  const std::string piece = deflate_all(z, zeros, Z_FULL_FLUSH);
  const std::string last = deflate_all(z, "", Z_FINISH);
  deflateEnd(&z);
  std::string out = gzip ? std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) : "QUBZ";
  out += first;
  for (std::size_t i = 0; i < mib; ++i) out += piece;
  out += last;
  if (gzip) {
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
    const uLong one = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    for (std::size_t i = 0; i < mib; ++i) crc = crc32_combine(crc, one, static_cast<z_off_t>(zeros.size()));
    const std::uint64_t size = head.size() + (std::uint64_t{mib} << 20);
    for (std::uint64_t v : {std::uint64_t{crc}, size}) {
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>(v >> (8 * b) & 0xFF));
    }
  }
  return out;
}

inline std::string hex(const std::string& bytes) {
  static const char k[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

}  // namespace ingest_test
