// Engine construction, the bookkeeping schema, the process-wide instance.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "engine/cursor.h"
#include "engine/engine.h"

namespace quib_rev {

std::unique_ptr<Engine> engine_instance;
std::mutex engine_mutex;

namespace {

struct BookkeepingStatement {
  const char* failure_prefix;
  const char* sql;
};

// Created in this order when missing; the view is redefined at every start.
const BookkeepingStatement kBookkeeping[] = {
    {"DuckDB delta-state init failed: ",
     "CREATE TABLE IF NOT EXISTS _quib_rev_delta_state ("
     "target VARCHAR PRIMARY KEY, method VARCHAR NOT NULL, source_from VARCHAR NOT NULL, "
     "keys VARCHAR NOT NULL, chg_col VARCHAR, wm_kind VARCHAR, wm_value VARCHAR, "
     "safety_secs INTEGER DEFAULT 120, cadence VARCHAR DEFAULT 'nightly', extra VARCHAR, "
     "last_run_ts TIMESTAMPTZ, rows_applied BIGINT, status VARCHAR DEFAULT 'IDLE', "
     "lease_ts TIMESTAMPTZ, last_error VARCHAR)"},
    {"DuckDB run-seq init failed: ", "CREATE SEQUENCE IF NOT EXISTS _quib_rev_run_seq START 1"},
    {"DuckDB run-stats init failed: ",
     "CREATE TABLE IF NOT EXISTS _quib_rev_run_stats ("
     "run_id BIGINT PRIMARY KEY DEFAULT nextval('_quib_rev_run_seq'), "
     "ts TIMESTAMPTZ DEFAULT now(), target VARCHAR, source VARCHAR, run_type VARCHAR, "
     "method VARCHAR, status VARCHAR, duration_ms BIGINT, rows_read BIGINT, rows_ins BIGINT, "
     "rows_upd BIGINT, rows_del BIGINT, wm_from VARCHAR, wm_to VARCHAR, jobs INTEGER, "
     "error_text VARCHAR)"},
    {"DuckDB run-stats view init failed: ",
     "CREATE OR REPLACE VIEW quib_rev_run_stats AS SELECT "
     "run_id, ts AS finished_at, "
     "ts - to_milliseconds(COALESCE(duration_ms, 0)) AS started_at, "
     "target, source, run_type, method, status, duration_ms, "
     "rows_read, rows_ins, rows_upd, rows_del, "
     "COALESCE(rows_ins, 0) + COALESCE(rows_upd, 0) + COALESCE(rows_del, 0) AS rows_applied, "
     "CASE WHEN duration_ms > 0 THEN "
     "(COALESCE(rows_ins, 0) + COALESCE(rows_upd, 0) + COALESCE(rows_del, 0)) * 1000.0 "
     "/ duration_ms ELSE NULL END AS rows_per_sec, "
     "wm_from, wm_to, jobs, status = 'SUCCESS' AS is_success, error_text "
     "FROM _quib_rev_run_stats"},
    {"DuckDB cdc-state init failed: ",
     "CREATE TABLE IF NOT EXISTS _quib_rev_cdc ("
     "target VARCHAR PRIMARY KEY, source VARCHAR NOT NULL, keys VARCHAR NOT NULL, "
     "platform VARCHAR DEFAULT 'HANA', mode VARCHAR DEFAULT 'DELETE_ONLY', "
     "status VARCHAR DEFAULT 'PROVISIONED', log_table VARCHAR, position BIGINT DEFAULT 0, "
     "provisioned_ts TIMESTAMPTZ, seeded_ts TIMESTAMPTZ, last_run_ts TIMESTAMPTZ, "
     "error VARCHAR)"},
};

// Opens the database file (":memory:" for an empty path). DuckDB throws
// its exceptions with a JSON text; the failure is rethrown with the message
// alone, as query errors are.
std::unique_ptr<duckdb::DuckDB> open_database(const std::string& db_path) {
  try {
    return std::make_unique<duckdb::DuckDB>(db_path.empty() ? nullptr : db_path.c_str());
  } catch (const std::exception& e) {
    throw DatabaseOpenError("DuckDB open failed: " + duckdb::ErrorData(e).Message());
  }
}

// Runs 'sql' materialised; throws 'prefix' + DuckDB's error text on failure.
void run_checked(duckdb::Connection& con, const std::string& sql, const char* prefix) {
  auto result = con.Query(sql);
  if (result->HasError()) throw std::runtime_error(prefix + result->GetError());
}

// The boot SQL: the argument, else QUIB_REV_DUCKDB_INIT when set and not empty.
std::string boot_sql(const std::string& init_sql) {
  if (!init_sql.empty()) return init_sql;
  const char* env = std::getenv("QUIB_REV_DUCKDB_INIT");
  return env != nullptr ? std::string(env) : std::string();
}

// Called under engine_mutex.
void require_engine() {
  if (!engine_instance) throw std::runtime_error("DuckDB engine is not open");
}

}  // namespace

std::string without_statement_excerpt(std::string_view error) {
  std::size_t end = error.find("\nLINE ");
  if (end == std::string_view::npos) end = error.size();
  while (end > 0 && (error[end - 1] == '\n' || error[end - 1] == '\r')) --end;
  return std::string(error.substr(0, end));
}

void exec_sql(duckdb::Connection& con, const std::string& sql) {
  run_checked(con, sql, "DuckDB execute failed: ");
}

Engine::Engine(const std::string& db_path, const std::string& init_sql)
    : db(open_database(db_path)),
      cursors(std::make_unique<CursorRegistry>()) {
  std::shared_ptr<duckdb::Connection> connection = connect();
  duckdb::Connection& con = *connection;
  run_checked(con, "SET GLOBAL preserve_insertion_order=false", "DuckDB config failed: ");
  con.Query("SET GLOBAL enable_http_metadata_cache=true");  // result ignored
  // httpfs is optional: without it only remote paths are unavailable.
  if (!con.Query("LOAD httpfs")->HasError()) {
    con.Query("SET GLOBAL httpfs_connection_caching=true");  // result ignored
  }
  for (const BookkeepingStatement& stmt : kBookkeeping) {
    run_checked(con, stmt.sql, stmt.failure_prefix);
  }
  // The boot SQL may hold credentials (CREATE SECRET): its failure text goes
  // to the log, so it carries DuckDB's message without the quoted statement.
  std::string boot = boot_sql(init_sql);
  if (!boot.empty()) {
    auto result = con.Query(boot);
    if (result->HasError()) {
      throw std::runtime_error("DuckDB init SQL failed: " +
                               without_statement_excerpt(result->GetError()));
    }
  }
}

std::shared_ptr<duckdb::Connection> Engine::connect() {
  return std::make_shared<duckdb::Connection>(*db);
}

// The registry goes first (each cursor waits for its prefetch), then the
// database; member order gives exactly that.
Engine::~Engine() = default;

void reset_engine() {
  std::lock_guard<std::mutex> lock(engine_mutex);
  std::unique_ptr<Engine> engine = std::move(engine_instance);
  engine.reset();
}

std::string engine_start_quack(const std::string& listen, bool allow_other_hostname,
                               const std::string& token) {
  std::lock_guard<std::mutex> lock(engine_mutex);
  require_engine();
  return engine_instance->start_quack(listen, allow_other_hostname, token);
}

void engine_stop_quack(const std::string& listen) {
  std::lock_guard<std::mutex> lock(engine_mutex);
  require_engine();
  engine_instance->stop_quack(listen);
}

}  // namespace quib_rev
