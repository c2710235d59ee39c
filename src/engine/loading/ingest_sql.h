// engine/loading: the load of packages into target tables (the binary and
// JSON ingest, keyed applies, the snapshot merge) and the SQL they share.
// Of the engine it includes engine.h and the helpers beside it at the root,
// engine/locks and engine/formats; never engine/reading.
//
// Internal: SQL pieces shared by the ingest paths and the snapshot merge.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "duckdb.hpp"

namespace quib_rev {

// Runs the caller's boot SQL, then its DDL, each only when not empty and
// each under the locks of what it writes (lock_for_sql), released before
// the package takes its own. They run outside any transaction of the ingest
// and stay applied. When either text would leave its transaction open,
// neither runs ("DuckDB execute failed: " and kOpenTransactionRefused) and
// the package is not applied.
void run_setup_sql(TargetLocks& locks, duckdb::Connection& con, const std::string& init_sql,
                   const std::string& ddl);

// COPY of the whole target to 'path' as Parquet.
void export_parquet(duckdb::Connection& con, const std::string& target, const std::string& path);

// The text of a DuckDB exception as DuckDB's results report it
// ("Conversion Error: ..."), or what() of any other exception.
std::string duckdb_error_text(const std::exception& e);

// SAP's initial date, loaded as NULL into a DATE column: the text 0000-00-00,
// or a text of blanks and dashes only (the empty text too). The binary path
// applies the same rule in SQL (its select expression for DATE columns).
bool is_initial_date_text(std::string_view text);

// The INSERT of one JSON row into 'target': the columns (through
// sql_quote_ident) and one parameter per column, $1 to $n, for the row's
// values to be bound.
std::string build_insert_sql(const std::string& target, const std::vector<std::string>& columns);

// Runs 'body' and passes its result on; a DuckDB exception (whose what() is
// a JSON object) or an allocation failure leaves it as a std::runtime_error
// with DuckDB's usual text, so that no caller ever sees the JSON form.
template <class Body>
auto with_readable_errors(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const duckdb::Exception& e) {
    throw std::runtime_error(duckdb_error_text(e));
  } catch (const std::bad_alloc& e) {
    throw std::runtime_error(duckdb_error_text(e));
  }
}

// The key match of a keyed apply: for each key, lower-cased and quoted,
// "<left>.k IS NOT DISTINCT FROM <right>.k", joined with " AND " (empty for
// no keys). NULL matches NULL, so a key holding SAP's initial date (loaded
// as NULL) finds its row again.
std::string merge_key_condition(const std::vector<std::string>& keys, const std::string& left,
                                const std::string& right);

// A MERGE that applies 'source' (a relation with at most one row per key,
// written as SQL) to 'target' by key: matched rows get the non-key columns,
// the others are inserted. 'columns' are the columns written, 'keys' the key
// columns, both lower-cased. With 'op' (the lower-cased operation column of
// the source) rows of operation D delete their match, I and U upsert, and
// rows of any other operation change nothing. With 'delete_unmatched' the
// target rows without a source row are deleted too (a snapshot).
struct KeyedApply {
  std::string target;                // as the caller wrote it
  std::string source;
  std::vector<std::string> columns;
  std::vector<std::string> keys;
  std::string op;
  bool delete_unmatched = false;
};
std::string keyed_merge_sql(const KeyedApply& apply);

// 'select' (a SELECT without ORDER BY) narrowed to the last row of each key:
// the row with the highest 'ordinal' (a column of 'select') wins, so a package
// that names a key twice ends with the row it sent last.
std::string last_row_per_key(const std::string& select, const std::vector<std::string>& keys,
                             const std::string& ordinal);

// A name for a helper column that no name of 'taken' has (ASCII
// case-insensitively): 'base', followed by as many '_' as needed.
std::string unused_column_name(std::string base, const std::vector<std::string>& taken);

}  // namespace quib_rev
