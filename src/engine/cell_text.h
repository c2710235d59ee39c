// Internal: the text of every cell of a data chunk, as DuckDB prints values.
//
// VARCHAR columns are read in place. Integers, booleans and floating values
// are written here straight from the typed vectors; every other column is
// cast to VARCHAR once per chunk with DuckDB's default (context-free) cast.
// Both give the same text as Value::ToString without a Value per cell.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "duckdb.hpp"

namespace quib_rev {

// How a column's values are placed into a JSON row.
enum class JsonKind : unsigned char {
  kQuoted,    // text in double quotes, escaped
  kNumber,    // DuckDB's text as it is (integers, decimals, booleans)
  kFloat,     // as kNumber, but NaN and the infinities are quoted
  kDouble,    // as kFloat, for DOUBLE
};

JsonKind json_kind_of(const duckdb::LogicalType& type);

class ChunkTexts {
 public:
  explicit ChunkTexts(const std::vector<duckdb::LogicalType>& types);

  // Prepares the texts of 'chunk' (flat vectors, as Fetch hands them out).
  // The chunk must outlive the use of text().
  void load(duckdb::DataChunk& chunk);

  bool is_null(std::size_t col, duckdb::idx_t row) const {
    return !validity_[col]->RowIsValid(row);
  }
  std::string_view text(std::size_t col, duckdb::idx_t row) const {
    if (own_[col]) {
      const OwnTexts& o = owned_[col];
      return std::string_view(o.arena.get() + o.start[row], o.start[row + 1] - o.start[row]);
    }
    const duckdb::string_t& s = strings_[col][row];
    return std::string_view(s.GetData(), s.GetSize());
  }
  // Total bytes of the texts of the first 'count' rows of a column.
  std::size_t text_bytes(std::size_t col, duckdb::idx_t count) const;

  // Raw source vector of a column (for checks on the typed values).
  duckdb::Vector& source(std::size_t col) const { return *sources_[col]; }

 private:
  // Texts written here: all of one column's texts back to back; row r is
  // arena[start[r], start[r + 1]) (empty for NULL).
  struct OwnTexts {
    std::unique_ptr<char[]> arena;  // left uninitialised: written before read
    std::vector<std::uint32_t> start;
  };
  void write_own(std::size_t col, duckdb::Vector& src, duckdb::idx_t count);

  std::vector<duckdb::LogicalType> types_;
  std::vector<bool> direct_;  // VARCHAR: no cast needed
  std::vector<bool> own_;     // written by write_own
  std::vector<OwnTexts> owned_;
  std::vector<std::unique_ptr<duckdb::Vector>> casts_;
  std::vector<duckdb::Vector*> sources_;
  std::vector<const duckdb::string_t*> strings_;
  std::vector<const duckdb::ValidityMask*> validity_;
};

}  // namespace quib_rev
