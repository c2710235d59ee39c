// Streaming cursors: open, paged fetch with one background prefetch, close,
// and the closing of cursors left idle.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>

#include "engine/cell_text.h"
#include "engine/cursor.h"
#include "engine/formats/bxml_rows.h"
#include "engine/query_stream.h"
#include "engine/task_pool.h"

namespace quib_rev {

Cursor::~Cursor() {
  // The background read uses this cursor without owning it; the read-ahead
  // (a member) stops after it.
  if (prefetch.valid()) prefetch.wait();
}

namespace {

// The memory a chunk holds: its vectors, and for texts too long to be stored
// inline (more than 12 bytes) their bytes, which DuckDB keeps beside them.
std::size_t chunk_bytes(duckdb::DataChunk& chunk) {
  std::size_t bytes = chunk.GetAllocationSize();
  for (duckdb::idx_t c = 0; c < chunk.ColumnCount(); ++c) {
    duckdb::Vector& v = chunk.data[c];
    if (v.GetType().InternalType() != duckdb::PhysicalType::VARCHAR ||
        v.GetVectorType() != duckdb::VectorType::FLAT_VECTOR) {
      continue;
    }
    const auto* strings = duckdb::FlatVector::GetData<duckdb::string_t>(v);
    for (duckdb::idx_t r = 0; r < chunk.size(); ++r) {
      const std::size_t n = strings[r].GetSize();
      if (n > duckdb::string_t::INLINE_LENGTH) bytes += n;
    }
  }
  return bytes;
}

}  // namespace

ChunkReadAhead::ChunkReadAhead(std::shared_ptr<duckdb::Connection> connection,
                               std::unique_ptr<duckdb::QueryResult> result, std::size_t budget)
    : connection_(std::move(connection)), result_(std::move(result)), budget_(budget) {
  thread_ = std::thread([this] { run(); });
}

ChunkReadAhead::~ChunkReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // A read in progress (a slow remote scan) ends with an error at once.
  connection_->Interrupt();
  thread_.join();
}

// Invariant: at most 'budget_' bytes of chunks wait in the queue, plus the
// one being read; the thread leaves at the end, a failure or a stop.
void ChunkReadAhead::run() {
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || queued_bytes_ < budget_; });
      if (stopping_) return;
    }
    std::unique_ptr<duckdb::DataChunk> chunk;
    std::string error;
    bool failed = false;
    try {
      chunk = fetch_chunk(*result_);
    } catch (const std::exception& e) {
      failed = true;
      error = e.what();
    }
    const bool end = !chunk;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!end) {
        const std::size_t bytes = chunk_bytes(*chunk);
        queued_bytes_ += bytes;
        chunks_.push_back(Queued{std::move(chunk), bytes});
      } else {
        ended_ = true;
        failed_ = failed;
        error_ = std::move(error);
      }
    }
    changed_.notify_all();
    if (end) {
      // Nothing more comes: the result (and what DuckDB holds for it) goes now.
      if (!failed) result_.reset();
      return;
    }
  }
}

std::unique_ptr<duckdb::DataChunk> ChunkReadAhead::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !chunks_.empty() || ended_; });
  if (chunks_.empty()) {
    if (failed_) throw std::runtime_error(error_);
    return nullptr;
  }
  std::unique_ptr<duckdb::DataChunk> chunk = std::move(chunks_.front().chunk);
  queued_bytes_ -= chunks_.front().bytes;
  chunks_.pop_front();
  lock.unlock();
  changed_.notify_all();
  return chunk;
}

namespace {

// Rows encoded by one job: a quarter of DuckDB's standard chunk, so that the
// few chunks of a page keep every render thread busy and the page is ready
// soon after its last chunk is fetched.
constexpr duckdb::idx_t kRowsPerPart = 512;

// Part buffers a cursor keeps between pages (a page of 8192 rows has 16).
constexpr std::size_t kSpareParts = 16;

// Bytes of result chunks a cursor's read-ahead keeps ready for its pages
// (DuckDB's own stream buffer stays at its default, so that opening answers
// as soon as the first chunks are there). Held per open cursor while its
// query has rows left.
constexpr std::size_t kReadAheadBytes = 8u << 20;

// Settings of the cursors, read from the environment when used; a value
// that is unset, empty, not a number or below 1 gives the default.
constexpr std::int64_t kDefaultPageMaxBytes = 64ll << 20;  // QUIB_REV_PAGE_MAX_BYTES
constexpr std::int64_t kDefaultCursorIdleS = 30 * 60;     // QUIB_REV_CURSOR_IDLE_S

std::int64_t positive_setting(const char* name, std::int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v, &end, 10);
  if (end == v || errno == ERANGE || n < 1) return fallback;
  return static_cast<std::int64_t>(n);
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The rows of one chunk as a part of a page document: bytes [0, len) of
// 'memory'.
struct PagePart {
  PartBuffer memory;
  std::size_t len = 0;
  std::int64_t rows = 0;
};

// Encodes rows [from, from + count) of 'chunk'; 'names' is set for the
// page's first part only (its first row carries the name definitions). Runs
// on the render pool; touches only its own memory and reads the chunk and
// other read-only data.
PagePart render_part(const std::vector<duckdb::LogicalType>& types,
                     const std::vector<std::string>* names, duckdb::DataChunk& chunk,
                     duckdb::idx_t from, duckdb::idx_t count, PartBuffer memory) {
  const std::size_t ncols = types.size();
  ChunkTexts texts(types);
  texts.load(chunk, from, count);
  struct Column {
    CellColumn cells;
    char open[4];
    std::size_t open_len;
  };
  std::vector<Column> cols(ncols);
  // An upper bound of the part's size (see bxml_cell_bound: at most
  // 12 + len + len / 128 per cell), so the loop below needs no checks.
  std::size_t need = 16 + 9 * static_cast<std::size_t>(count);
  for (std::size_t c = 0; c < ncols; ++c) {
    cols[c].cells = texts.column(c);
    cols[c].open_len = bxml_cell_open(cols[c].open, c);
    const std::size_t bytes = texts.text_bytes(c, count);
    need += 12 * static_cast<std::size_t>(count) + bytes + bytes / 128;
    if (names != nullptr) need += 2 + (*names)[c].size();
  }
  if (memory.capacity < need) {
    memory.data.reset(new char[need]);
    memory.capacity = need;
  }
  char* const begin = memory.data.get();
  char* o = begin;
  for (duckdb::idx_t r = 0; r < count; ++r) {
    const bool define = names != nullptr && r == 0;
    if (define) o = bxml_put_item_name(o);
    o = bxml_put_row_open(o);
    for (std::size_t c = 0; c < ncols; ++c) {
      const Column& col = cols[c];
      if (define) o = bxml_put_name(o, (*names)[c]);
      if (col.cells.valid(r)) {
        std::string_view v = col.cells.text(r);
        o = bxml_put_cell(o, col.open, col.open_len, v.data(), v.size());
      } else {
        o = bxml_put_cell(o, col.open, col.open_len, nullptr, 0);
      }
    }
    *o++ = '>';
  }
  PagePart part;
  part.len = static_cast<std::size_t>(o - begin);
  part.rows = static_cast<std::int64_t>(count);
  part.memory = std::move(memory);
  return part;
}

}  // namespace

// Chunks are taken here, in order, and encoded on the render pool in parts;
// the parts are appended in order to the page's document, each as soon as it
// is ready and all before it are in, so joining overlaps reading.
//
// The page ends at the first chunk boundary at which it holds at least
// 'page_rows' rows or 'page_max_bytes' bytes of rows. The bytes of parts
// still being encoded are estimated from the widest rows seen so far; when
// the estimate comes near the budget, every part is waited for and the
// boundary is decided on the exact count.
CursorPage fetch_page(Cursor& cursor) {
  CursorPage page;
  if (cursor.exhausted) {
    page.done = true;
    return page;
  }
  const std::int64_t page_rows = cursor.page_rows;
  const std::size_t max_bytes = cursor.page_max_bytes;
  std::vector<std::string> names;
  names.reserve(cursor.columns.size());
  for (const ColumnDesc& c : cursor.columns) names.push_back(c.name);
  const std::vector<duckdb::LogicalType>& types = cursor.types;
  BxmlWriter writer(names);
  // Pages of one cursor are alike: room for one more like the last.
  writer.reserve(cursor.last_page_bytes + cursor.last_page_bytes / 8);

  OrderedJobs<PagePart> jobs(TaskPool::shared());
  std::size_t written_bytes = 0;  // of the parts appended so far
  std::int64_t written_rows = 0;
  auto collect = [&] {
    PagePart part = jobs.take_front();
    writer.append_rows(std::string_view(part.memory.data.get(), part.len), part.rows);
    written_bytes += part.len;
    written_rows += part.rows;
    const std::size_t per_row = (part.len + static_cast<std::size_t>(part.rows) - 1) /
                                static_cast<std::size_t>(part.rows);
    cursor.widest_row_bytes = std::max(cursor.widest_row_bytes, per_row);
    // Keep a few buffers for the next parts: fresh ones cost page faults.
    if (cursor.spare_parts.size() < kSpareParts) cursor.spare_parts.push_back(std::move(part.memory));
  };
  std::int64_t submitted = 0;
  while (page_rows <= 0 || submitted < page_rows) {
    if (submitted > 0) {
      const auto pending = static_cast<std::size_t>(submitted - written_rows);
      if (cursor.widest_row_bytes == 0 ||
          written_bytes + 2 * pending * cursor.widest_row_bytes >= max_bytes) {
        while (!jobs.empty()) collect();
      }
      if (written_bytes >= max_bytes) break;
    }
    auto chunk = cursor.chunks->next();
    if (!chunk) {
      cursor.exhausted = true;
      break;
    }
    const duckdb::idx_t rows = chunk->size();
    std::shared_ptr<duckdb::DataChunk> owned(chunk.release());
    for (duckdb::idx_t from = 0; from < rows; from += kRowsPerPart) {
      const duckdb::idx_t count = std::min(kRowsPerPart, rows - from);
      const bool first_part = submitted == 0 && from == 0;
      PartBuffer memory;
      if (!cursor.spare_parts.empty()) {
        memory = std::move(cursor.spare_parts.back());
        cursor.spare_parts.pop_back();
      }
      jobs.submit([&types, &names, owned, first_part, from, count,
                   memory = std::move(memory)]() mutable {
        return render_part(types, first_part ? &names : nullptr, *owned, from, count,
                           std::move(memory));
      });
      while (jobs.full()) collect();
    }
    submitted += static_cast<std::int64_t>(rows);
    while (jobs.front_ready()) collect();
  }
  while (!jobs.empty()) collect();
  if (cursor.exhausted) {
    std::vector<PartBuffer>().swap(cursor.spare_parts);
    cursor.chunks.reset();  // the read-ahead has ended; its connection goes
  }
  page.fetched = writer.rows();
  page.done = cursor.exhausted;
  if (page.fetched > 0) {
    page.xdata = writer.finish();
    cursor.last_page_bytes = page.xdata.size();
  }
  return page;
}

namespace {

// The statement's columns as the cursor's ABAP names and DuckDB types.
void describe(Cursor& cursor, const duckdb::QueryResult& result) {
  if (result.types.size() > kBxmlMaxColumns) {
    throw std::runtime_error("too many columns for a cursor: " +
                             std::to_string(result.types.size()) + " (at most " +
                             std::to_string(kBxmlMaxColumns) + ")");
  }
  std::vector<std::string> names = unique_abap_names(result.names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    cursor.columns.push_back(ColumnDesc{std::move(names[i]), result.types[i].ToString()});
  }
  cursor.types = result.types;
}

}  // namespace

// Empty SQL is refused. A statement without a result set (DDL, INSERT,
// SET) has run by the time DuckDB answers; its cursor is exhausted at once, keeps no connection and
// takes no slot, so the caller's fetch-until-done and close work unchanged.
OpenCursorResult Engine::open_cursor(const std::string& sql) {
  close_idle_cursors();
  auto cursor = std::make_shared<Cursor>();
  {
    std::shared_ptr<duckdb::Connection> connection = connect();
    std::unique_ptr<duckdb::QueryResult> result = connection->SendQuery(sql);
    if (result->HasError()) throw std::runtime_error("DuckDB query failed: " + result->GetError());
    // A text without a statement (empty, blanks, comments) gives DuckDB's
    // empty answer; a cursor over nothing is a caller's mistake.
    if (result->statement_type == duckdb::StatementType::INVALID_STATEMENT) {
      throw std::runtime_error("DuckDB query failed: no SQL statement to run");
    }
    if (result->properties.return_type != duckdb::StatementReturnType::QUERY_RESULT) {
      cursor->exhausted = true;
      cursor->counts = false;
    } else {
      describe(*cursor, *result);
      cursor->chunks = std::make_unique<ChunkReadAhead>(std::move(connection), std::move(result),
                                                        kReadAheadBytes);
    }
  }
  cursor->last_used_ns = now_ns();

  OpenCursorResult opened;
  {
    std::lock_guard<std::mutex> lock(cursors->mutex);
    if (cursor->counts && cursors->counted >= CursorRegistry::kMaxCursors) {
      throw std::runtime_error("too many open cursors");
    }
    opened.handle = "cur_" + std::to_string(++cursors->next_id);
    if (cursor->counts) ++cursors->counted;
    cursors->cursors.emplace(opened.handle, cursor);
  }
  opened.columns = cursor->columns;
  return opened;
}

CursorPage Engine::fetch(const std::string& handle, std::int64_t page_rows) {
  check_usable();  // a page read ahead before an I/O failure is not handed out
  close_idle_cursors();
  std::shared_ptr<Cursor> cursor;
  {
    std::lock_guard<std::mutex> lock(cursors->mutex);
    auto it = cursors->cursors.find(handle);
    if (it == cursors->cursors.end()) throw std::runtime_error("unknown cursor handle: " + handle);
    cursor = it->second;
    ++cursor->fetching;  // under the registry lock: the idle sweep sees it
  }
  struct InUse {
    Cursor& c;
    ~InUse() {
      c.last_used_ns = now_ns();
      --c.fetching;
    }
  } in_use{*cursor};
  cursor->last_used_ns = now_ns();

  std::lock_guard<std::mutex> lock(cursor->mutex);
  if (cursor->page_rows == 0) {
    cursor->page_rows = page_rows;
    cursor->page_max_bytes =
        static_cast<std::size_t>(positive_setting("QUIB_REV_PAGE_MAX_BYTES", kDefaultPageMaxBytes));
  }
  CursorPage page;
  if (cursor->prefetch.valid()) {
    PrefetchedPage ahead = cursor->prefetch.get();  // leaves the future empty
    if (ahead.failed) throw std::runtime_error(ahead.error);
    page = std::move(ahead.page);
  } else {
    page = fetch_page(*cursor);
  }
  if (!page.done) {
    // The next page is read on the cursor's own thread.
    if (!cursor->reader) cursor->reader = std::make_unique<TaskPool>(1);
    Cursor* raw = cursor.get();
    cursor->prefetch = cursor->reader->submit([raw] {
      PrefetchedPage ahead;
      try {
        ahead.page = fetch_page(*raw);
      } catch (const std::exception& e) {
        ahead.failed = true;
        ahead.error = e.what();
      }
      return ahead;
    });
  }
  return page;
}

void Engine::close_cursor(const std::string& handle) {
  close_idle_cursors();
  std::shared_ptr<Cursor> cursor;
  {
    std::lock_guard<std::mutex> lock(cursors->mutex);
    auto it = cursors->cursors.find(handle);
    if (it == cursors->cursors.end()) return;
    cursor = std::move(it->second);
    if (cursor->counts) --cursors->counted;
    cursors->cursors.erase(it);
  }
  // Released here, outside the registry lock; the last holder destroys it.
}

// A cursor neither opened nor fetched for QUIB_REV_CURSOR_IDLE_S seconds is
// closed like close_cursor closes it; its handle is unknown from then on.
// Runs at every cursor operation, so a forgotten cursor never blocks a new
// one. Cursors with a fetch running are never idle.
void Engine::close_idle_cursors() {
  const std::int64_t idle_s = std::min<std::int64_t>(
      positive_setting("QUIB_REV_CURSOR_IDLE_S", kDefaultCursorIdleS), 1000000000);  // no overflow
  const std::int64_t idle_ns = idle_s * 1000000000ll;
  const std::int64_t now = now_ns();
  std::vector<std::shared_ptr<Cursor>> expired;
  {
    std::lock_guard<std::mutex> lock(cursors->mutex);
    for (auto it = cursors->cursors.begin(); it != cursors->cursors.end();) {
      Cursor& c = *it->second;
      if (c.fetching.load() == 0 && now - c.last_used_ns.load() >= idle_ns) {
        if (c.counts) --cursors->counted;
        expired.push_back(std::move(it->second));
        it = cursors->cursors.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Destroyed here, outside the registry lock.
}

}  // namespace quib_rev
