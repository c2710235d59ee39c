// Engine::ingest_rows: JSON rows written with one prepared INSERT per row,
// the values bound (never written into the SQL), all rows of a call in one
// transaction.
//
// Insert, and Merge (which JSON rows treat as Insert: they carry no operation
// column), write into the target directly. Upsert with keys writes the rows
// into a temporary table of the target's column types first and applies them
// with one MERGE by key, as the binary path does: the last row of a key wins,
// NULL keys match, and the target needs no unique index.
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/ingest_sql.h"
#include "engine/insertion_order.h"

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

// A JSON number (as the reader checked it) as the value its SQL literal
// stands for: an integer as BIGINT (HUGEINT beyond), a decimal fraction as
// DECIMAL of its digits, a number with an exponent (or beyond DECIMAL's 38
// digits) as DOUBLE.
duckdb::Value number_value(const std::string& text) {
  bool fraction = false;
  bool exponent = false;
  std::size_t digits = 0;
  std::size_t scale = 0;
  for (char c : text) {
    if (c == '.') fraction = true;
    if (c == 'e' || c == 'E') exponent = true;
    if (c >= '0' && c <= '9' && !exponent) {
      ++digits;
      if (fraction) ++scale;
    }
  }
  const duckdb::Value as_text(text);
  if (!exponent && !fraction) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0 && end != nullptr && *end == '\0') return duckdb::Value::BIGINT(v);
    duckdb::Value huge;
    std::string error;
    if (as_text.DefaultTryCastAs(duckdb::LogicalType::HUGEINT, huge, &error)) return huge;
  } else if (!exponent && digits <= 38) {
    const std::size_t width = digits > scale ? digits : scale + 1;
    duckdb::Value decimal;
    std::string error;
    if (width <= 38 &&
        as_text.DefaultTryCastAs(duckdb::LogicalType::DECIMAL(static_cast<std::uint8_t>(width),
                                                              static_cast<std::uint8_t>(scale)),
                                 decimal, &error)) {
      return decimal;
    }
  }
  return as_text.DefaultCastAs(duckdb::LogicalType::DOUBLE);
}

// One member as the value bound for a parameter of type 'type': NULL, the
// text, true or false, or the number, converted to 'type' as an INSERT of
// the literal would. When it does not convert, the value goes as it is and
// DuckDB's own conversion error reports it.
duckdb::Value bound_value(const JsonField& f, const duckdb::LogicalType& type) {
  if (f.is_null) return duckdb::Value(type);
  duckdb::Value v;
  if (f.is_string) {
    v = duckdb::Value(f.value);
  } else if (f.value == "true" || f.value == "false") {
    v = duckdb::Value::BOOLEAN(f.value == "true");
  } else {
    v = number_value(f.value);
  }
  if (v.type() == type) return v;
  duckdb::Value converted;
  std::string error;  // given, so that a failed conversion answers false
  if (v.DefaultTryCastAs(type, converted, &error)) return converted;
  return v;
}

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) out += ',';
    out += '$' + std::to_string(i);
  }
  return out;
}

// Runs 'insert' once per row with the row's values bound, followed by the
// row's position when 'with_ordinal' (the ordinal of a keyed package).
void insert_rows(duckdb::Connection& con, const std::string& insert,
                 const std::vector<JsonRow>& rows, bool with_ordinal) {
  std::unique_ptr<duckdb::PreparedStatement> stmt = con.Prepare(insert);
  if (stmt->HasError()) throw std::runtime_error("DuckDB execute failed: " + stmt->GetError());
  const std::size_t ncols = rows.front().size();
  const duckdb::case_insensitive_map_t<duckdb::LogicalType> expected =
      stmt->GetExpectedParameterTypes();
  std::vector<duckdb::LogicalType> types;
  for (std::size_t i = 1; i <= ncols; ++i) {
    auto it = expected.find(std::to_string(i));
    types.push_back(it == expected.end() ? duckdb::LogicalType::VARCHAR : it->second);
  }
  duckdb::vector<duckdb::Value> values;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    values.clear();
    for (std::size_t i = 0; i < ncols; ++i) values.push_back(bound_value(rows[r][i], types[i]));
    if (with_ordinal) values.push_back(duckdb::Value::BIGINT(static_cast<std::int64_t>(r)));
    std::unique_ptr<duckdb::QueryResult> result = stmt->Execute(values, false);
    if (result->HasError()) throw std::runtime_error("DuckDB execute failed: " + result->GetError());
  }
}

// Upsert with keys: the rows into a temporary table typed like
// the target's columns (a member the target lacks fails there by name), then
// one MERGE of the last row of each key.
void apply_keyed(duckdb::Connection& con, const std::string& target,
                 const std::vector<std::string>& columns, const std::vector<std::string>& keys,
                 const std::vector<JsonRow>& rows) {
  std::string staging_name = "quib_json_rows";
  if (target_lock_key(target) == staging_name) staging_name += '_';
  const std::string staging = "temp.main." + sql_quote_ident(staging_name);
  const std::string ordinal = unused_column_name("quib_row_ordinal", columns);
  std::string select;
  std::vector<std::string> lower;
  for (const std::string& c : columns) {
    select += sql_quote_ident(c) + ",";
    lower.push_back(to_lower_ascii(c));
  }
  exec_sql(con, "CREATE TEMPORARY TABLE " + staging + " AS SELECT " + select +
                    "0::BIGINT AS " + sql_quote_ident(ordinal) + " FROM " +
                    sql_quote_table(target) + " LIMIT 0");
  insert_rows(con, "INSERT INTO " + staging + " VALUES (" + placeholders(columns.size() + 1) + ")",
              rows, true);
  KeyedApply apply;
  apply.target = target;
  apply.source = "(" + last_row_per_key("SELECT * FROM " + staging, keys, ordinal) + ")";
  apply.columns = std::move(lower);
  for (const std::string& k : keys) apply.keys.push_back(to_lower_ascii(k));
  exec_sql(con, keyed_merge_sql(apply));
  exec_sql(con, "DROP TABLE " + staging);
}

}  // namespace

std::string build_insert_sql(const std::string& target, const std::vector<std::string>& columns) {
  std::string sql = "INSERT INTO " + sql_quote_table(target) + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ',';
    sql += sql_quote_ident(columns[i]);
  }
  return sql + ") VALUES (" + placeholders(columns.size()) + ")";
}

std::int64_t Engine::ingest_rows(const std::string& target, const std::string& data,
                                 IngestMode mode, const std::vector<std::string>& keys,
                                 const std::string& parquet_out, const std::string& init_sql,
                                 const std::string& ddl) {
  return with_readable_errors([&] {
    std::shared_ptr<duckdb::Connection> connection = connect();
    duckdb::Connection& con = *connection;
    run_setup_sql(target_locks, con, init_sql, ddl);
    // No payload at all is what a delta cycle sends when nothing changed.
    const std::vector<JsonRow> rows =
        data.empty() ? std::vector<JsonRow>() : parse_json_rows(data);
    if (!rows.empty()) {
      check_same_keys(rows);
      std::vector<std::string> columns;
      for (const JsonField& f : rows.front()) columns.push_back(f.key);
      const bool keyed = mode == IngestMode::Upsert && !keys.empty();
      // Keyed applies one at a time per table; inserts beside each other.
      const TargetLocks::Guard target_lock =
          keyed ? target_locks.lock(target) : target_locks.lock_shared(target);
      // A one-row INSERT that keeps insertion order appends straight to the
      // transaction's rows; the parallel insert the engine's global setting
      // picks costs several times that per statement.
      keep_insertion_order(con);
      exec_sql(con, "BEGIN");
      try {
        if (keyed) {
          apply_keyed(con, target, columns, keys, rows);
        } else {
          insert_rows(con, build_insert_sql(target, columns), rows, false);
        }
        exec_sql(con, "COMMIT");
      } catch (...) {
        rollback_quietly(con);
        throw;
      }
      reset_insertion_order(con);
    }
    if (!parquet_out.empty()) export_parquet(con, target, parquet_out);
    return static_cast<std::int64_t>(rows.size());
  });
}

}  // namespace quib_rev
