// Engine::query: a result rendered as one JSON object per row (materialised
// when every row is wanted, streamed when a row limit may stop the reading).
#include <algorithm>
#include <functional>
#include <future>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "duckdb/common/types/column/column_data_collection_segment.hpp"
#include "engine/locks/caller_transaction.h"
#include "engine/reading/cell_text.h"
#include "engine/engine.h"
#include "engine/reading/large_buffer.h"
#include "engine/reading/query_stream.h"
#include "engine/locks/sql_write_locks.h"
#include "engine/reading/task_pool.h"

namespace quib_rev {

namespace {

// How one cell is written: null, DuckDB's text bare (numbers), the same
// with a leading zero (".50" is no JSON number), or in double quotes, as it
// is or escaped. Non-finite floating values have no JSON number form; they
// are quoted. Sizing and writing both follow this one rule.
struct CellForm {
  enum How : unsigned char { kNull, kBare, kLeadingZero, kQuoted, kEscaped } how;
  std::string_view text;
};

inline CellForm cell_form(const ChunkTexts& texts, JsonKind kind, std::size_t col,
                          duckdb::idx_t row) {
  if (texts.is_null(col, row)) return {CellForm::kNull, {}};
  const std::string_view text = texts.text(col, row);
  if (kind == JsonKind::kQuotedPlain) return {CellForm::kQuoted, text};
  bool quote = kind == JsonKind::kQuoted;
  if (kind == JsonKind::kDouble) {
    quote = !std::isfinite(duckdb::FlatVector::GetData<double>(texts.source(col))[row]);
  } else if (kind == JsonKind::kFloat) {
    quote = !std::isfinite(duckdb::FlatVector::GetData<float>(texts.source(col))[row]);
  }
  if (quote) return {CellForm::kEscaped, text};
  // A DECIMAL without integer digits (width = scale) reads ".50".
  if (kind == JsonKind::kNumber && !text.empty() && (text[0] == '.' || text[0] == '-') &&
      text.find('.') == (text[0] == '-' ? 1u : 0u)) {
    return {CellForm::kLeadingZero, text};
  }
  return {CellForm::kBare, text};
}

inline std::size_t cell_size(const CellForm& f) {
  switch (f.how) {
    case CellForm::kNull: return 4;
    case CellForm::kBare: return f.text.size();
    case CellForm::kLeadingZero: return f.text.size() + 1;
    case CellForm::kQuoted: return f.text.size() + 2;
    case CellForm::kEscaped: return json_escaped_size(f.text) + 2;
  }
  return 0;
}

// Writes the cell at 'o' (exactly cell_size bytes); returns the end.
inline char* put_cell(char* o, const CellForm& f) {
  switch (f.how) {
    case CellForm::kNull:
      std::memcpy(o, "null", 4);
      return o + 4;
    case CellForm::kBare:
      std::memcpy(o, f.text.data(), f.text.size());
      return o + f.text.size();
    case CellForm::kLeadingZero: {
      const bool minus = f.text[0] == '-';
      if (minus) *o++ = '-';
      *o++ = '0';
      const std::string_view rest = f.text.substr(minus ? 1 : 0);
      std::memcpy(o, rest.data(), rest.size());
      return o + rest.size();
    }
    case CellForm::kQuoted:
      *o++ = '"';
      std::memcpy(o, f.text.data(), f.text.size());
      o += f.text.size();
      *o++ = '"';
      return o;
    case CellForm::kEscaped:
      *o++ = '"';
      o = json_escape_to(o, f.text);
      *o++ = '"';
      return o;
  }
  return o;
}

// Appends one cell's value (see CellForm).
inline void append_value(std::string& out, const ChunkTexts& texts, JsonKind kind,
                         std::size_t col, duckdb::idx_t row) {
  const CellForm f = cell_form(texts, kind, col, row);
  const std::size_t at = out.size();
  out.resize(at + cell_size(f));
  put_cell(out.data() + at, f);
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

// The chunks of a materialised result, read in place: a chunk's vectors
// point into the collection's own memory instead of receiving a copy of it,
// so reading a large answer allocates (and faults in) nothing. Chunks are
// numbered across the collection's segments. A chunk read here is valid
// while the collection and the read's state live.
class ChunksInPlace {
 public:
  explicit ChunksInPlace(duckdb::ColumnDataCollection& rows) : rows_(rows) {
    for (const auto& segment : rows.GetSegments()) {
      for (duckdb::idx_t i = 0; i < segment->ChunkCount(); ++i) at_.push_back({segment.get(), i});
    }
    for (duckdb::idx_t c = 0; c < rows.ColumnCount(); ++c) columns_.push_back(c);
  }
  duckdb::idx_t count() const { return at_.size(); }

  void read(duckdb::idx_t index, duckdb::DataChunk& chunk, duckdb::ChunkManagementState& state) const {
    rows_.InitializeScanChunk(chunk);
    state.properties = duckdb::ColumnDataScanProperties::ALLOW_ZERO_COPY;
    at_[index].segment->ReadChunk(at_[index].chunk, state, chunk, columns_);
  }

 private:
  struct Place {
    duckdb::ColumnDataCollectionSegment* segment;
    duckdb::idx_t chunk;
  };
  duckdb::ColumnDataCollection& rows_;
  std::vector<Place> at_;
  duckdb::vector<duckdb::column_t> columns_;
};

// Without a limit every row is answered, so the result is materialised by
// DuckDB's parallel collector and its chunks are rendered straight from the
// collection, each job fetching its own chunk: no single thread pulls every
// chunk through the stream. Rows keep the collection's (the result's) order.
void render_all(const RowLayout& layout, duckdb::ColumnDataCollection& rows_in,
                JsonQueryResult& answer) {
  const ChunksInPlace chunks(rows_in);
  const duckdb::idx_t nchunks = chunks.count();
  answer.rows.reserve(rows_in.Count());
  OrderedJobs<std::vector<std::string>> jobs(TaskPool::shared());
  auto collect = [&] {
    std::vector<std::string> part = jobs.take_front();
    answer.rows.insert(answer.rows.end(), std::make_move_iterator(part.begin()),
                       std::make_move_iterator(part.end()));
  };
  for (duckdb::idx_t i = 0; i < nchunks; ++i) {
    jobs.submit([&layout, &chunks, i] {
      duckdb::DataChunk chunk;
      duckdb::ChunkManagementState state;
      chunks.read(i, chunk, state);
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

namespace {

// Sends 'sql' and walks to the last result of the chain; null when that
// statement returns no result set (INSERT, DDL, SET and the like). Without
// a limit the result is materialised by DuckDB's parallel collector.
// Failures of any statement throw "DuckDB query failed: ...".
duckdb::QueryResult* last_result(duckdb::Connection& con, const std::string& sql, bool limited,
                                 std::unique_ptr<duckdb::QueryResult>& head) {
  head = limited ? con.SendQuery(sql) : con.Query(sql);
  if (head->HasError()) {
    throw std::runtime_error("DuckDB query failed: " + with_excerpt_once(head->GetError()));
  }
  duckdb::QueryResult* result = head.get();
  while (result->next) result = result->next.get();
  if (result->HasError()) {
    throw std::runtime_error("DuckDB query failed: " + with_excerpt_once(result->GetError()));
  }
  if (result->properties.return_type != duckdb::StatementReturnType::QUERY_RESULT) return nullptr;
  return result;
}

// One chunk of an answer being put into one text: its rows, their texts
// and the exact bytes they take (every row preceded by ',').
struct ChunkJson {
  explicit ChunkJson(const std::vector<duckdb::LogicalType>& types) : texts(types) {}
  std::shared_ptr<duckdb::DataChunk> chunk;
  duckdb::ChunkManagementState read;  // keeps a chunk read in place readable
  ChunkTexts texts;
  duckdb::idx_t take = 0;
  std::size_t bytes = 0;
};

std::size_t row_fixed_bytes(const RowLayout& layout) {
  if (layout.types.empty()) return 2;  // "{}"
  std::size_t n = 1;                    // '}'
  for (const std::string& p : layout.prefixes) n += p.size();
  return n;
}

// Loads the texts of 'cj.chunk' and counts the bytes of its first 'take'
// rows. Runs on the render pool.
void measure(const RowLayout& layout, ChunkJson& cj) {
  cj.texts.load(*cj.chunk);
  const std::size_t ncols = layout.types.size();
  std::size_t bytes = (row_fixed_bytes(layout) + 1) * cj.take;
  for (std::size_t c = 0; c < ncols; ++c) {
    for (duckdb::idx_t r = 0; r < cj.take; ++r) {
      bytes += cell_size(cell_form(cj.texts, layout.kinds[c], c, r));
    }
  }
  cj.bytes = bytes;
}

// Writes the rows measured by 'measure' at 'o', the first one preceded by
// ',' only when 'lead'. Returns the end. Runs on the render pool.
char* write_rows(const RowLayout& layout, const ChunkJson& cj, bool lead, char* o) {
  const std::size_t ncols = layout.types.size();
  for (duckdb::idx_t r = 0; r < cj.take; ++r) {
    if (r > 0 || lead) *o++ = ',';
    if (ncols == 0) *o++ = '{';
    for (std::size_t c = 0; c < ncols; ++c) {
      const std::string& prefix = layout.prefixes[c];
      std::memcpy(o, prefix.data(), prefix.size());
      o += prefix.size();
      o = put_cell(o, cell_form(cj.texts, layout.kinds[c], c, r));
    }
    *o++ = '}';
  }
  return o;
}

// Runs every job on the render pool and waits for all of them; the first
// failure is rethrown once all have ended.
template <typename R>
std::vector<R> run_all(std::vector<std::function<R()>>& jobs) {
  std::vector<std::future<R>> futures;
  futures.reserve(jobs.size());
  for (auto& job : jobs) futures.push_back(TaskPool::shared().submit(std::move(job)));
  for (auto& f : futures) f.wait();
  std::vector<R> out;
  out.reserve(futures.size());
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

// The measured chunks in order, each taking its rows (a limit cuts the
// last one), into "[" rows "]". The text is sized exactly once and each chunk
// is written straight to its place, on the render pool.
std::string join_chunks(const RowLayout& layout, std::vector<std::unique_ptr<ChunkJson>>& chunks) {
  std::vector<std::size_t> at(chunks.size());
  std::vector<bool> lead(chunks.size());
  std::size_t total = 1;  // '['
  bool any = false;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    at[i] = total;
    lead[i] = any;
    if (chunks[i]->take == 0) continue;
    total += chunks[i]->bytes - (any ? 0 : 1);
    any = true;
  }
  std::vector<std::function<int()>> jobs;
  char* base = nullptr;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i]->take == 0) continue;
    jobs.push_back([&layout, &chunks, &base, &at, &lead, i] {
      char* begin = base + at[i];
      char* end = write_rows(layout, *chunks[i], lead[i], begin);
      const std::size_t want = chunks[i]->bytes - (lead[i] ? 0 : 1);
      chunks[i].reset();  // its texts and chunk are done with
      if (static_cast<std::size_t>(end - begin) != want) {
        throw std::logic_error("JSON rows: measured and written sizes differ");
      }
      return 0;
    });
  }
  std::string text = text_written_by(total + 1, [&](char* p) {
    base = p;
    p[0] = '[';
    p[total] = ']';
    run_all(jobs);
  });
  return text;
}

}  // namespace

// Several statements give a chain of results; the last one is answered.
// Failures of any statement, at any point of reading, throw before a row is
// returned. A text that writes holds the locks of what it writes
// (lock_for_sql) until it has ended; reads take none. A text that would
// leave its transaction open is refused before it runs
// (refuse_open_transaction).
JsonQueryResult Engine::query(const std::string& sql, std::int64_t max_rows) {
  JsonQueryResult answer;
  const bool limited = max_rows >= 1;
  // Released last: after the connection has ended whatever the text began.
  std::optional<TargetLocks::Guard> writes;
  std::shared_ptr<duckdb::Connection> connection = connect();
  refuse_open_transaction(*connection, sql, "DuckDB query failed: ");
  writes.emplace(lock_for_sql(target_locks, *connection, sql));
  std::unique_ptr<duckdb::QueryResult> head;
  duckdb::QueryResult* result = last_result(*connection, sql, limited, head);
  if (result == nullptr) return answer;  // no result set
  RowLayout layout = layout_of(*result, answer);
  if (!limited && result->type == duckdb::QueryResultType::MATERIALIZED_RESULT) {
    render_all(layout, static_cast<duckdb::MaterializedQueryResult&>(*result).Collection(), answer);
  } else {
    render_limited(layout, *result, limited ? max_rows : INT64_MAX, answer);
  }
  return answer;
}

// As Engine::query, with the row texts written straight into one array text:
// each chunk's texts are loaded and measured on the render pool, the text is
// sized once, and each chunk's rows are written to their place in parallel.
JsonArrayResult Engine::query_array(const std::string& sql, std::int64_t max_rows) {
  JsonArrayResult answer;
  answer.rows = "[]";
  const bool limited = max_rows >= 1;
  // Released last: after the connection has ended whatever the text began.
  std::optional<TargetLocks::Guard> writes;
  std::shared_ptr<duckdb::Connection> connection = connect();
  refuse_open_transaction(*connection, sql, "DuckDB query failed: ");
  writes.emplace(lock_for_sql(target_locks, *connection, sql));
  std::unique_ptr<duckdb::QueryResult> head;
  duckdb::QueryResult* result = last_result(*connection, sql, limited, head);
  if (result == nullptr) return answer;  // no result set
  JsonQueryResult described;
  const RowLayout layout = layout_of(*result, described);
  answer.columns = std::move(described.columns);

  std::vector<std::function<std::unique_ptr<ChunkJson>()>> jobs;
  if (!limited && result->type == duckdb::QueryResultType::MATERIALIZED_RESULT) {
    duckdb::ColumnDataCollection& rows_in =
        static_cast<duckdb::MaterializedQueryResult&>(*result).Collection();
    // Each job reads its own chunk: no single thread pulls every chunk.
    auto in_place = std::make_shared<ChunksInPlace>(rows_in);
    for (duckdb::idx_t i = 0; i < in_place->count(); ++i) {
      jobs.push_back([&layout, in_place, i] {
        auto cj = std::make_unique<ChunkJson>(layout.types);
        cj->chunk = std::make_shared<duckdb::DataChunk>();
        in_place->read(i, *cj->chunk, cj->read);
        cj->take = cj->chunk->size();
        measure(layout, *cj);
        return cj;
      });
    }
    answer.total = static_cast<std::int64_t>(rows_in.Count());
  } else {
    // Streamed: reading stops as soon as the limit is exceeded.
    const std::int64_t limit = limited ? max_rows : INT64_MAX;
    while (auto chunk = fetch_chunk(*result)) {
      duckdb::idx_t take = chunk->size();
      bool cut = false;
      if (answer.total + static_cast<std::int64_t>(take) > limit) {
        take = static_cast<duckdb::idx_t>(limit - answer.total);
        cut = true;
      }
      std::shared_ptr<duckdb::DataChunk> owned(chunk.release());
      jobs.push_back([&layout, owned, take] {
        auto cj = std::make_unique<ChunkJson>(layout.types);
        cj->chunk = owned;
        cj->take = take;
        measure(layout, *cj);
        return cj;
      });
      answer.total += static_cast<std::int64_t>(take);
      if (cut) {
        // The real number of rows is not counted: the limit plus one says "more".
        answer.truncated = true;
        answer.total = limit + 1;
        break;
      }
    }
  }
  std::vector<std::unique_ptr<ChunkJson>> chunks = run_all(jobs);
  answer.shipped = 0;
  for (const auto& cj : chunks) answer.shipped += static_cast<std::int64_t>(cj->take);
  answer.rows = join_chunks(layout, chunks);
  // The chunks' texts were many small pieces: their memory is kept for the
  // next answer, within a bound.
  keep_bounded_reserve(answer.rows.size());
  return answer;
}

}  // namespace quib_rev
