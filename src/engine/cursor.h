// Internal: the cursor registry and the page reader.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "duckdb.hpp"

namespace quib_rev {

// A page read in the background, or the text of its failure. The error
// crosses threads as text, not as an exception object.
struct PrefetchedPage {
  CursorPage page;
  bool failed = false;
  std::string error;
};

// Memory for the encoded rows of one chunk, kept by a cursor between pages.
struct PartBuffer {
  std::unique_ptr<char[]> data;  // uninitialised: only written bytes are read
  std::size_t capacity = 0;
};

// One open streaming query. Shared by the registry and the calls using it.
// Invariant: at most one page read runs at a time (a fetch either takes the
// pending prefetch or reads itself), so the fields below 'mutex' are touched
// by one thread at a time.
struct Cursor {
  ~Cursor();  // waits for a pending prefetch before the result goes

  std::shared_ptr<duckdb::Connection> connection;
  std::unique_ptr<duckdb::QueryResult> result;
  std::vector<ColumnDesc> columns;  // ABAP names, DuckDB type texts
  std::size_t lane = 0;              // the reader lane of all its page reads

  std::mutex mutex;  // serialises fetches of this cursor
  bool exhausted = false;
  std::int64_t page_rows = 0;
  std::future<PrefetchedPage> prefetch;
  // Buffers of earlier page parts, reused by the next pages' parts (touched
  // only by the page reader, like the fields above).
  std::vector<PartBuffer> spare_parts;
  std::size_t last_page_bytes = 0;  // size of the previous page's document
};

class CursorRegistry {
 public:
  static constexpr std::size_t kMaxCursors = 64;

  std::mutex mutex;  // guards cursors and next_id only
  std::unordered_map<std::string, std::shared_ptr<Cursor>> cursors;
  std::int64_t next_id = 0;
};

// Reads the next page of 'cursor' (whole data chunks until at least
// 'page_rows' rows). Throws "DuckDB query failed: ..." on a DuckDB error.
CursorPage fetch_page(Cursor& cursor, std::int64_t page_rows);

// ABAP names for a result's columns: abap_column_name of each, made unique.
std::vector<std::string> unique_abap_names(const std::vector<std::string>& names);

}  // namespace quib_rev
