// Engine::ingest_rows: JSON rows written with one INSERT each, all rows of a
// call in one transaction.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/ingest_sql.h"

namespace quib_rev {

namespace {

std::string joined_keys(const JsonRow& row) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out += ',';
    out += row[i].key;
  }
  return out;
}

// Values are placed by position, so every row must name the first row's
// columns in the same order; anything else would put values under the
// wrong column.
void check_same_keys(const std::vector<JsonRow>& rows) {
  const JsonRow& first = rows.front();
  for (std::size_t r = 1; r < rows.size(); ++r) {
    bool same = rows[r].size() == first.size();
    for (std::size_t i = 0; same && i < first.size(); ++i) same = rows[r][i].key == first[i].key;
    if (!same) {
      throw std::runtime_error("JSON row " + std::to_string(r + 1) + " has the keys " +
                               joined_keys(rows[r]) + ", the first row " + joined_keys(first));
    }
  }
}

// A member as an SQL literal: NULL, a quoted text, or the number, true or
// false as the reader checked it.
std::string literal(const JsonField& f) {
  if (f.is_null) return "NULL";
  if (f.is_string) return sql_quote(f.value);
  return f.value;
}

}  // namespace

std::string build_insert_sql(const std::string& target, const std::vector<std::string>& columns,
                             const std::vector<std::string>& values, IngestMode mode,
                             const std::vector<std::string>& keys) {
  std::string sql = "INSERT INTO " + sql_quote_table(target) + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ',';
    sql += sql_quote_ident(columns[i]);
  }
  sql += ") VALUES (";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) sql += ',';
    sql += values[i];
  }
  sql += ')';
  if (mode != IngestMode::Upsert || keys.empty()) return sql;
  sql += " ON CONFLICT (";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) sql += ',';
    sql += sql_quote_ident(keys[i]);
  }
  sql += ") DO ";
  std::string set;
  for (const std::string& c : columns) {
    bool is_key = false;
    for (const std::string& k : keys) is_key = is_key || k == c;
    if (is_key) continue;
    if (!set.empty()) set += ',';
    set += sql_quote_ident(c) + " = excluded." + sql_quote_ident(c);
  }
  sql += set.empty() ? "NOTHING" : "UPDATE SET " + set;
  return sql;
}

std::int64_t Engine::ingest_rows(const std::string& target, const std::string& data,
                                 IngestMode mode, const std::vector<std::string>& keys,
                                 const std::string& parquet_out, const std::string& init_sql,
                                 const std::string& ddl) {
  std::shared_ptr<duckdb::Connection> connection = connect();
  duckdb::Connection& con = *connection;
  run_setup_sql(con, init_sql, ddl);
  // No payload at all is what a delta cycle sends when nothing changed.
  const std::vector<JsonRow> rows = data.empty() ? std::vector<JsonRow>() : parse_json_rows(data);
  if (!rows.empty()) {
    check_same_keys(rows);
    std::vector<std::string> columns;
    for (const JsonField& f : rows.front()) columns.push_back(f.key);
    std::optional<TargetLocks::Guard> keyed_lock;
    if (mode != IngestMode::Insert && !keys.empty()) keyed_lock.emplace(target_locks.lock(target));
    exec_sql(con, "BEGIN");
    try {
      std::vector<std::string> values;
      for (const JsonRow& row : rows) {
        values.clear();
        for (const JsonField& f : row) values.push_back(literal(f));
        exec_sql(con, build_insert_sql(target, columns, values, mode, keys));
      }
      exec_sql(con, "COMMIT");
    } catch (...) {
      rollback_quietly(con);
      throw;
    }
  }
  if (!parquet_out.empty()) export_parquet(con, target, parquet_out);
  return static_cast<std::int64_t>(rows.size());
}

}  // namespace quib_rev
