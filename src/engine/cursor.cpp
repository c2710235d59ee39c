// Streaming cursors: open, paged fetch with one background prefetch, close.
#include <future>
#include <stdexcept>
#include <string>

#include "engine/cell_text.h"
#include "engine/cursor.h"
#include "engine/query_stream.h"
#include "engine/task_pool.h"

namespace quib_rev {

Cursor::~Cursor() {
  // The background read uses this cursor without owning it.
  if (prefetch.valid()) prefetch.wait();
}

namespace {

// Part buffers a cursor keeps between pages (a page of 8192 rows has four).
constexpr std::size_t kSpareParts = 8;

// The rows of one chunk as a part of a page document.
struct PagePart {
  std::string bytes;
  std::int64_t rows = 0;
};

// Runs on the render pool; touches only its own chunk and read-only data.
PagePart render_part(const std::vector<duckdb::LogicalType>& types,
                     std::vector<std::string> names, bool first_part, duckdb::DataChunk& chunk,
                     std::string scratch) {
  const std::size_t ncols = types.size();
  const duckdb::idx_t count = chunk.size();
  ChunkTexts texts(types);
  texts.load(chunk);
  // One reservation per chunk: the texts plus the markup around each cell
  // (long texts that need more chunks grow the buffer once more).
  std::size_t need = 16 + 2 * static_cast<std::size_t>(count);
  for (std::size_t c = 0; c < ncols; ++c) {
    need += 6 * count + texts.text_bytes(c, count) + (first_part ? names[c].size() + 2 : 0);
  }
  BxmlWriter writer = BxmlWriter::rows_only(std::move(names), first_part, std::move(scratch));
  writer.reserve(need);
  for (duckdb::idx_t r = 0; r < count; ++r) {
    writer.begin_row();
    for (std::size_t c = 0; c < ncols; ++c) {
      if (texts.is_null(c, r)) {
        writer.add_cell(c, nullptr, 0);
      } else {
        std::string_view v = texts.text(c, r);
        writer.add_cell(c, v.data(), v.size());
      }
    }
    writer.end_row();
  }
  return PagePart{writer.take_rows(), static_cast<std::int64_t>(count)};
}

}  // namespace

// Chunks are fetched here, in order, and encoded on the render pool; the
// parts are joined in chunk order into one document.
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

  OrderedJobs<PagePart> jobs(TaskPool::shared());
  std::vector<PagePart> parts;
  auto collect = [&] { parts.push_back(jobs.take_front()); };
  std::int64_t submitted = 0;
  while (page_rows <= 0 || submitted < page_rows) {
    auto chunk = fetch_chunk(*cursor.result);
    if (!chunk) {
      cursor.exhausted = true;
      break;
    }
    const bool first_part = submitted == 0;
    submitted += static_cast<std::int64_t>(chunk->size());
    std::shared_ptr<duckdb::DataChunk> owned(chunk.release());
    std::string scratch;
    if (!cursor.spare_parts.empty()) {
      scratch = std::move(cursor.spare_parts.back());
      cursor.spare_parts.pop_back();
    }
    jobs.submit([&types, owned, first_part,
                 part_names = first_part ? names : std::vector<std::string>(),
                 scratch = std::move(scratch)]() mutable {
      return render_part(types, std::move(part_names), first_part, *owned, std::move(scratch));
    });
    while (jobs.full()) collect();
  }
  while (!jobs.empty()) collect();
  // One copy of each part into a document reserved at its final size.
  std::size_t bytes = 3;
  for (const PagePart& part : parts) bytes += part.bytes.size();
  writer.reserve(bytes);
  for (PagePart& part : parts) {
    writer.append_rows(part.bytes, part.rows);
    // Keep a few buffers for the next page: fresh ones cost page faults.
    if (!cursor.exhausted && cursor.spare_parts.size() < kSpareParts) {
      cursor.spare_parts.push_back(std::move(part.bytes));
    }
  }
  if (cursor.exhausted) std::vector<std::string>().swap(cursor.spare_parts);
  page.fetched = writer.rows();
  page.done = cursor.exhausted;
  if (page.fetched > 0) page.xdata = writer.finish();
  return page;
}

OpenCursorResult Engine::open_cursor(const std::string& sql) {
  auto cursor = std::make_shared<Cursor>();
  cursor->connection = std::make_unique<duckdb::Connection>(*db);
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
