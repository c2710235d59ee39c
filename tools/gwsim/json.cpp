/*
 * Turns a JSON text into a tree of Json nodes and turns plain text back into a JSON string
 * literal. parse_json makes one Parser over the input and calls value, which recurses for members
 * and elements and uses string for names and text. The parsing methods share the offset p and the
 * first error, and a false return goes straight up to parse_json, which copies that error out.
 * json_quote stands apart and keeps no state.
 */
#include "json.h"

#include <cctype>
#include <cstdio>

namespace gwsim {

// Searches in source order, so the first of two equal names wins. The pointer leads into values
// and holds only while this object is neither changed nor destroyed.
const Json* Json::find(const std::string& key) const {
  if (kind != Object) return nullptr;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return &values[i];
  return nullptr;
}

namespace {

// Holds the input by reference, so the text must outlive the parser. p never passes s.size(),
// which the s.compare calls rely on: a start beyond the end would throw.
struct Parser {
  const std::string& s;
  size_t p = 0;
  std::string error;

  void skip_ws() {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
  }
  // Keeps the first reason only. The offset is where reading stopped, often just past the culprit:
  // the three characters "\x give "bad escape at offset 3".
  bool fail(const std::string& what) {
    if (error.empty()) error = what + " at offset " + std::to_string(p);
    return false;
  }
  bool literal(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    if (s.compare(p, n, word) != 0) return fail("bad literal");
    p += n;
    return true;
  }
  // Example: 0x20AC takes the three-byte branch and becomes E2 82 AC.
  static void put_utf8(std::string& out, unsigned cp) {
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
  bool hex4(unsigned& v) {
    if (p + 4 > s.size()) return fail("short \\u escape");
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s[p++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
      else return fail("bad \\u escape");
    }
    return true;
  }
  bool string(std::string& out) {
    ++p;  // opening quote
    while (true) {
      if (p >= s.size()) return fail("unterminated string");
      char c = s[p++];
      if (c == '"') return true;
      // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
      // would be refused here as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p >= s.size()) return fail("unterminated escape");
      char e = s[p++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && s.compare(p, 2, "\\u") == 0) {
            size_t save = p;
            p += 2;
            unsigned low = 0;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            else p = save;
          }
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // lone surrogate
          put_utf8(out, cp);
          break;
        }
        default: return fail("bad escape");
      }
    }
  }
  bool value(Json& out, int depth) {
    // Bounds the recursion, and with it the stack use. The outermost value has depth 0, so 65
    // nested arrays pass if the innermost is empty.
    if (depth > 64) return fail("nesting too deep");
    skip_ws();
    if (p >= s.size()) return fail("missing value");
    char c = s[p];
    if (c == '{') {
      out.kind = Json::Object;
      ++p;
      skip_ws();
      // The empty object is accepted only here; after a comma the loop insists on another name, so
      // {"a":1,} fails.
      if (p < s.size() && s[p] == '}') { ++p; return true; }
      while (true) {
        skip_ws();
        if (p >= s.size() || s[p] != '"') return fail("expected a member name");
        std::string name;
        if (!string(name)) return false;
        skip_ws();
        if (p >= s.size() || s[p] != ':') return fail("expected ':'");
        ++p;
        Json v;
        if (!value(v, depth + 1)) return false;
        // Both pushes wait until the value has parsed, which keeps names and values the same
        // length. Duplicate names are kept.
        out.names.push_back(std::move(name));
        out.values.push_back(std::move(v));
        skip_ws();
        if (p < s.size() && s[p] == ',') { ++p; continue; }
        if (p < s.size() && s[p] == '}') { ++p; return true; }
        return fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      out.kind = Json::Array;
      ++p;
      skip_ws();
      if (p < s.size() && s[p] == ']') { ++p; return true; }
      while (true) {
        Json v;
        if (!value(v, depth + 1)) return false;
        out.items.push_back(std::move(v));
        skip_ws();
        if (p < s.size() && s[p] == ',') { ++p; continue; }
        if (p < s.size() && s[p] == ']') { ++p; return true; }
        return fail("expected ',' or ']'");
      }
    }
    if (c == '"') {
      out.kind = Json::String;
      return string(out.text);
    }
    if (c == 't') { out.kind = Json::Bool; out.boolean = true; return literal("true"); }
    // boolean stays at its default of false, so out must arrive fresh.
    if (c == 'f') { out.kind = Json::Bool; return literal("false"); }
    if (c == 'n') { out.kind = Json::Null; return literal("null"); }
    if (c == '-' || (c >= '0' && c <= '9')) {
      out.kind = Json::Number;
      size_t start = p;
      while (p < s.size() && (std::isdigit(static_cast<unsigned char>(s[p])) || s[p] == '-' ||
                              s[p] == '+' || s[p] == '.' || s[p] == 'e' || s[p] == 'E'))
        ++p;
      // Kept unconverted, so 1.50 keeps its final zero and long numbers lose no digits.
      out.text = s.substr(start, p - start);
      return true;
    }
    return fail("unexpected character");
  }
};

}  // namespace

bool parse_json(const std::string& input, Json& out, std::string& error) {
  Parser parser{input, 0, {}};
  // Clears what an earlier parse left, since value appends to the vectors. After a failure out may
  // hold a partial tree.
  out = Json{};
  if (!parser.value(out, 0)) {
    error = parser.error;
    return false;
  }
  parser.skip_ws();
  if (parser.p != input.size()) {
    error = "trailing characters at offset " + std::to_string(parser.p);
    return false;
  }
  return true;
}

std::string json_quote(const std::string& text) {
  std::string out;
  // Room for both quotes and some escapes; 100 bytes reserve 114. More escapes merely make the
  // string grow.
  out.reserve(text.size() + text.size() / 8 + 2);
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    // A run of characters that need no escape is copied in one go.
    size_t run = i;
    while (run < text.size()) {
      const unsigned char r = static_cast<unsigned char>(text[run]);
      if (r < 0x20 || r == 0x7F || r == '"' || r == '\\') break;
      ++run;
    }
    out.append(text, i, run - i);
    // The text ended without a further character to escape, so text[i] below must not be read.
    if (run == text.size()) break;
    i = run;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace gwsim
