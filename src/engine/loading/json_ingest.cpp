// Engine::ingest_rows: JSON rows read row by row (JsonRowsReader) into
// chunks of 2048 rows, each column converted as one vector to the target
// column's type, appended to DuckDB's query appender and applied by one
// set-based statement, all rows of a call in one transaction. No more than
// one chunk of the rows is held apart from the text itself.
//
// A string or a number lands as its text cast to the column's type would,
// which is what the binary path and DuckDB's read_json store for it (a
// number is never turned into a DOUBLE or DECIMAL literal first, which would
// cost digits); true and false as BOOLEAN values cast to the column's type.
//
// Insert, and Merge (which JSON rows treat as Insert: they carry no operation
// column), apply an INSERT of the appended rows. Upsert with keys applies one
// MERGE by key of the last row of each key, as the binary path does: the
// last row of a key wins, NULL keys match, and the target needs no unique
// index.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/locks/caller_transaction.h"
#include "engine/engine.h"
#include "engine/loading/ingest_sql.h"
#include "engine/insertion_order.h"

namespace quib_rev {

namespace {

constexpr duckdb::idx_t kChunkRows = STANDARD_VECTOR_SIZE;

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
  }
  return out;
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

[[noreturn]] void conversion_failed(const std::string& error) {
  throw std::runtime_error("DuckDB execute failed: Conversion Error: " + error);
}

// A text that is no UTF-8 fails as DuckDB fails to make a value of it
// ("Invalid Input Error: ...").
void check_utf8(std::string_view text) {
  if (!duckdb::Value::StringIsValid(text.data(), text.size())) (void)duckdb::Value(std::string(text));
}

// Values of one column of one chunk into 'out', a vector of the column's
// type 'type': strings and numbers as their texts cast to 'type' (all of
// them as one vector), true and false as BOOLEAN values cast to it, null as
// NULL, and a DATE text that is SAP's initial date (is_initial_date_text) as
// NULL, as in the binary path. A value that does not convert fails with
// "DuckDB execute failed: Conversion Error: " and DuckDB's reason.
void fill_column(duckdb::Vector& out, const duckdb::LogicalType& type,
                 const std::vector<JsonValue>& values, duckdb::idx_t n) {
  const bool varchar = type.id() == duckdb::LogicalTypeId::VARCHAR;
  const bool date = type.id() == duckdb::LogicalTypeId::DATE;
  duckdb::Vector texts(duckdb::LogicalType::VARCHAR, varchar ? 0 : n);
  duckdb::Vector& in = varchar ? out : texts;
  auto* text = duckdb::FlatVector::GetData<duckdb::string_t>(in);
  duckdb::ValidityMask& valid = duckdb::FlatVector::Validity(in);
  bool booleans = false;
  for (duckdb::idx_t i = 0; i < n; ++i) {
    const JsonValue& v = values[i];
    switch (v.kind) {
      case JsonValueKind::Null:
        valid.SetInvalid(i);
        continue;
      case JsonValueKind::Boolean:
        if (!varchar) {
          valid.SetInvalid(i);  // set after the cast
          booleans = true;
          continue;
        }
        break;
      case JsonValueKind::String:
        if (date && is_initial_date_text(v.text)) {
          valid.SetInvalid(i);
          continue;
        }
        check_utf8(v.text);
        break;
      case JsonValueKind::Number:
        break;
    }
    // Views of the text, which outlives the chunk's append (that copies them).
    text[i] = duckdb::string_t(v.text.data(), static_cast<std::uint32_t>(v.text.size()));
  }
  if (varchar) return;
  std::string error;
  if (!duckdb::VectorOperations::DefaultTryCast(texts, out, n, &error)) conversion_failed(error);
  if (!booleans) return;
  for (duckdb::idx_t i = 0; i < n; ++i) {
    if (values[i].kind != JsonValueKind::Boolean) continue;
    duckdb::Value converted;
    const duckdb::Value b = duckdb::Value::BOOLEAN(values[i].text == "true");
    if (!b.DefaultTryCastAs(type, converted, &error)) {
      conversion_failed(error.empty() ? "Could not convert " + b.ToString() + " to " + type.ToString()
                                      : error);
    }
    out.SetValue(i, converted);
  }
}

// One JSON package on one connection, inside the transaction the caller
// opened: rows are read into the chunk's cells column by column, converted
// and appended once 2048 of them are there, and applied when the appender
// is closed.
class JsonRowsLoad {
 public:
  // 'apply' runs over the appended rows as the relation quib_pkg; with an
  // 'ordinal' name the rows carry their position in the package under it.
  JsonRowsLoad(duckdb::Connection& con, JsonRowsReader& reader, const std::string& apply,
               const std::vector<std::string>& columns,
               const std::vector<duckdb::LogicalType>& types, const std::string& ordinal)
      : reader_(reader), columns_(columns), types_(types), ordinal_(!ordinal.empty()),
        cells_(columns.size(), std::vector<JsonValue>(kChunkRows)) {
    duckdb::vector<duckdb::LogicalType> chunk_types(types.begin(), types.end());
    duckdb::vector<std::string> names(columns.begin(), columns.end());
    if (ordinal_) {
      chunk_types.push_back(duckdb::LogicalType::BIGINT);
      names.push_back(ordinal);
    }
    appender_ = std::make_unique<duckdb::QueryAppender>(con, apply, chunk_types, names, "quib_pkg");
    chunk_.Initialize(duckdb::Allocator::DefaultAllocator(), chunk_types);
  }

  // The first row, whose members name the columns, read by the caller.
  void add_first_row(const std::vector<JsonValue>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) cells_[i][0] = values[i];
    row_added();
  }

  // The rows after the first, then the apply. Returns the number of rows.
  std::int64_t load_the_rest() {
    while (reader_.next_row()) {
      read_row();
      row_added();
    }
    if (in_chunk_ > 0) flush();
    try {
      appender_->Close();
    } catch (const std::exception& e) {
      throw std::runtime_error("DuckDB execute failed: " + duckdb_error_text(e));
    }
    return total_;
  }

 private:
  // The members of the reader's current row into the chunk's next row; they
  // must name the first row's columns in its order (values are placed by
  // position).
  void read_row() {
    std::string_view key;
    JsonValue value;
    std::size_t i = 0;
    while (reader_.next_member(key, value)) {
      if (i == columns_.size() || key != columns_[i]) keys_differ(i, key);
      cells_[i++][in_chunk_] = value;
    }
    if (i != columns_.size()) keys_differ(i, std::nullopt);
  }

  // Throws "JSON row <n> has the keys <its keys>, the first row <columns>":
  // the row named the first row's first 'same' keys, then 'other' (when
  // given) and whatever members are left.
  [[noreturn]] void keys_differ(std::size_t same, std::optional<std::string_view> other) {
    std::vector<std::string> keys(columns_.begin(), columns_.begin() + static_cast<std::ptrdiff_t>(same));
    if (other) {
      keys.emplace_back(*other);
      std::string_view key;
      JsonValue value;
      while (reader_.next_member(key, value)) keys.emplace_back(key);
    }
    throw std::runtime_error("JSON row " + std::to_string(total_ + 1) + " has the keys " +
                             joined(keys) + ", the first row " + joined(columns_));
  }

  void row_added() {
    ++in_chunk_;
    ++total_;
    if (in_chunk_ == kChunkRows) flush();
  }

  void flush() {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      fill_column(chunk_.data[i], types_[i], cells_[i], in_chunk_);
    }
    if (ordinal_) {
      auto* position = duckdb::FlatVector::GetData<std::int64_t>(chunk_.data[columns_.size()]);
      for (duckdb::idx_t i = 0; i < in_chunk_; ++i) {
        position[i] = total_ - static_cast<std::int64_t>(in_chunk_ - i);
      }
    }
    chunk_.SetCardinality(in_chunk_);
    try {
      appender_->AppendDataChunk(chunk_);
    } catch (const std::exception& e) {
      throw std::runtime_error("DuckDB execute failed: " + duckdb_error_text(e));
    }
    chunk_.Reset();
    in_chunk_ = 0;
    reader_.forget_decoded();  // the appender holds copies of the texts
  }

  JsonRowsReader& reader_;
  const std::vector<std::string>& columns_;
  const std::vector<duckdb::LogicalType>& types_;
  const bool ordinal_;
  std::vector<std::vector<JsonValue>> cells_;  // per column, one value per row of the chunk
  std::unique_ptr<duckdb::QueryAppender> appender_;
  duckdb::DataChunk chunk_;
  duckdb::idx_t in_chunk_ = 0;
  std::int64_t total_ = 0;
};

// The statement that applies the appended rows: for Insert the INSERT into
// the target's columns, for Upsert with keys one MERGE of the last row of
// each key ('ordinal' names the row's position in the package).
std::string apply_sql(const std::string& target, const std::vector<std::string>& columns,
                      const std::vector<std::string>& keys, const std::string& ordinal) {
  if (keys.empty()) {
    std::string list;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      list += (i > 0 ? "," : "") + sql_quote_ident(columns[i]);
    }
    return "INSERT INTO " + sql_quote_table(target) + " (" + list + ") SELECT * FROM quib_pkg";
  }
  KeyedApply apply;
  apply.target = target;
  apply.source = "(" + last_row_per_key("SELECT * FROM quib_pkg", keys, ordinal) + ")";
  for (const std::string& c : columns) apply.columns.push_back(to_lower_ascii(c));
  for (const std::string& k : keys) apply.keys.push_back(to_lower_ascii(k));
  return keyed_merge_sql(apply);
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

std::int64_t Engine::ingest_rows(const std::string& target, std::string_view data,
                                 IngestMode mode, const std::vector<std::string>& keys,
                                 const std::string& parquet_out, const std::string& init_sql,
                                 const std::string& ddl) {
  return with_readable_errors([&] {
    std::shared_ptr<duckdb::Connection> connection = connect();
    duckdb::Connection& con = *connection;
    run_setup_sql(target_locks, con, init_sql, ddl);
    std::int64_t rows = 0;
    // No payload at all is what a delta cycle sends when nothing changed.
    JsonRowsReader reader(data);
    if (!data.empty() && reader.next_row()) {
      // The first row's members name the columns.
      std::vector<std::string> columns;
      std::vector<JsonValue> first;
      std::string_view key;
      JsonValue value;
      while (reader.next_member(key, value)) {
        columns.emplace_back(key);
        first.push_back(value);
      }
      const bool keyed = mode == IngestMode::Upsert && !keys.empty();
      // Keyed applies one at a time per table; inserts beside each other.
      const TargetLocks::Guard target_lock =
          keyed ? target_locks.lock(target) : target_locks.lock_shared(target);
      // The rows land in the order they were sent, whatever the engine's
      // global setting says.
      keep_insertion_order(con);
      exec_sql(con, "BEGIN");
      try {
        const std::vector<duckdb::LogicalType> types = column_types(con, target, columns);
        const std::string ordinal = keyed ? unused_column_name("quib_row_ordinal", columns) : "";
        const std::string apply =
            apply_sql(target, columns, keyed ? keys : std::vector<std::string>(), ordinal);
        JsonRowsLoad load(con, reader, apply, columns, types, ordinal);
        load.add_first_row(first);
        rows = load.load_the_rest();
        exec_sql(con, "COMMIT");
      } catch (...) {
        rollback_quietly(con);
        throw;
      }
      reset_insertion_order(con);
    }
    if (!parquet_out.empty()) export_parquet(con, target, parquet_out);
    return rows;
  });
}

}  // namespace quib_rev
