// sxml_pack: tab-separated rows on standard input become one binary sXML
// package on standard output, the table the ABAP client sends as IV_XDATA.
//
//   sxml_pack [--qubz | --gzip] < rows.tsv > package
//
// The first line names the columns, every further line is one row; fields
// are separated by tabs, and an empty field is a cell without text. --qubz
// wraps the package in the "QUBZ" envelope (raw deflate), --gzip in gzip.
#include <zlib.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "engine/formats/formats.h"

namespace {

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == '\t') {
      out.emplace_back();
    } else if (c != '\r') {
      out.back() += c;
    }
  }
  return out;
}

int usage() {
  std::fprintf(stderr, "usage: sxml_pack [--qubz | --gzip] < rows.tsv > package\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string form = argc > 1 ? argv[1] : "";
  if (argc > 2 || (!form.empty() && form != "--qubz" && form != "--gzip")) return usage();
  std::string line;
  if (!std::getline(std::cin, line)) return usage();
  const std::vector<std::string> columns = fields(line);
  if (columns.size() > quib_rev::kBxmlMaxColumns) {
    std::fprintf(stderr, "sxml_pack: more than %zu columns\n", quib_rev::kBxmlMaxColumns);
    return 1;
  }
  for (const std::string& c : columns) {
    if (c.empty() || c.size() > 255) {
      std::fprintf(stderr, "sxml_pack: column names are 1 to 255 bytes\n");
      return 1;
    }
  }
  quib_rev::BxmlWriter writer(columns);
  while (std::getline(std::cin, line)) {
    if (line.empty() || line == "\r") continue;
    const std::vector<std::string> row = fields(line);
    writer.begin_row();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i < row.size() && !row[i].empty()) {
        writer.add_cell(i, row[i].data(), row[i].size());
      } else {
        writer.add_cell(i, nullptr, 0);
      }
    }
    writer.end_row();
  }
  std::string package = writer.finish();
  if (form == "--qubz" || form == "--gzip") {
    try {
      package = quib_rev::deflate_payload(package, form == "--gzip", Z_BEST_COMPRESSION);
    } catch (const std::exception&) {
      std::fprintf(stderr, "sxml_pack: deflate failed\n");
      return 1;
    }
  }
  std::fwrite(package.data(), 1, package.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
