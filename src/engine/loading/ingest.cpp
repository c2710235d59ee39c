// Engine::ingest_xdata: a binary sXML package streamed into DuckDB's query
// appender and applied to the target by one INSERT or MERGE statement.
//
// The rows go from the reader's views straight into 2048-row chunks of text
// (BLOB for BLOB columns); the apply statement converts them to the target's
// types. The appender applies what it holds every 204,800 rows on its own, so
// the transaction is opened before the appender exists: whatever fails, the
// target is left as it was.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/numeric_settings.h"
#include "engine/locks/caller_transaction.h"
#include "engine/engine.h"
#include "engine/loading/ingest_sql.h"
#include "engine/insertion_order.h"
#include "engine/locks/sql_write_locks.h"

namespace quib_rev {

namespace {

constexpr duckdb::idx_t kChunkRows = 2048;

// Most bytes one compressed package may inflate to (QUIB_REV_INFLATE_MAX_BYTES,
// 8 GiB by default).
std::size_t inflate_limit() {
  return static_cast<std::size_t>(numeric_setting_value("QUIB_REV_INFLATE_MAX_BYTES"));
}

// What all packages inflating at once may hold together
// (QUIB_REV_INFLATE_BUDGET_BYTES; by default what one package alone may
// inflate to).
std::size_t inflate_budget_bytes() {
  return static_cast<std::size_t>(numeric_setting_value("QUIB_REV_INFLATE_BUDGET_BYTES"));
}

// The lower-cased operation column 'op_lower' is set and equals 'name' (ASCII
// case-insensitively).
bool is_op_column(const std::string& op_lower, const std::string& name) {
  return !op_lower.empty() && to_lower_ascii(name) == op_lower;
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// What the apply statement is built from.
struct ApplyPlan {
  std::string target;                   // as the caller wrote it
  std::vector<std::string> names;       // payload column names as sent
  std::vector<duckdb::LogicalType> staging;  // per payload column
  std::vector<std::string> keys;        // lower-cased
  std::string op;                       // lower-cased operation column, or empty
  bool with_operations = false;
  bool keyed = false;
  std::string ordinal;                  // name of the row-number column (keyed only)
};

// The payload value of quoted column 'n' converted to 'type'. DATE: the
// initial value 0000-00-00 and texts of only blanks and dashes are NULL
// (is_initial_date_text, in SQL).
std::string select_expression(const std::string& n, const duckdb::LogicalType& type) {
  switch (type.id()) {
    case duckdb::LogicalTypeId::DATE:
      return "CASE WHEN " + n + " = '0000-00-00' OR trim(" + n + ", ' -') = '' THEN NULL ELSE CAST(" +
             n + " AS DATE) END AS " + n;
    case duckdb::LogicalTypeId::VARCHAR:
    case duckdb::LogicalTypeId::BLOB:
      return n + " AS " + n;
    default:
      return "CAST(" + n + " AS " + type.ToString() + ") AS " + n;
  }
}

// The INSERT or MERGE that applies the rows visible as quib_pkg.
// Keyed: the source keeps, per key, only the row that came last in the
// package (highest ordinal), so a package that names a key twice ends with its
// last row, and a MERGE never sees two source rows for one target row.
std::string apply_statement(const ApplyPlan& p) {
  std::vector<std::string> select, columns, values;
  for (std::size_t i = 0; i < p.names.size(); ++i) {
    if (is_op_column(p.op, p.names[i])) continue;
    const std::string lower = to_lower_ascii(p.names[i]);
    const std::string n = sql_quote_ident(lower);
    select.push_back(select_expression(n, p.staging[i]));
    columns.push_back(lower);
    values.push_back(n);
  }
  const std::string table = sql_quote_table(p.target);
  const std::string op = sql_quote_ident(p.op);
  if (!p.keyed) {
    std::string sql = "INSERT INTO " + table + " (" + join(values, ",") + ") SELECT " +
                      join(select, ",") + " FROM quib_pkg";
    if (p.with_operations) sql += " WHERE lower(" + op + ") IN ('i','u')";
    return sql;
  }
  KeyedApply apply;
  apply.target = p.target;
  apply.source = "(" +
                 last_row_per_key("SELECT " + join(select, ",") +
                                      (p.with_operations ? "," + op : std::string()) + "," +
                                      sql_quote_ident(p.ordinal) + " FROM quib_pkg",
                                  p.keys, p.ordinal) +
                 ")";
  apply.columns = std::move(columns);
  apply.keys = p.keys;
  if (p.with_operations) apply.op = p.op;
  return keyed_merge_sql(apply);
}

// One package on one connection: the reader's two callbacks, then finish().
// While 'open_' the connection is inside the package's transaction.
class XdataIngest {
 public:
  // 'payload' is the package the reader reads; it outlives this object.
  XdataIngest(duckdb::Connection& con, ApplyPlan plan, std::string_view payload)
      : con_(con), plan_(std::move(plan)), payload_(payload) {}

  ~XdataIngest() {
    appender_.reset();  // a query appender applies nothing when destroyed
    if (open_) rollback_quietly(con_);
  }

  void on_columns(const std::vector<std::string>& names);
  void on_row(const std::vector<BxmlCell>& cells);
  // Hands over the last rows, applies them and commits.
  void finish();

  std::int64_t rows() const { return total_; }

 private:
  void flush_chunk();

  duckdb::Connection& con_;
  ApplyPlan plan_;
  // Whether [p, p + n) lies inside the payload (the reader's texts of one
  // chunk), so the chunk may point at it until the appender copies it; texts
  // the reader joined live only until the next row.
  bool in_payload(const char* p, std::size_t n) const {
    const auto base = reinterpret_cast<std::uintptr_t>(payload_.data());
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    return at >= base && at - base <= payload_.size() && n <= payload_.size() - (at - base);
  }

  std::string_view payload_;
  std::size_t ncols_ = 0;  // payload columns; the chunk may carry the ordinal after them
  std::unique_ptr<duckdb::QueryAppender> appender_;
  duckdb::DataChunk chunk_;
  duckdb::idx_t in_chunk_ = 0;
  std::int64_t total_ = 0;
  bool open_ = false;
};

void XdataIngest::on_columns(const std::vector<std::string>& names) {
  if (names.empty()) throw std::runtime_error("sXML: the rows have no columns");
  ncols_ = names.size();
  plan_.names = names;

  const std::string describe = "SELECT * FROM " + sql_quote_table(plan_.target) + " LIMIT 0";
  std::unique_ptr<duckdb::MaterializedQueryResult> d = con_.Query(describe);
  if (d->HasError()) throw std::runtime_error("DuckDB describe failed: " + d->GetError());
  std::unordered_map<std::string, duckdb::LogicalType> target_types;
  for (std::size_t i = 0; i < d->names.size(); ++i) {
    target_types.emplace(to_lower_ascii(d->names[i]), d->types[i]);
  }

  duckdb::vector<duckdb::LogicalType> appender_types;
  duckdb::vector<std::string> relation_names(names.begin(), names.end());
  for (const std::string& name : names) {
    auto it = target_types.find(to_lower_ascii(name));
    const duckdb::LogicalType staging =
        it == target_types.end() ? duckdb::LogicalType::VARCHAR : it->second;
    plan_.staging.push_back(staging);
    appender_types.push_back(staging.id() == duckdb::LogicalTypeId::BLOB
                                 ? duckdb::LogicalType::BLOB
                                 : duckdb::LogicalType::VARCHAR);
  }
  if (plan_.keyed) {
    // The package order of each row, under a name no payload column has.
    plan_.ordinal = unused_column_name("quib_row_ordinal", names);
    appender_types.push_back(duckdb::LogicalType::BIGINT);
    relation_names.push_back(plan_.ordinal);
  }

  const std::string apply = apply_statement(plan_);
  exec_sql(con_, "BEGIN");
  open_ = true;
  appender_ = std::make_unique<duckdb::QueryAppender>(con_, apply, appender_types, relation_names,
                                                      "quib_pkg");
  chunk_.Initialize(duckdb::Allocator::DefaultAllocator(), appender_types, kChunkRows);
}

void XdataIngest::on_row(const std::vector<BxmlCell>& cells) {
  const duckdb::idx_t r = in_chunk_;
  for (std::size_t i = 0; i < ncols_; ++i) {
    duckdb::Vector& v = chunk_.data[i];
    const bool has = i < cells.size() && cells[i].has_value();
    const char* bytes = has ? cells[i]->data() : "";
    const std::size_t len = has ? cells[i]->size() : 0;
    duckdb::FlatVector::GetData<duckdb::string_t>(v)[r] =
        in_payload(bytes, len) ? duckdb::string_t(bytes, static_cast<std::uint32_t>(len))
                               : duckdb::StringVector::AddStringOrBlob(v, bytes, len);
  }
  if (plan_.keyed) duckdb::FlatVector::GetData<std::int64_t>(chunk_.data[ncols_])[r] = total_;
  ++in_chunk_;
  ++total_;
  if (in_chunk_ == kChunkRows) flush_chunk();
}

void XdataIngest::flush_chunk() {
  chunk_.SetCardinality(in_chunk_);
  try {
    appender_->AppendDataChunk(chunk_);
  } catch (const std::exception& e) {
    throw std::runtime_error(duckdb_error_text(e));
  }
  chunk_.Reset();
  in_chunk_ = 0;
}

void XdataIngest::finish() {
  if (!open_) return;  // no rows
  if (in_chunk_ > 0) flush_chunk();
  try {
    appender_->Close();
  } catch (const std::exception& e) {
    throw std::runtime_error(duckdb_error_text(e));
  }
  appender_.reset();
  exec_sql(con_, "COMMIT");
  open_ = false;
}

}  // namespace

bool is_initial_date_text(std::string_view text) {
  return text == "0000-00-00" || text.find_first_not_of(" -") == std::string_view::npos;
}

// Invariant: each text's transaction has ended (committed, or rolled back
// on any failure) before its guard is released. Both texts are checked
// before either runs, so a refused one leaves nothing of the call behind.
void run_setup_sql(TargetLocks& locks, duckdb::Connection& con, const std::string& init_sql,
                   const std::string& ddl) {
  for (const std::string* sql : {&init_sql, &ddl}) {
    refuse_open_transaction(con, *sql, "DuckDB execute failed: ");
  }
  for (const std::string* sql : {&init_sql, &ddl}) {
    if (sql->empty()) continue;
    const TargetLocks::Guard writes = lock_for_sql(locks, con, *sql);
    try {
      exec_sql(con, *sql);
    } catch (...) {
      // A statement that failed inside the text's own transaction leaves it
      // open (aborted); it ends here, not with the connection.
      if (!con.IsAutoCommit()) rollback_quietly(con);
      throw;
    }
  }
}

void export_parquet(duckdb::Connection& con, const std::string& target, const std::string& path) {
  exec_sql(con, "COPY " + sql_quote_table(target) + " TO " + sql_quote(path) + " (FORMAT PARQUET)");
}

std::string duckdb_error_text(const std::exception& e) { return readable_error_text(e); }

std::string merge_key_condition(const std::vector<std::string>& keys, const std::string& left,
                                const std::string& right) {
  std::string out;
  for (const std::string& k : keys) {
    const std::string q = sql_quote_ident(to_lower_ascii(k));
    if (!out.empty()) out += " AND ";
    out += left + "." + q + " IS NOT DISTINCT FROM " + right + "." + q;
  }
  return out;
}

std::string keyed_merge_sql(const KeyedApply& a) {
  std::vector<std::string> columns, values, updates;
  for (const std::string& c : a.columns) {
    const std::string n = sql_quote_ident(c);
    columns.push_back(n);
    values.push_back("s." + n);
    bool is_key = false;
    for (const std::string& k : a.keys) is_key = is_key || k == c;
    if (!is_key) updates.push_back(n + "=s." + n);
  }
  std::string sql = "MERGE INTO " + sql_quote_table(a.target) + " AS t USING " + a.source +
                    " AS s ON " + merge_key_condition(a.keys, "t", "s");
  const std::string insert =
      " THEN INSERT (" + join(columns, ",") + ") VALUES (" + join(values, ",") + ")";
  if (!a.op.empty()) {
    const std::string op = "lower(s." + sql_quote_ident(a.op) + ")";
    const std::string live = op + " IN ('i','u')";
    sql += " WHEN MATCHED AND " + op + " = 'd' THEN DELETE";
    if (!updates.empty()) sql += " WHEN MATCHED AND " + live + " THEN UPDATE SET " + join(updates, ",");
    sql += " WHEN NOT MATCHED AND " + live + insert;
  } else {
    if (!updates.empty()) sql += " WHEN MATCHED THEN UPDATE SET " + join(updates, ",");
    sql += " WHEN NOT MATCHED" + insert;
  }
  if (a.delete_unmatched) sql += " WHEN NOT MATCHED BY SOURCE THEN DELETE";
  return sql;
}

std::string last_row_per_key(const std::string& select, const std::vector<std::string>& keys,
                             const std::string& ordinal) {
  std::vector<std::string> quoted;
  for (const std::string& k : keys) quoted.push_back(sql_quote_ident(to_lower_ascii(k)));
  return "SELECT * FROM (" + select + ") QUALIFY row_number() OVER (PARTITION BY " +
         join(quoted, ",") + " ORDER BY " + sql_quote_ident(ordinal) + " DESC) = 1";
}

std::string unused_column_name(std::string base, const std::vector<std::string>& taken) {
  for (bool clash = true; clash;) {
    clash = false;
    for (const std::string& name : taken) clash = clash || to_lower_ascii(name) == base;
    if (clash) base += '_';
  }
  return base;
}

std::int64_t Engine::ingest_xdata(const std::string& target, std::string_view xdata,
                                  IngestMode mode, const std::vector<std::string>& keys,
                                  const std::string& parquet_out, const std::string& init_sql,
                                  const std::string& ddl, const std::string& op_col) {
  return with_readable_errors([&] {
    // A compressed package is inflated into a buffer of the pool, a plain
    // one is read where it is; 'payload' views it until the package is
    // applied, and the buffer's lease counts it against the shared budget as
    // long (and, once the buffer is back in the pool, what it keeps).
    std::optional<InflatePool::Use> inflating;
    std::string_view payload = xdata;
    if (is_compressed_payload(xdata)) {
      inflating.emplace(inflate_pool.take(inflate_budget_bytes()));
      payload = inflate_package(xdata, inflating->rules(inflate_limit()), inflating->buffer());
    }
    std::shared_ptr<duckdb::Connection> connection = connect();
    duckdb::Connection& con = *connection;
    run_setup_sql(target_locks, con, init_sql, ddl);

    ApplyPlan plan;
    plan.target = target;
    plan.op = to_lower_ascii(op_col);
    plan.with_operations = mode == IngestMode::Merge && !plan.op.empty();
    plan.keyed = (mode == IngestMode::Upsert || mode == IngestMode::Merge) && !keys.empty();
    for (const std::string& k : keys) plan.keys.push_back(to_lower_ascii(k));

    // Keyed applies one at a time per table; inserts beside each other.
    std::optional<TargetLocks::Guard> target_lock;
    target_lock.emplace(plan.keyed ? target_locks.lock(target) : target_locks.lock_shared(target));

    // The rows land in the order they were sent, whatever the engine's
    // global setting says; an insert in order also runs in a fraction of the
    // memory of one spread over every DuckDB thread (each thread building
    // row groups of its own).
    keep_insertion_order(con);
    std::int64_t rows = 0;
    {
      XdataIngest ingest(con, std::move(plan), payload);
      if (!payload.empty()) {
        read_bxml_table(
            payload, [&](const std::vector<std::string>& names) { ingest.on_columns(names); },
            [&](const std::vector<BxmlCell>& cells) { ingest.on_row(cells); });
      }
      ingest.finish();
      rows = ingest.rows();
    }
    reset_insertion_order(con);
    target_lock.reset();
    inflating.reset();
    if (!parquet_out.empty()) export_parquet(con, target, parquet_out);
    return rows;
  });
}

}  // namespace quib_rev
