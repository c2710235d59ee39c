// SQL literal/identifier quoting and the JSON string escaper.
#include <cstring>
#include <string>
#include <string_view>

#include "engine/formats/formats.h"

namespace quib_rev {

namespace {

// Wraps 'text' in 'q', doubling every 'q' inside.
std::string quote_doubling(std::string_view text, char q) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(q);
  for (char c : text) {
    if (c == q) out.push_back(q);
    out.push_back(c);
  }
  out.push_back(q);
  return out;
}

// Bytes that JSON strings cannot hold as they are: controls, '"' and '\'.
inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

// For example, it's becomes 'it''s', and empty text becomes ''.
std::string sql_quote(std::string_view text) { return quote_doubling(text, '\''); }

std::string sql_quote_ident(std::string_view name) { return quote_doubling(name, '"'); }

// Every dot separates two parts, each quoted on its own, so main.t becomes "main"."t"; a name that
// itself contains a dot cannot be passed here.
std::string sql_quote_table(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 6);
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    // For the last part npos goes in as the count, which substr cuts to what is left.
    out += sql_quote_ident(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes outside A to Z, those of multi-byte UTF-8 characters included, stay as they are
    // whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// 'text' must not view into 'out', because the resize may move its bytes before they are read.
void json_escape_append(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out.resize(at + json_escaped_size(text));
  json_escape_to(out.data() + at, text);
}

// Must agree with json_escape_to byte for byte, since json_escape_append sizes its buffer by it.
std::size_t json_escaped_size(std::string_view text) {
  std::size_t n = text.size();
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!needs_escape(c)) continue;
    n += (c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\\') ? 1 : 5;
  }
  return n;
}

// Writes exactly json_escaped_size(text) bytes, unchecked and without a terminator, and returns
// the position after them.
char* json_escape_to(char* out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run = p;
    while (p < end && !needs_escape(static_cast<unsigned char>(*p))) ++p;
    std::memcpy(out, run, static_cast<std::size_t>(p - run));
    out += p - run;
    // The run reached the end of the text, so there is no byte left to escape.
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    *out++ = '\\';
    switch (c) {
      case '\t': *out++ = 't'; break;
      case '\n': *out++ = 'n'; break;
      case '\r': *out++ = 'r'; break;
      case '"': *out++ = '"'; break;
      case '\\': *out++ = '\\'; break;
      default:
        out[0] = 'u';
        out[1] = '0';
        out[2] = '0';
        out[3] = kHex[c >> 4];
        out[4] = kHex[c & 0xF];
        out += 5;
    }
  }
  return out;
}

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  json_escape_append(out, text);
  return out;
}

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 10);
  out.push_back('"');
  json_escape_append(out, text);
  out.push_back('"');
  return out;
}

}  // namespace quib_rev
