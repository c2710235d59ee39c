#include "log/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace quib_rev {

namespace {

// Constant-initialised: usable before and during start-up, never destroyed
// before another static that may still log.
constinit Logger g_logger;

const char* console_word(LogLevel lvl) {
  switch (lvl) {
    case LogLevel::error: return "ERROR";
    case LogLevel::warn: return "WARN ";
    case LogLevel::info: return "INFO ";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::trace: return "TRACE";
  }
  return "?????";
}

const char* json_word(LogLevel lvl) {
  switch (lvl) {
    case LogLevel::error: return "ERROR";
    case LogLevel::warn: return "WARN";
    case LogLevel::info: return "INFO";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::trace: return "TRACE";
  }
  return "?????";
}

// Colour sequence of a level; empty for an unknown level.
const char* colour_of(LogLevel lvl) {
  switch (lvl) {
    case LogLevel::error: return "\x1b[31m";
    case LogLevel::warn: return "\x1b[33m";
    case LogLevel::info: return "\x1b[32m";
    case LogLevel::debug: return "\x1b[36m";
    case LogLevel::trace: return "\x1b[2m";
  }
  return "";
}

void append_control_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    }
  }
}

bool parse_level(const char* text, LogLevel* out) {
  static constexpr struct {
    const char* word;
    LogLevel level;
  } kLevels[] = {{"error", LogLevel::error},
                 {"warn", LogLevel::warn},
                 {"info", LogLevel::info},
                 {"debug", LogLevel::debug},
                 {"trace", LogLevel::trace}};
  for (const auto& l : kLevels) {
    if (std::string_view(text) == l.word) {
      *out = l.level;
      return true;
    }
  }
  return false;
}

bool env_equals(const char* name, std::string_view want) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == want;
}

void write_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

LogField::LogField(std::string k, std::int64_t v)
    : key(std::move(k)), value(std::to_string(v)), quoted(false) {}

Logger& Logger::instance() { return g_logger; }

void Logger::configure_from_env() {
  std::lock_guard<std::mutex> lock(mutex);
  if (const char* lv = std::getenv("QUIB_REV_LOG_LEVEL")) {
    LogLevel parsed;
    if (parse_level(lv, &parsed)) level = parsed;
  }
  json = env_equals("QUIB_REV_LOG_FORMAT", "json");
  if (json) {
    color = false;
  } else if (env_equals("QUIB_REV_LOG_COLOR", "always")) {
    color = true;
  } else if (env_equals("QUIB_REV_LOG_COLOR", "never")) {
    color = false;
  } else {
    color = std::getenv("NO_COLOR") == nullptr && ::isatty(STDERR_FILENO) == 1;
  }
}

void Logger::log(LogLevel lvl, const char* component, std::string_view message,
                 const LogField* begin, const LogField* end) noexcept {
  // Read without the lock: level is only written before other threads start.
  if (!enabled(lvl)) return;
  try {
    std::lock_guard<std::mutex> lock(mutex);
    if (json) {
      write_json_line(lvl, component, message, begin, end);
    } else {
      write_console_line(lvl, component, message, begin, end);
    }
  } catch (...) {
    // Logging never fails its caller; a line that cannot be built is lost.
  }
}

void Logger::write_console_line(LogLevel lvl, const char* component,
                                std::string_view message, const LogField* begin,
                                const LogField* end) {
  std::string line = log_timestamp(false);
  line += ' ';
  if (color) {
    line += colour_of(lvl);
    line += console_word(lvl);
    line += "\x1b[0m";
  } else {
    line += console_word(lvl);
  }
  line += " [";
  line += component != nullptr ? component : "?";
  line += "] ";
  line += message;
  for (const LogField* f = begin; f != end; ++f) {
    line += ' ';
    line += f->key;
    line += '=';
    if (f->quoted) line += '"';
    console_escape_value(line, f->value);
    if (f->quoted) line += '"';
  }
  line += '\n';
  write_line(line);
}

void Logger::write_json_line(LogLevel lvl, const char* component, std::string_view message,
                             const LogField* begin, const LogField* end) {
  std::string line = "{\"ts\":\"";
  line += log_timestamp(true);
  line += "\",\"level\":\"";
  line += json_word(lvl);
  line += "\",\"component\":\"";
  json_escape_log(line, component != nullptr ? component : "?");
  line += "\",\"msg\":\"";
  json_escape_log(line, message);
  line += '"';
  for (const LogField* f = begin; f != end; ++f) {
    line += ",\"";
    json_escape_log(line, f->key);
    line += "\":";
    if (f->quoted) {
      line += '"';
      json_escape_log(line, f->value);
      line += '"';
    } else {
      line += f->value;
    }
  }
  line += "}\n";
  write_line(line);
}

void json_escape_log(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20) {
      append_control_escape(out, c);
    } else {
      out += ch;
    }
  }
}

void console_escape_value(std::string& out, std::string_view value) {
  out.reserve(out.size() + value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20) {
      append_control_escape(out, c);
    } else {
      out += ch;
    }
  }
}

std::string format_log_timestamp(std::int64_t ticks, bool utc) {
  // Both divisions truncate; milliseconds stay within 0..999 for ticks >= 0.
  const std::int64_t seconds = ticks / 10'000'000;
  const long long millis = ticks / 10'000 - seconds * 1000;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (utc) {
    gmtime_r(&t, &parts);
  } else {
    localtime_r(&t, &parts);
  }
  char date[64];
  std::strftime(date, sizeof date, utc ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &parts);
  char out[96];
  std::snprintf(out, sizeof out, "%s.%03lld%s", date, millis, utc ? "Z" : "");
  return out;
}

std::string log_timestamp(bool utc) {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  const std::int64_t ticks = duration_cast<nanoseconds>(since_epoch).count() / 100;
  return format_log_timestamp(ticks, utc);
}

}  // namespace quib_rev
