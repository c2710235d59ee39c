// A small JSON reader for the tests: answers of the gateway simulator and the
// JSON texts inside them. Throws std::runtime_error on malformed input.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace serve_test {

// One parsed value of whatever kind: `kind` says which of the other fields count, and the rest
// keep their defaults. For an object, `keys[i]` names `items[i]`, so the two vectors must grow
// together.
struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool b = false;
  std::string text;  // String: the value; Number: its source text
  std::vector<Json> items;        // Array items, or Object member values
  std::vector<std::string> keys;  // Object member names, beside items

  // Linear search in source order, so the first of two equal names wins. A missing name throws
  // instead of yielding a Null value; callers that expect a gap ask has() first.
  const Json& operator[](const std::string& key) const {
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == key) return items[i];
    throw std::runtime_error("no member " + key);
  }
  bool has(const std::string& key) const {
    for (const auto& k : keys)
      if (k == key) return true;
    return false;
  }
  const Json& operator[](std::size_t i) const { return items.at(i); }
  std::size_t size() const { return items.size(); }
};

class JsonParser {
 public:
  // Whitespace may follow the value, but nothing else: "1 2" fails at the 2.
  static Json parse(const std::string& s) {
    JsonParser p(s);
    Json v = p.value();
    p.ws();
    if (p.i_ != s.size()) p.fail("trailing characters");
    return v;
  }

 private:
  explicit JsonParser(const std::string& s) : s_(s) {}
  [[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("json: ") + what + " at " + std::to_string(i_));
  }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r'))
      ++i_;
  }
  // The '\0' at the end of input matches none of the characters the parser looks for, so callers
  // need no bounds check of their own.
  char peek() { return i_ < s_.size() ? s_[i_] : '\0'; }
  void expect(char c) {
    ws();
    if (peek() != c) fail("unexpected character");
    ++i_;
  }
  // Picks the branch from the first character after whitespace, recurses for members and items,
  // and leaves `i_` just past the value.
  Json value() {
    ws();
    Json v;
    const char c = peek();
    if (c == '{') {
      v.kind = Json::Object;
      ++i_;
      ws();
      if (peek() == '}') { ++i_; return v; }
      for (;;) {
        ws();
        v.keys.push_back(string());
        expect(':');
        v.items.push_back(value());
        ws();
        // After a comma the loop demands another member, so a trailing comma as in {"a":1,} fails
        // in string().
        if (peek() == ',') { ++i_; continue; }
        expect('}');
        return v;
      }
    }
    if (c == '[') {
      v.kind = Json::Array;
      ++i_;
      ws();
      if (peek() == ']') { ++i_; return v; }
      for (;;) {
        v.items.push_back(value());
        ws();
        if (peek() == ',') { ++i_; continue; }
        expect(']');
        return v;
      }
    }
    if (c == '"') {
      v.kind = Json::String;
      v.text = string();
      return v;
    }
    // compare() clamps to what is left of the input, so a cut-off "tr" simply does not match.
    if (s_.compare(i_, 4, "true") == 0) { i_ += 4; v.kind = Json::Bool; v.b = true; return v; }
    if (s_.compare(i_, 5, "false") == 0) { i_ += 5; v.kind = Json::Bool; return v; }
    if (s_.compare(i_, 4, "null") == 0) { i_ += 4; return v; }
    // The characters are kept as text and not converted, so a 64-bit integer loses no digits.
    const std::size_t start = i_;
    while (i_ < s_.size() && std::string("+-0123456789.eE").find(s_[i_]) != std::string::npos) ++i_;
    if (i_ == start) fail("bad value");
    v.kind = Json::Number;
    v.text = s_.substr(start, i_ - start);
    return v;
  }
  // Appends a code point as one to four UTF-8 bytes, the lead byte carrying the top bits and each
  // further byte six more. U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  std::uint32_t hex4() {
    // Checked first because substr() would quietly return fewer than four digits.
    if (i_ + 4 > s_.size()) fail("short escape");
    const std::uint32_t v = std::stoul(s_.substr(i_, 4), nullptr, 16);
    i_ += 4;
    return v;
  }
  std::string string() {
    if (peek() != '"') fail("string expected");
    ++i_;
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) fail("unterminated string");
      const char c = s_[i_++];
      if (c == '"') return out;
      if (c != '\\') { out += c; continue; }
      const char e = s_[i_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && s_.compare(i_, 2, "\\u") == 0) {
            i_ += 2;
            const std::uint32_t lo = hex4();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: out += e;
      }
    }
  }

  // A reference, not a copy: the text must outlive the parser, which holds because parse()
  // finishes within the call.
  const std::string& s_;
  std::size_t i_ = 0;
};

inline Json parse_json(const std::string& s) { return JsonParser::parse(s); }

}  // namespace serve_test
