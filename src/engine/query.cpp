// Engine::query: a result rendered as one JSON object per row (materialised
// when every row is wanted, streamed when a row limit may stop the reading).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/cell_text.h"
#include "engine/engine.h"
#include "engine/query_stream.h"
#include "engine/task_pool.h"

namespace quib_rev {

namespace {

// Appends one cell's value: null, a bare number, or a quoted escaped text.
// Non-finite floating values have no JSON number form; they are quoted.
inline void append_value(std::string& out, const ChunkTexts& texts, JsonKind kind,
                         std::size_t col, duckdb::idx_t row) {
  if (texts.is_null(col, row)) {
    out.append("null", 4);
    return;
  }
  std::string_view text = texts.text(col, row);
  if (kind == JsonKind::kQuotedPlain) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  bool quote = kind == JsonKind::kQuoted;
  if (kind == JsonKind::kDouble) {
    quote = !std::isfinite(duckdb::FlatVector::GetData<double>(texts.source(col))[row]);
  } else if (kind == JsonKind::kFloat) {
    quote = !std::isfinite(duckdb::FlatVector::GetData<float>(texts.source(col))[row]);
  }
  if (!quote) {
    // A DECIMAL without integer digits (width = scale) reads ".50"; JSON
    // numbers need the leading zero.
    if (kind == JsonKind::kNumber && !text.empty() && (text[0] == '.' || text[0] == '-') &&
        text.find('.') == (text[0] == '-' ? 1u : 0u)) {
      if (text[0] == '-') out.push_back('-');
      out.push_back('0');
      out.append(text.substr(text[0] == '-' ? 1 : 0));
      return;
    }
    out.append(text);
    return;
  }
  out.push_back('"');
  json_escape_append(out, text);
  out.push_back('"');
}

// What every row of one result shares: column kinds and the fixed text
// before each value ('{' or ',', the quoted name, ':').
struct RowLayout {
  std::vector<duckdb::LogicalType> types;
  std::vector<JsonKind> kinds;
  std::vector<std::string> prefixes;
  std::size_t fixed_bytes = 2;
};

// The JSON object texts of the first 'take' rows of 'chunk'. Runs on the
// render pool; touches only its own chunk and the shared read-only layout.
std::vector<std::string> render_rows(const RowLayout& layout, duckdb::DataChunk& chunk,
                                     duckdb::idx_t take) {
  const std::size_t ncols = layout.types.size();
  ChunkTexts texts(layout.types);
  texts.load(chunk);
  std::vector<std::string> rows;
  rows.reserve(take);
  for (duckdb::idx_t r = 0; r < take; ++r) {
    std::size_t need = layout.fixed_bytes;
    for (std::size_t c = 0; c < ncols; ++c) {
      need += texts.is_null(c, r) ? 4 : texts.text(c, r).size() + 2;
    }
    std::string row;
    row.reserve(need + 8);
    if (ncols == 0) row.push_back('{');
    for (std::size_t c = 0; c < ncols; ++c) {
      row.append(layout.prefixes[c]);
      append_value(row, texts, layout.kinds[c], c, r);
    }
    row.push_back('}');
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

namespace {

// Shared by both readers: the result's columns and row layout.
RowLayout layout_of(const duckdb::QueryResult& result, JsonQueryResult& answer) {
  RowLayout layout;
  layout.types = result.types;
  const std::size_t ncols = layout.types.size();
  for (std::size_t i = 0; i < ncols; ++i) {
    answer.columns.push_back(ColumnDesc{result.names[i], layout.types[i].ToString()});
    layout.kinds.push_back(json_kind_of(layout.types[i]));
    layout.prefixes.push_back((i == 0 ? "{" : ",") + json_quote(result.names[i]) + ":");
    layout.fixed_bytes += layout.prefixes.back().size();
  }
  return layout;
}

// Without a limit every row is answered, so the result is materialised by
// DuckDB's parallel collector and its chunks are rendered straight from the
// collection, each job fetching its own chunk: no single thread pulls every
// chunk through the stream. Rows keep the collection's (the result's) order.
void render_all(const RowLayout& layout, duckdb::ColumnDataCollection& rows_in,
                JsonQueryResult& answer) {
  const duckdb::idx_t nchunks = rows_in.ChunkCount();
  answer.rows.reserve(rows_in.Count());
  OrderedJobs<std::vector<std::string>> jobs(TaskPool::shared());
  auto collect = [&] {
    std::vector<std::string> part = jobs.take_front();
    answer.rows.insert(answer.rows.end(), std::make_move_iterator(part.begin()),
                       std::make_move_iterator(part.end()));
  };
  for (duckdb::idx_t i = 0; i < nchunks; ++i) {
    jobs.submit([&layout, &rows_in, i] {
      duckdb::DataChunk chunk;
      rows_in.InitializeScanChunk(chunk);
      rows_in.FetchChunk(i, chunk);
      chunk.Flatten();
      return render_rows(layout, chunk, chunk.size());
    });
    while (jobs.full()) collect();
  }
  while (!jobs.empty()) collect();
  answer.total = static_cast<std::int64_t>(answer.rows.size());
}

// With a limit the result is streamed and reading stops as soon as the limit
// is exceeded. Chunks are fetched here, in order, and rendered on the pool;
// the rows come back in chunk order.
void render_limited(const RowLayout& layout, duckdb::QueryResult& result, std::int64_t max_rows,
                    JsonQueryResult& answer) {
  OrderedJobs<std::vector<std::string>> jobs(TaskPool::shared());
  auto collect = [&] {
    std::vector<std::string> part = jobs.take_front();
    answer.rows.insert(answer.rows.end(), std::make_move_iterator(part.begin()),
                       std::make_move_iterator(part.end()));
  };
  while (auto chunk = fetch_chunk(result)) {
    duckdb::idx_t take = chunk->size();
    bool cut = false;
    if (answer.total + static_cast<std::int64_t>(take) > max_rows) {
      take = static_cast<duckdb::idx_t>(max_rows - answer.total);
      cut = true;
    }
    std::shared_ptr<duckdb::DataChunk> owned(chunk.release());
    jobs.submit([&layout, owned, take] { return render_rows(layout, *owned, take); });
    answer.total += static_cast<std::int64_t>(take);
    while (jobs.full()) collect();
    if (cut) {
      // The real number of rows is not counted: the limit plus one says "more".
      answer.truncated = true;
      answer.total = max_rows + 1;
      break;
    }
  }
  while (!jobs.empty()) collect();
}

}  // namespace

// Several statements give a chain of results; the last one is answered.
// Failures of any statement, at any point of reading, throw before a row is
// returned.
JsonQueryResult Engine::query(const std::string& sql, std::int64_t max_rows) {
  JsonQueryResult answer;
  const bool limited = max_rows >= 1;
  std::shared_ptr<duckdb::Connection> connection = connect();
  duckdb::Connection& con = *connection;
  std::unique_ptr<duckdb::QueryResult> head = limited ? con.SendQuery(sql) : con.Query(sql);
  if (head->HasError()) throw std::runtime_error("DuckDB query failed: " + head->GetError());
  duckdb::QueryResult* result = head.get();
  while (result->next) result = result->next.get();
  if (result->HasError()) throw std::runtime_error("DuckDB query failed: " + result->GetError());
  if (result->properties.return_type != duckdb::StatementReturnType::QUERY_RESULT) {
    return answer;  // INSERT, DDL, SET and the like: no result set
  }
  RowLayout layout = layout_of(*result, answer);
  if (!limited && result->type == duckdb::QueryResultType::MATERIALIZED_RESULT) {
    render_all(layout, static_cast<duckdb::MaterializedQueryResult&>(*result).Collection(), answer);
  } else {
    render_limited(layout, *result, limited ? max_rows : INT64_MAX, answer);
  }
  return answer;
}

}  // namespace quib_rev
