// Resolution of the serve configuration and the small text rules of serve.
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "shell/shell.h"
#include "shell/telemetry_hooks.h"

namespace quib_rev {

namespace {

// The variable's value when present and non-empty.
const char* env_set(const char* name) {
  // The returned pointer belongs to the environment, so callers copy the text into a std::string
  // at once.
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = env_set(name);
  return v != nullptr ? v : fallback;
}

// The flag's value when given (even empty), else the variable, else fallback.
std::string flag_env_or(bool given, const std::string& flag, const char* name,
                        const char* fallback) {
  if (given) return flag;
  return env_or(name, fallback);
}

}  // namespace

ServeSettings resolve_serve_settings(const CommandLineOptions& o) {
  ServeSettings s;
  s.program_id = env_or("QUIB_REV_PROGRAM_ID", "QUIB_REV");
  s.gwhost = env_or("QUIB_REV_GWHOST", "localhost");
  s.gwserv = env_or("QUIB_REV_GWSERV", "3300");
  s.reg_count = env_or("QUIB_REV_REG_COUNT", "5");
  // Either source is enough: leaving the flag out does not switch off what the variable switches
  // on.
  s.quack_enabled = o.quack || shell_env_truthy("QUIB_REV_QUACK");
  s.quack_listen =
      flag_env_or(o.quack_listen_given, o.quack_listen, "QUIB_REV_QUACK_LISTEN", "quack:localhost");
  s.quack_token = flag_env_or(o.quack_token_given, o.quack_token, "QUIB_REV_QUACK_TOKEN", "");
  s.db_path = flag_env_or(o.db_path_given, o.db_path, "QUIB_REV_DB_PATH", "quib-rev.duckdb");
  // This runs after flag, variable and default are resolved, so ":memory:" from any of them
  // becomes the empty path that stands for an in-memory database.
  if (s.db_path == ":memory:") s.db_path.clear();
  return s;
}

std::string redact_token(std::string_view text, std::string_view token) {
  std::string out(text);
  // An empty token matches at every position, so without this return the loop below would insert
  // markers without end.
  if (token.empty()) return out;
  static constexpr std::string_view kRedacted = "<redacted>";
  std::size_t pos = out.find(token);
  while (pos != std::string::npos) {
    out.replace(pos, token.size(), kRedacted);
    // The search resumes behind the inserted marker; a token such as "red", which the marker
    // itself contains, would otherwise be found again forever.
    pos = out.find(token, pos + kRedacted.size());
  }
  return out;
}

bool quack_allows_other_host(std::string_view listen) {
  for (std::string_view local : {"localhost", "127.0.0.1", "[::1]"}) {
    if (listen.find(local) != std::string_view::npos) return false;
  }
  return true;
}

std::int32_t reg_count_for_telemetry(std::string_view text) {
  const std::string s(text);
  char* end = nullptr;
  // strtoll reports overflow through errno but does not clear it on success, so a stale ERANGE
  // would reject a good number.
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  // "12abc" gives 12 because trailing text is ignored, "abc" gives 5 because no digit was
  // consumed, and "3000000000" gives 5 because it passes strtoll but exceeds 32 bits.
  if (end == s.c_str() || errno == ERANGE || v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    return 5;
  }
  return static_cast<std::int32_t>(v);
}

}  // namespace quib_rev
