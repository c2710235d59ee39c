// The ingest's own reader of JSON rows: an array of flat objects whose member
// values are strings, numbers, true, false or null. Nested arrays and objects
// are refused. Numbers are kept as their literal text, so they must follow
// the JSON number grammar exactly.
//
// The reader holds no row: texts without escapes are handed out as views of
// the input, texts with escapes are decoded into blocks of the reader's own,
// kept until the caller has used them (forget_decoded).
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/formats/formats.h"

namespace quib_rev {

namespace {

// Decoded texts go into blocks of at least this size.
constexpr std::size_t kDecodedBlock = std::size_t{64} << 10;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_number_byte(char c) {
  return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_high_surrogate(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The first position at or after 'from' that holds a quote or a backslash,
// or t.size(): where a run of a string's plain bytes ends.
std::size_t plain_run_end(std::string_view t, std::size_t from) {
  while (from < t.size() && t[from] != '"' && t[from] != '\\') ++from;
  return from;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// A code point (below 0x110000, no surrogate) as UTF-8.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lone_surrogate(unsigned unit) {
  char hex[5];
  std::snprintf(hex, sizeof hex, "%04x", unit);
  return std::string("lone surrogate \\u") + hex +
         ": a character beyond U+FFFF is escaped as a high surrogate (\\ud800 to \\udbff) "
         "followed by a low one (\\udc00 to \\udfff)";
}

}  // namespace

void JsonRowsReader::fail(const std::string& message) const {
  throw std::runtime_error("JSON parse error at " + std::to_string(pos_) + ": " + message);
}

void JsonRowsReader::skip_whitespace() {
  while (pos_ < input_.size() && is_space(input_[pos_])) ++pos_;
}

void JsonRowsReader::expect(char b) {
  skip_whitespace();
  if (pos_ >= input_.size() || input_[pos_++] != b) fail(std::string("expected '") + b + "'");
}

// After an element of an array or object: consumes the next byte, which
// must be ',' (more follow: false) or 'close' (the end: true); anything else,
// or the end of the text, fails with 'what'.
bool JsonRowsReader::closes(char close, const char* what) {
  if (pos_ >= input_.size()) fail(what);
  const char c = input_[pos_++];
  if (c == close) return true;
  if (c != ',') fail(what);
  return false;
}

bool JsonRowsReader::next_row() {
  std::string_view key;
  JsonValue value;
  while (next_member(key, value)) {
  }
  if (ended_) return false;
  if (!started_) {
    expect('[');
    started_ = true;
    skip_whitespace();
    if (pos_ < input_.size() && input_[pos_] == ']') {
      ++pos_;
      ended_ = true;
      return false;
    }
  } else {
    skip_whitespace();
    if (closes(']', "expected ',' or ']'")) {
      ended_ = true;
      return false;
    }
  }
  expect('{');
  in_row_ = true;
  first_member_ = true;
  return true;
}

bool JsonRowsReader::next_member(std::string_view& key, JsonValue& value) {
  if (!in_row_) return false;
  skip_whitespace();
  if (first_member_) {
    first_member_ = false;
    if (pos_ < input_.size() && input_[pos_] == '}') {
      ++pos_;
      in_row_ = false;
      return false;
    }
  } else if (closes('}', "expected ',' or '}'")) {
    in_row_ = false;
    return false;
  }
  key = parse_string();
  expect(':');
  value = parse_value();
  return true;
}

void JsonRowsReader::forget_decoded() {
  // A block of the usual size is kept for the next texts.
  if (!decoded_.empty() && decoded_.front().size == kDecodedBlock) {
    decoded_.resize(1);
    decoded_next_ = decoded_.front().bytes.get();
    decoded_free_ = kDecodedBlock;
  } else {
    decoded_.clear();
    decoded_next_ = nullptr;
    decoded_free_ = 0;
  }
}

char* JsonRowsReader::decoded_room(std::size_t n) {
  if (n > decoded_free_) {
    // A text larger than a block gets a block of its own.
    const std::size_t size = std::max(n, kDecodedBlock);
    decoded_.push_back(DecodedBlock{std::make_unique_for_overwrite<char[]>(size), size});
    decoded_next_ = decoded_.back().bytes.get();
    decoded_free_ = size;
  }
  char* room = decoded_next_;
  decoded_next_ += n;
  decoded_free_ -= n;
  return room;
}

// One escape after its backslash, appended to 'out' as UTF-8. A high
// surrogate must be followed by the escape of a low one; the pair is one
// character.
void JsonRowsReader::append_escape(std::string& out) {
  if (pos_ >= input_.size()) fail("bad escape");
  const char e = input_[pos_++];
  switch (e) {
    case '"': out.push_back('"'); return;
    case '/': out.push_back('/'); return;
    case '\\': out.push_back('\\'); return;
    case 'b': out.push_back('\b'); return;
    case 'f': out.push_back('\f'); return;
    case 'n': out.push_back('\n'); return;
    case 'r': out.push_back('\r'); return;
    case 't': out.push_back('\t'); return;
    case 'u': break;
    default: fail("bad escape char");
  }
  auto unit = [this] {
    if (input_.size() - pos_ < 4) fail("bad \\u");
    unsigned u = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(input_[pos_++]);
      if (h < 0) fail("bad hex");
      u = u << 4 | static_cast<unsigned>(h);
    }
    return u;
  };
  const unsigned u = unit();
  if (is_low_surrogate(u)) fail(lone_surrogate(u));
  if (!is_high_surrogate(u)) return append_utf8(out, u);
  if (input_.size() - pos_ < 2 || input_[pos_] != '\\' || input_[pos_ + 1] != 'u') {
    fail(lone_surrogate(u));
  }
  pos_ += 2;
  const unsigned low = unit();
  if (!is_low_surrogate(low)) fail(lone_surrogate(u));
  append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
}

std::string_view JsonRowsReader::parse_string() {
  skip_whitespace();
  if (pos_ >= input_.size() || input_[pos_++] != '"') fail("expected string");
  const std::size_t begin = pos_;
  std::size_t stop = plain_run_end(input_, pos_);
  if (stop < input_.size() && input_[stop] == '"') {
    // No escape: the text is where it stands.
    pos_ = stop + 1;
    return input_.substr(begin, stop - begin);
  }
  scratch_.assign(input_.substr(begin, stop - begin));
  pos_ = stop;
  while (true) {
    if (pos_ >= input_.size()) fail("unterminated string");
    if (input_[pos_++] == '"') break;
    append_escape(scratch_);
    // The run of plain bytes up to the next quote or backslash, at once.
    stop = plain_run_end(input_, pos_);
    scratch_.append(input_.substr(pos_, stop - pos_));
    pos_ = stop;
  }
  if (scratch_.empty()) return std::string_view();
  char* room = decoded_room(scratch_.size());
  std::copy(scratch_.begin(), scratch_.end(), room);
  return std::string_view(room, scratch_.size());
}

JsonValue JsonRowsReader::parse_value() {
  skip_whitespace();
  const char c = pos_ < input_.size() ? input_[pos_] : '\0';
  if (pos_ < input_.size() && c == '"') return JsonValue{JsonValueKind::String, parse_string()};
  if (pos_ < input_.size() && (c == 't' || c == 'f' || c == 'n')) {
    const std::size_t from = pos_;
    while (pos_ < input_.size() && is_letter(input_[pos_])) ++pos_;
    const std::string_view word = input_.substr(from, pos_ - from);
    if (c == 'n') {
      if (word != "null") fail("bad literal");
      return JsonValue{JsonValueKind::Null, std::string_view()};
    }
    if (word != "true" && word != "false") fail("bad literal");
    return JsonValue{JsonValueKind::Boolean, word};
  }
  const std::size_t from = pos_;
  while (pos_ < input_.size() && is_number_byte(input_[pos_])) ++pos_;
  if (pos_ == from) fail("bad value");
  const std::string_view number = input_.substr(from, pos_ - from);
  if (!is_json_number(number)) fail("bad number");
  return JsonValue{JsonValueKind::Number, number};
}

std::vector<JsonRow> parse_json_rows(std::string_view text) {
  JsonRowsReader reader(text);
  std::vector<JsonRow> rows;
  std::string_view key;
  JsonValue value;
  while (reader.next_row()) {
    JsonRow row;
    while (reader.next_member(key, value)) {
      row.push_back(JsonField{std::string(key), std::string(value.text),
                              value.kind == JsonValueKind::String, value.kind == JsonValueKind::Null});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace quib_rev
