// Helpers of the ingest tests: binary sXML packages and their compressed
// forms, built here with zlib itself.
#pragma once

#include <zlib.h>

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

// Deflate of 'bytes': raw (window bits -15) or gzip (31).
inline std::string deflate_with(const std::string& bytes, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// The envelope: "QUBZ" and raw deflate.
inline std::string qubz(const std::string& bytes) { return "QUBZ" + deflate_with(bytes, -15); }
inline std::string gzip(const std::string& bytes) { return deflate_with(bytes, 31); }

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
