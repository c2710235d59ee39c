// The SQL of the request lines and the NUL check.
#include "functions/sql_text.h"

#include <cstdint>
#include <stdexcept>

#include "log/log.h"

namespace quib_rev {

namespace {

bool is_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool equals_upper(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// One token of the statement: a word, a double-quoted name, or anything
// else (one punctuation byte, a string literal). Comments and white space
// are stepped over and never are tokens.
struct Token {
  std::size_t begin = 0;
  std::size_t end = 0;
  enum Kind { word, name, other, none } kind = none;
  std::string_view text(std::string_view sql) const { return sql.substr(begin, end - begin); }
};

// The token at or after `at`.
Token next_token(std::string_view sql, std::size_t at) {
  const std::size_t n = sql.size();
  while (at < n) {
    const char c = sql[at];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++at;
    } else if (c == '-' && at + 1 < n && sql[at + 1] == '-') {
      const std::size_t eol = sql.find('\n', at);
      at = eol == std::string_view::npos ? n : eol + 1;
    } else if (c == '/' && at + 1 < n && sql[at + 1] == '*') {
      const std::size_t close = sql.find("*/", at + 2);
      at = close == std::string_view::npos ? n : close + 2;
    } else {
      break;
    }
  }
  Token t;
  t.begin = at;
  if (at >= n) return t;
  const char c = sql[at];
  if (is_word_char(c)) {
    t.kind = Token::word;
    while (at < n && is_word_char(sql[at])) ++at;
  } else if (c == '"' || c == '\'') {
    // A quoted name or a string literal; a doubled quote stays inside.
    t.kind = c == '"' ? Token::name : Token::other;
    ++at;
    while (at < n) {
      if (sql[at] == c) {
        if (at + 1 < n && sql[at + 1] == c) {
          at += 2;
          continue;
        }
        ++at;
        break;
      }
      ++at;
    }
  } else {
    t.kind = Token::other;
    ++at;
  }
  t.end = at;
  return t;
}

bool is_secret_modifier(std::string_view w) {
  return equals_upper(w, "OR") || equals_upper(w, "REPLACE") || equals_upper(w, "PERSISTENT") ||
         equals_upper(w, "TEMPORARY") || equals_upper(w, "TEMP");
}

// Where the logged text of a secret statement ends: after CREATE or ALTER,
// its modifiers, SECRET and the words and names that follow (IF NOT EXISTS,
// the name, IN and the storage). npos when `sql` creates or alters no secret.
std::size_t secret_head_end(std::string_view sql) {
  Token t = next_token(sql, 0);
  while (t.kind != Token::none) {
    if (t.kind == Token::word &&
        (equals_upper(t.text(sql), "CREATE") || equals_upper(t.text(sql), "ALTER"))) {
      Token u = next_token(sql, t.end);
      while (u.kind == Token::word && is_secret_modifier(u.text(sql))) u = next_token(sql, u.end);
      if (u.kind == Token::word && equals_upper(u.text(sql), "SECRET")) {
        std::size_t end = u.end;
        for (Token v = next_token(sql, end); v.kind == Token::word || v.kind == Token::name;
             v = next_token(sql, end)) {
          end = v.end;
        }
        return end;
      }
    }
    t = next_token(sql, t.end);
  }
  return std::string_view::npos;
}

// The first `limit` bytes, stepping back at most 3 bytes to the start of a
// UTF-8 character; text that is not UTF-8 is cut at `limit`.
std::string_view cut_on_character(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  const auto continuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  std::size_t end = limit;
  while (end > 0 && limit - end < 3 && continuation(end)) --end;
  if (continuation(end)) end = limit;
  return text.substr(0, end);
}

}  // namespace

std::string sql_for_log(std::string_view sql) {
  const std::size_t head = secret_head_end(sql);
  if (head != std::string_view::npos) {
    std::string out(cut_on_character(sql.substr(0, head), kLoggedSqlBytes));
    out += " (options not logged)";
    return out;
  }
  return std::string(cut_on_character(sql, kLoggedSqlBytes));
}

void log_sql_request(const char* message, std::string_view sql) {
  Logger& log = Logger::instance();
  if (!log.enabled(LogLevel::info)) return;
  log.log(LogLevel::info, "rfc", message,
          {LogField("sql", sql_for_log(sql)),
           LogField("sql_bytes", static_cast<std::int64_t>(sql.size()))});
}

void refuse_nul_in_sql(std::string_view sql) {
  const std::size_t at = sql.find('\0');
  if (at == std::string_view::npos) return;
  throw std::runtime_error("IV_SQL holds a NUL byte (at byte " + std::to_string(at) +
                           "); SQL text may not contain one");
}

}  // namespace quib_rev
