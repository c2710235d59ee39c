// Engine construction, the bookkeeping schema, the process-wide instance.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "duckdb/main/client_context_state.hpp"
#include "duckdb/main/valid_checker.hpp"
#include "engine/locks/caller_transaction.h"
#include "engine/reading/cursor.h"
#include "engine/engine.h"
#include "engine/idle_memory.h"

namespace quib_rev {

std::unique_ptr<Engine> engine_instance;
std::mutex engine_mutex;

// Whether the database has stopped, and why. Two kinds of failure stop it:
//
// - An I/O failure of its own file. A failed write of the database file or
//   of its write-ahead log (a commit, a checkpoint, the blocks a large
//   insert writes ahead of its commit) can leave DuckDB's state in memory
//   out of step with the file; the first such failure is kept and DuckDB's
//   own instance is invalidated, so that every connection, old or new,
//   refuses work and closing the database does not checkpoint that state
//   over the file.
// - A failure that DuckDB itself took as the end of the database: it
//   invalidates its instance after an internal error during a statement or a
//   commit, and after every fatal one. From then on DuckDB answers every
//   statement with "database has been invalidated"; only a restart reads the
//   file again.
//
// The kept text is DuckDB's first line of the failure.
class EngineHealth {
 public:
  explicit EngineHealth(const std::string& db_path) {
    if (db_path.empty()) return;  // in memory: no file of its own
    std::error_code ec;
    const std::string absolute = std::filesystem::absolute(db_path, ec).string();
    for (const std::string& path : {db_path, absolute}) {
      if (path.empty()) continue;
      files_.push_back('"' + path + '"');
      files_.push_back('"' + path + ".wal\"");
    }
  }

  // Looks at the error a statement, commit or rollback ended with.
  void note(duckdb::ClientContext& context, const duckdb::ErrorData& error) {
    if (!error.HasError() || failed_.load()) return;
    duckdb::DatabaseInstance& db = duckdb::DatabaseInstance::GetDatabase(context);
    if (is_file_failure(error)) {
      if (record(kIoFailure, error.Message())) duckdb::ValidChecker::Invalidate(db, error.RawMessage());
    } else if (duckdb::ValidChecker::IsInvalidated(db)) {
      record(kFatalError, error.Message());
    }
  }

  // Takes note of an invalidation that no statement's end reported (one in
  // the middle of planning, or in a thread of DuckDB's own).
  void look_at(duckdb::DatabaseInstance& db) {
    if (failed_.load() || !duckdb::ValidChecker::IsInvalidated(db)) return;
    record(kFatalError, duckdb::ValidChecker::InvalidatedMessage(db));
  }

  std::string failure() const {
    if (!failed_.load()) return std::string();
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

  // The text every call gets once the database has stopped; empty before.
  std::string stopped() const {
    if (!failed_.load()) return std::string();
    std::lock_guard<std::mutex> lock(mutex_);
    return prefix_ + failure_;
  }

 private:
  static constexpr const char* kIoFailure = "DuckDB database stopped after an I/O failure of its file: ";
  static constexpr const char* kFatalError = "DuckDB database stopped after a fatal error: ";

  // Keeps the first failure; false when another one was kept before.
  bool record(const char* prefix, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_.load()) return false;
    prefix_ = prefix;
    failure_ = without_stack_trace(message);
    failure_.erase(std::min(failure_.find('\n'), failure_.size()));  // DuckDB's first line
    failed_.store(true);
    return true;
  }

  // I/O, commit and fatal errors whose text names the database file or its
  // log (a failed COPY TO or read of another file leaves the database
  // sound).
  bool is_file_failure(const duckdb::ErrorData& error) const {
    switch (error.Type()) {
      case duckdb::ExceptionType::FATAL:
      case duckdb::ExceptionType::IO:
      case duckdb::ExceptionType::TRANSACTION:
        for (const std::string& file : files_) {
          if (error.RawMessage().find(file) != std::string::npos) return true;
        }
        return false;
      default:
        return false;
    }
  }

  std::vector<std::string> files_;  // quoted as DuckDB's messages quote them
  mutable std::mutex mutex_;
  std::atomic<bool> failed_{false};
  const char* prefix_ = "";
  std::string failure_;
};

namespace {

// Sees how each statement and transaction of one connection ends.
class IoFailureWatch : public duckdb::ClientContextState {
 public:
  explicit IoFailureWatch(std::shared_ptr<EngineHealth> health) : health_(std::move(health)) {}
  void QueryEnd(duckdb::ClientContext& context, duckdb::optional_ptr<duckdb::ErrorData> error) override {
    if (error) health_->note(context, *error);
  }
  void TransactionRollback(duckdb::MetaTransaction&, duckdb::ClientContext& context,
                           duckdb::optional_ptr<duckdb::ErrorData> error) override {
    if (error) health_->note(context, *error);
  }

 private:
  std::shared_ptr<EngineHealth> health_;
};

// Every live connection handed out by Engine::connect, for interruption.
// Never destroyed: connections can outlive the engine's statics at exit.
struct LiveConnections {
  std::mutex mutex;
  std::unordered_set<duckdb::Connection*> connections;
};

LiveConnections& live_connections() {
  static auto* live = new LiveConnections();
  return *live;
}

struct BookkeepingStatement {
  const char* failure_prefix;
  const char* sql;
};

// Created in this order when missing. Objects that stand are left as they
// are (the run-statistics view below too), so that a start writes nothing to
// a database that has them all.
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
    {"DuckDB cdc-state init failed: ",
     "CREATE TABLE IF NOT EXISTS _quib_rev_cdc ("
     "target VARCHAR PRIMARY KEY, source VARCHAR NOT NULL, keys VARCHAR NOT NULL, "
     "platform VARCHAR DEFAULT 'HANA', mode VARCHAR DEFAULT 'DELETE_ONLY', "
     "status VARCHAR DEFAULT 'PROVISIONED', log_table VARCHAR, position BIGINT DEFAULT 0, "
     "provisioned_ts TIMESTAMPTZ, seeded_ts TIMESTAMPTZ, last_run_ts TIMESTAMPTZ, "
     "error VARCHAR, last_claim BIGINT, error_ts TIMESTAMPTZ, provisioned_claim BIGINT)"},
};

// Columns that bookkeeping tables gained after their first release, in the
// order they were added (last in their table, as CREATE TABLE above has
// them). A database made before gets them at its next start; one that has
// them is not written to.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* type;
};
const AddedColumn kAddedColumns[] = {
    {"_quib_rev_cdc", "last_claim", "BIGINT"},
    {"_quib_rev_cdc", "error_ts", "TIMESTAMPTZ"},
    {"_quib_rev_cdc", "provisioned_claim", "BIGINT"},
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

// The run-statistics view over _quib_rev_run_stats: (re)defined at start
// when missing or defined otherwise.
const char* const kRunStatsView = "quib_rev_run_stats";
const char* const kRunStatsViewQuery =
    "SELECT run_id, ts AS finished_at, "
    "ts - to_milliseconds(COALESCE(duration_ms, 0)) AS started_at, "
    "target, source, run_type, method, status, duration_ms, "
    "rows_read, rows_ins, rows_upd, rows_del, "
    "COALESCE(rows_ins, 0) + COALESCE(rows_upd, 0) + COALESCE(rows_del, 0) AS rows_applied, "
    "CASE WHEN duration_ms > 0 THEN "
    "(COALESCE(rows_ins, 0) + COALESCE(rows_upd, 0) + COALESCE(rows_del, 0)) * 1000.0 "
    "/ duration_ms ELSE NULL END AS rows_per_sec, "
    "wm_from, wm_to, jobs, status = 'SUCCESS' AS is_success, error_text "
     "FROM _quib_rev_run_stats";

// Runs 'sql' materialised; throws 'prefix' + DuckDB's error text on failure.
void run_checked(duckdb::Connection& con, const std::string& sql, const char* prefix) {
  auto result = con.Query(sql);
  if (result->HasError()) throw std::runtime_error(prefix + with_excerpt_once(result->GetError()));
}

void add_missing_columns(duckdb::Connection& con) {
  for (const AddedColumn& added : kAddedColumns) {
    auto present = con.Query(
        "SELECT 1 FROM duckdb_columns() WHERE database_name = current_database() AND "
        "schema_name = current_schema() AND table_name = '" +
        std::string(added.table) + "' AND column_name = '" + added.column + "'");
    if (present->HasError()) {
      throw std::runtime_error("DuckDB bookkeeping upgrade failed: " + present->GetError());
    }
    if (present->RowCount() > 0) continue;
    run_checked(con,
                std::string("ALTER TABLE ") + added.table + " ADD COLUMN IF NOT EXISTS " +
                    added.column + " " + added.type,
                "DuckDB bookkeeping upgrade failed: ");
  }
}

// The boot SQL: the argument, else QUIB_REV_DUCKDB_INIT when set and not empty.
std::string boot_sql(const std::string& init_sql) {
  if (!init_sql.empty()) return init_sql;
  const char* env = std::getenv("QUIB_REV_DUCKDB_INIT");
  return env != nullptr ? std::string(env) : std::string();
}

// The view's text as DuckDB keeps it in the catalog, when it exists.
std::optional<std::string> stored_view_sql(duckdb::Connection& con, const std::string& name,
                                           bool temporary) {
  auto result = con.Query(
      "SELECT sql FROM duckdb_views() WHERE view_name = '" + name + "' AND temporary = " +
      (temporary ? "true" : "false AND database_name = current_database() AND schema_name = "
                            "current_schema()"));
  if (result->HasError()) throw std::runtime_error("DuckDB run-stats view init failed: " + result->GetError());
  if (result->RowCount() == 0) return std::nullopt;
  return result->GetValue(0, 0).ToString();
}

// Whether the run-statistics view stands as kRunStatsViewQuery defines it.
// DuckDB keeps a view's text in its own normal form; a temporary probe (in
// memory, nothing written to the file) gives the text to compare with.
bool run_stats_view_is_current(duckdb::Connection& con) {
  std::optional<std::string> stored = stored_view_sql(con, kRunStatsView, false);
  if (!stored) return false;
  // Built by appending: GCC 12 warns (-Warray-bounds) on the move out of
  // `std::string(...) + "..."` into a short string.
  std::string probe(kRunStatsView);
  probe += "_probe";
  run_checked(con, "CREATE OR REPLACE TEMPORARY VIEW " + probe + " AS " + kRunStatsViewQuery,
              "DuckDB run-stats view init failed: ");
  std::optional<std::string> wanted = stored_view_sql(con, probe, true);
  run_checked(con, "DROP VIEW temp." + probe, "DuckDB run-stats view init failed: ");
  if (!wanted) return false;
  const std::string wanted_head = "CREATE TEMP VIEW " + probe + " AS ";
  const std::string stored_head = "CREATE VIEW " + std::string(kRunStatsView) + " AS ";
  return wanted->rfind(wanted_head, 0) == 0 && stored->rfind(stored_head, 0) == 0 &&
         wanted->compare(wanted_head.size(), std::string::npos, *stored, stored_head.size(),
                         std::string::npos) == 0;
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

std::string with_excerpt_once(std::string_view error) {
  constexpr std::string_view kExcerpt = "\n\nLINE ";
  const std::size_t first = error.find(kExcerpt);
  if (first == std::string_view::npos) return std::string(error);
  const std::size_t second = error.find(kExcerpt, first + 1);
  if (second == std::string_view::npos ||
      error.substr(first, second - first) != error.substr(second)) {
    return std::string(error);
  }
  return std::string(error.substr(0, second));
}

std::string without_stack_trace(std::string_view error) {
  std::size_t end = std::string_view::npos;
  for (const std::string_view marker : {"INTERNAL Error: ", "FATAL Error: "}) {
    const std::size_t at = error.find(marker);
    if (at != std::string_view::npos) end = std::min(end, error.find('\n', at));
  }
  const std::size_t trace = error.find("Stack Trace:");
  if (trace != std::string_view::npos) end = std::min(end, trace);
  if (end == std::string_view::npos) return std::string(error);
  while (end > 0 && (error[end - 1] == '\n' || error[end - 1] == '\r')) --end;
  return std::string(error.substr(0, end));
}

std::string readable_error_text(const std::exception& e) {
  if (dynamic_cast<const duckdb::Exception*>(&e) != nullptr ||
      dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    return without_stack_trace(duckdb::ErrorData(e).Message());
  }
  return without_stack_trace(e.what());
}

void exec_sql(duckdb::Connection& con, const std::string& sql) {
  run_checked(con, sql, "DuckDB execute failed: ");
}

Engine::Engine(const std::string& db_path, const std::string& init_sql)
    : inflate_pool_idle(std::make_unique<IdleReleasable>(
          inflate_pool.mutex(), [this] { return inflate_pool.release_unused_locked(); })),
      health(std::make_shared<EngineHealth>(db_path)),
      db(open_database(db_path)),
      cursors(std::make_unique<CursorRegistry>()),
      idle_task(std::make_unique<IdleTrimTask>()) {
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
  add_missing_columns(con);
  if (!run_stats_view_is_current(con)) {
    run_checked(con,
                "CREATE OR REPLACE VIEW " + std::string(kRunStatsView) + " AS " + kRunStatsViewQuery,
                "DuckDB run-stats view init failed: ");
  }
  // The boot SQL may hold credentials (CREATE SECRET): its failure text goes
  // to the log, so it carries DuckDB's message without the quoted statement.
  std::string boot = boot_sql(init_sql);
  if (!boot.empty()) {
    // Its connection ends here: a transaction it left open would take what
    // it wrote away unseen, so such a text is not run.
    if (leaves_transaction_open(con, boot)) {
      throw BootSqlError(std::string("DuckDB init SQL failed: ") + kOpenTransactionRefused);
    }
    auto result = con.Query(boot);
    if (result->HasError()) {
      throw BootSqlError("DuckDB init SQL failed: " + without_statement_excerpt(result->GetError()));
    }
  }
}

std::shared_ptr<duckdb::Connection> Engine::connect() {
  check_usable();
  auto connection = std::make_unique<duckdb::Connection>(*db);
  connection->context->registered_state->Insert(
      "quib_rev_io_failure_watch", duckdb::make_shared_ptr<IoFailureWatch>(health));
  LiveConnections& live = live_connections();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.connections.insert(connection.get());
  // Leaves the set before it is destroyed, so an interruption never reaches
  // a connection being destroyed.
  return std::shared_ptr<duckdb::Connection>(connection.release(), [](duckdb::Connection* c) {
    {
      LiveConnections& set = live_connections();
      std::lock_guard<std::mutex> guard(set.mutex);
      set.connections.erase(c);
    }
    delete c;
  });
}

void Engine::check_usable() const {
  std::string text = stopped();
  if (!text.empty()) throw std::runtime_error(text);
}

std::string Engine::io_failure() const {
  health->look_at(*db->instance);
  return health->failure();
}

std::string Engine::stopped() const {
  health->look_at(*db->instance);
  return health->stopped();
}

// The idle task stops first, then the registry goes (each cursor waits for
// its prefetch), then the database; member order gives exactly that.
Engine::~Engine() = default;

void reset_engine() {
  std::lock_guard<std::mutex> lock(engine_mutex);
  std::unique_ptr<Engine> engine = std::move(engine_instance);
  engine.reset();
}

std::string engine_stopped() {
  std::lock_guard<std::mutex> lock(engine_mutex);
  return engine_instance ? engine_instance->stopped() : std::string();
}

std::size_t interrupt_engine_work() {
  LiveConnections& live = live_connections();
  std::lock_guard<std::mutex> lock(live.mutex);
  for (duckdb::Connection* c : live.connections) c->Interrupt();
  return live.connections.size();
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
