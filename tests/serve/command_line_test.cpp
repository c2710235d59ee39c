// The command-line parser, the usage text and the serve settings rules.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/numeric_settings.h"
#include "shell/shell.h"
#include "shell/telemetry_hooks.h"
#include "common/stderr_capture.h"

#if QUIB_HAVE_TELEMETRY
#include "telemetry/telemetry.h"
#endif

namespace quib_rev {
namespace {

using quib_test::StderrCapture;

CommandLineOptions parse(std::vector<const char*> args, std::string* err = nullptr) {
  args.insert(args.begin(), "quib_rev_server");
  StderrCapture cap;
  CommandLineOptions o = parse_command_line(static_cast<int>(args.size()), args.data());
  if (err != nullptr) *err = cap.text();
  return o;
}

TEST(CommandLine, NoArgumentsIsServeWithDefaults) {
  std::string err;
  const CommandLineOptions o = parse({}, &err);
  EXPECT_EQ(o.command, Command::serve);
  EXPECT_FALSE(o.parse_error || o.help || o.smoke || o.quack || o.db_path_given);
  EXPECT_EQ(err, "");
}

TEST(CommandLine, CommandWords) {
  EXPECT_EQ(parse({"serve"}).command, Command::serve);
  EXPECT_EQ(parse({"setup"}).command, Command::setup);
  EXPECT_EQ(parse({"doctor"}).command, Command::doctor);
  // A first argument beginning with "-" is an option, not a command.
  const CommandLineOptions o = parse({"--db", "x.duckdb"});
  EXPECT_EQ(o.command, Command::serve);
  EXPECT_EQ(o.db_path, "x.duckdb");
  // setup followed by --smoke still parses --smoke.
  const CommandLineOptions s = parse({"setup", "--smoke"});
  EXPECT_EQ(s.command, Command::setup);
  EXPECT_TRUE(s.smoke);
}

TEST(CommandLine, UnknownCommandStopsParsing) {
  for (const auto& args : {std::vector<const char*>{"status"},
                           std::vector<const char*>{"status", "--help", "--bogus"}}) {
    std::string err;
    const CommandLineOptions o = parse(args, &err);
    EXPECT_TRUE(o.parse_error);
    EXPECT_FALSE(o.help);
    EXPECT_EQ(err,
              "quib-rev: unknown command 'status'\n"
              "Commands: serve (default), setup, doctor. Try --help.\n");
  }
  std::string err;
  EXPECT_TRUE(parse({"Serve"}, &err).parse_error) << "command words are case-sensitive";
}

TEST(CommandLine, UnknownOptionsAreAllReportedInOrder) {
  std::string err;
  const CommandLineOptions o = parse({"--frob=1", "--help", "plain", "--db", "d"}, &err);
  EXPECT_TRUE(o.parse_error);
  EXPECT_TRUE(o.help) << "parsing goes on after an unknown option";
  EXPECT_EQ(o.db_path, "d");
  EXPECT_EQ(err,
            "quib-rev: unknown option '--frob=1'. Try --help.\n"
            "quib-rev: unknown option 'plain'. Try --help.\n");
}

TEST(CommandLine, OptionValues) {
  struct Case {
    std::vector<const char*> args;
    std::string db_path;
    bool db_given;
    bool smoke;
  };
  const Case cases[] = {
      {{"--db", "--smoke"}, "--smoke", true, false},  // the next argument is consumed
      {{"--db"}, "", true, false},                    // at the end: the empty value
      {{"--db="}, "", true, false},
      {{"--db=a=b"}, "a=b", true, false},             // split at the first "="
      {{"--db-path", "p"}, "p", true, false},
      {{"--db=a", "--db", "b"}, "b", true, false},    // the last one wins
      {{"--smoke=0"}, "", false, true},               // switches ignore attached values
  };
  for (const Case& c : cases) {
    std::string err;
    const CommandLineOptions o = parse(c.args, &err);
    SCOPED_TRACE(c.args.front());
    EXPECT_FALSE(o.parse_error) << err;
    EXPECT_EQ(o.db_path, c.db_path);
    EXPECT_EQ(o.db_path_given, c.db_given);
    EXPECT_EQ(o.smoke, c.smoke);
  }
}

TEST(CommandLine, QuackOptions) {
  {
    const CommandLineOptions o = parse({"--quack="});
    EXPECT_TRUE(o.quack);
    EXPECT_TRUE(o.quack_listen_given);
    EXPECT_EQ(o.quack_listen, "");
  }
  {
    // Without "=" --quack takes no value: the next argument is an option.
    std::string err;
    const CommandLineOptions o = parse({"--quack", "quack:x"}, &err);
    EXPECT_TRUE(o.quack);
    EXPECT_FALSE(o.quack_listen_given);
    EXPECT_TRUE(o.parse_error);
    EXPECT_EQ(err, "quib-rev: unknown option 'quack:x'. Try --help.\n");
  }
  {
    const CommandLineOptions o = parse({"--quack-token=abc"});
    EXPECT_TRUE(o.quack);
    EXPECT_TRUE(o.quack_token_given);
    EXPECT_EQ(o.quack_token, "abc");
    EXPECT_FALSE(o.quack_listen_given);
  }
  {
    const CommandLineOptions o = parse({"--quack-listen", "quack:0.0.0.0:9494"});
    EXPECT_TRUE(o.quack);
    EXPECT_EQ(o.quack_listen, "quack:0.0.0.0:9494");
  }
}

TEST(CommandLine, OtherSwitchesAndTexts) {
  const CommandLineOptions o = parse({"serve", "-h", "--no-telemetry", "--init-sql", "SELECT 1",
                                      "--init-file=boot.sql"});
  EXPECT_TRUE(o.help);
  EXPECT_TRUE(o.no_telemetry);
  EXPECT_EQ(o.init_sql, "SELECT 1");
  EXPECT_TRUE(o.init_sql_given);
  EXPECT_EQ(o.init_file, "boot.sql");
  EXPECT_TRUE(o.init_file_given);
  const CommandLineOptions alone = parse({"--init-file"});
  EXPECT_TRUE(alone.init_file_given);
  EXPECT_EQ(alone.init_file, "");
}

#if QUIB_HAVE_PROVISIONING
TEST(CommandLine, SetupOptionsTakeValuesByTheSameRule) {
  std::string err;
  const CommandLineOptions o =
      parse({"doctor", "--sap-host", "--json", "--gwserv=sapgw00", "-y", "--db", "x"}, &err);
  EXPECT_FALSE(o.parse_error) << err;
  EXPECT_EQ(o.command, Command::doctor);
  EXPECT_EQ(o.setup.sap_host, "--json");  // consumed as the value
  EXPECT_FALSE(o.setup.json);
  EXPECT_EQ(o.setup.gwserv, "sapgw00");
  EXPECT_TRUE(o.setup.yes);
  EXPECT_EQ(o.db_path, "x");
}
#endif

TEST(Usage, MatchesTheFixtureByteForByte) {
  const char* src = std::getenv("QUIB_REV_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream in(std::string(src) + "/tests/serve/fixtures/help_usage.txt", std::ios::binary);
  ASSERT_TRUE(in);
  std::stringstream ss;
  ss << in.rdbuf();
  // The fixed lines come first, unchanged; every other setting follows,
  // each with its default, before the project's address.
  const std::string fixed = ss.str();
  const std::string usage = usage_text();
  EXPECT_EQ(usage.substr(0, fixed.size()), fixed);
  const std::string tail = "\nBugs, feedback and stars: " + repo_url() + "\n";
  ASSERT_GE(usage.size(), fixed.size() + tail.size());
  EXPECT_EQ(usage.substr(usage.size() - tail.size()), tail);
  const std::string added = usage.substr(fixed.size(), usage.size() - fixed.size() - tail.size());
  EXPECT_NE(added.find(numeric_settings_help()), std::string::npos) << added;
  for (const char* name : {"QUIB_REV_DUCKDB_INIT", "QUIB_REV_EDITION", "QUIB_REV_LICENSE_ID",
                           "QUIB_REV_TELEMETRY_KEY", "QUIB_REV_TELEMETRY_URL", "QUIB_REV_PACKAGE",
                           "QUIB_REV_ADT_VERSION", "QUIB_REV_QUERY_MAX_ROWS",
                           "QUIB_REV_PAGE_MAX_BYTES", "QUIB_REV_CURSOR_IDLE_S",
                           "QUIB_REV_INFLATE_MAX_BYTES"}) {
    const std::size_t at = added.find(std::string("  ") + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_NE(added.find("(default", at), std::string::npos) << name;
  }
  EXPECT_NE(added.find("QUIB_REV_QUERY_MAX_ROWS  rows Z_DUCKDB_QUERY answers at most; 0 or less: "
                       "no limit (default 10000)\n"),
            std::string::npos)
      << added;
  // Every numeric setting is listed once, in the fixed lines or after them.
  for (const NumericSetting& s : numeric_settings()) {
    const std::string listed = std::string("  ") + s.name + " ";
    const std::size_t at = usage.find(listed);
    EXPECT_NE(at, std::string::npos) << s.name;
    EXPECT_EQ(usage.find(listed, at + 1), std::string::npos) << s.name;
  }
  EXPECT_NE(usage.find("quib-rev \xe2\x80\x94 ABAP"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Serve settings

const char* kServeEnv[] = {"QUIB_REV_PROGRAM_ID", "QUIB_REV_GWHOST",      "QUIB_REV_GWSERV",
                           "QUIB_REV_REG_COUNT",  "QUIB_REV_QUACK",       "QUIB_REV_QUACK_LISTEN",
                           "QUIB_REV_QUACK_TOKEN", "QUIB_REV_DB_PATH"};

class ServeSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* v : kServeEnv) unsetenv(v);
  }
};

TEST_F(ServeSettingsTest, Defaults) {
  const ServeSettings s = resolve_serve_settings(CommandLineOptions{});
  EXPECT_EQ(s.program_id, "QUIB_REV");
  EXPECT_EQ(s.gwhost, "localhost");
  EXPECT_EQ(s.gwserv, "3300");
  EXPECT_EQ(s.reg_count, "5");
  EXPECT_FALSE(s.quack_enabled);
  EXPECT_EQ(s.quack_listen, "quack:localhost");
  EXPECT_EQ(s.quack_token, "");
  EXPECT_EQ(s.db_path, "quib-rev.duckdb");
}

TEST_F(ServeSettingsTest, EnvironmentAndFlags) {
  setenv("QUIB_REV_PROGRAM_ID", "", 1);  // empty counts as unset
  setenv("QUIB_REV_GWHOST", "gw", 1);
  setenv("QUIB_REV_GWSERV", "sapgw01", 1);
  setenv("QUIB_REV_REG_COUNT", "7x", 1);  // passed on unvalidated
  setenv("QUIB_REV_QUACK", "On", 1);
  setenv("QUIB_REV_QUACK_LISTEN", "quack:env", 1);
  setenv("QUIB_REV_QUACK_TOKEN", "envtok", 1);
  setenv("QUIB_REV_DB_PATH", ":memory:", 1);
  ServeSettings s = resolve_serve_settings(CommandLineOptions{});
  EXPECT_EQ(s.program_id, "QUIB_REV");
  EXPECT_EQ(s.gwhost, "gw");
  EXPECT_EQ(s.gwserv, "sapgw01");
  EXPECT_EQ(s.reg_count, "7x");
  EXPECT_TRUE(s.quack_enabled);
  EXPECT_EQ(s.quack_listen, "quack:env");
  EXPECT_EQ(s.quack_token, "envtok");
  EXPECT_EQ(s.db_path, "") << ":memory: selects an in-memory database";

  setenv("QUIB_REV_DB_PATH", ":MEMORY:", 1);
  EXPECT_EQ(resolve_serve_settings(CommandLineOptions{}).db_path, ":MEMORY:");

  // Given flags win, also when empty.
  CommandLineOptions o;
  o.db_path_given = true;
  o.quack_listen_given = true;
  o.quack_token_given = true;
  o.quack_token = "flagtok";
  s = resolve_serve_settings(o);
  EXPECT_EQ(s.db_path, "");
  EXPECT_EQ(s.quack_listen, "");
  EXPECT_EQ(s.quack_token, "flagtok");
}

TEST(ServeRules, RedactToken) {
  const struct {
    const char* text;
    const char* token;
    const char* want;
  } cases[] = {
      {"[{\"t\":\"abc\",\"u\":\"x-abc-abc\"}]", "abc",
       "[{\"t\":\"<redacted>\",\"u\":\"x-<redacted>-<redacted>\"}]"},
      {"no token here", "", "no token here"},
      {"aaaa", "aa", "<redacted><redacted>"},
      {"ab", "abc", "ab"},
      // The inserted text is skipped, so a token inside "<redacted>" is not
      // replaced again.
      {"red", "red", "<redacted>"},
      {"redred", "red", "<redacted><redacted>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_token(c.text, c.token), c.want) << c.text;
}

TEST(ServeRules, QuackAllowsOtherHost) {
  EXPECT_TRUE(quack_allows_other_host("quack:0.0.0.0:9494"));
  EXPECT_TRUE(quack_allows_other_host("quack:LOCALHOST"));
  EXPECT_TRUE(quack_allows_other_host(""));
  EXPECT_FALSE(quack_allows_other_host("quack:localhost:9494"));
  EXPECT_FALSE(quack_allows_other_host("quack:127.0.0.1"));
  EXPECT_FALSE(quack_allows_other_host("quack:[::1]:9494"));
}

#if QUIB_HAVE_TELEMETRY
// The sample rate reaches telemetry as the settings table reads it (serve
// has refused the values the table does not accept before this point).
TEST(ServeRules, TheSampleRateSettingReachesTelemetry) {
  for (const auto& [text, rate] : {std::pair<const char*, double>{"0.25", 0.25}, {"1", 1.0},
                                   {"0.5", 0.5}}) {
    setenv("QUIB_REV_TELEMETRY_SAMPLE_RATE", text, 1);
    shell_telemetry_start(true);
    EXPECT_EQ(ServerTelemetry::Instance().sample_rate(), rate) << text;
  }
  unsetenv("QUIB_REV_TELEMETRY_SAMPLE_RATE");
}
#endif

TEST(ServeRules, RegCountForTelemetry) {
  const struct {
    const char* text;
    std::int32_t want;
  } cases[] = {{"5", 5},  {"7x", 7},  {"abc", 5}, {"", 5},      {" 12", 12}, {"+3", 3},
               {"-2", -2}, {"99999999999999999999", 5}, {"4294967296", 5}};
  for (const auto& c : cases) EXPECT_EQ(reg_count_for_telemetry(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace quib_rev
