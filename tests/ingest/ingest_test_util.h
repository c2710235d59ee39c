// Helpers of the ingest tests: binary sXML packages and their compressed
// forms.
#pragma once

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
