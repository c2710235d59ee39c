// Internal: the text of every cell of a data chunk, as DuckDB prints values.
//
// VARCHAR columns are read in place. Integers, booleans, doubles, decimals,
// dates and timestamps are written here straight from the typed vectors;
// every other column is cast to VARCHAR once per chunk with DuckDB's default
// (context-free) cast, and such values inside LIST, ARRAY, MAP and STRUCT
// values get the text they have in a column of their own.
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
  kQuotedPlain,  // in double quotes; the text never needs escaping (dates, timestamps)
  kNumber,    // DuckDB's text as it is (integers, decimals, booleans)
  kFloat,     // as kNumber, but NaN and the infinities are quoted
  kDouble,    // as kFloat, for DOUBLE
};

JsonKind json_kind_of(const duckdb::LogicalType& type);

// The longest text a column written here (not cast by DuckDB) may have.
inline constexpr std::size_t kMaxOwnText = 48;

// Writes the text of row r of a column written here straight to 'out' (room
// for kMaxOwnText bytes) and returns its length; for a chunk loaded without
// its own texts (see ChunkTexts::load). Valid while the chunk is.
struct OwnWriter {
  std::size_t (*put)(const OwnWriter& w, duckdb::idx_t r, char* out) = nullptr;
  const void* data = nullptr;  // the column's values
  std::uint8_t width = 0;      // DECIMAL only
  std::uint8_t scale = 0;
};

// Raw access to one column's texts of a loaded chunk, for tight loops.
// Valid while the ChunkTexts and its chunk are. With 'writer.put' set the
// texts are not there: 'writer' writes each one where it is wanted.
struct CellColumn {
  const std::uint32_t* start = nullptr;        // texts written here: arena[start[r], start[r+1])
  const char* arena = nullptr;
  const duckdb::string_t* strings = nullptr;   // otherwise one string_t per row
  const std::uint64_t* validity = nullptr;     // null: every row valid
  OwnWriter writer;

  bool valid(duckdb::idx_t r) const {
    return validity == nullptr || ((validity[r >> 6] >> (r & 63)) & 1) != 0;
  }
  std::string_view text(duckdb::idx_t r) const {
    if (start != nullptr) return std::string_view(arena + start[r], start[r + 1] - start[r]);
    return std::string_view(strings[r].GetData(), strings[r].GetSize());
  }
};

class ChunkTexts {
 public:
  explicit ChunkTexts(const std::vector<duckdb::LogicalType>& types);

  // Prepares the texts of 'chunk' (flat vectors, as Fetch hands them out).
  // The chunk must outlive the use of text().
  void load(duckdb::DataChunk& chunk);
  // The same for rows [from, from + count) of 'chunk' only; rows are then
  // numbered from 0 (row 0 is the chunk's row 'from'). Without 'own_texts'
  // the columns written here keep no texts: column() hands out a writer for
  // them instead, and text() and text_bytes() must not be asked for them.
  void load(duckdb::DataChunk& chunk, duckdb::idx_t from, duckdb::idx_t count,
            bool own_texts = true);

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

  CellColumn column(std::size_t col) const {
    CellColumn c;
    if (writers_[col].put != nullptr) {
      c.writer = writers_[col];
    } else if (own_[col]) {
      c.start = owned_[col].start.data();
      c.arena = owned_[col].arena.get();
    } else {
      c.strings = strings_[col];
    }
    c.validity = validity_[col]->GetData();
    return c;
  }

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
  OwnWriter own_writer(std::size_t col, duckdb::Vector& src) const;
  // Casts a nested column that holds values written here (nested_own_).
  void cast_nested(std::size_t col, duckdb::Vector& src, duckdb::idx_t count);

  std::vector<duckdb::LogicalType> types_;
  std::vector<bool> direct_;  // VARCHAR: no cast needed
  std::vector<bool> own_;     // written by write_own
  std::vector<OwnTexts> owned_;
  std::vector<OwnWriter> writers_;  // loads without own texts only
  std::vector<std::unique_ptr<duckdb::Vector>> casts_;
  std::vector<bool> nested_own_;  // LIST/ARRAY/MAP/STRUCT holding values written here
  std::vector<duckdb::LogicalType> text_leaves_;  // their types with text leaves
  std::vector<std::unique_ptr<duckdb::Vector>> slices_;  // partial loads only
  std::vector<duckdb::Vector*> sources_;
  std::vector<const duckdb::string_t*> strings_;
  std::vector<const duckdb::ValidityMask*> validity_;
};

}  // namespace quib_rev
