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
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cdc/cdc.h"
#include "engine/formats/formats.h"
#include "engine/locks/target_lock.h"

namespace duckdb {
class DuckDB;
class Connection;
}  // namespace duckdb

namespace quib_rev {

// The database file could not be opened (its lock is held, its folder is
// missing, it is not a database): a fault of the configuration, thrown by
// the Engine constructor with "DuckDB open failed: " and DuckDB's message.
class DatabaseOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The boot SQL failed, or would leave a transaction open and was not run:
// a fault of the configuration, thrown by the Engine constructor with
// "DuckDB init SQL failed: " and DuckDB's message (without the statement
// excerpt: the boot SQL is never logged).
class BootSqlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// DuckDB's error text without the excerpt of the statement that it quotes
// ("LINE 1: ..." and the caret line under it) and without trailing line
// ends: for texts that go where the statement itself must not (the log).
std::string without_statement_excerpt(std::string_view duckdb_error);

// DuckDB's error text with the excerpt of the statement once: DuckDB 1.4
// adds a parser error's excerpt ("LINE 1: ..." and the caret line under
// it) a second time. Every other text is returned unchanged.
std::string with_excerpt_once(std::string_view duckdb_error);

// DuckDB's error text without what DuckDB appends to an internal or fatal
// error (the note on assertion failures, the "Stack Trace:" with library
// paths, the original error an invalidation quotes): such a text ends with
// the line that carries "INTERNAL Error: " or "FATAL Error: ", and nothing
// from a "Stack Trace:" on is kept. Other texts are returned unchanged.
std::string without_stack_trace(std::string_view duckdb_error);

// The text of 'e' as the engine's callers report errors: DuckDB's own
// exceptions (whose what() is a JSON object) and allocation failures in
// DuckDB's usual form, "<Type> Error: <message>"; what() of anything else;
// both without_stack_trace.
std::string readable_error_text(const std::exception& e);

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

// ---- ingest and snapshot merge ----
// How an ingest applies its rows: Insert appends; Upsert and Merge (with keys)
// update matching rows and insert the others; Merge with an operation column
// also deletes (operation D) and skips rows of other operations than I or U.
enum class IngestMode : std::int32_t { Insert = 0, Upsert = 1, Merge = 2 };

// Rows of a snapshot merge, counted in its transaction before the merge.
struct MergeCounts {
  std::int64_t ins = 0;  // staging rows without a target row of equal key
  std::int64_t upd = 0;  // staging rows with a target row of equal key
  std::int64_t del = 0;  // target rows without a staging row of equal key
};
// ---- end of ingest and snapshot merge ----

class CursorRegistry;
class EngineHealth;
class IdleReleasable;
class IdleTrimTask;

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
  // Throws when the database has stopped after an I/O failure (see
  // check_usable); every connection it hands out can be interrupted by
  // interrupt_engine_work while it lives.
  std::shared_ptr<duckdb::Connection> connect();

  // Throws the text of stopped() once the database has stopped: after a
  // write of the database file or its write-ahead log has failed (a commit
  // or a checkpoint), or after DuckDB invalidated the database (an internal
  // or fatal error). From then on nothing is answered from this database:
  // its state in memory may no longer match the file. The file itself holds
  // every committed row; a restart reads it again.
  void check_usable() const;
  // That failure's text (DuckDB's first line of it); empty while the
  // database is sound.
  std::string io_failure() const;
  // "DuckDB database stopped after an I/O failure of its file: " or
  // "DuckDB database stopped after a fatal error: ", then the failure;
  // empty while the database is sound.
  std::string stopped() const;

  // Runs 'sql' (possibly several statements) and renders the last result's
  // rows as JSON objects. max_rows < 1 means no limit. A text may end a
  // transaction of its own; one that would leave its transaction open is
  // refused before any of it runs ("DuckDB query failed: the SQL text
  // leaves a transaction open ..."), as is such a text in open_cursor, an
  // ingest's boot SQL or DDL ("DuckDB execute failed: ") and the boot SQL
  // ("DuckDB init SQL failed: "): no transaction outlives its call, and a
  // refused text keeps nothing.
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
  // chunk boundary at or after the page rows, or at the first row at which
  // it holds QUIB_REV_PAGE_MAX_BYTES bytes (default 64 MiB; the rest of that
  // chunk begins the next page).
  OpenCursorResult open_cursor(const std::string& sql);
  CursorPage fetch(const std::string& handle, std::int64_t page_rows);
  // Stops the cursor's read, then waits for it. Unknown handle: no-op.
  void close_cursor(const std::string& handle);
  // Closes the cursors left idle longer than QUIB_REV_CURSOR_IDLE_S seconds
  // (default 30 minutes). A thread of the registry does so on time; every
  // cursor operation calls it first too, and never waits for the reads of
  // the cursors it closes.
  void close_idle_cursors();

  // ---- ingest and snapshot merge ----
  // Every ingest first runs 'init_sql' and then 'ddl' (each when not empty;
  // they stay applied whatever happens later), then applies all rows of the
  // package in one transaction (all or nothing), then, when 'parquet_out' is
  // not empty, exports the whole target to that Parquet file (also for a
  // package without rows; a failing export leaves the applied rows in place).
  // Several rows of one key in a keyed package: the last one wins. Keys
  // compare NULL as equal to NULL (SAP's initial date is loaded as NULL).
  // DuckDB's own exceptions leave as std::runtime_error with DuckDB's usual
  // text ("Conversion Error: ...").

  // A binary sXML package, plain (read where it is) or compressed (inflated
  // into the calling thread's buffer, at most QUIB_REV_INFLATE_MAX_BYTES,
  // held against inflate_budget until it is applied; refused with the
  // reader's "sXML: missing BXML magic" as soon as its first four inflated
  // bytes are not the magic). Returns the number of rows read. 'op_col'
  // names the operation column (Merge only).
  std::int64_t ingest_xdata(const std::string& target, std::string_view xdata, IngestMode mode,
                            const std::vector<std::string>& keys, const std::string& parquet_out,
                            const std::string& init_sql, const std::string& ddl,
                            const std::string& op_col);
  // JSON rows (JsonRowsReader), read and appended a chunk at a time: each
  // string or number lands as its text cast to the target column's type
  // (as in ingest_xdata; a DATE text that is SAP's initial date is NULL),
  // true and false as BOOLEAN values cast to it; applied by one INSERT in
  // one transaction; empty 'data' means no rows. Every row must carry the
  // first row's keys in the same order. Upsert with keys applies the rows by
  // key as ingest_xdata does.
  std::int64_t ingest_rows(const std::string& target, std::string_view data, IngestMode mode,
                           const std::vector<std::string>& keys, const std::string& parquet_out,
                           const std::string& init_sql, const std::string& ddl);
  // Makes 'target' equal to the snapshot in 'staging' by key (insert, update,
  // delete) and drops 'staging', in one transaction that also takes the
  // counts; on failure nothing changes and 'staging' remains. Refused
  // ("snapshot merge refused: ...") before anything changes without keys,
  // when 'staging' names the target table itself, a view or a table in
  // another database than the target, when it holds a key more than once,
  // and when the target holds a key of the snapshot more than once.
  MergeCounts snapshot_merge(const std::string& target, const std::string& staging,
                             const std::vector<std::string>& keys);
  // ---- end of ingest and snapshot merge ----

  // Change data capture (engine/cdc). Registration rows of _quib_rev_cdc:
  // cdc_provision creates or resets one (PROVISIONED, position 0) from any
  // status; cdc_set_status moves it along the legal steps
  // (is_legal_cdc_transition); the same status again, other than ACTIVE,
  // changes nothing in the row. Failures: "CDC: no registration for
  // <target>", "CDC: illegal transition <from> -> <to> for <target>".
  // cdc_provision refuses a plan whose log table another registration that
  // is not DISABLED holds: "CDC: log table <log> is held by the
  // registration of <other>; ...". Both take the target's lock over their
  // read and write, so they wait for an apply of the target that runs.
  // cdc_provision keeps the last claim issued so far as provisioned_claim
  // (batches of those claims are refused from then on); it and every
  // DISABLE drop all staging tables of the target (cdc_staging_name), in
  // the transaction that writes the row.
  CdcRegistration cdc_get(const std::string& target);
  void cdc_provision(const std::string& target, const std::string& source,
                     const std::string& keys, const std::string& platform,
                     const std::string& mode, const CdcPlan& plan);
  void cdc_set_status(const std::string& target, const std::string& status);
  // Issues the number of the next claim of 'target': above the position
  // and above every number issued before, kept in the registration
  // (last_claim), so no two cycles ever stamp their rows with one number.
  // Taken under the target's lock. Without a registration: position 0,
  // number 1, nothing kept.
  CdcClaim cdc_issue_claim(const std::string& target);
  // The claim of a cycle's plan: refused while the registration is
  // PROVISIONED (cdc_awaits_seed_text), issued otherwise as
  // cdc_issue_claim issues it; then the staging tables that cycles of
  // earlier claims of the target left behind are dropped
  // (cdc_staging_name), under the same lock.
  CdcClaim cdc_cycle_claim(const std::string& target);
  // The target of a registration other than 'target', not DISABLED, whose
  // log table is 'log_table'; empty when there is none.
  std::string cdc_log_holder(const std::string& log_table, const std::string& target);
  // Applies the staged batch in 'staging' ("_op", "_seq", "_claim" and the
  // logged columns) to 'target' and, in the same transaction, moves the
  // registration to ACTIVE at the batch's highest claim applied and drops
  // the staging table. 'staging' must be the staging table of a claim
  // issued for the target (cdc_staging_name(target, n), n at most the last
  // claim issued) since its last provisioning (n above provisioned_claim),
  // and only the rows of claims above the position up to n are applied:
  // rows of later claims belong to later cycles, rows at or below the
  // position were applied before, so the position never moves back; a
  // batch without such rows only drops the staging table, and a staging
  // table that is gone while n is at or below the position was applied
  // already (zero counts, nothing changed). Refused, changing nothing (not
  // even the record of failures): without keys ("CDC: no key columns for
  // <target>; ..."), without a registration, a registration DISABLED or
  // PROVISIONED (cdc_awaits_seed_text), a staging table that is not the
  // target's or has no column _claim, and a registration that changed
  // between the apply's read and its final write (a write that did not
  // wait for the target's lock). On any other failure nothing is changed
  // but the registration's error and error_ts, which record the failure
  // (after the rollback) until an apply succeeds.
  CdcApplyResult cdc_apply(const std::string& target, const std::string& staging,
                           const std::vector<std::string>& keys);
  // The parts of cdc_apply, called in this order with the target's lock
  // held: the refusals, which read the registration and change nothing;
  // then the batch they accepted, applied, and its failure recorded in the
  // registration as it was read (a registration changed meanwhile keeps
  // what the change wrote).
  CdcAcceptedBatch accept_staging(const std::string& target, const std::string& staging);
  CdcApplyResult apply_accepted(const CdcAcceptedBatch& batch,
                                const std::vector<std::string>& keys);
  CdcApplyResult apply_staged_batch(const CdcAcceptedBatch& batch,
                                    const std::vector<std::string>& keys);
  void record_apply_failure(const CdcAcceptedBatch& batch, const std::string& error);

  // Serialises the keyed writes to one table (upsert and merge packages,
  // snapshot merges, CDC applies): each holds its target's lock from before
  // BEGIN until its transaction has ended. Insert packages hold it shared
  // for as long: in parallel with each other, never beside a keyed write.
  // SQL texts that write (query, cursor, an ingest's boot SQL and DDL) hold
  // the locks of the tables they write, or the write gate alone, while
  // they run; reads take none. The steps of a target's CDC registration
  // (provisioning, status steps, claim numbers) hold its lock too, one
  // step at a time, so that none lands inside an apply.
  TargetLocks target_locks;
  // The inflated bytes that compressed packages hold at once, at most
  // QUIB_REV_INFLATE_BUDGET_BYTES (default: QUIB_REV_INFLATE_MAX_BYTES),
  // the buffers kept for the next packages included; a package that finds
  // no room left once the kept buffers gave way fails with "inflate budget
  // exceeded: ".
  InflateBudget inflate_budget;
  // The buffers compressed packages inflate into; each keeps up to 64 MiB
  // for the next package, counted in inflate_budget, until the idle release
  // or a package that needs the room gives it back.
  InflatePool inflate_pool{inflate_budget, std::size_t{64} << 20};
  std::unique_ptr<IdleReleasable> inflate_pool_idle;  // registers inflate_pool
  // Held by cdc_provision over its check of the log table and its write,
  // taken after the target's lock (and never before one).
  std::mutex cdc_provision_mutex;

  // Fields, in order of construction (destroyed in reverse: the idle task,
  // then the cursors).
  std::shared_ptr<EngineHealth> health;
  std::unique_ptr<duckdb::DuckDB> db;
  std::unique_ptr<CursorRegistry> cursors;
  // Gives memory back between calls (see below).
  std::unique_ptr<IdleTrimTask> idle_task;
};

// ---- memory given back while idle ----
// Every server-function call is marked by engine_call_started and
// engine_call_ended, and the end of every cursor that streamed (its memory
// gone) by engine_cursor_closed. The engine's idle task gives back, once per
// idle period, the memory the calls and cursors freed and the allocators
// keep (give_back_idle_memory), so that the process shrinks back towards
// what it holds between calls: once no call has run for a second after a
// large call (the process holds 64 MiB more than after the last give-back)
// or a cursor's close, and otherwise once no call has run for 5 seconds.
void engine_call_started() noexcept;
void engine_call_ended() noexcept;
void engine_cursor_closed() noexcept;

// What give_back_idle_memory released of the buffers threads keep between
// calls (the C library's and DuckDB's free memory is returned too, uncounted).
struct IdleTrim {
  std::size_t buffers = 0;
  std::size_t buffer_bytes = 0;
};
// Releases the per-thread buffers no call uses now (a compressed package's
// inflate buffer) and returns the free memory of the C library's and
// DuckDB's allocators to the system. Thread-safe; safe while calls run.
IdleTrim give_back_idle_memory();

// The process-wide engine; set by the function installation, emptied by
// reset_engine, destroyed at exit when still set.
extern std::unique_ptr<Engine> engine_instance;
// Orders reset_engine and the quack start/stop against each other.
extern std::mutex engine_mutex;

void reset_engine();
// stopped() of the process-wide engine; empty while it is sound or when
// there is no engine.
std::string engine_stopped();

// Interrupts the DuckDB work running now on every connection handed out by
// Engine::connect (DuckDB then fails it with its interruption error). DuckDB
// clears the mark when a connection starts its next statement, so a caller
// that must end all work calls this until that work is gone. Thread-safe;
// for the end of a shut-down whose grace period ran out. Returns the number
// of connections still open (0: no DuckDB work is left to wait for).
std::size_t interrupt_engine_work();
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
