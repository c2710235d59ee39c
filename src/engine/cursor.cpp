// Streaming cursors: open, paged fetch with one background prefetch, close.
#include <algorithm>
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
  // The background read uses this cursor without owning it.
  if (prefetch.valid()) prefetch.wait();
}

namespace {

// Rows encoded by one job: a quarter of DuckDB's standard chunk, so that the
// few chunks of a page keep every render thread busy and the page is ready
// soon after its last chunk is fetched.
constexpr duckdb::idx_t kRowsPerPart = 512;

// Part buffers a cursor keeps between pages (a page of 8192 rows has 16).
constexpr std::size_t kSpareParts = 16;

// How far DuckDB's producers may run ahead of a cursor's reader (bytes of
// result chunks). With the default (about 1 MB, a few chunks) the producers
// block and are woken for nearly every chunk taken, and that hand-over, not
// the query, bounds how fast pages are read. A few pages' worth keeps them
// busy. The memory is held per open cursor while its query has rows left:
// 16 MB each, so at most about 1 GB with all 64 cursors open on large results.
constexpr duckdb::idx_t kCursorStreamBuffer = 16 * 1000 * 1000;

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

// Chunks are fetched here, in order, and encoded on the render pool in parts;
// the parts are appended in order to the page's document, each as soon as it
// is ready and all before it are in, so joining overlaps fetching.
CursorPage fetch_page(Cursor& cursor, std::int64_t page_rows) {
  CursorPage page;
  if (cursor.exhausted) {
    page.done = true;
    return page;
  }
  std::vector<std::string> names;
  names.reserve(cursor.columns.size());
  for (const ColumnDesc& c : cursor.columns) names.push_back(c.name);
  const std::vector<duckdb::LogicalType> types = cursor.result->types;
  BxmlWriter writer(names);
  // Pages of one cursor are alike: room for one more like the last.
  writer.reserve(cursor.last_page_bytes + cursor.last_page_bytes / 8);

  OrderedJobs<PagePart> jobs(TaskPool::shared());
  auto collect = [&] {
    PagePart part = jobs.take_front();
    writer.append_rows(std::string_view(part.memory.data.get(), part.len), part.rows);
    // Keep a few buffers for the next parts: fresh ones cost page faults.
    if (cursor.spare_parts.size() < kSpareParts) cursor.spare_parts.push_back(std::move(part.memory));
  };
  std::int64_t submitted = 0;
  while (page_rows <= 0 || submitted < page_rows) {
    auto chunk = fetch_chunk(*cursor.result);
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
  if (cursor.exhausted) std::vector<PartBuffer>().swap(cursor.spare_parts);
  page.fetched = writer.rows();
  page.done = cursor.exhausted;
  if (page.fetched > 0) {
    page.xdata = writer.finish();
    cursor.last_page_bytes = page.xdata.size();
  }
  return page;
}

OpenCursorResult Engine::open_cursor(const std::string& sql) {
  auto cursor = std::make_shared<Cursor>();
  cursor->connection = connect();
  duckdb::ClientConfig::GetConfig(*cursor->connection->context).streaming_buffer_size =
      kCursorStreamBuffer;
  cursor->result = cursor->connection->SendQuery(sql);
  if (cursor->result->HasError()) {
    throw std::runtime_error("DuckDB query failed: " + cursor->result->GetError());
  }
  if (cursor->result->types.size() > kBxmlMaxColumns) {
    throw std::runtime_error("too many columns for a cursor: " +
                             std::to_string(cursor->result->types.size()) + " (at most " +
                             std::to_string(kBxmlMaxColumns) + ")");
  }
  std::vector<std::string> names = unique_abap_names(cursor->result->names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    cursor->columns.push_back(ColumnDesc{std::move(names[i]), cursor->result->types[i].ToString()});
  }

  OpenCursorResult opened;
  {
    std::lock_guard<std::mutex> lock(cursors->mutex);
    if (cursors->cursors.size() >= CursorRegistry::kMaxCursors) {
      throw std::runtime_error("too many open cursors");
    }
    opened.handle = "cur_" + std::to_string(++cursors->next_id);
    cursor->lane = static_cast<std::size_t>(cursors->next_id);
    cursors->cursors.emplace(opened.handle, cursor);
  }
  opened.columns = cursor->columns;
  return opened;
}

CursorPage Engine::fetch(const std::string& handle, std::int64_t page_rows) {
  check_usable();  // a page read ahead before an I/O failure is not handed out
  std::shared_ptr<Cursor> cursor;
  {
    std::lock_guard<std::mutex> lock(cursors->mutex);
    auto it = cursors->cursors.find(handle);
    if (it == cursors->cursors.end()) throw std::runtime_error("unknown cursor handle: " + handle);
    cursor = it->second;
  }
  std::lock_guard<std::mutex> lock(cursor->mutex);
  if (cursor->page_rows == 0) cursor->page_rows = page_rows;
  // Every page read of a cursor runs on its reader lane: the foreground read
  // waits for it there, the next one runs ahead there.
  Cursor* raw = cursor.get();
  auto read_on_lane = [raw](std::int64_t rows) {
    return TaskPool::reader_lane(raw->lane).submit([raw, rows] {
      PrefetchedPage ahead;
      try {
        ahead.page = fetch_page(*raw, rows);
      } catch (const std::exception& e) {
        ahead.failed = true;
        ahead.error = e.what();
      }
      return ahead;
    });
  };
  // get() leaves the future empty; a failed read is reported here.
  PrefetchedPage current = cursor->prefetch.valid() ? cursor->prefetch.get()
                                                    : read_on_lane(cursor->page_rows).get();
  if (current.failed) throw std::runtime_error(current.error);
  CursorPage page = std::move(current.page);
  if (!page.done) cursor->prefetch = read_on_lane(cursor->page_rows);
  return page;
}

void Engine::close_cursor(const std::string& handle) {
  std::shared_ptr<Cursor> cursor;
  {
    std::lock_guard<std::mutex> lock(cursors->mutex);
    auto it = cursors->cursors.find(handle);
    if (it == cursors->cursors.end()) return;
    cursor = std::move(it->second);
    cursors->cursors.erase(it);
  }
  // Released here, outside the registry lock; the last holder destroys it.
}

}  // namespace quib_rev
