// Start and stop of DuckDB's quack network server through its extension.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "duckdb.hpp"
#include "engine/formats/formats.h"
#include "engine/quack.h"

namespace quib_rev {

namespace {

constexpr std::string_view kRedacted = "<redacted>";

bool contains_token_word(std::string_view name) {
  return to_lower_ascii(name).find("token") != std::string::npos;
}

// End of the JSON value that starts at 'pos' in a row text written by
// Engine::query: a string (with backslash escapes) or a bare word.
std::size_t value_end(const std::string& row, std::size_t pos) {
  if (pos < row.size() && row[pos] == '"') {
    for (std::size_t i = pos + 1; i < row.size(); ++i) {
      if (row[i] == '\\') {
        ++i;
      } else if (row[i] == '"') {
        return i + 1;
      }
    }
    return row.size();
  }
  std::size_t end = row.find_first_of(",}", pos);
  return end == std::string::npos ? row.size() : end;
}

void replace_all(std::string& text, std::string_view needle) {
  if (needle.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), kRedacted);
    pos += kRedacted.size();
  }
}

}  // namespace

std::string quack_serve_sql(const std::string& listen, bool allow_other_hostname,
                            const std::string& token) {
  std::string call = "CALL quack_serve(" + sql_quote(listen);
  if (allow_other_hostname) call += ", allow_other_hostname => true";
  if (!token.empty()) call += ", token => " + sql_quote(token);
  call += ")";
  return call;
}

std::string quack_stop_sql(const std::string& listen) {
  return "CALL quack_stop(" + sql_quote(listen) + ")";
}

std::string render_quack_connect(const JsonQueryResult& result, const std::string& token) {
  std::string out = "[";
  for (std::size_t i = 0; i < result.rows.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += result.rows[i];
  }
  out.push_back(']');

  // Secrets to hide: the pinned token and every value the server reports in
  // a column named like a token (a generated one the caller cannot know).
  std::vector<std::string> secrets;
  if (!token.empty()) secrets.push_back(json_escape(token));
  for (const std::string& row : result.rows) {
    std::size_t pos = 0;
    for (const ColumnDesc& col : result.columns) {
      std::string key = json_quote(col.name) + ":";
      pos = row.find(key, pos);
      if (pos == std::string::npos) break;
      std::size_t start = pos + key.size();
      std::size_t end = value_end(row, start);
      if (contains_token_word(col.name) && row.compare(start, end - start, "null") != 0) {
        std::string value = row.substr(start, end - start);
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        if (!value.empty()) secrets.push_back(std::move(value));
      }
      pos = end;
    }
  }
  // Longest first, so that a secret containing another is hidden whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& s : secrets) replace_all(out, s);
  return out;
}

std::string Engine::start_quack(const std::string& listen, bool allow_other_hostname,
                                const std::string& token) {
  exec_sql(*connect(), "INSTALL quack");
  exec_sql(*connect(), "LOAD quack");
  return render_quack_connect(query(quack_serve_sql(listen, allow_other_hostname, token), 0),
                              token);
}

void Engine::stop_quack(const std::string& listen) {
  exec_sql(*connect(), quack_stop_sql(listen));
}

}  // namespace quib_rev
