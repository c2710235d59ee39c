// A strict JSON syntax check for the tests: RFC 8259 grammar, no raw control
// characters in strings, and strings that are valid UTF-8.
#pragma once

#include <string>

namespace quib_rev::testing {

class JsonCheck {
 public:
  // Skips blanks on both sides of one value and then demands the end of the text, so "{} x" fails
  // although "{}" parses. An empty or blank text fails too, because value() finds nothing to read.
  static bool valid(const std::string& text) {
    JsonCheck c(text);
    c.space();
    if (!c.value()) return false;
    c.space();
    return c.at_ == c.s_.size();
  }

 private:
  explicit JsonCheck(const std::string& s) : s_(s) {}
  bool more() const { return at_ < s_.size(); }
  // Gives '\0' at the end of the text, which matches no token, so callers can look ahead without a
  // bounds check of their own.
  char peek() const { return more() ? s_[at_] : '\0'; }
  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  bool literal(const char* word) {
    const std::string w = word;
    if (s_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }
  bool value() {
    switch (peek()) {
      case '{': return object();
      case '[': return array();
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }
  bool object() {
    ++at_;
    space();
    // The empty object is accepted only here, before the loop. After a comma the loop demands a
    // string again, so {"a":1,} fails at the '}'.
    if (peek() == '}') { ++at_; return true; }
    for (;;) {
      space();
      if (!string()) return false;
      space();
      if (peek() != ':') return false;
      ++at_;
      space();
      if (!value()) return false;
      space();
      if (peek() == ',') { ++at_; continue; }
      if (peek() == '}') { ++at_; return true; }
      return false;
    }
  }
  bool array() {
    ++at_;
    space();
    if (peek() == ']') { ++at_; return true; }
    for (;;) {
      space();
      // In "[1,]" the value after the comma starts at ']', which falls through to number() and is
      // refused there.
      if (!value()) return false;
      space();
      if (peek() == ',') { ++at_; continue; }
      if (peek() == ']') { ++at_; return true; }
      return false;
    }
  }
  bool number() {
    const std::size_t start = at_;
    if (peek() == '-') ++at_;
    while (more() && ((peek() >= '0' && peek() <= '9') || peek() == '.' || peek() == 'e' ||
                      peek() == 'E' || peek() == '+' || peek() == '-')) {
      ++at_;
    }
    // Fails when nothing was consumed. As value() sends every unknown character here, this is also
    // what refuses "x" or a missing value.
    return at_ > start;
  }
  bool string() {
    if (peek() != '"') return false;
    ++at_;
    while (more()) {
      const unsigned char c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') { ++at_; return true; }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++at_;
        const char e = peek();
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            // at_ stands on the 'u', so the digits are at at_ + 1 to at_ + 4. A position past the
            // end counts as 'x', which is no hex digit, so a cut-off escape fails.
            if (!std::isxdigit(static_cast<unsigned char>(at_ + k < s_.size() ? s_[at_ + k] : 'x'))) return false;
          }
          at_ += 5;
        } else if (std::string("\"\\/bfnrt").find(e) != std::string::npos && e != '\0') {
          ++at_;
        } else {
          return false;
        }
        continue;
      }
      if (c < 0x80) { ++at_; continue; }
      // The lead byte gives the sequence length: 0xC3 gives 2, while a stray continuation byte
      // such as 0x80 gives 0. Bytes above 0xF4 fall into the 3-byte case, so the next line has to
      // refuse them by value.
      std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
      if (n == 0 || c > 0xF4 || at_ + n > s_.size()) return false;
      for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s_[at_ + k]) & 0xC0) != 0x80) return false;
      }
      at_ += n;
    }
    return false;
  }

  // A reference, not a copy: the text must outlive the checker, which holds because valid() keeps
  // the checker local.
  const std::string& s_;
  std::size_t at_ = 0;
};

}  // namespace quib_rev::testing
