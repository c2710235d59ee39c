// Process-wide structured logger: one line per event on standard error, as a
// human-readable console line (optionally coloured) or as one JSON object.
//
// The logger exists from process start (constant-initialised, no constructor
// runs), starts at level info with uncoloured console lines, and is changed
// once by configure_from_env before the command line is parsed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

namespace quib_rev {

// Lower numbers are more severe.
enum class LogLevel : std::int32_t { error = 0, warn = 1, info = 2, debug = 3, trace = 4 };

// One key/value field of an event. quoted: the value is text (console: in
// double quotes; JSON: a string). Not quoted: written raw (numbers, true/false).
struct LogField {
  std::string key;
  std::string value;
  bool quoted;

  LogField(std::string k, std::string v, bool q = true)
      : key(std::move(k)), value(std::move(v)), quoted(q) {}
  // The integer's decimal text, written raw.
  LogField(std::string k, std::int64_t v);
};

class Logger {
 public:
  constexpr Logger() = default;

  static Logger& instance();

  // Reads QUIB_REV_LOG_LEVEL, QUIB_REV_LOG_FORMAT, QUIB_REV_LOG_COLOR and
  // NO_COLOR (and whether stderr is a terminal) under the mutex.
  void configure_from_env();

  // Writes one line unless `lvl` is less severe than the configured level.
  // `component` may be null (written as "?"). Never reports a failure.
  void log(LogLevel lvl, const char* component, std::string_view message,
           const LogField* begin, const LogField* end) noexcept;
  void log(LogLevel lvl, const char* component, std::string_view message,
           std::initializer_list<LogField> fields = {}) {
    log(lvl, component, message, fields.begin(), fields.end());
  }

  // True when an event of this level would be written (no lock taken).
  bool enabled(LogLevel lvl) const {
    return static_cast<std::int32_t>(lvl) <= static_cast<std::int32_t>(level);
  }

  std::mutex mutex;
  LogLevel level = LogLevel::info;
  bool json = false;
  bool color = false;

 private:
  // Both run only inside log() with `mutex` held.
  void write_console_line(LogLevel lvl, const char* component, std::string_view message,
                          const LogField* begin, const LogField* end);
  void write_json_line(LogLevel lvl, const char* component, std::string_view message,
                       const LogField* begin, const LogField* end);
};

// Appends `text` to `out` with JSON string escaping (byte-wise; the text is
// not validated as UTF-8 and "/" is not escaped).
void json_escape_log(std::string& out, std::string_view text);

// Current time with milliseconds: UTC "YYYY-MM-DDTHH:MM:SS.mmmZ" or local
// "YYYY-MM-DD HH:MM:SS.mmm".
std::string log_timestamp(bool utc);

// The same for a given count of 100-nanosecond ticks since 1970-01-01 UTC.
std::string format_log_timestamp(std::int64_t ticks, bool utc);

// Appends a field value for a console line: control bytes below 0x20 become
// \t, \n, \r or \u00XX, so a value from a caller cannot start a new line or
// send terminal sequences; everything else is copied unchanged.
void console_escape_value(std::string& out, std::string_view value);

}  // namespace quib_rev
