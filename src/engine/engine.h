// The DuckDB engine: the one object through which the server uses DuckDB.
//
// One Engine per process (engine_instance). Every operation opens its own
// DuckDB connection for its duration; queries come back as JSON row texts,
// cursors page results as binary sXML documents. Failures are thrown as
// std::runtime_error whose text starts with a fixed prefix such as
// "DuckDB query failed: ".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/formats/formats.h"

namespace duckdb {
class DuckDB;
class Connection;
}  // namespace duckdb

namespace quib_rev {

// One result column: its name and DuckDB's text of its logical type.
struct ColumnDesc {
  std::string name;
  std::string type;
};

// Answer of Engine::query. When a row limit cuts the result, reading stops,
// 'truncated' is set and 'total' is the limit plus one.
struct JsonQueryResult {
  std::vector<ColumnDesc> columns;
  std::vector<std::string> rows;  // one JSON object text per row
  std::int64_t total = 0;
  bool truncated = false;
};

// Answer of Engine::query_array: the same rows as one JSON array text.
struct JsonArrayResult {
  std::vector<ColumnDesc> columns;
  std::string rows;  // "[" row objects joined by "," "]"; "[]" without rows
  std::int64_t total = 0;    // as JsonQueryResult::total
  std::int64_t shipped = 0;  // row objects in 'rows'
  bool truncated = false;
};

// One page of a cursor: a binary sXML document (empty when no rows).
struct CursorPage {
  std::string xdata;
  std::int64_t fetched = 0;
  bool done = false;
};

struct OpenCursorResult {
  std::string handle;  // "cur_<n>"
  std::vector<ColumnDesc> columns;
};

class CursorRegistry;

class Engine {
 public:
  // Opens 'db_path' (in-memory when empty), applies the settings, creates the
  // bookkeeping schema and runs the boot SQL: 'init_sql', or when empty the
  // environment variable QUIB_REV_DUCKDB_INIT. Throws on failure.
  Engine(const std::string& db_path, const std::string& init_sql);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A fresh DuckDB connection for one operation. Every engine operation takes
  // its connections here and nowhere else, so that what must hold for all
  // DuckDB work (checks before it starts, interruption) is done in one place.
  std::shared_ptr<duckdb::Connection> connect();

  // Runs 'sql' (possibly several statements) and renders the last result's
  // rows as JSON objects. max_rows < 1 means no limit.
  JsonQueryResult query(const std::string& sql, std::int64_t max_rows);
  // The same answer with the rows as one JSON array text, "[" the row
  // objects joined by "," "]" (Z_DUCKDB_QUERY's EV_ROWS).
  JsonArrayResult query_array(const std::string& sql, std::int64_t max_rows);

  // Installs and loads the quack extension and starts its server; returns the
  // start call's rows as a JSON array, with any token it reports redacted.
  std::string start_quack(const std::string& listen, bool allow_other_hostname,
                          const std::string& token);
  void stop_quack(const std::string& listen);

  // Streaming cursors: at most 64 open at a time. A page ends at the first
  // chunk boundary at or after the page rows or QUIB_REV_PAGE_MAX_BYTES bytes
  // (default 64 MiB).
  OpenCursorResult open_cursor(const std::string& sql);
  CursorPage fetch(const std::string& handle, std::int64_t page_rows);
  void close_cursor(const std::string& handle);  // unknown handle: no-op
  // Closes the cursors left idle longer than QUIB_REV_CURSOR_IDLE_S seconds
  // (default 30 minutes); every cursor operation calls it first.
  void close_idle_cursors();

  // Fields, in order of construction (destroyed in reverse: cursors first).
  std::unique_ptr<duckdb::DuckDB> db;
  std::unique_ptr<CursorRegistry> cursors;
};

// The process-wide engine; set by the function installation, emptied by
// reset_engine, destroyed at exit when still set.
extern std::unique_ptr<Engine> engine_instance;
// Orders reset_engine and the quack start/stop against each other.
extern std::mutex engine_mutex;

void reset_engine();
std::string engine_start_quack(const std::string& listen, bool allow_other_hostname,
                               const std::string& token);
void engine_stop_quack(const std::string& listen);

// Runs one SQL text (materialising, result discarded); throws
// "DuckDB execute failed: <error>".
void exec_sql(duckdb::Connection& con, const std::string& sql);

// A DuckDB column name turned into an ABAP field name (A-Z, 0-9, '_', at most
// 30 bytes, starting with a letter).
std::string abap_column_name(std::string_view name);

}  // namespace quib_rev
