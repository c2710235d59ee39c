// The ingest's own reader of JSON rows: an array of flat objects whose member
// values are strings, numbers, true, false or null. Nested arrays and objects
// are refused. Numbers are kept as their literal text, so they must follow
// the JSON number grammar exactly: the text is later written into SQL.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/formats/formats.h"

namespace quib_rev {

namespace {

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

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads from 'input' at 'pos'; every step skips whitespace first. On an error
// 'pos' is the offset after the last byte consumed.
class JsonReader {
 public:
  explicit JsonReader(std::string_view input) : input(input) {}

  std::vector<JsonRow> parse_rows() {
    std::vector<JsonRow> rows;
    expect('[');
    skip_whitespace();
    if (pos < input.size() && input[pos] == ']') {
      ++pos;
      return rows;
    }
    while (true) {
      // Rows carry the same members as a rule: room for as many as the row
      // before, so that a row's members are not moved while it grows.
      rows.push_back(parse_object(rows.empty() ? 0 : rows.back().size()));
      skip_whitespace();
      if (pos >= input.size()) fail("expected ',' or ']'");
      const char c = input[pos++];
      if (c == ']') return rows;
      if (c != ',') fail("expected ',' or ']'");
    }
  }

 private:
  const std::string_view input;
  std::size_t pos = 0;

  void skip_whitespace() {
    while (pos < input.size() && is_space(input[pos])) ++pos;
  }

  [[noreturn]] void fail(const std::string& message) const {
    throw std::runtime_error("JSON parse error at " + std::to_string(pos) + ": " + message);
  }

  void expect(char b) {
    skip_whitespace();
    if (pos >= input.size() || input[pos++] != b) fail(std::string("expected '") + b + "'");
  }

  JsonRow parse_object(std::size_t members) {
    JsonRow row;
    row.reserve(members);
    expect('{');
    skip_whitespace();
    if (pos < input.size() && input[pos] == '}') {
      ++pos;
      return row;
    }
    while (true) {
      JsonField field;
      field.key = parse_string();
      expect(':');
      parse_value(field);
      row.push_back(std::move(field));
      skip_whitespace();
      if (pos >= input.size()) fail("expected ',' or '}'");
      const char c = input[pos++];
      if (c == '}') return row;
      if (c != ',') fail("expected ',' or '}'");
    }
  }

  std::string parse_string() {
    skip_whitespace();
    if (pos >= input.size() || input[pos++] != '"') fail("expected string");
    std::string out;
    while (true) {
      // Copy the run of plain bytes up to the next quote or backslash at once.
      std::size_t stop = pos;
      while (stop < input.size() && input[stop] != '"' && input[stop] != '\\') ++stop;
      out.append(input.substr(pos, stop - pos));
      pos = stop;
      if (pos >= input.size()) fail("unterminated string");
      if (input[pos++] == '"') return out;
      if (pos >= input.size()) fail("bad escape");
      const char e = input[pos++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '/': out.push_back('/'); break;
        case '\\': out.push_back('\\'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (input.size() - pos < 4) fail("bad \\u");
          unsigned cp = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = hex_value(input[pos++]);
            if (h < 0) fail("bad hex");
            cp = cp << 4 | static_cast<unsigned>(h);
          }
          append_utf8(out, cp);
          break;
        }
        default: fail("bad escape char");
      }
    }
  }

  void parse_value(JsonField& field) {
    skip_whitespace();
    const char c = pos < input.size() ? input[pos] : '\0';
    if (pos < input.size() && c == '"') {
      field.value = parse_string();
      field.is_string = true;
      return;
    }
    if (pos < input.size() && (c == 't' || c == 'f' || c == 'n')) {
      const std::size_t from = pos;
      while (pos < input.size() && is_letter(input[pos])) ++pos;
      const std::string_view word = input.substr(from, pos - from);
      if (c == 'n') {
        if (word != "null") fail("bad literal");
        field.is_null = true;
        return;
      }
      if (word != "true" && word != "false") fail("bad literal");
      field.value = std::string(word);
      return;
    }
    const std::size_t from = pos;
    while (pos < input.size() && is_number_byte(input[pos])) ++pos;
    if (pos == from) fail("bad value");
    const std::string_view number = input.substr(from, pos - from);
    if (!is_json_number(number)) fail("bad number");
    field.value = std::string(number);
  }
};

}  // namespace

std::vector<JsonRow> parse_json_rows(std::string_view text) {
  return JsonReader(text).parse_rows();
}

}  // namespace quib_rev
