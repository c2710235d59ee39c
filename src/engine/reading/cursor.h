// engine/reading: queries and cursors, a caller's SQL run and its answer read
// back as JSON rows or as pages of sXML; the text of result cells, the worker
// threads that render them and the memory of large answers. Of the engine it
// includes engine.h and the helpers beside it at the root, engine/locks and
// engine/formats; never engine/loading.
//
// Internal: the cursor registry, the read-ahead of a cursor's chunks and the
// page reader.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "engine/reading/task_pool.h"
#include "duckdb.hpp"

namespace quib_rev {

// A page read in the background, or the text of its failure. The error
// crosses threads as text, not as an exception object.
struct PrefetchedPage {
  CursorPage page;
  bool failed = false;
  std::string error;
};

// Memory for the encoded rows of one part of a page, kept by a cursor
// between pages.
struct PartBuffer {
  std::unique_ptr<char[]> data;  // uninitialised: only written bytes are read
  std::size_t capacity = 0;
  std::vector<std::size_t> ends;  // where each encoded row ends in 'data'
};

// The encoded rows of one part of a page: bytes [0, len) of 'memory', row r
// ending at memory.ends[r].
struct PagePart {
  PartBuffer memory;
  std::size_t len = 0;
  std::int64_t rows = 0;
};

// Rows [from, to) of a chunk of a cursor's result.
struct ChunkRows {
  std::shared_ptr<duckdb::DataChunk> chunk;
  duckdb::idx_t from = 0;
  duckdb::idx_t to = 0;
};

// The chunks of a cursor's streamed result, read ahead by a thread of the
// cursor's own. DuckDB hands a streamed result over one chunk at a time; the
// cursor's connection keeps DuckDB's own stream buffer at one chunk (its
// count of a chunk's size leaves out the bytes of long texts, so a larger
// buffer would hold any number of bytes of wide rows), and this thread keeps
// the query running from then on, up to 'budget' bytes of chunks ahead of the
// pages: the chunks queued and the one the page reader holds. A chunk larger
// than the budget is read only once the reader has let go of the one before.
// A slow read stalls only its own cursor. The thread wakes no other thread
// but the page reader waiting for a chunk: it is what the pages wait for, so
// its time goes to DuckDB alone (the page reader hands the rows to the
// render pool).
//
// Invariant: 'result' is used by the thread alone once it runs; the queue
// fields are guarded by 'mutex'; after 'ended' or 'stopping' nothing more is
// queued.
class ChunkReadAhead {
 public:
  ChunkReadAhead(std::shared_ptr<duckdb::Connection> connection,
                 std::unique_ptr<duckdb::QueryResult> result, std::size_t budget);
  // Stops (see stop) and joins the thread: waits for a DuckDB read in
  // progress to give up.
  ~ChunkReadAhead();
  ChunkReadAhead(const ChunkReadAhead&) = delete;
  ChunkReadAhead& operator=(const ChunkReadAhead&) = delete;

  // The next chunk in result order, all its rows (waits for it), or no
  // chunk at the end. The chunk returned before counts against the budget
  // until this call. Throws "DuckDB query failed: ..." when the query failed
  // before it (the failure stays, so every later call throws it again), and
  // "cursor closed" after stop.
  ChunkRows next();

  // Returns at once: interrupts the DuckDB read in progress, stops reading
  // and wakes a waiting next(). Thread-safe; for closing the cursor.
  void stop();

  // What the read-ahead holds now (for tests and measurements).
  struct Backlog {
    std::size_t rows = 0;   // of the chunks queued and the one last handed out
    std::size_t bytes = 0;  // the same chunks, as counted against the budget
    bool waiting = false;   // the thread waits for room, or has ended
  };
  Backlog backlog();

 private:
  void run();

  std::shared_ptr<duckdb::Connection> connection_;
  std::unique_ptr<duckdb::QueryResult> result_;
  const std::size_t budget_;

  std::mutex mutex_;
  std::condition_variable changed_;
  struct Queued {
    ChunkRows rows;
    std::size_t bytes = 0;  // counted against the budget
  };
  std::deque<Queued> chunks_;
  std::size_t queued_bytes_ = 0;
  std::size_t queued_rows_ = 0;
  std::size_t in_hand_bytes_ = 0;  // the chunk last handed out by next()
  std::size_t in_hand_rows_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  std::string error_;
  bool stopping_ = false;
  bool waiting_ = false;
  std::thread thread_;  // last: started once everything above is set
};

// Tells the idle task (engine_cursor_closed) that a cursor that streamed is
// gone, once everything the cursor held has been destroyed.
struct CursorClosedMark {
  bool streamed = false;
  ~CursorClosedMark() {
    if (streamed) engine_cursor_closed();
  }
};

// One open streaming query. Shared by the registry and the calls using it.
// Invariant: at most one page read runs at a time (a fetch either takes the
// pending prefetch or reads itself), so the fields below 'mutex' are touched
// by one thread at a time.
struct Cursor {
  // Stops the read-ahead first, so that a pending prefetch ends at once,
  // then waits for that prefetch; the read-ahead's thread is joined last.
  ~Cursor();

  // First: destroyed after every other field.
  CursorClosedMark closed_mark;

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
  // The rows that the byte budget left for the next page, in order; they
  // run to the end of their last chunk.
  std::deque<ChunkRows> rest;
  // The thread of this cursor's background page reads (started with the
  // first one), so that no other cursor's page can hold it up.
  std::unique_ptr<TaskPool> reader;
  std::future<PrefetchedPage> prefetch;
  // Buffers of earlier page parts, reused by the next pages' parts (touched
  // only by the page reader, like the fields above); at most kSpareParts
  // of them and kSparePartBytes in all.
  std::vector<PartBuffer> spare_parts;
  std::size_t spare_bytes = 0;
  std::size_t last_page_bytes = 0;  // size of the previous page's document
  std::size_t widest_row_bytes = 0;  // most encoded bytes per row of any part
};

// The open cursors of one engine, and the thread that closes those left
// idle on time.
class CursorRegistry {
 public:
  static constexpr std::size_t kMaxCursors = 64;

  // Stops the idle sweep, then closes every cursor still open.
  ~CursorRegistry();

  std::mutex mutex;  // guards cursors, counted, next_id and the sweep's fields
  std::unordered_map<std::string, std::shared_ptr<Cursor>> cursors;
  std::size_t counted = 0;  // cursors that take a slot
  std::int64_t next_id = 0;

  // The idle time after which a cursor is closed, as the last cursor call
  // read it from QUIB_REV_CURSOR_IDLE_S.
  std::atomic<std::int64_t> idle_ns{0};

  // Takes the cursors idle for 'idle_ns' out of the registry (their slots
  // and handles are free at once) and stops their reads. Cursors with a
  // fetch running are never idle.
  std::vector<std::shared_ptr<Cursor>> take_idle(std::int64_t now_ns);
  // Hands cursors taken out to the sweep thread, which lets go of them, so
  // that the caller never waits for their reads to end.
  void retire(std::vector<std::shared_ptr<Cursor>> closed);

  // Starts the sweep thread once and wakes it, so that it looks at the
  // cursors and the idle time again.
  void wake_sweep();

 private:
  void sweep();  // the sweep thread's body

  std::vector<std::shared_ptr<Cursor>> retired_;  // for the sweep thread to let go
  std::condition_variable sweep_changed_;
  bool sweep_stopping_ = false;
  bool sweep_woken_ = false;
  std::thread sweeper_;  // started by the first wake_sweep
};

// Reads the next page of 'cursor': whole data chunks until at least
// 'cursor.page_rows' rows, or rows until 'cursor.page_max_bytes' bytes (then
// the rest of the chunk begins the next page). Throws "DuckDB query failed:
// ..." on a DuckDB error.
CursorPage fetch_page(Cursor& cursor);

// ABAP names for a result's columns: abap_column_name of each, made unique.
std::vector<std::string> unique_abap_names(const std::vector<std::string>& names);

}  // namespace quib_rev
