// Tests of the process-wide logger: configuration from the environment, level
// filtering, the console and JSON line formats, escaping and timestamps. Lines
// are captured by pointing file descriptor 2 at a temporary file (or at a
// pseudo-terminal where the terminal rule matters).
#include "log/log.h"
#include "common/stderr_capture.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quib_rev {
namespace {

using quib_test::StderrCapture;

// Points standard error at the slave side of a pseudo-terminal.
class StderrOnTerminal {
 public:
  // From construction to destruction, anything that asks whether descriptor 2 is a terminal gets
  // yes, which a redirected file cannot provide. The three descriptors are kept because the
  // destructor needs all of them.
  StderrOnTerminal() {
    std::fflush(stderr);
    openpty(&master_, &slave_, nullptr, nullptr, nullptr);
    // The original target must be duplicated before the next line overwrites descriptor 2, or
    // there would be nothing to go back to.
    saved_ = dup(STDERR_FILENO);
    dup2(slave_, STDERR_FILENO);
  }
  ~StderrOnTerminal() {
    std::fflush(stderr);
    // Descriptor 2 goes back to its old target before the saved copy is closed, because dup2 needs
    // that copy still open. The pseudo-terminal's own two descriptors are closed last, once
    // standard error no longer refers to the slave.
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(slave_);
    close(master_);
  }

 private:
  int master_ = -1, slave_ = -1, saved_ = -1;
};

// reset() unsets exactly these names. A further variable read by the logger has to be added here,
// or a value from the developer's shell or from an earlier test could change the results.
const char* kLogEnv[] = {"QUIB_REV_LOG_LEVEL", "QUIB_REV_LOG_FORMAT", "QUIB_REV_LOG_COLOR",
                         "NO_COLOR"};

// Every test starts from the logger's initial state and a clean environment.
class LoggerTest : public ::testing::Test {
 protected:
  // The logger is one object for the whole process, so it is reset on both sides of a test:
  // before, against whatever ran earlier, and after, so that tests outside this fixture do not
  // inherit a level, format or colour.
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    for (const char* v : kLogEnv) unsetenv(v);
    Logger& l = Logger::instance();
    l.level = LogLevel::info;
    l.json = false;
    l.color = false;
  }
};

// ---------------------------------------------------------------------------
// Configuration

struct EnvCase {
  const char* name;
  const char* level;   // nullptr: unset
  const char* format;  // nullptr: unset
  const char* color;   // nullptr: unset
  // As with the other variables, nullptr leaves it unset. An empty string is a different case: the
  // variable then exists with no value, and the table expects that alone to switch automatic
  // colour off.
  const char* no_color;
  bool terminal;  // stderr on a pseudo-terminal
  LogLevel want_level;
  bool want_json;
  bool want_color;
};

TEST_F(LoggerTest, ConfigureFromEnvironment) {
  // Each row changes as little as possible from the defaults. Colour depends on several inputs at
  // once: "always" with NO_COLOR present and stderr on a file still gives colour, while "always"
  // with the json format on a terminal gives none. Words are matched exactly, so "DEBUG", " debug"
  // and "JSON" leave the defaults in place.
  const EnvCase cases[] = {
      {"defaults on a file", nullptr, nullptr, nullptr, nullptr, false, LogLevel::info, false,
       false},
      {"defaults on a terminal", nullptr, nullptr, nullptr, nullptr, true, LogLevel::info,
       false, true},
      {"upper-case DEBUG ignored", "DEBUG", nullptr, nullptr, nullptr, false, LogLevel::info,
       false, false},
      {"leading blank ignored", " debug", nullptr, nullptr, nullptr, false, LogLevel::info,
       false, false},
      {"empty level ignored", "", nullptr, nullptr, nullptr, false, LogLevel::info, false,
       false},
      {"debug", "debug", nullptr, nullptr, nullptr, false, LogLevel::debug, false, false},
      {"trace", "trace", nullptr, nullptr, nullptr, false, LogLevel::trace, false, false},
      {"error", "error", nullptr, nullptr, nullptr, false, LogLevel::error, false, false},
      {"warn", "warn", nullptr, nullptr, nullptr, false, LogLevel::warn, false, false},
      {"upper-case JSON is console", nullptr, "JSON", nullptr, nullptr, false, LogLevel::info,
       false, false},
      {"console word", nullptr, "console", nullptr, nullptr, false, LogLevel::info, false,
       false},
      {"json is never coloured", nullptr, "json", "always", nullptr, true, LogLevel::info, true,
       false},
      {"empty NO_COLOR turns auto off", nullptr, nullptr, nullptr, "", true, LogLevel::info,
       false, false},
      {"always beats NO_COLOR off a terminal", nullptr, nullptr, "always", "", false,
       LogLevel::info, false, true},
      {"never on a terminal", nullptr, nullptr, "never", nullptr, true, LogLevel::info, false,
       false},
      {"auto on a terminal", nullptr, nullptr, "auto", nullptr, true, LogLevel::info, false,
       true},
      {"unknown colour word is auto", nullptr, nullptr, "ALWAYS", nullptr, false,
       LogLevel::info, false, false},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows must not build on each other. The helper below skips nullptr, so without this reset the
    // "warn" row would leave its variable set and the next row, which expects info, would read it
    // again.
    reset();
    auto set = [](const char* name, const char* value) {
      if (value != nullptr) setenv(name, value, 1);
    };
    set("QUIB_REV_LOG_LEVEL", c.level);
    set("QUIB_REV_LOG_FORMAT", c.format);
    set("QUIB_REV_LOG_COLOR", c.color);
    set("NO_COLOR", c.no_color);
    Logger& l = Logger::instance();
    // The redirection lasts only for the configure call, since that is when the kind of stderr
    // matters. The flags are compared after descriptor 2 has been restored, which also shows that
    // the colour decision is stored and not looked up again.
    if (c.terminal) {
      StderrOnTerminal tty;
      l.configure_from_env();
    } else {
      StderrCapture file;
      l.configure_from_env();
    }
    EXPECT_EQ(l.level, c.want_level);
    EXPECT_EQ(l.json, c.want_json);
    EXPECT_EQ(l.color, c.want_color);
  }
}

TEST_F(LoggerTest, UnrecognisedLevelKeepsTheEarlierOne) {
  Logger& l = Logger::instance();
  // Starting from trace, not from the info that reset() sets, tells "kept the earlier level" apart
  // from "fell back to the default".
  l.level = LogLevel::trace;
  setenv("QUIB_REV_LOG_LEVEL", "verbose", 1);
  l.configure_from_env();
  EXPECT_EQ(l.level, LogLevel::trace);
}

// ---------------------------------------------------------------------------
// Filtering

TEST_F(LoggerTest, LevelFiltersLessSevereEvents) {
  Logger& l = Logger::instance();
  {
    // The threshold is inclusive: at debug a debug event is written and the less severe trace
    // event is dropped. The second block repeats this at error, where warn and info must both
    // disappear.
    l.level = LogLevel::debug;
    StderrCapture cap;
    l.log(LogLevel::debug, "t", "debug-line");
    l.log(LogLevel::trace, "t", "trace-line");
    const std::string out = cap.text();
    EXPECT_NE(out.find("debug-line"), std::string::npos);
    EXPECT_EQ(out.find("trace-line"), std::string::npos);
  }
  {
    l.level = LogLevel::error;
    StderrCapture cap;
    l.log(LogLevel::warn, "t", "warn-line");
    l.log(LogLevel::info, "t", "info-line");
    l.log(LogLevel::error, "t", "error-line");
    const std::string out = cap.text();
    EXPECT_EQ(out.find("warn-line"), std::string::npos);
    EXPECT_EQ(out.find("info-line"), std::string::npos);
    EXPECT_NE(out.find("error-line"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Console lines

const std::regex kLocalStamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");

// The line without its leading local timestamp (checked to be well formed).
std::string strip_local_stamp(const std::string& line) {
  // The match object holds iterators into the caller's string, so it may be used only while that
  // string lives. The pattern is anchored at the start, which makes the match length the number of
  // bytes to cut, 24 for a well-formed stamp. On a mismatch the expectation fails and the whole
  // line is returned, so the caller's comparison shows it too.
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, kLocalStamp)) << line;
  return m.empty() ? line : line.substr(m.length(0));
}

TEST_F(LoggerTest, ConsoleLineLayout) {
  Logger& l = Logger::instance();
  // The most verbose level lets every row through the filter, leaving only the layout under test.
  l.level = LogLevel::trace;
  struct Case {
    LogLevel level;
    const char* component;
    std::vector<LogField> fields;
    bool color;
    std::string want;  // after the timestamp
  };
  const Case cases[] = {
      {LogLevel::info, "server", {}, false, "INFO  [server] hello\n"},
      {LogLevel::warn, "quack", {}, false, "WARN  [quack] hello\n"},
      {LogLevel::error, nullptr, {}, false, "ERROR [?] hello\n"},
      {LogLevel::debug, "rfc", {}, false, "DEBUG [rfc] hello\n"},
      {LogLevel::trace, "rfc", {}, false, "TRACE [rfc] hello\n"},
      {static_cast<LogLevel>(-3), "x", {}, false, "????? [x] hello\n"},
      {LogLevel::error, "x", {}, true, "\x1b[31mERROR\x1b[0m [x] hello\n"},
      {LogLevel::warn, "x", {}, true, "\x1b[33mWARN \x1b[0m [x] hello\n"},
      {LogLevel::info, "x", {}, true, "\x1b[32mINFO \x1b[0m [x] hello\n"},
      {LogLevel::debug, "x", {}, true, "\x1b[36mDEBUG\x1b[0m [x] hello\n"},
      {LogLevel::trace, "x", {}, true, "\x1b[2mTRACE\x1b[0m [x] hello\n"},
      {static_cast<LogLevel>(-1), "x", {}, true, "?????\x1b[0m [x] hello\n"},
      {LogLevel::info,
       "rfc",
       {LogField("k", std::int64_t{-42}), LogField("s", "a\"b"), LogField("ok", "true", false)},
       false,
       "INFO  [rfc] hello k=-42 s=\"a\"b\" ok=true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    l.color = c.color;
    StderrCapture cap;
    // Fields are passed as a begin and end pointer. For the rows with an empty vector both are
    // equal, which means no fields.
    l.log(c.level, c.component, "hello", c.fields.data(), c.fields.data() + c.fields.size());
    EXPECT_EQ(strip_local_stamp(cap.text()), c.want);
  }
}

TEST_F(LoggerTest, ConsoleMessageIsWrittenUnchanged) {
  StderrCapture cap;
  // Unlike field values, the message text is not escaped on the console: the line feed and the
  // 0x1f byte must come out raw, so one event can span two lines here.
  Logger::instance().log(LogLevel::info, "t", "two\nlines\x1f");
  EXPECT_EQ(strip_local_stamp(cap.text()), "INFO  [t] two\nlines\x1f\n");
}

// A value from a caller must not be able to start a forged line or send
// terminal control sequences.
TEST_F(LoggerTest, ConsoleFieldValuesEscapeControlBytes) {
  struct Case {
    std::string value;
    // Passed on as the third LogField argument. It decides only about the surrounding quotes; the
    // row with false shows that control bytes are escaped either way.
    bool quoted;
    std::string want;
  };
  const Case cases[] = {
      {"a\nINFO  [server] forged", true, "v=\"a\\nINFO  [server] forged\""},
      {"cr\rtab\tend", true, "v=\"cr\\rtab\\tend\""},
      {std::string("nul\0x", 5), true, "v=\"nul\\u0000x\""},
      {"\x1b[31mred\x01\x1f", true, "v=\"\\u001b[31mred\\u0001\\u001f\""},
      {"raw\nvalue", false, "v=raw\\nvalue"},
      {"plain \"quoted\" \\ caf\xc3\xa9 \x7f", true, "v=\"plain \"quoted\" \\ caf\xc3\xa9 \x7f\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    StderrCapture cap;
    const LogField f("v", c.value, c.quoted);
    Logger::instance().log(LogLevel::info, "t", "m", &f, &f + 1);
    const std::string out = cap.text();
    EXPECT_EQ(strip_local_stamp(out), "INFO  [t] m " + c.want + "\n");
    // The first line feed found must also be the last byte, so none can come from the value.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "exactly one line";
  }
}

// ---------------------------------------------------------------------------
// JSON lines

const std::regex kUtcStamp(R"(^\{"ts":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z")");

std::string strip_utc_stamp(const std::string& line) {
  // Works like strip_local_stamp, but the match also covers the opening brace and the whole "ts"
  // member, so the remainder begins with the comma before "level".
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, kUtcStamp)) << line;
  return m.empty() ? line : line.substr(m.length(0));
}

TEST_F(LoggerTest, JsonLineLayout) {
  Logger& l = Logger::instance();
  l.json = true;
  l.color = true;  // ignored for JSON lines
  l.level = LogLevel::trace;
  struct Case {
    LogLevel level;
    const char* component;
    std::string message;
    std::vector<LogField> fields;
    std::string want;  // after the timestamp member
  };
  // Level names are not padded here, unlike on the console. The final "\n" is a separate ordinary
  // literal because a raw string would hold a backslash and an n. The last row shows the unquoted
  // "true" becoming a JSON true, and a field named "msg" being written although the line already
  // has that key.
  const Case cases[] = {
      {LogLevel::info, "server", "listening", {},
       R"(,"level":"INFO","component":"server","msg":"listening"})"
       "\n"},
      {LogLevel::warn, nullptr, "m", {}, R"(,"level":"WARN","component":"?","msg":"m"})" "\n"},
      {LogLevel::error, "c", "m", {}, R"(,"level":"ERROR","component":"c","msg":"m"})" "\n"},
      {LogLevel::debug, "c", "m", {}, R"(,"level":"DEBUG","component":"c","msg":"m"})" "\n"},
      {LogLevel::trace, "c", "m", {}, R"(,"level":"TRACE","component":"c","msg":"m"})" "\n"},
      {static_cast<LogLevel>(-2), "c", "m", {},
       R"(,"level":"?????","component":"c","msg":"m"})" "\n"},
      {LogLevel::info, "rfc", "line\nfeed\x1f",
       {LogField("k", std::int64_t{-42}), LogField("s", "a\"b"), LogField("t", "true", false),
        LogField("msg", "again")},
       R"(,"level":"INFO","component":"rfc","msg":"line\nfeed\u001f","k":-42,"s":"a\"b","t":true,"msg":"again"})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    StderrCapture cap;
    l.log(c.level, c.component, c.message, c.fields.data(), c.fields.data() + c.fields.size());
    const std::string out = cap.text();
    EXPECT_EQ(strip_utc_stamp(out), c.want);
    // Colour is switched on above, so an escape byte here would mean the JSON path had used it.
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
  }
}

TEST(JsonEscapeLog, EscapesByteByByte) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"\t\n\r\"\\", R"(\t\n\r\"\\)"},
      {"\x01\x08\x0c\x1f", R"(\u0001\u0008\u000c\u001f)"},
      {std::string("\0", 1), R"(\u0000)"},
      {"a/b \x7f caf\xc3\xa9 \xff", "a/b \x7f caf\xc3\xa9 \xff"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The text already in the string must survive, which shows that the function appends and does
    // not overwrite.
    std::string out = "<";
    json_escape_log(out, c.in);
    EXPECT_EQ(out, "<" + c.want);
  }
}

// ---------------------------------------------------------------------------
// Timestamps

TEST(LogTimestamp, FormatsMillisecondsWithLeadingZeros) {
  // 2026-01-02 03:04:05 UTC.
  const std::int64_t second = 1767323045LL * 10'000'000;
  // Times are counted in units of 100 nanoseconds since 1970, so 10,000 units make a millisecond
  // and 5 * 10,000 prints as .005.
  EXPECT_EQ(format_log_timestamp(second + 5 * 10'000, true), "2026-01-02T03:04:05.005Z");
  // One unit short of a full second is 999.9999 milliseconds. The fraction is cut off, not
  // rounded, so the seconds do not move on to 06.
  EXPECT_EQ(format_log_timestamp(second + 9'999'999, true), "2026-01-02T03:04:05.999Z");
  EXPECT_EQ(format_log_timestamp(second, true), "2026-01-02T03:04:05.000Z");
  EXPECT_EQ(format_log_timestamp(0, true), "1970-01-01T00:00:00.000Z");

  const char* old_tz = std::getenv("TZ");
  // The value is copied because a later setenv may invalidate the pointer from getenv. After this
  // line old_tz serves only to tell an unset variable from an empty one.
  const std::string saved = old_tz != nullptr ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(format_log_timestamp(second + 5 * 10'000, false), "2026-01-02 03:04:05.005");
  setenv("TZ", "EST5", 1);
  // A changed TZ is certain to take effect only after tzset. EST5 lies five hours behind UTC, so
  // 03:04:05 on 2 January becomes 22:04:05 on 1 January, which checks the date as well as the
  // hour.
  tzset();
  EXPECT_EQ(format_log_timestamp(second + 120 * 10'000, false), "2026-01-01 22:04:05.120");
  if (old_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(LogTimestamp, CurrentTimeShapes) {
  EXPECT_TRUE(std::regex_match(log_timestamp(true),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")));
  EXPECT_TRUE(std::regex_match(log_timestamp(false),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})")));
}

// ---------------------------------------------------------------------------
// Concurrency

TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  Logger& l = Logger::instance();
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  const std::string payload(200, 'x');
  StderrCapture cap;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop variable changes while the thread
      // runs. The rest is captured by reference, which is sound because all threads are joined
      // before those objects go away.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          l.log(LogLevel::info, "rfc", "call",
                {LogField("thread", std::int64_t{t}), LogField("i", std::int64_t{i}),
                 LogField("p", payload)});
          // Filtered out at the info level. If any got through, the pattern and the count below
          // would both fail.
          l.log(LogLevel::debug, "rfc", "dropped");
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  // The text is read only after the joins, so every line has been written by now.
  std::istringstream in(cap.text());
  const std::regex line_re(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} INFO  \[rfc\] call thread=\d i=\d+ p="x{200}")");
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    // The pattern must match the whole line, with all 200 payload bytes, so two mixed lines fail
    // here. Lost or extra lines show up in the count, which must be 8 * 300 = 2400.
    EXPECT_TRUE(std::regex_match(line, line_re)) << line;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace quib_rev
