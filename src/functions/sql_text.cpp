// The SQL of the request lines and the NUL check.
#include "functions/sql_text.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "log/log.h"

namespace quib_rev {

namespace {

bool is_word_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Inside a word '$' continues it, as DuckDB reads names: x$$ is a name.
bool is_word_char(char c) { return is_word_start(c) || c == '$'; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_upper(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (upper_ascii(word[i]) != upper[i]) return false;
  }
  return true;
}

bool contains_upper(std::string_view text, std::string_view upper) {
  if (upper.size() > text.size()) return false;
  for (std::size_t i = 0; i + upper.size() <= text.size(); ++i) {
    if (equals_upper(text.substr(i, upper.size()), upper)) return true;
  }
  return false;
}

// One token of the statement: a word, a double-quoted name, a string (in
// single quotes, an E'...' string with backslash escapes, or dollar-quoted
// as $$...$$ or $tag$...$tag$), or one other byte. Comments (nested block
// comments included) and white space are stepped over and never are tokens.
// The quoting rules are DuckDB's, so that no statement hides inside what is
// read as a string here, and no string is read as statements.
struct Token {
  std::size_t begin = 0;
  std::size_t end = 0;
  // For strings, where the content between the quotes begins and ends.
  std::size_t content_begin = 0;
  std::size_t content_end = 0;
  enum Kind { word, name, string, other, none } kind = none;
  std::string_view text(std::string_view sql) const { return sql.substr(begin, end - begin); }
  std::string_view content(std::string_view sql) const {
    return sql.substr(content_begin, content_end - content_begin);
  }
};

// After a /* at `at`: the position after its closing */, counting nested
// pairs; the end of the text when it is not closed.
std::size_t block_comment_end(std::string_view sql, std::size_t at) {
  const std::size_t n = sql.size();
  std::size_t depth = 0;
  while (at + 1 < n) {
    if (sql[at] == '/' && sql[at + 1] == '*') {
      ++depth;
      at += 2;
    } else if (sql[at] == '*' && sql[at + 1] == '/') {
      at += 2;
      if (--depth == 0) return at;
    } else {
      ++at;
    }
  }
  return n;
}

// The tag of a dollar quote opening at `at` ("$$" or "$tag$", the tag a name
// that does not start with a digit); empty when none opens there ($1 is a
// parameter, a lone $ an operator).
std::string_view dollar_tag(std::string_view sql, std::size_t at) {
  std::size_t end = at + 1;
  if (end < sql.size() && is_word_start(sql[end]) && !(sql[end] >= '0' && sql[end] <= '9')) {
    while (end < sql.size() && is_word_start(sql[end])) ++end;
  }
  if (end >= sql.size() || sql[end] != '$') return {};
  return sql.substr(at, end + 1 - at);
}

// A quoted string or name from the quote at `at`; a doubled quote stays
// inside, and so does a quote after a backslash when `backslash_escapes`.
// Unclosed, it runs to the end of the text.
void scan_quoted(std::string_view sql, std::size_t at, bool backslash_escapes, Token& t) {
  const char q = sql[at];
  const std::size_t n = sql.size();
  t.content_begin = ++at;
  while (at < n) {
    if (backslash_escapes && sql[at] == '\\') {
      at += 2;
    } else if (sql[at] == q && at + 1 < n && sql[at + 1] == q) {
      at += 2;
    } else if (sql[at] == q) {
      t.content_end = at;
      t.end = at + 1;
      return;
    } else {
      ++at;
    }
  }
  t.content_end = t.end = n;
}

// The token at or after `at`.
Token next_token(std::string_view sql, std::size_t at) {
  const std::size_t n = sql.size();
  while (at < n) {
    const char c = sql[at];
    if (is_blank(c)) {
      ++at;
    } else if (c == '-' && at + 1 < n && sql[at + 1] == '-') {
      const std::size_t eol = sql.find('\n', at);
      at = eol == std::string_view::npos ? n : eol + 1;
    } else if (c == '/' && at + 1 < n && sql[at + 1] == '*') {
      at = block_comment_end(sql, at);
    } else {
      break;
    }
  }
  Token t;
  t.begin = at;
  if (at >= n) return t;
  const char c = sql[at];
  if ((c == 'E' || c == 'e') && at + 1 < n && sql[at + 1] == '\'') {
    t.kind = Token::string;
    scan_quoted(sql, at + 1, true, t);
  } else if (is_word_start(c)) {
    t.kind = Token::word;
    while (at < n && is_word_char(sql[at])) ++at;
    t.end = at;
  } else if (c == '"' || c == '\'') {
    t.kind = c == '"' ? Token::name : Token::string;
    scan_quoted(sql, at, false, t);
  } else if (const std::string_view tag = c == '$' ? dollar_tag(sql, at) : std::string_view();
             !tag.empty()) {
    t.kind = Token::string;
    t.content_begin = at + tag.size();
    const std::size_t close = sql.find(tag, t.content_begin);
    t.content_end = close == std::string_view::npos ? n : close;
    t.end = close == std::string_view::npos ? n : close + tag.size();
  } else {
    t.kind = Token::other;
    t.end = at + 1;
  }
  return t;
}

bool is_secret_modifier(std::string_view w) {
  return equals_upper(w, "OR") || equals_upper(w, "REPLACE") || equals_upper(w, "PERSISTENT") ||
         equals_upper(w, "TEMPORARY") || equals_upper(w, "TEMP");
}

bool is_set_scope(std::string_view w) {
  return equals_upper(w, "GLOBAL") || equals_upper(w, "SESSION") || equals_upper(w, "LOCAL") ||
         equals_upper(w, "VARIABLE");
}

// Settings whose value is a credential (s3_secret_access_key,
// s3_session_token, http_proxy_password, azure_storage_connection_string
// and the like), by the words their names are made of.
bool is_secret_setting(std::string_view name) {
  for (std::string_view word : {"SECRET", "PASSWORD", "PASSWD", "TOKEN", "KEY", "CREDENTIAL",
                                "CONNECTION_STRING"}) {
    if (contains_upper(name, word)) return true;
  }
  return false;
}

bool is_punct(std::string_view sql, const Token& t, char c) {
  return t.kind == Token::other && sql[t.begin] == c;
}

// Where the logged text must end so that no credential in a statement's
// options or value is logged, and what is said in its place.
struct SecretCut {
  std::size_t at = std::string_view::npos;
  const char* note = nullptr;
};

// After CREATE or ALTER at `t`: the end of its modifiers, SECRET and the
// words and names that follow (IF NOT EXISTS, the name, IN and the storage);
// npos when the statement is not about a secret.
std::size_t secret_statement_head(std::string_view sql, const Token& t) {
  Token u = next_token(sql, t.end);
  while (u.kind == Token::word && is_secret_modifier(u.text(sql))) u = next_token(sql, u.end);
  if (u.kind != Token::word || !equals_upper(u.text(sql), "SECRET")) return std::string_view::npos;
  std::size_t end = u.end;
  for (Token v = next_token(sql, end); v.kind == Token::word || v.kind == Token::name;
       v = next_token(sql, end)) {
    end = v.end;
  }
  return end;
}

// After SET or PRAGMA at `t`, at the start of a statement: the end of the
// "=" or TO before the value of a secret setting; npos for anything else.
std::size_t secret_setting_head(std::string_view sql, const Token& t) {
  const bool is_set = equals_upper(t.text(sql), "SET");
  Token u = next_token(sql, t.end);
  if (is_set && u.kind == Token::word && is_set_scope(u.text(sql))) u = next_token(sql, u.end);
  if (u.kind != Token::word && u.kind != Token::name) return std::string_view::npos;
  if (!is_secret_setting(u.text(sql))) return std::string_view::npos;
  const Token op = next_token(sql, u.end);
  if (is_punct(sql, op, '=') || (is_set && op.kind == Token::word && equals_upper(op.text(sql), "TO"))) {
    return op.end;
  }
  return std::string_view::npos;
}

// The first place in `sql` where a credential of a statement begins: the
// options of CREATE/ALTER SECRET, the value of SET or PRAGMA of a secret
// setting.
SecretCut find_secret_cut(std::string_view sql) {
  bool statement_start = true;
  for (Token t = next_token(sql, 0); t.kind != Token::none; t = next_token(sql, t.end)) {
    if (t.kind == Token::word) {
      const std::string_view w = t.text(sql);
      if (equals_upper(w, "CREATE") || equals_upper(w, "ALTER")) {
        const std::size_t end = secret_statement_head(sql, t);
        if (end != std::string_view::npos) return {end, " (options not logged)"};
      } else if (statement_start && (equals_upper(w, "SET") || equals_upper(w, "PRAGMA"))) {
        const std::size_t end = secret_setting_head(sql, t);
        if (end != std::string_view::npos) return {end, " (value not logged)"};
      }
    }
    statement_start = is_punct(sql, t, ';');
  }
  return {};
}

constexpr std::string_view kRedacted = "<redacted>";
constexpr std::string_view kOdbcPasswordKey = "PWD";

// The end of an ODBC value in braces that starts at `at` ("{...}", where
// "}}" stands for one '}'): after its closing brace, or the end of `s`.
std::size_t braced_value_end(std::string_view s, std::size_t at) {
  for (++at; at < s.size(); ++at) {
    if (s[at] != '}') continue;
    if (at + 1 < s.size() && s[at + 1] == '}') {
      ++at;
    } else {
      return at + 1;
    }
  }
  return s.size();
}

// Where `key=` begins at `at`: a name of letters, digits and '_', blanks,
// then '=' (the next pair of a blank-separated connection string).
bool starts_pair(std::string_view s, std::size_t at) {
  const std::size_t name = at;
  while (at < s.size() && is_word_start(s[at]) && static_cast<unsigned char>(s[at]) < 0x80) ++at;
  if (at == name) return false;
  while (at < s.size() && is_blank(s[at])) ++at;
  return at < s.size() && s[at] == '=';
}

// The end of an unquoted value that starts at `at`. A value of a
// ';'-separated (ODBC) string, `odbc`, runs to the next ';' or the end,
// blanks included. Any other runs to the next ';' as well when one comes
// before a blank that is followed by a further key= (ODBC drivers take
// PASSWORD too, and a string may begin with it); otherwise (libpq's and
// MySQL's blank-separated strings, whose values hold no blank unquoted) it
// runs to the next blank.
std::size_t bare_value_end(std::string_view s, std::size_t at, bool odbc) {
  const std::size_t semicolon = std::min(s.find(';', at), s.size());
  if (odbc) return semicolon;
  std::size_t blank = at;
  while (blank < s.size() && !is_blank(s[blank])) ++blank;
  for (std::size_t i = blank; i < semicolon; ++i) {
    if (is_blank(s[i]) && i + 1 < s.size() && !is_blank(s[i + 1]) && starts_pair(s, i + 1)) {
      return blank;
    }
  }
  return semicolon < s.size() ? semicolon : blank;
}

// Whether the key at `at` belongs to a ';'-separated (ODBC) string: it is
// ODBC's PWD, or a ';' comes before it (blanks between allowed).
bool odbc_key(std::string_view s, std::size_t at, std::size_t length) {
  if (equals_upper(s.substr(at, length), kOdbcPasswordKey)) return true;
  while (at > 0 && is_blank(s[at - 1])) --at;
  return at > 0 && s[at - 1] == ';';
}

// The end of a connection-string value that starts at `at`: a value in
// single quotes (doubled, as a quoted SQL string holds them, or single, as a
// dollar-quoted one does; a backslash escapes the next byte) up to its
// closing quote, an ODBC value in braces up to its closing brace, any other
// value as bare_value_end says.
std::size_t connection_value_end(std::string_view s, std::size_t at, bool odbc) {
  if (at < s.size() && s[at] == '{') return braced_value_end(s, at);
  const std::string_view quote = s.substr(at, 2) == "''" ? "''" : s.substr(at, 1) == "'" ? "'" : "";
  if (quote.empty()) return bare_value_end(s, at, odbc);
  at += quote.size();
  while (at < s.size() && s.substr(at, quote.size()) != quote) at += s[at] == '\\' ? 2 : 1;
  return std::min(at + quote.size(), s.size());
}

// Names of URL query parameters whose values are credentials: a signed
// URL's signature and credential (X-Amz-Signature, X-Amz-Credential, sig), a
// token (token, access_token, X-Amz-Security-Token), a key, a secret or a
// password.
bool is_secret_query_name(std::string_view name) {
  for (std::string_view word : {"TOKEN", "SIG", "SECRET", "KEY", "PASSWORD", "PASSWD", "CREDENTIAL"}) {
    if (contains_upper(name, word)) return true;
  }
  return false;
}

// Where a URL query parameter's name or value ends: at the next parameter,
// the fragment, a blank, a quote or a closing bracket of the text around the
// URL.
bool ends_query_part(char c) {
  return c == '&' || c == '#' || c == '\'' || c == '"' || c == ')' || is_blank(c);
}

// At `at`, a '?' or '&' that starts a URL query parameter with a secret
// name: the position of its value (after the "="); 0 otherwise.
std::size_t secret_query_value(std::string_view s, std::size_t at) {
  if (s[at] != '?' && s[at] != '&') return 0;
  std::size_t end = at + 1;
  while (end < s.size() && s[end] != '=' && s[end] != '?' && !ends_query_part(s[end])) ++end;
  if (end >= s.size() || s[end] != '=') return 0;
  return is_secret_query_name(s.substr(at + 1, end - at - 1)) ? end + 1 : 0;
}

// The length of the password key at `at` (password, passwd, or ODBC's
// pwd, in any case), 0 when none begins there.
std::size_t password_key_length(std::string_view s, std::size_t at) {
  for (std::string_view key : {std::string_view("PASSWORD"), std::string_view("PASSWD"), kOdbcPasswordKey}) {
    if (equals_upper(s.substr(at, key.size()), key)) return key.size();
  }
  return 0;
}

// `s`, the content of a string, with the credentials it may carry replaced
// by kRedacted: the value of a key that ends in password, passwd or pwd
// (password, sslpassword, ODBC's PWD) before "=", the password in a URI's user
// information (scheme://user:password@host), and the values of URL query
// parameters with secret names (is_secret_query_name: ?token=, &sig=,
// X-Amz-Signature=). `cut_short` says that `s` is only the first part of
// the content: a user information whose end is not in it is redacted to the
// end.
std::string redact_connection_passwords(std::string_view s, bool cut_short) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (const std::size_t value = secret_query_value(s, i); value > 0) {
      out.append(s.substr(i, value - i));
      out.append(kRedacted);
      i = value;
      while (i < s.size() && !ends_query_part(s[i])) ++i;
      continue;
    }
    if (const std::size_t key = password_key_length(s, i); key > 0) {
      const std::size_t key_end = i + key;
      std::size_t value = key_end;
      while (value < s.size() && is_blank(s[value])) ++value;
      if (value < s.size() && s[value] == '=') {
        ++value;
        while (value < s.size() && is_blank(s[value])) ++value;
        out.append(s.substr(i, value - i));
        out.append(kRedacted);
        i = connection_value_end(s, value, odbc_key(s, i, key));
        continue;
      }
    }
    if (s.substr(i, 3) == "://") {
      const std::size_t user = i + 3;
      const std::size_t stop = s.find_first_of("@/?#", user);
      const std::size_t colon = s.find(':', user);
      const bool at_sign = stop != std::string_view::npos && s[stop] == '@';
      const bool unseen_end = stop == std::string_view::npos && cut_short;
      if ((at_sign || unseen_end) && colon < stop) {
        out.append(s.substr(i, colon + 1 - i));
        out.append(kRedacted);
        i = unseen_end ? s.size() : stop;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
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
  const SecretCut cut = find_secret_cut(sql);
  const std::string_view logged = sql.substr(0, cut.at);
  // The text before the cut with the strings' connection passwords
  // redacted, read only as far as the line carries (one byte more, to cut
  // on a character).
  const std::size_t room = kLoggedSqlBytes + 1;
  std::string out;
  std::size_t copied = 0;
  for (Token t = next_token(logged, 0); t.kind != Token::none; t = next_token(logged, t.end)) {
    if (out.size() + (t.begin - copied) >= room) break;
    if (t.kind != Token::string) continue;
    out.append(logged.substr(copied, t.content_begin - copied));
    const std::string_view content = t.content(logged);
    const std::size_t want = room - std::min(out.size(), room);
    const bool cut_short = content.size() > want;
    out += redact_connection_passwords(content.substr(0, want), cut_short);
    copied = cut_short ? logged.size() : t.content_end;  // the line ends inside this string
    if (cut_short) break;
  }
  if (out.size() < room) out.append(logged.substr(copied, room - out.size()));
  out.resize(cut_on_character(out, kLoggedSqlBytes).size());
  if (cut.note != nullptr) out += cut.note;
  return out;
}

std::string redact_secrets_in_text(std::string_view text) {
  return redact_connection_passwords(text, false);
}

void log_sql_request(const char* message, std::string_view sql) {
  Logger& log = Logger::instance();
  if (!log.enabled(LogLevel::info)) return;
  log.log(LogLevel::info, "rfc", message,
          {LogField("sql", sql_for_log(sql)),
           LogField("sql_bytes", static_cast<std::int64_t>(sql.size()))});
}

void refuse_nul(const char* field, std::string_view text, const char* what) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return;
  throw std::runtime_error(std::string(field) + " holds a NUL byte (at byte " + std::to_string(at) +
                           "); " + what + " may not contain one");
}

void refuse_nul_in_sql(std::string_view sql) { refuse_nul("IV_SQL", sql, "SQL text"); }

}  // namespace quib_rev
