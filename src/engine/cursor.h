// Internal: the cursor registry, the read-ahead of a cursor's chunks and the
// page reader.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "engine/task_pool.h"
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

// The chunks of a cursor's streamed result, read ahead by a thread of the
// cursor's own. DuckDB hands a streamed result over one chunk at a time and
// answers the query's opening once its (small, default) buffer is full; this
// thread keeps the query running from then on, up to 'budget' bytes of
// chunks ahead of the pages. A slow read stalls only its own cursor.
//
// Invariant: 'result' is used by the thread alone once it runs; the queue
// fields are guarded by 'mutex'; after 'ended' nothing more is queued.
class ChunkReadAhead {
 public:
  ChunkReadAhead(std::shared_ptr<duckdb::Connection> connection,
                 std::unique_ptr<duckdb::QueryResult> result, std::size_t budget);
  // Stops the thread: interrupts a DuckDB read in progress and joins it.
  ~ChunkReadAhead();
  ChunkReadAhead(const ChunkReadAhead&) = delete;
  ChunkReadAhead& operator=(const ChunkReadAhead&) = delete;

  // The next chunk in result order (waits for it), or null at the end.
  // Throws "DuckDB query failed: ..." when the query failed before it; the
  // failure stays, so every later call throws it again.
  std::unique_ptr<duckdb::DataChunk> next();

 private:
  void run();

  std::shared_ptr<duckdb::Connection> connection_;
  std::unique_ptr<duckdb::QueryResult> result_;
  const std::size_t budget_;

  std::mutex mutex_;
  std::condition_variable changed_;
  struct Queued {
    std::unique_ptr<duckdb::DataChunk> chunk;
    std::size_t bytes;  // counted against the budget
  };
  std::deque<Queued> chunks_;
  std::size_t queued_bytes_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  std::string error_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything above is set
};

// One open streaming query. Shared by the registry and the calls using it.
// Invariant: at most one page read runs at a time (a fetch either takes the
// pending prefetch or reads itself), so the fields below 'mutex' are touched
// by one thread at a time.
struct Cursor {
  ~Cursor();  // waits for a pending prefetch, then stops the read-ahead

  std::vector<ColumnDesc> columns;  // ABAP names, DuckDB type texts
  std::vector<duckdb::LogicalType> types;
  // Null for a statement without a result set: such a cursor is exhausted
  // from the start and holds no connection.
  std::unique_ptr<ChunkReadAhead> chunks;
  bool counts = true;  // takes one of the open-cursor slots

  // Time of the last open or fetch (steady clock), and the fetches running.
  std::atomic<std::int64_t> last_used_ns{0};
  std::atomic<int> fetching{0};

  std::mutex mutex;  // serialises fetches of this cursor
  bool exhausted = false;
  std::int64_t page_rows = 0;
  std::size_t page_max_bytes = 0;  // fixed with page_rows at the first fetch
  // The thread of this cursor's background page reads (started with the
  // first one), so that no other cursor's page can hold it up.
  std::unique_ptr<TaskPool> reader;
  std::future<PrefetchedPage> prefetch;
  // Buffers of earlier page parts, reused by the next pages' parts (touched
  // only by the page reader, like the fields above).
  std::vector<PartBuffer> spare_parts;
  std::size_t last_page_bytes = 0;  // size of the previous page's document
  std::size_t widest_row_bytes = 0;  // most encoded bytes per row of any part
};

class CursorRegistry {
 public:
  static constexpr std::size_t kMaxCursors = 64;

  std::mutex mutex;  // guards cursors, counted and next_id only
  std::unordered_map<std::string, std::shared_ptr<Cursor>> cursors;
  std::size_t counted = 0;  // cursors that take a slot
  std::int64_t next_id = 0;
};

// Reads the next page of 'cursor': whole data chunks until at least
// 'cursor.page_rows' rows or 'cursor.page_max_bytes' bytes. Throws
// "DuckDB query failed: ..." on a DuckDB error.
CursorPage fetch_page(Cursor& cursor);

// ABAP names for a result's columns: abap_column_name of each, made unique.
std::vector<std::string> unique_abap_names(const std::vector<std::string>& names);

}  // namespace quib_rev
