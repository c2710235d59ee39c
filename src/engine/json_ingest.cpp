// Engine::ingest_rows: JSON rows converted here, value by value, as a bound
// parameter of the target column's type would be (the values never become
// SQL text), appended to DuckDB's query appender and applied by one
// set-based statement, all rows of a call in one transaction.
//
// Insert, and Merge (which JSON rows treat as Insert: they carry no operation
// column), apply an INSERT of the appended rows. Upsert with keys applies one
// MERGE by key of the last row of each key, as the binary path does: the
// last row of a key wins, NULL keys match, and the target needs no unique
// index.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// A JSON number (as the reader checked it) that is an integer within BIGINT,
// as that integer.
std::optional<std::int64_t> bigint_of(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// The type of the SQL literal of a JSON number other than an integer within
// BIGINT (as the reader checked it): a decimal fraction of at most 38 digits
// is DECIMAL of its digits, a larger integer HUGEINT; anything else (an
// exponent, more digits) is DOUBLE.
duckdb::LogicalType literal_type(const std::string& text) {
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
  if (!exponent && !fraction) return duckdb::LogicalType::HUGEINT;
  const std::size_t width = digits > scale ? digits : scale + 1;
  if (!exponent && width <= 38) {
    return duckdb::LogicalType::DECIMAL(static_cast<std::uint8_t>(width),
                                        static_cast<std::uint8_t>(scale));
  }
  return duckdb::LogicalType::DOUBLE;
}

// A JSON number as the value its SQL literal stands for: an integer as
// BIGINT, otherwise as literal_type says; DOUBLE where that fails.
duckdb::Value number_value(const std::string& text) {
  if (const std::optional<std::int64_t> v = bigint_of(text)) return duckdb::Value::BIGINT(*v);
  const duckdb::Value as_text(text);
  duckdb::Value number;
  std::string error;
  if (as_text.DefaultTryCastAs(literal_type(text), number, &error)) return number;
  return as_text.DefaultCastAs(duckdb::LogicalType::DOUBLE);
}

// One member as the value bound for a parameter of type 'type': NULL, the
// text, true or false, or the number, converted to 'type' as an INSERT of
// the literal would; when it does not convert, the INSERT's error: "DuckDB
// execute failed: Conversion Error: " and DuckDB's reason. A text for a DATE
// column that is SAP's initial date (is_initial_date_text) is NULL, as in
// the binary path.
duckdb::Value bound_value(const JsonField& f, const duckdb::LogicalType& type) {
  if (f.is_null) return duckdb::Value(type);
  duckdb::Value v;
  if (f.is_string) {
    if (type.id() == duckdb::LogicalTypeId::DATE && is_initial_date_text(f.value)) {
      return duckdb::Value(type);
    }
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
  if (error.empty()) error = "Could not convert " + v.ToString() + " to " + type.ToString();
  throw std::runtime_error("DuckDB execute failed: Conversion Error: " + error);
}

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) out += ',';
    out += '$' + std::to_string(i);
  }
  return out;
}

// The types of the target's 'columns': those of the parameters of the
// one-row INSERT of them, whose preparation also refuses, with DuckDB's
// binder error, a column the target lacks or one named twice.
std::vector<duckdb::LogicalType> column_types(duckdb::Connection& con, const std::string& target,
                                              const std::vector<std::string>& columns) {
  std::unique_ptr<duckdb::PreparedStatement> stmt = con.Prepare(build_insert_sql(target, columns));
  if (stmt->HasError()) throw std::runtime_error("DuckDB execute failed: " + stmt->GetError());
  const duckdb::case_insensitive_map_t<duckdb::LogicalType> expected =
      stmt->GetExpectedParameterTypes();
  std::vector<duckdb::LogicalType> types;
  for (std::size_t i = 1; i <= columns.size(); ++i) {
    auto it = expected.find(std::to_string(i));
    types.push_back(it == expected.end() ? duckdb::LogicalType::VARCHAR : it->second);
  }
  return types;
}

// The type bound_value makes a member's value of before converting it to
// the column's type 'type': ANY for NULL (and an initial date), VARCHAR,
// BOOLEAN, BIGINT, DECIMAL of the number's digits, or INVALID for any other
// number (HUGEINT and DOUBLE literals: converted one by one).
duckdb::LogicalType source_type(const JsonField& f, const duckdb::LogicalType& type) {
  if (f.is_null) return duckdb::LogicalType::ANY;
  if (f.is_string) {
    if (type.id() == duckdb::LogicalTypeId::DATE && is_initial_date_text(f.value)) {
      return duckdb::LogicalType::ANY;
    }
    return duckdb::LogicalType::VARCHAR;
  }
  if (f.value == "true" || f.value == "false") return duckdb::LogicalType::BOOLEAN;
  if (bigint_of(f.value)) return duckdb::LogicalType::BIGINT;
  duckdb::LogicalType literal = literal_type(f.value);
  return literal.id() == duckdb::LogicalTypeId::DECIMAL ? literal : duckdb::LogicalType::INVALID;
}

// The cells of one column of one chunk whose values start from the same
// source type, by position in the chunk.
struct CellGroup {
  duckdb::LogicalType source;
  std::vector<duckdb::idx_t> positions;
};

// Throws the INSERT's error for a value that does not convert.
void cast_or_fail(duckdb::Vector& from, duckdb::Vector& to, duckdb::idx_t n) {
  std::string error;
  if (!duckdb::VectorOperations::DefaultTryCast(from, to, n, &error)) {
    throw std::runtime_error("DuckDB execute failed: Conversion Error: " + error);
  }
}

// The group's members as one vector of 'type': the source values (the
// members' texts cast to DECIMAL for a DECIMAL group), cast to 'type' as one
// vector, which runs per value the cast that bound_value runs. 'at' gives
// the vector's position of each member: the member's own position (the
// other positions NULL), or its place in the group.
void convert_group(duckdb::Vector& out, const duckdb::LogicalType& type, const CellGroup& g,
                   const std::vector<JsonRow>& rows, std::size_t from, std::size_t col,
                   duckdb::idx_t n, bool own_positions) {
  const bool decimal = g.source.id() == duckdb::LogicalTypeId::DECIMAL;
  const duckdb::LogicalType built = decimal ? duckdb::LogicalType::VARCHAR : g.source;
  duckdb::Vector values(built, n);
  duckdb::Vector& source = built == type ? out : values;
  if (own_positions) duckdb::FlatVector::Validity(source).SetAllInvalid(n);
  for (std::size_t j = 0; j < g.positions.size(); ++j) {
    const duckdb::idx_t at = own_positions ? g.positions[j] : j;
    const JsonField& f = rows[from + g.positions[j]][col];
    duckdb::FlatVector::SetNull(source, at, false);
    if (built.id() == duckdb::LogicalTypeId::BOOLEAN) {
      duckdb::FlatVector::GetData<bool>(source)[at] = f.value == "true";
    } else if (built.id() == duckdb::LogicalTypeId::BIGINT) {
      duckdb::FlatVector::GetData<std::int64_t>(source)[at] = *bigint_of(f.value);
    } else {
      // A text that is no UTF-8 fails as its value fails to be made.
      if (!duckdb::Value::StringIsValid(f.value.data(), f.value.size())) (void)duckdb::Value(f.value);
      duckdb::FlatVector::GetData<duckdb::string_t>(source)[at] =
          duckdb::StringVector::AddString(source, f.value);
    }
  }
  if (&source == &out) return;
  if (!decimal) return cast_or_fail(source, out, n);
  duckdb::Vector number(g.source, n);
  cast_or_fail(source, number, n);
  if (g.source == type) return duckdb::VectorOperations::Copy(number, out, n, 0, 0);
  cast_or_fail(number, out, n);
}

// Puts value j of 'from' at position 'to_at' of 'out' (both of one type).
void put_value(duckdb::Vector& from, duckdb::idx_t j, duckdb::Vector& out, duckdb::idx_t to_at) {
  if (!duckdb::FlatVector::Validity(from).RowIsValid(j)) {
    duckdb::FlatVector::SetNull(out, to_at, true);
    return;
  }
  const duckdb::PhysicalType physical = out.GetType().InternalType();
  if (physical == duckdb::PhysicalType::VARCHAR) {
    duckdb::FlatVector::GetData<duckdb::string_t>(out)[to_at] = duckdb::StringVector::AddStringOrBlob(
        out, duckdb::FlatVector::GetData<duckdb::string_t>(from)[j]);
  } else if (duckdb::TypeIsConstantSize(physical)) {
    const duckdb::idx_t size = duckdb::GetTypeIdSize(physical);
    std::memcpy(duckdb::FlatVector::GetData(out) + to_at * size,
                duckdb::FlatVector::GetData(from) + j * size, size);
  } else {
    out.SetValue(to_at, from.GetValue(j));
  }
}

// Column 'col' of rows [from, from + n) into 'out' (of type 'type'), each
// cell the value bound_value gives it. Cells are grouped by the type their
// value starts from (source_type) and each group is converted as one vector
// (convert_group); a column of one group is converted in place, several
// groups are converted apart and put together. Members of no group are
// converted one by one.
void fill_column(duckdb::Vector& out, const duckdb::LogicalType& type,
                 const std::vector<JsonRow>& rows, std::size_t from, duckdb::idx_t n,
                 std::size_t col) {
  std::vector<CellGroup> groups;
  std::vector<duckdb::idx_t> nulls, singles;
  for (duckdb::idx_t i = 0; i < n; ++i) {
    const duckdb::LogicalType t = source_type(rows[from + i][col], type);
    if (t.id() == duckdb::LogicalTypeId::ANY) {
      nulls.push_back(i);
    } else if (t.id() == duckdb::LogicalTypeId::INVALID) {
      singles.push_back(i);
    } else {
      auto g = std::find_if(groups.begin(), groups.end(), [&](const CellGroup& c) { return c.source == t; });
      if (g == groups.end()) g = groups.insert(groups.end(), CellGroup{t, {}});
      g->positions.push_back(i);
    }
  }
  if (groups.size() == 1 && singles.empty()) {
    convert_group(out, type, groups.front(), rows, from, col, n, true);
    return;
  }
  for (duckdb::idx_t i : nulls) duckdb::FlatVector::SetNull(out, i, true);
  for (duckdb::idx_t i : singles) out.SetValue(i, bound_value(rows[from + i][col], type));
  for (const CellGroup& g : groups) {
    duckdb::Vector converted(type, g.positions.size());
    convert_group(converted, type, g, rows, from, col, g.positions.size(), false);
    for (std::size_t j = 0; j < g.positions.size(); ++j) put_value(converted, j, out, g.positions[j]);
  }
}

// Appends the rows, each value converted by bound_value to its column's type
// (followed by the row's position, named 'ordinal', when that is not empty),
// to a query appender that runs 'apply' over them as the relation quib_pkg,
// and closes it, which applies the last of them. A failing apply throws
// "DuckDB execute failed: " and DuckDB's text.
void append_rows(duckdb::Connection& con, const std::string& apply,
                 const std::vector<std::string>& columns,
                 const std::vector<duckdb::LogicalType>& types, const std::vector<JsonRow>& rows,
                 const std::string& ordinal) {
  duckdb::vector<duckdb::LogicalType> chunk_types(types.begin(), types.end());
  duckdb::vector<std::string> names(columns.begin(), columns.end());
  if (!ordinal.empty()) {
    chunk_types.push_back(duckdb::LogicalType::BIGINT);
    names.push_back(ordinal);
  }
  duckdb::QueryAppender appender(con, apply, chunk_types, names, "quib_pkg");
  duckdb::DataChunk chunk;
  chunk.Initialize(duckdb::Allocator::DefaultAllocator(), chunk_types);
  const std::size_t ncols = types.size();
  auto execute_failed = [](const std::exception& e) {
    return std::runtime_error("DuckDB execute failed: " + duckdb_error_text(e));
  };
  auto flush = [&] {
    try {
      appender.AppendDataChunk(chunk);
    } catch (const std::exception& e) {
      throw execute_failed(e);
    }
    chunk.Reset();
  };
  for (std::size_t from = 0; from < rows.size(); from += STANDARD_VECTOR_SIZE) {
    const std::size_t n = std::min<std::size_t>(STANDARD_VECTOR_SIZE, rows.size() - from);
    for (std::size_t i = 0; i < ncols; ++i) fill_column(chunk.data[i], types[i], rows, from, n, i);
    if (!ordinal.empty()) {
      auto* position = duckdb::FlatVector::GetData<std::int64_t>(chunk.data[ncols]);
      for (std::size_t i = 0; i < n; ++i) position[i] = static_cast<std::int64_t>(from + i);
    }
    chunk.SetCardinality(n);
    flush();
  }
  try {
    appender.Close();
  } catch (const std::exception& e) {
    throw execute_failed(e);
  }
}

// Insert: the rows into the target's columns.
void insert_rows(duckdb::Connection& con, const std::string& target,
                 const std::vector<std::string>& columns, const std::vector<JsonRow>& rows) {
  const std::vector<duckdb::LogicalType> types = column_types(con, target, columns);
  std::string list;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    list += (i > 0 ? "," : "") + sql_quote_ident(columns[i]);
  }
  append_rows(con, "INSERT INTO " + sql_quote_table(target) + " (" + list + ") SELECT * FROM quib_pkg",
              columns, types, rows, "");
}

// Upsert with keys: one MERGE of the last row of each key.
void apply_keyed(duckdb::Connection& con, const std::string& target,
                 const std::vector<std::string>& columns, const std::vector<std::string>& keys,
                 const std::vector<JsonRow>& rows) {
  const std::vector<duckdb::LogicalType> types = column_types(con, target, columns);
  const std::string ordinal = unused_column_name("quib_row_ordinal", columns);
  KeyedApply apply;
  apply.target = target;
  apply.source = "(" + last_row_per_key("SELECT * FROM quib_pkg", keys, ordinal) + ")";
  for (const std::string& c : columns) apply.columns.push_back(to_lower_ascii(c));
  for (const std::string& k : keys) apply.keys.push_back(to_lower_ascii(k));
  append_rows(con, keyed_merge_sql(apply), columns, types, rows, ordinal);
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
      // The rows land in the order they were sent, whatever the engine's
      // global setting says.
      keep_insertion_order(con);
      exec_sql(con, "BEGIN");
      try {
        if (keyed) {
          apply_keyed(con, target, columns, keys, rows);
        } else {
          insert_rows(con, target, columns, rows);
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
