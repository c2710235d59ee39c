// Binary sXML reader for asXML internal tables.
//
// Rows and cells are recognised by element depth alone (4 = row, 5 = cell);
// element names and namespaces are not checked. Texts of a single chunk are
// views into the payload; texts of several chunks are joined into a store
// that lives until the next row opens.
//
// What a package can make the reader (and the ingest behind it) hold is
// bounded before any row is handed on: no element deeper than a cell, no row
// of more than kBxmlMaxColumns cells, no column name twice.
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/formats/formats.h"

namespace quib_rev {

namespace {

constexpr std::size_t kRowDepth = 4;
constexpr std::size_t kCellDepth = 5;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

[[noreturn]] void fail_end() { fail("sXML: unexpected end of input"); }
[[noreturn]] void fail_truncated() { fail("sXML: truncated content"); }

[[noreturn]] void fail_too_deep(std::string_view payload, std::size_t pos) {
  throw std::runtime_error("sXML: elements nested deeper than " + std::to_string(kCellDepth) +
                           " levels " + bxml_error_context(payload, pos));
}

[[noreturn]] void fail_too_wide(std::string_view payload, std::size_t pos) {
  throw std::runtime_error("sXML: a row of more than " + std::to_string(kBxmlMaxColumns) +
                           " columns " + bxml_error_context(payload, pos));
}

// The column names of the first row, each at most once; names that differ
// only in ASCII case count as the same, as they name the same column of a
// table.
void check_column_names(const std::vector<std::string>& names) {
  std::unordered_set<std::string> seen;
  seen.reserve(names.size());
  for (const std::string& name : names) {
    if (!seen.insert(to_lower_ascii(name)).second) {
      throw std::runtime_error("sXML: duplicate column name " + name);
    }
  }
}

struct ChunkLength {
  std::size_t value;
  const unsigned char* next;  // just past the length
};

// Variable-length chunk length (RFC 2279 form, up to six bytes) at 'p'.
// 'payload' gives the error context. (The position goes in and out by value
// so that the caller's position can stay in a register.)
ChunkLength read_chunk_length(const unsigned char* p, const unsigned char* end,
                              std::string_view payload) {
  const auto* begin = reinterpret_cast<const unsigned char*>(payload.data());
  if (p >= end) fail_end();
  unsigned char lead = *p++;
  if (lead < 0x80) return {lead, p};
  int extra;
  std::uint64_t v;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, v = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, v = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, v = lead & 0x07;
  } else if ((lead & 0xFC) == 0xF8) {
    extra = 4, v = lead & 0x03;
  } else if ((lead & 0xFE) == 0xFC) {
    extra = 5, v = lead & 0x01;
  } else {
    static const char kHex[] = "0123456789ABCDEF";
    std::string msg = "sXML: bad chunk-length lead byte 0x";
    msg.push_back(kHex[lead >> 4]);
    msg.push_back(kHex[lead & 0xF]);
    msg.push_back(' ');
    msg += bxml_error_context(payload, static_cast<std::size_t>(p - begin));
    throw std::runtime_error(msg);
  }
  for (int i = 0; i < extra; ++i) {
    if (p >= end) fail_end();
    unsigned char c = *p++;
    if ((c & 0xC0) != 0x80) {
      throw std::runtime_error("sXML: bad chunk-length continuation " +
                               bxml_error_context(payload, static_cast<std::size_t>(p - begin)));
    }
    v = v << 6 | (c & 0x3F);
  }
  return {static_cast<std::size_t>(v), p};
}

// The reader's state over one payload. The token loop keeps its position in
// a local pointer; every read checks first that the bytes it needs are
// there (p <= end at all times). stack_[0, depth) are the open elements.
class Reader {
 public:
  Reader(std::string_view payload, const BxmlColumnsFn& on_columns, const BxmlRowFn& on_row)
      : payload_(payload), on_columns_(on_columns), on_row_(on_row) {}

  void run();

 private:
  std::string_view payload_;
  const BxmlColumnsFn& on_columns_;
  const BxmlRowFn& on_row_;

  std::vector<std::string_view> names_ = std::vector<std::string_view>(kBxmlMaxNameIndex + 1);
  std::vector<BxmlElement> stack_ = std::vector<BxmlElement>(kCellDepth);
  std::vector<std::string> columns_;
  std::vector<BxmlCell> row_;
  std::deque<std::string> joined_;  // deque: element addresses stay put
};

void Reader::run() {
  if (payload_.size() < kBxmlMagic.size()) fail_truncated();
  if (payload_.substr(0, kBxmlMagic.size()) != kBxmlMagic) fail(kMissingBxmlMagic);
  const auto* p = reinterpret_cast<const unsigned char*>(payload_.data()) + kBxmlMagic.size();
  const auto* const end = reinterpret_cast<const unsigned char*>(payload_.data()) + payload_.size();
  auto view = [](const unsigned char* at, std::size_t n) {
    return std::string_view(reinterpret_cast<const char*>(at), n);
  };
  // A view of the next 'n' bytes; "truncated content" when they are missing.
  auto take = [&](std::size_t n) {
    if (n > static_cast<std::size_t>(end - p)) fail_truncated();
    std::string_view v = view(p, n);
    p += n;
    return v;
  };
  auto need_byte = [&]() -> unsigned char {
    if (p >= end) fail_end();
    return *p++;
  };

  const auto* const begin = reinterpret_cast<const unsigned char*>(payload_.data());
  auto offset = [&] { return static_cast<std::size_t>(p - begin); };
  std::size_t depth = 0;  // stack_ has room for kCellDepth elements
  std::string_view pending_name;
  bool has_pending = false;
  bool columns_delivered = false;
  while (p < end) {
    const unsigned char token = *p++;
    // Fast path for the bulk of a table: a cell of a row after the first,
    // with a one-byte name index, no text or one short text chunk, closed
    // at once. It gives exactly what the general path below gives for it.
    if (token == '<' && depth == kRowDepth && columns_delivered && !has_pending &&
        end - p >= 3 && p[0] < 0x80) {
      const unsigned char after_ns = p[2];
      if (row_.size() == kBxmlMaxColumns) fail_too_wide(payload_, offset());
      if (after_ns == '>') {
        row_.emplace_back();
        p += 3;
        continue;
      }
      if (after_ns == 'T' && end - p >= 4 && p[3] < 0x80) {
        const std::size_t len = p[3];
        if (static_cast<std::size_t>(end - p) > 4 + len && p[4 + len] == '>') {
          row_.emplace_back(std::in_place, reinterpret_cast<const char*>(p + 4), len);
          p += 5 + len;
          continue;
        }
      }
    }
    if (token == '<') {
      std::size_t idx = need_byte();
      if (idx >= 0x80) idx = (idx & 0x3F) << 6 | (need_byte() & 0x3F);
      need_byte();  // namespace index, not checked
      if (has_pending) {
        names_[idx] = pending_name;
        has_pending = false;
      }
      if (depth == kCellDepth) fail_too_deep(payload_, offset());
      if (depth == kRowDepth && row_.size() == kBxmlMaxColumns) fail_too_wide(payload_, offset());
      BxmlElement& el = stack_[depth++];
      el.name = names_[idx];
      el.has_text = false;
      if (depth == kRowDepth) {
        if (!columns_delivered) columns_.clear();
        row_.clear();
        if (!joined_.empty()) joined_.clear();
      }
    } else if (token == '>') {
      if (depth == 0) continue;  // nothing open: ignored
      if (depth == kCellDepth) {
        const BxmlElement& el = stack_[kCellDepth - 1];
        if (!columns_delivered) columns_.emplace_back(el.name);
        if (el.has_text) {
          row_.emplace_back(std::in_place, el.text.data(), el.text.size());
        } else {
          row_.emplace_back();
        }
      } else if (depth == kRowDepth) {
        if (!columns_delivered) {
          check_column_names(columns_);
          on_columns_(columns_);
          columns_delivered = true;
        }
        on_row_(row_);
      }
      --depth;
    } else if (token == 'T' || token == 'B') {
      // One text value: the chunks of the same letter that follow each other.
      // Pointer and length stay scalars (no view round trip through memory).
      if (p >= end) fail_end();
      std::size_t len = *p;
      if (len < 0x80) {
        ++p;  // the common one-byte length, read in place
      } else {
        ChunkLength l = read_chunk_length(p, end, payload_);
        len = l.value;
        p = l.next;
      }
      if (len > static_cast<std::size_t>(end - p)) fail_truncated();
      const char* text = reinterpret_cast<const char*>(p);
      p += len;
      if (p < end && *p == token) {
        std::string& joined = joined_.emplace_back(text, len);
        while (p < end && *p == token) {
          ChunkLength l = read_chunk_length(p + 1, end, payload_);
          p = l.next;
          joined.append(take(l.value));
        }
        text = joined.data();
        len = joined.size();
      }
      if (depth > 0) {
        BxmlElement& el = stack_[depth - 1];
        el.text = std::string_view(text, len);
        el.has_text = true;
      }
    } else if (token == '+') {
      std::size_t len = need_byte();
      pending_name = take(len);
      has_pending = true;
    } else if (token == '?') {
      take(need_byte());
      take(need_byte());
    } else if (token == '@') {
      for (int i = 0; i < 3; ++i) need_byte();
      take(need_byte());
      has_pending = false;
    } else if (token == ':') {
      need_byte();
      need_byte();
      has_pending = false;
    }
    // any other byte is skipped
  }
  // A document must close what it opened; a cut-off page is not a table.
  if (depth != 0) fail_end();
}

}  // namespace

void read_bxml_table(std::string_view payload, const BxmlColumnsFn& on_columns,
                     const BxmlRowFn& on_row) {
  Reader reader(payload, on_columns, on_row);
  reader.run();
}

std::string bxml_error_context(std::string_view payload, std::size_t pos) {
  static const char kHex[] = "0123456789ABCDEF";
  constexpr std::size_t kSpan = 24;
  std::size_t from = pos > kSpan ? pos - kSpan : 0;
  std::size_t to = pos + kSpan + 1 < payload.size() ? pos + kSpan + 1 : payload.size();
  std::string out = "off=" + std::to_string(pos) + "/" + std::to_string(payload.size()) + " ctx=";
  out.reserve(out.size() + (to > from ? to - from : 0) * 2 + 2);
  for (std::size_t i = from; i < to; ++i) {
    unsigned char c = static_cast<unsigned char>(payload[i]);
    if (i == pos) out.push_back('[');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
    if (i == pos) out.push_back(']');
  }
  return out;
}

}  // namespace quib_rev
