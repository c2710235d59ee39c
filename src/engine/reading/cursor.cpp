// Streaming cursors: open, paged fetch with one background prefetch, close,
// and the closing of cursors left idle.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/locks/caller_transaction.h"
#include "engine/reading/cell_text.h"
#include "engine/reading/cursor.h"
#include "config/numeric_settings.h"
#include "engine/formats/bxml_rows.h"
#include "engine/insertion_order.h"
#include "engine/reading/query_stream.h"
#include "engine/locks/sql_write_locks.h"
#include "engine/reading/task_pool.h"

namespace quib_rev {

Cursor::~Cursor() {
  // The background read uses this cursor without owning it, so it is waited
  // for; it may be waiting for a chunk of a slow query, so the query is
  // stopped first and the wait is short. The read-ahead (a member) is joined
  // after it.
  if (chunks) chunks->stop();
  if (prefetch.valid()) prefetch.wait();
}

namespace {

// Bytes of the texts stored out of line (longer than 12 bytes) in 'v' and
// in every vector nested in it: the list entries of a LIST or MAP, the
// fields of a STRUCT, the elements of an ARRAY. 'count' is the number of
// entries of 'v' that hold data.
std::size_t out_of_line_text_bytes(duckdb::Vector& v, duckdb::idx_t count) {
  switch (v.GetType().InternalType()) {
    case duckdb::PhysicalType::VARCHAR: {
      duckdb::UnifiedVectorFormat format;
      v.ToUnifiedFormat(count, format);
      const auto* strings = duckdb::UnifiedVectorFormat::GetData<duckdb::string_t>(format);
      std::size_t bytes = 0;
      for (duckdb::idx_t r = 0; r < count; ++r) {
        const duckdb::idx_t i = format.sel->get_index(r);
        if (!format.validity.RowIsValid(i)) continue;
        const std::size_t n = strings[i].GetSize();
        if (n > duckdb::string_t::INLINE_LENGTH) bytes += n;
      }
      return bytes;
    }
    case duckdb::PhysicalType::LIST:
      return out_of_line_text_bytes(duckdb::ListVector::GetEntry(v), duckdb::ListVector::GetListSize(v));
    case duckdb::PhysicalType::ARRAY:
      return out_of_line_text_bytes(duckdb::ArrayVector::GetEntry(v),
                                    count * duckdb::ArrayType::GetSize(v.GetType()));
    case duckdb::PhysicalType::STRUCT: {
      std::size_t bytes = 0;
      for (const auto& field : duckdb::StructVector::GetEntries(v)) {
        bytes += out_of_line_text_bytes(*field, count);
      }
      return bytes;
    }
    default:
      return 0;
  }
}

// The memory a chunk holds: its vectors (DuckDB's count, 16 bytes per
// text), and the bytes of the texts too long to be stored inline, which
// DuckDB keeps beside them, at any depth of nesting. The chunk is made flat
// first, as the page reader wants it, so that nested vectors are laid out
// as counted here.
std::size_t chunk_bytes(duckdb::DataChunk& chunk) {
  chunk.Flatten();
  std::size_t bytes = chunk.GetAllocationSize();
  for (duckdb::idx_t c = 0; c < chunk.ColumnCount(); ++c) {
    bytes += out_of_line_text_bytes(chunk.data[c], chunk.size());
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
  stop();
  thread_.join();
}

void ChunkReadAhead::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  changed_.notify_all();
  // A read in progress (a slow remote scan) ends with an error at once.
  connection_->Interrupt();
}

// Invariant: at most 'budget_' bytes of chunks are queued or in the page
// reader's hands when a read starts, so they exceed it by at most the chunk
// being read; the thread leaves at the end, a failure or a stop.
void ChunkReadAhead::run() {
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      auto room = [this] { return stopping_ || queued_bytes_ + in_hand_bytes_ < budget_; };
      if (!room()) {
        waiting_ = true;
        changed_.wait(lock, room);
        waiting_ = false;
      }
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
    Queued queued;
    if (!end) {
      queued.bytes = chunk_bytes(*chunk);
      queued.rows.to = chunk->size();
      queued.rows.chunk = std::move(chunk);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      if (!end) {
        queued_bytes_ += queued.bytes;
        queued_rows_ += queued.rows.to;
        chunks_.push_back(std::move(queued));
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

ChunkRows ChunkReadAhead::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The reader is done with the chunk it had.
  in_hand_bytes_ = 0;
  in_hand_rows_ = 0;
  changed_.notify_all();
  changed_.wait(lock, [this] { return !chunks_.empty() || ended_ || stopping_; });
  if (stopping_) throw std::runtime_error("cursor closed");
  if (chunks_.empty()) {
    if (failed_) throw std::runtime_error(error_);
    return ChunkRows{};
  }
  Queued front = std::move(chunks_.front());
  chunks_.pop_front();
  queued_bytes_ -= front.bytes;
  queued_rows_ -= front.rows.to;
  in_hand_bytes_ = front.bytes;
  in_hand_rows_ = front.rows.to;
  return std::move(front.rows);
}

ChunkReadAhead::Backlog ChunkReadAhead::backlog() {
  std::lock_guard<std::mutex> lock(mutex_);
  Backlog b;
  b.rows = queued_rows_ + in_hand_rows_;
  b.bytes = queued_bytes_ + in_hand_bytes_;
  b.waiting = waiting_ || ended_;
  return b;
}

namespace {

// Rows encoded by one job: a quarter of DuckDB's standard chunk, so that the
// few chunks of a page keep every render thread busy and the page is ready
// soon after its last chunk is fetched.
constexpr duckdb::idx_t kRowsPerPart = 512;

// Part buffers a cursor keeps between pages (a page of 8192 rows has 16),
// and the most bytes they may take together (parts of wide rows are freed).
constexpr std::size_t kSpareParts = 16;
constexpr std::size_t kSparePartBytes = 16u << 20;

// Bytes of result chunks a cursor's read-ahead keeps ready for its pages,
// the chunk being turned into pages included. Held per open cursor while
// its query has rows left; a single chunk larger than this is held alone.
constexpr std::size_t kReadAheadBytes = 8u << 20;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Unlimited: every row of a part is encoded.
constexpr std::size_t kNoLimit = SIZE_MAX;

// Encodes rows [from, from + count) of 'chunk', or, with an 'allowance',
// only up to the first row at which the part holds at least 'allowance'
// bytes; 'names' is set for the page's first part only (its first row
// carries the name definitions). Runs on the render pool; touches only its
// own memory and reads the chunk and other read-only data.
PagePart render_part(const std::vector<duckdb::LogicalType>& types,
                     const std::vector<std::string>* names, duckdb::DataChunk& chunk,
                     duckdb::idx_t from, duckdb::idx_t count, PartBuffer memory,
                     std::size_t allowance) {
  const std::size_t ncols = types.size();
  ChunkTexts texts(types);
  // Numbers, dates and the like are written straight into the part.
  texts.load(chunk, from, count, /*own_texts=*/false);
  struct Column {
    CellColumn cells;
    char open[4];
    std::size_t open_len;
    bool direct;  // cells.writer writes the text in place
  };
  std::vector<Column> cols(ncols);
  // An upper bound of the part's size (see bxml_cell_bound: at most
  // 12 + len + len / 128 per cell), so the loop below needs no checks.
  std::size_t need = 16;
  for (std::size_t c = 0; c < ncols; ++c) {
    cols[c].cells = texts.column(c);
    cols[c].direct = cols[c].cells.writer.put != nullptr;
    cols[c].open_len = bxml_cell_open(cols[c].open, c);
    if (names != nullptr) need += 2 + (*names)[c].size();
  }
  auto text_size = [&](std::size_t c, duckdb::idx_t r) -> std::size_t {
    if (!cols[c].cells.valid(r)) return 0;
    return cols[c].direct ? kMaxOwnText : cols[c].cells.text(r).size();
  };
  duckdb::idx_t take = count;
  if (allowance == kNoLimit) {
    need += 9 * static_cast<std::size_t>(count);
    for (std::size_t c = 0; c < ncols; ++c) {
      const std::size_t bytes =
          cols[c].direct ? kMaxOwnText * static_cast<std::size_t>(count) : texts.text_bytes(c, count);
      need += 12 * static_cast<std::size_t>(count) + bytes + bytes / 128;
    }
  } else {
    // The rows that can be needed: up to the first one at which even the
    // fewest bytes a row can take (4 per row and cell, and its text) add up
    // to the allowance (a text written in place counts as empty here).
    std::size_t least = 0;
    take = 0;
    while (take < count && least < allowance) {
      std::size_t row_least = 4, row_most = 9;
      for (std::size_t c = 0; c < ncols; ++c) {
        const std::size_t len = text_size(c, take);
        row_least += 4 + (cols[c].direct ? 0 : len);
        row_most += 12 + len + len / 128;
      }
      least += row_least;
      need += row_most;
      ++take;
    }
  }
  if (memory.capacity < need) {
    memory.data.reset(new char[need]);
    memory.capacity = need;
  }
  memory.ends.resize(static_cast<std::size_t>(take));
  char* const begin = memory.data.get();
  char* o = begin;
  duckdb::idx_t r = 0;
  while (r < take) {
    const bool define = names != nullptr && r == 0;
    if (define) o = bxml_put_item_name(o);
    o = bxml_put_row_open(o);
    for (std::size_t c = 0; c < ncols; ++c) {
      const Column& col = cols[c];
      if (define) o = bxml_put_name(o, (*names)[c]);
      if (!col.cells.valid(r)) {
        o = bxml_put_cell(o, col.open, col.open_len, nullptr, 0);
      } else if (col.direct) {
        // As bxml_put_cell writes a text shorter than 128 bytes: one chunk
        // with a one-byte length, none for an empty text.
        std::memcpy(o, col.open, 4);
        o += col.open_len;
        const std::size_t n = col.cells.writer.put(col.cells.writer, r, o + 2);
        if (n > 0) {
          o[0] = 'T';
          o[1] = static_cast<char>(n);
          o += 2 + n;
        }
        *o++ = '>';
      } else {
        std::string_view v = col.cells.text(r);
        o = bxml_put_cell(o, col.open, col.open_len, v.data(), v.size());
      }
    }
    *o++ = '>';
    const auto len = static_cast<std::size_t>(o - begin);
    memory.ends[r++] = len;
    if (len >= allowance) break;
  }
  PagePart part;
  part.len = static_cast<std::size_t>(o - begin);
  part.rows = static_cast<std::int64_t>(r);
  part.memory = std::move(memory);
  return part;
}

}  // namespace

// The page's rows come first from the pieces an earlier page left
// ('cursor.rest'), then from new chunks; they are taken in order and encoded
// on the render pool in parts, and the parts are appended in order to the
// page's document, each as soon as it is ready and all before it are in, so
// joining overlaps reading.
//
// The page ends at the first chunk boundary at which it holds at least
// 'page_rows' rows, or at the first row at which its rows take at least
// 'page_max_bytes' bytes; the rows after that row are left, in order, for
// the next page. Parts are encoded in parallel while the widest rows seen so
// far say the budget is still far; near it, they are encoded one at a time,
// each stopping at the budget. A part found to cross the budget all the same
// (rows wider than any before) is cut at its row, and the parts after it
// are left for the next page as they are.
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
  std::deque<ChunkRows> in_jobs;  // the rows of each part in 'jobs', in order
  std::deque<ChunkRows> left;     // rows for the next page, in order
  bool full = false;              // the byte budget has ended the page
  std::size_t written_bytes = 0;  // of the parts appended so far
  std::int64_t written_rows = 0;
  auto keep_spare = [&](PartBuffer memory) {
    // A few buffers for the next parts: fresh ones cost page faults.
    if (cursor.spare_parts.size() < kSpareParts &&
        cursor.spare_bytes + memory.capacity <= kSparePartBytes) {
      cursor.spare_bytes += memory.capacity;
      cursor.spare_parts.push_back(std::move(memory));
    }
  };
  auto collect = [&] {
    PagePart part = jobs.take_front();
    ChunkRows rows = std::move(in_jobs.front());
    in_jobs.pop_front();
    if (full) {
      left.push_back(std::move(rows));
    } else if (part.rows > 0) {
      auto take = static_cast<std::size_t>(part.rows);
      std::size_t len = part.len;
      if (written_bytes + len >= max_bytes) {
        take = 0;
        while (written_bytes + part.memory.ends[take] < max_bytes) ++take;
        len = part.memory.ends[take++];
        full = true;
        if (rows.from + take < rows.to) {
          left.push_back(ChunkRows{rows.chunk, rows.from + take, rows.to});
        }
      }
      writer.append_rows(std::string_view(part.memory.data.get(), len),
                         static_cast<std::int64_t>(take));
      written_bytes += len;
      written_rows += static_cast<std::int64_t>(take);
      const std::size_t per_row = (part.len + static_cast<std::size_t>(part.rows) - 1) /
                                  static_cast<std::size_t>(part.rows);
      cursor.widest_row_bytes = std::max(cursor.widest_row_bytes, per_row);
    }
    keep_spare(std::move(part.memory));
  };
  auto spare = [&] {
    PartBuffer memory;
    if (!cursor.spare_parts.empty()) {
      memory = std::move(cursor.spare_parts.back());
      cursor.spare_parts.pop_back();
      cursor.spare_bytes -= memory.capacity;
    }
    return memory;
  };

  std::int64_t submitted = 0;  // rows handed to parts
  ChunkRows unsent;            // rows of the last piece not handed to a part
  bool at_boundary = true;     // the pieces so far end where a chunk ends
  while (!full) {
    if (at_boundary && page_rows > 0 && submitted >= page_rows) break;
    ChunkRows piece;
    if (!cursor.rest.empty()) {
      piece = std::move(cursor.rest.front());
      cursor.rest.pop_front();
    } else {
      piece = cursor.chunks->next();
      if (!piece.chunk) {
        cursor.exhausted = true;
        break;
      }
    }
    duckdb::idx_t from = piece.from;
    while (from < piece.to) {
      const duckdb::idx_t count = std::min(kRowsPerPart, piece.to - from);
      const auto pending = static_cast<std::size_t>(submitted - written_rows);
      const bool careful =
          cursor.widest_row_bytes == 0 ||
          written_bytes + 2 * (pending + count) * cursor.widest_row_bytes >= max_bytes;
      if (careful) {
        while (!jobs.empty()) collect();
        if (full) break;
      }
      const bool first_part = submitted == 0;
      const std::size_t allowance = careful ? max_bytes - written_bytes : kNoLimit;
      std::shared_ptr<duckdb::DataChunk> owned = piece.chunk;
      in_jobs.push_back(ChunkRows{owned, from, from + count});
      jobs.submit([&types, &names, owned, first_part, from, count, allowance,
                   memory = spare()]() mutable {
        return render_part(types, first_part ? &names : nullptr, *owned, from, count,
                           std::move(memory), allowance);
      });
      submitted += static_cast<std::int64_t>(count);
      from += count;
      if (careful) {
        collect();
        if (full) break;
      } else {
        while (jobs.full()) collect();
        if (full) break;
      }
    }
    if (from < piece.to) unsent = ChunkRows{piece.chunk, from, piece.to};
    // Pieces left by a page end where their chunk ends or are followed by
    // the chunk's next piece.
    at_boundary = piece.to == piece.chunk->size();
    while (jobs.front_ready()) collect();
  }
  while (!jobs.empty()) collect();
  if (unsent.chunk) left.push_back(std::move(unsent));
  // What this page left comes before what earlier pages left.
  cursor.rest.insert(cursor.rest.begin(), std::make_move_iterator(left.begin()),
                     std::make_move_iterator(left.end()));
  if (cursor.exhausted) {
    std::vector<PartBuffer>().swap(cursor.spare_parts);
    cursor.spare_bytes = 0;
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

namespace {

// DuckDB's own buffer of a cursor's streamed result, in DuckDB's count of a
// chunk's size: the least that lets its buffer take one chunk (and, for a
// result in a fixed order, one chunk of a later part besides), so that it
// never holds more than a chunk or two whatever the width of the rows. The
// read-ahead does the buffering, counting every byte.
constexpr duckdb::idx_t kDuckDbStreamBuffer = 4;

// Whether 'sql' holds SELECT statements only (false when it does not parse:
// sending it reports the error). A cursor reads such a text with its
// session's insertion order kept, the server's setting left aside: DuckDB's
// stream then takes the chunks of a scan from one thread at a time, in table
// order, while in any order every chunk a cursor takes wakes every scan
// thread waiting for room in the stream's buffer, and all but one of them
// wait again (a table scan streams two to three times faster in order; rows
// that cost far more to compute than to scan come at the pace of one DuckDB
// thread). DDL, INSERT and the like keep the server's setting.
bool only_selects(duckdb::Connection& connection, const std::string& sql) {
  try {
    auto statements = connection.ExtractStatements(sql);
    if (statements.empty()) return false;
    for (const auto& statement : statements) {
      if (statement->type != duckdb::StatementType::SELECT_STATEMENT) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Empty SQL is refused. A statement without a result set (DDL, INSERT,
// SET) has run by the time DuckDB answers; its cursor is exhausted at once, keeps no connection and
// takes no slot, so the caller's fetch-until-done and close work unchanged.
//
// A text that writes holds the locks of what it writes (lock_for_sql) while
// DuckDB runs it: DuckDB materialises every writing statement, RETURNING
// ones included, and commits it before it answers, so only a streamed
// SELECT is left to read. A text that would leave its own transaction open
// is refused before it runs (refuse_open_transaction), so an open cursor
// holds no lock and no transaction of its text.
OpenCursorResult Engine::open_cursor(const std::string& sql) {
  close_idle_cursors();
  auto cursor = std::make_shared<Cursor>();
  {
    // Released after the connection (the result and the connection go
    // first at the end of this block, or with the cursor).
    std::optional<TargetLocks::Guard> writes;
    std::shared_ptr<duckdb::Connection> connection = connect();
    duckdb::ClientConfig& config = duckdb::ClientConfig::GetConfig(*connection->context);
    config.streaming_buffer_size = kDuckDbStreamBuffer;
    refuse_open_transaction(*connection, sql, "DuckDB query failed: ");
    if (only_selects(*connection, sql)) keep_insertion_order(*connection);
    writes.emplace(lock_for_sql(target_locks, *connection, sql));
    std::unique_ptr<duckdb::QueryResult> result = connection->SendQuery(sql);
    if (result->HasError()) {
      throw std::runtime_error("DuckDB query failed: " + with_excerpt_once(result->GetError()));
    }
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
      cursor->closed_mark.streamed = true;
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
  cursors->wake_sweep();  // the new cursor's idle time is looked after from now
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
        static_cast<std::size_t>(numeric_setting_value("QUIB_REV_PAGE_MAX_BYTES"));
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
// The registry's sweep thread closes such cursors on time; every cursor
// operation also takes them out first, so a forgotten cursor never blocks a
// new one even when the setting was just lowered. The call only takes them
// out and stops their reads: the sweep thread waits for those to end.
void Engine::close_idle_cursors() {
  // At most 10^9 seconds (the setting's range): no overflow in nanoseconds.
  const std::int64_t idle_ns = numeric_setting_value("QUIB_REV_CURSOR_IDLE_S") * 1000000000ll;
  if (cursors->idle_ns.exchange(idle_ns) != idle_ns) cursors->wake_sweep();
  std::vector<std::shared_ptr<Cursor>> idle = cursors->take_idle(now_ns());
  if (!idle.empty()) cursors->retire(std::move(idle));
}

std::vector<std::shared_ptr<Cursor>> CursorRegistry::take_idle(std::int64_t now) {
  const std::int64_t idle = idle_ns.load();
  std::vector<std::shared_ptr<Cursor>> expired;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (idle <= 0) return expired;  // no cursor call has set it yet
    for (auto it = cursors.begin(); it != cursors.end();) {
      Cursor& c = *it->second;
      if (c.fetching.load() == 0 && now - c.last_used_ns.load() >= idle) {
        if (c.counts) --counted;
        expired.push_back(std::move(it->second));
        it = cursors.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& c : expired) {
    if (c->chunks) c->chunks->stop();
  }
  return expired;
}

void CursorRegistry::retire(std::vector<std::shared_ptr<Cursor>> closed) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& c : closed) retired_.push_back(std::move(c));
  }
  wake_sweep();
}

void CursorRegistry::wake_sweep() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!sweeper_.joinable()) sweeper_ = std::thread([this] { sweep(); });
    sweep_woken_ = true;
  }
  sweep_changed_.notify_all();
}

// Invariant: sleeps until the first open cursor not being fetched reaches
// the idle time, never longer than the idle time itself (a cursor being
// fetched now is idle at the earliest that long after its fetch ends), or
// until woken; destroys what it took out or was handed outside the lock.
void CursorRegistry::sweep() {
  std::unique_lock<std::mutex> lock(mutex);
  while (!sweep_stopping_) {
    if (!retired_.empty()) {
      std::vector<std::shared_ptr<Cursor>> dying;
      dying.swap(retired_);
      lock.unlock();
      dying.clear();  // waits for their reads, which were stopped
      lock.lock();
      continue;
    }
    const std::int64_t idle = idle_ns.load();
    const std::int64_t now = now_ns();
    std::int64_t due = now + idle;
    for (const auto& [handle, c] : cursors) {
      if (c->fetching.load() == 0) due = std::min(due, c->last_used_ns.load() + idle);
    }
    if (due <= now) {
      lock.unlock();
      std::vector<std::shared_ptr<Cursor>> expired = take_idle(now);
      expired.clear();
      lock.lock();
      continue;
    }
    sweep_woken_ = false;
    sweep_changed_.wait_until(
        lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)),
        [this] { return sweep_stopping_ || sweep_woken_; });
  }
}

CursorRegistry::~CursorRegistry() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    sweep_stopping_ = true;
  }
  sweep_changed_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  // Every read is stopped before any is waited for.
  for (const auto& [handle, c] : cursors) {
    if (c->chunks) c->chunks->stop();
  }
  retired_.clear();
  cursors.clear();
}

}  // namespace quib_rev
