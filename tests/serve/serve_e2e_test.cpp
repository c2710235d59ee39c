// End to end: the real quib_rev_server against the gateway simulator on
// loopback, and the program's command-line paths.
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/formats.h"
#include "serve/json_lite.h"
#include "serve/process.h"
#include "serve/served.h"

namespace serve_test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kQueryExports = {"EV_COLUMNS", "EV_ROWS", "EV_ROW_COUNT",
                                                "EV_ERROR"};

std::string query_call(const std::string& sql) {
  return call_json("Z_DUCKDB_QUERY", {{"IV_SQL", sql}}, kQueryExports);
}

// Runs the program with `args` and returns (exit code, stdout, stderr).
struct ProgramRun {
  int code = -1;
  std::string out, err;
};

ProgramRun run_program(const std::vector<std::string>& args, Env env = {}) {
  TempDir dir;
  Env full = quiet_server_env(dir);
  for (const auto& [k, v] : env) full[k] = v;
  std::vector<std::string> argv = {build_dir() + "/quib_rev_server"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, full);
  p.close_stdin();
  ProgramRun r;
  r.out = p.read_stdout_all(60s);
  auto code = p.wait(60s);
  r.code = code ? *code : -1;
  p.wait_stderr("\x01never\x01", 0ms);
  r.err = p.stderr_text();
  return r;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Position of `needle` in `hay` (npos when absent), for ordering checks.
std::size_t pos(const std::string& hay, const std::string& needle) { return hay.find(needle); }

// ---------------------------------------------------------------------------
// The demo's script of calls, with exact exports

TEST(ServeEndToEnd, DemoScriptOfCalls) {
  Served s(2);
  ASSERT_TRUE(s.listening()) << s.server().stderr_text();

  Json a = s.call(call_json("STFC_CONNECTION", {{"REQUTEXT", "hello   "}},
                            {"ECHOTEXT:char", "RESPTEXT:char"}));
  ASSERT_TRUE(a["ok"].b) << a["fm"].text;
  EXPECT_EQ(a["exports"]["ECHOTEXT"].text, "hello");
  EXPECT_EQ(a["exports"]["RESPTEXT"].text, "PONG from quib-rev: hello");

  // Statements without a result set answer with an empty result.
  a = s.call(query_call(
      "CREATE TABLE demo(id INTEGER, name VARCHAR, price DECIMAL(10,2));"
      "INSERT INTO demo VALUES (1,'alpha',1.50),(2,'beta',2.25),(3,'gamma',NULL),"
      "(4,'delta',4.00),(5,'epsilon',5.75)"));
  ASSERT_TRUE(a["ok"].b);
  EXPECT_EQ(a["exports"]["EV_ERROR"].text, "");
  EXPECT_EQ(a["exports"]["EV_COLUMNS"].text, "[]");
  EXPECT_EQ(a["exports"]["EV_ROWS"].text, "[]");
  EXPECT_EQ(a["exports"]["EV_ROW_COUNT"].text, "0");

  a = s.call(query_call("SELECT id, name FROM demo WHERE id <= 2 ORDER BY id"));
  EXPECT_EQ(a["exports"]["EV_COLUMNS"].text,
            "[{\"name\":\"id\",\"type\":\"INTEGER\"},{\"name\":\"name\",\"type\":\"VARCHAR\"}]");
  EXPECT_EQ(a["exports"]["EV_ROWS"].text,
            "[{\"id\":1,\"name\":\"alpha\"},{\"id\":2,\"name\":\"beta\"}]");
  EXPECT_EQ(a["exports"]["EV_ROW_COUNT"].text, "2");
  EXPECT_EQ(a["exports"]["EV_ERROR"].text, "");

  a = s.call(query_call("SELECT 1 AS X WHERE false"));
  EXPECT_EQ(a["exports"]["EV_ROWS"].text, "[]");
  EXPECT_EQ(a["exports"]["EV_ROW_COUNT"].text, "0");

  a = s.call(query_call("SELECT * FROM demo WHERE price IS NULL"));
  EXPECT_EQ(a["exports"]["EV_ROWS"].text, "[{\"id\":3,\"name\":\"gamma\",\"price\":null}]");
  EXPECT_EQ(a["exports"]["EV_COLUMNS"].text,
            "[{\"name\":\"id\",\"type\":\"INTEGER\"},{\"name\":\"name\",\"type\":\"VARCHAR\"},"
            "{\"name\":\"price\",\"type\":\"DECIMAL(10,2)\"}]");

  // A cursor: opened, fetched page by page, every page decoded, closed.
  // Pages are whole DuckDB chunks of 2048 rows, so asking for 1000 rows a
  // page gives 2048, 2048, then the last 904 marked done.
  a = s.call(call_json("Z_DUCKDB_OPEN",
                       {{"IV_SQL", "SELECT i AS id, 'item ' || i AS label FROM range(5000) t(i)"}},
                       {"EV_HANDLE", "EV_COLUMNS", "EV_ERROR"}));
  ASSERT_EQ(a["exports"]["EV_ERROR"].text, "");
  const std::string handle = a["exports"]["EV_HANDLE"].text;
  EXPECT_TRUE(std::regex_match(handle, std::regex("cur_[0-9]+"))) << handle;
  EXPECT_EQ(a["exports"]["EV_COLUMNS"].text,
            "[{\"name\":\"ID\",\"type\":\"BIGINT\"},{\"name\":\"LABEL\",\"type\":\"VARCHAR\"}]");

  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> fetched, done;
  for (int page = 0; page < 10; ++page) {
    a = s.call(call_json("Z_DUCKDB_FETCH", {{"IV_HANDLE", handle}, {"IV_PAGE_ROWS", "1000"}},
                         {"EV_XDATA:xstring", "EV_FETCHED", "EV_DONE", "EV_ERROR"}));
    ASSERT_EQ(a["exports"]["EV_ERROR"].text, "");
    fetched.push_back(a["exports"]["EV_FETCHED"].text);
    done.push_back(a["exports"]["EV_DONE"].text);
    const std::string xdata = quib_rev::decode_hex(a["exports"]["EV_XDATA"]["hex"].text);
    if (!xdata.empty()) {
      quib_rev::read_bxml_table(
          xdata,
          [](const std::vector<std::string>& cols) {
            EXPECT_EQ(cols, (std::vector<std::string>{"ID", "LABEL"}));
          },
          [&](const std::vector<quib_rev::BxmlCell>& cells) {
            std::vector<std::string> row;
            for (const auto& c : cells) row.push_back(c ? std::string(*c) : std::string("<null>"));
            rows.push_back(row);
          });
    }
    if (done.back() == "X") break;
  }
  EXPECT_EQ(fetched, (std::vector<std::string>{"2048", "2048", "904"}));
  EXPECT_EQ(done, (std::vector<std::string>{"", "", "X"}));
  ASSERT_EQ(rows.size(), 5000u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i], (std::vector<std::string>{std::to_string(i), "item " + std::to_string(i)}));
  }

  a = s.call(call_json("Z_DUCKDB_CLOSE", {{"IV_HANDLE", handle}}, {"EV_ERROR"}));
  EXPECT_EQ(a["exports"]["EV_ERROR"].text, "");
  // Closed: a further fetch names the unknown handle.
  a = s.call(call_json("Z_DUCKDB_FETCH", {{"IV_HANDLE", handle}}, {"EV_ERROR"}));
  EXPECT_EQ(a["exports"]["EV_ERROR"].text, "unknown cursor handle: " + handle);

  EXPECT_EQ(s.stop(SIGTERM), 0) << s.server().stderr_text();
}

// ---------------------------------------------------------------------------
// Query answers and failures

TEST(ServeEndToEnd, QueryAnswersAndFailures) {
  Served s(2);
  ASSERT_TRUE(s.listening()) << s.server().stderr_text();

  // An EV_ROWS of more than 28,000 bytes goes out in several reply records.
  Json a = s.call(query_call("SELECT i, repeat('x', 100) AS pad FROM range(2000) t(i)"));
  ASSERT_EQ(a["exports"]["EV_ERROR"].text, "");
  EXPECT_EQ(a["exports"]["EV_ROW_COUNT"].text, "2000");
  const Json rows = parse_json(a["exports"]["EV_ROWS"].text);
  ASSERT_EQ(rows.size(), 2000u);
  EXPECT_EQ(rows[1999]["i"].text, "1999");
  EXPECT_GT(a["exports"]["EV_ROWS"].text.size(), 28000u * 4);
  EXPECT_GT(std::stoi(a["records"].text), 1);

  // Bad SQL: the call is answered, the failure is data.
  a = s.call(query_call("SELEC nonsense"));
  ASSERT_TRUE(a["ok"].b);
  EXPECT_EQ(a["exports"]["EV_ERROR"].text.rfind("DuckDB query failed: ", 0), 0u)
      << a["exports"]["EV_ERROR"].text;
  EXPECT_TRUE(s.server().wait_stderr("Z_DUCKDB_QUERY failed", 10s));

  // A failing OPEN leaves EV_HANDLE and EV_COLUMNS at their defaults.
  a = s.call(call_json("Z_DUCKDB_OPEN", {{"IV_SQL", "SELECT * FROM missing_table"}},
                       {"EV_HANDLE", "EV_COLUMNS", "EV_ERROR"}));
  EXPECT_NE(a["exports"]["EV_ERROR"].text, "");
  EXPECT_EQ(a["exports"]["EV_HANDLE"].text, "");
  EXPECT_EQ(a["exports"]["EV_COLUMNS"].text, "");

  // Unknown cursor handles: FETCH fails as data, CLOSE succeeds.
  a = s.call(call_json("Z_DUCKDB_FETCH", {{"IV_HANDLE", "cur_999"}},
                       {"EV_XDATA:xstring", "EV_FETCHED", "EV_DONE", "EV_ERROR"}));
  EXPECT_NE(a["exports"]["EV_ERROR"].text.find("cur_999"), std::string::npos);
  a = s.call(call_json("Z_DUCKDB_CLOSE", {{"IV_HANDLE", "cur_999"}}, {"EV_ERROR"}));
  EXPECT_EQ(a["exports"]["EV_ERROR"].text, "");

  // Ingest and merge failures answer through EV_ERROR.
  a = s.call(call_json("Z_DUCKDB_INGEST", {{"IV_TARGET", "t"}, {"IV_DATA", "[{\"a\":1}]"}},
                       {"EV_ROWS_AFFECTED", "EV_ERROR"}));
  EXPECT_EQ(a["exports"]["EV_ERROR"].text.rfind("DuckDB execute failed: ", 0), 0u);
  EXPECT_EQ(a["exports"]["EV_ROWS_AFFECTED"].text, "");
  a = s.call(call_json("Z_DUCKDB_SNAPSHOT_MERGE", {{"IV_TARGET", "t"}}, {"EV_ERROR"}));
  EXPECT_EQ(a["exports"]["EV_ERROR"].text.rfind("DuckDB describe failed: ", 0), 0u);
  // A plan without source and keys answers through EV_ERROR.
  a = s.call(call_json("Z_DUCKDB_CDC_PLAN", {{"IV_TARGET", "t"}}, {"EV_PLAN", "EV_ERROR"}));
  EXPECT_EQ(a["exports"]["EV_PLAN"].text, "");
  EXPECT_NE(a["exports"]["EV_ERROR"].text, "");

  // Still serving after all of that.
  a = s.call(query_call("SELECT 1 AS X"));
  EXPECT_EQ(a["exports"]["EV_ROWS"].text, "[{\"X\":1}]");
  EXPECT_EQ(a["exports"]["EV_COLUMNS"].text, "[{\"name\":\"X\",\"type\":\"INTEGER\"}]");
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

TEST(ServeEndToEnd, QueryRowLimitFromEnvironment) {
  const struct {
    const char* value;  // nullptr: unset
    const char* want_count;
    std::size_t want_rows;
  } cases[] = {
      {nullptr, "10001", 10000},   {"2", "3", 2},          {"abc", "10001", 10000},
      {"99999999999999999999", "10001", 10000},             {"0", "10005", 10005},
      {"-5", "10005", 10005},      {" 7x", "8", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    Env env;
    if (c.value != nullptr) env["QUIB_REV_QUERY_MAX_ROWS"] = c.value;
    Served s(1, env);
    ASSERT_TRUE(s.listening()) << s.server().stderr_text();
    const Json a = s.call(query_call("SELECT i FROM range(10005) t(i)"));
    EXPECT_EQ(a["exports"]["EV_ERROR"].text, "");
    EXPECT_EQ(a["exports"]["EV_ROW_COUNT"].text, c.want_count);
    EXPECT_EQ(parse_json(a["exports"]["EV_ROWS"].text).size(), c.want_rows);
    // The orderly stop is covered elsewhere; end this one at once.
  }
}

// ---------------------------------------------------------------------------
// STFC_CONNECTION

TEST(ServeEndToEnd, ConnectionTest) {
  Served s(1);
  ASSERT_TRUE(s.listening()) << s.server().stderr_text();

  // No REQUTEXT: nothing but the prefix comes back (no U+0000 characters).
  Json a = s.call(call_json("STFC_CONNECTION", {}, {"ECHOTEXT:char", "RESPTEXT:char"}));
  ASSERT_TRUE(a["ok"].b);
  EXPECT_EQ(a["exports"]["ECHOTEXT"].text, "");
  EXPECT_EQ(a["exports"]["RESPTEXT"].text, "PONG from quib-rev: ");

  // 255 characters: the reply is 275 characters, passed on uncut.
  const std::string full(255, 'a');
  a = s.call(call_json("STFC_CONNECTION", {{"REQUTEXT", full}}, {"ECHOTEXT:char", "RESPTEXT:char"}));
  EXPECT_EQ(a["exports"]["ECHOTEXT"].text, full);
  EXPECT_EQ(a["exports"]["RESPTEXT"].text, "PONG from quib-rev: " + full);

  // Leading blanks stay.
  a = s.call(call_json("STFC_CONNECTION", {{"REQUTEXT", "  hi  "}}, {"ECHOTEXT:char"}));
  EXPECT_EQ(a["exports"]["ECHOTEXT"].text, "  hi");

  // 256 characters do not fit: the call fails with the SR/023 message.
  a = s.call(call_json("STFC_CONNECTION", {{"REQUTEXT", std::string(256, 'b')}},
                       {"ECHOTEXT:char", "RESPTEXT:char"}));
  ASSERT_TRUE(a.has("message")) << s.server().stderr_text();
  EXPECT_EQ(a["message"]["class"].text, "SR");
  EXPECT_EQ(a["message"]["type"].text, "E");
  EXPECT_EQ(a["message"]["number"].text, "023");
  std::string text;
  for (const char* v : {"v1", "v2", "v3", "v4"})
    if (a["message"].has(v)) text += a["message"][v].text;
  EXPECT_EQ(text.rfind("ping failed: RfcGetChars(REQUTEXT)", 0), 0u) << text;
  EXPECT_TRUE(s.server().wait_stderr("STFC_CONNECTION failed", 10s));

  // A caller's text cannot forge a log line.
  a = s.call(call_json("STFC_CONNECTION", {{"REQUTEXT", "x\nERROR [server] forged"}},
                       {"ECHOTEXT:char"}));
  EXPECT_TRUE(s.server().wait_stderr("req=\"x\\nERROR [server] forged\"", 10s))
      << s.server().stderr_text();
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// ---------------------------------------------------------------------------
// Stopping

TEST(ServeEndToEnd, SigtermWhileIdleStopsInOrder) {
  Served s(2);
  ASSERT_TRUE(s.listening()) << s.server().stderr_text();
  EXPECT_EQ(s.stop(SIGTERM), 0);
  const std::string err = s.server().stderr_text();
  const std::size_t start = pos(err, "[startup] Feedback, bugs and stars: ");
  const std::size_t listening = pos(err, "[server] listening (Ctrl-C to stop) program_id=\"QUIB_TEST\" "
                                         "gwhost=\"127.0.0.1\" gwserv=");
  const std::size_t down = pos(err, "[server] shutting down");
  ASSERT_NE(start, std::string::npos) << err;
  ASSERT_NE(listening, std::string::npos) << err;
  ASSERT_NE(down, std::string::npos) << err;
  EXPECT_LT(start, listening);
  EXPECT_LT(listening, down);
  EXPECT_EQ(pos(err, "fatal"), std::string::npos) << err;
}

TEST(ServeEndToEnd, SigintStopsToo) {
  Served s(1);
  ASSERT_TRUE(s.listening()) << s.server().stderr_text();
  EXPECT_EQ(s.stop(SIGINT), 0);
  EXPECT_NE(pos(s.server().stderr_text(), "shutting down"), std::string::npos);
}

TEST(ServeEndToEnd, SigtermDuringACallAnswersItFirst) {
  Served s(1);
  ASSERT_TRUE(s.listening()) << s.server().stderr_text();
  s.send(query_call("SELECT sum(hash(i)) % 7 AS h FROM range(300000000) t(i)"));
  ASSERT_TRUE(s.server().wait_stderr("[rfc] Z_DUCKDB_QUERY sql=", 30s));
  s.server().signal(SIGTERM);
  const Json a = parse_json(s.answer());
  EXPECT_TRUE(a["ok"].b);
  EXPECT_EQ(a["exports"]["EV_ERROR"].text, "");
  EXPECT_EQ(a["exports"]["EV_ROW_COUNT"].text, "1");
  auto rc = s.server().wait(60s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0) << s.server().stderr_text();
  EXPECT_NE(pos(s.server().stderr_text(), "shutting down"), std::string::npos);
}

// The quack extension cannot be installed here (its repository is pointed
// at a closed loopback port, so nothing leaves the machine): the failure is
// logged, serving goes on, and the shut-down does not try to stop it.
TEST(ServeEndToEnd, QuackStartFailureIsNotFatal) {
  Served s(1, {},
           {"--quack-token=s3cret-token",
            "--init-sql",
            "SET custom_extension_repository='http://127.0.0.1:9'; "
            "SET autoinstall_known_extensions=false; SET autoload_known_extensions=false"});
  ASSERT_TRUE(s.listening()) << s.server().stderr_text();
  ASSERT_TRUE(s.server().wait_stderr("[quack] failed to start (continuing without it) "
                                     "listen=\"quack:localhost\" error=\"",
                                     30s))
      << s.server().stderr_text();
  const Json a = s.call(query_call("SELECT 2 AS two"));
  EXPECT_EQ(a["exports"]["EV_ROWS"].text, "[{\"two\":2}]");
  EXPECT_EQ(s.stop(SIGTERM), 0);
  const std::string err = s.server().stderr_text();
  EXPECT_EQ(pos(err, "stop failed"), std::string::npos);
  EXPECT_EQ(pos(err, "s3cret-token"), std::string::npos) << "the token is never logged";
  EXPECT_LT(pos(err, "listening (Ctrl-C to stop)"), pos(err, "[quack] failed to start"));
}

// ---------------------------------------------------------------------------
// Start-up failures

TEST(ServeEndToEnd, LaunchAgainstAClosedPortIsFatal) {
  const ProgramRun r = run_program({"serve"}, {{"QUIB_REV_GWHOST", "127.0.0.1"},
                                        {"QUIB_REV_GWSERV", std::to_string(closed_loopback_port())},
                                        {"QUIB_REV_REG_COUNT", "2"},
                                        {"QUIB_REV_DB_PATH", ":memory:"}});
  EXPECT_EQ(r.code, 1) << r.err;
  const std::size_t fatal = pos(r.err, "ERROR [server] fatal error=\"RfcLaunchServer: code=1 group=4 "
                                       "key=RFC_COMMUNICATION_FAILURE");
  const std::size_t hint = pos(r.err, "ERROR [server] -> Unexpected? Please report it: ");
  ASSERT_NE(fatal, std::string::npos) << r.err;
  ASSERT_NE(hint, std::string::npos) << r.err;
  EXPECT_LT(fatal, hint);
  EXPECT_NE(pos(r.err, "/issues\n"), std::string::npos);
  EXPECT_EQ(pos(r.err, "listening"), std::string::npos);
}

TEST(ServeEndToEnd, UnreadableInitFile) {
  TempDir dir;
  for (const std::string& path : {dir.file("missing.sql"), dir.path(), std::string()}) {
    const ProgramRun r = run_program({"serve", "--init-file", path},
                              {{"QUIB_REV_GWHOST", "127.0.0.1"},
                               {"QUIB_REV_GWSERV", std::to_string(closed_loopback_port())}});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(pos(r.err, "ERROR [server] cannot read --init-file path=\"" + path + "\"\n"),
              std::string::npos)
        << r.err;
    // Nothing after it: no engine, no gateway connection.
    EXPECT_EQ(pos(r.err, "fatal"), std::string::npos);
  }
}

TEST(ServeEndToEnd, BootSqlFromInitFileWinsOverInitSql) {
  TempDir dir;
  std::ofstream(dir.file("boot.sql")) << "CREATE TABLE from_file AS SELECT 42 AS v;\n";
  Served s(1, {}, {"--init-sql", "CREATE TABLE from_flag AS SELECT 1 AS v",
                   "--init-file=" + dir.file("boot.sql")});
  ASSERT_TRUE(s.listening()) << s.server().stderr_text();
  Json a = s.call(query_call("SELECT v FROM from_file"));
  EXPECT_EQ(a["exports"]["EV_ROWS"].text, "[{\"v\":42}]");
  a = s.call(query_call("SELECT v FROM from_flag"));
  EXPECT_NE(a["exports"]["EV_ERROR"].text, "");
  EXPECT_EQ(s.stop(SIGTERM), 0);

  // An empty file is empty boot SQL: the engine then runs QUIB_REV_DUCKDB_INIT.
  std::ofstream(dir.file("empty.sql")).flush();
  Served e(1, {{"QUIB_REV_DUCKDB_INIT", "CREATE TABLE from_env AS SELECT 9 AS v"}},
           {"--init-file", dir.file("empty.sql")});
  ASSERT_TRUE(e.listening()) << e.server().stderr_text();
  a = e.call(query_call("SELECT v FROM from_env"));
  EXPECT_EQ(a["exports"]["EV_ROWS"].text, "[{\"v\":9}]");
}

TEST(ServeEndToEnd, BadBootSqlIsFatal) {
  const ProgramRun r = run_program({"serve", "--db", "", "--init-sql", "SELECT * FROM no_such_table"},
                            {{"QUIB_REV_GWHOST", "127.0.0.1"},
                             {"QUIB_REV_GWSERV", std::to_string(closed_loopback_port())}});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(pos(r.err, "ERROR [server] fatal error="), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// Command line of the program

TEST(ProgramCommandLine, HelpByteForByte) {
  for (const char* flag : {"--help", "-h"}) {
    const ProgramRun r = run_program({flag, "--smoke"});
    EXPECT_EQ(r.code, 0);
    const std::string usage = read_file(source_dir() + "/tests/serve/fixtures/help_usage.txt");
    ASSERT_FALSE(usage.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("\nBugs, feedback and stars: (\\S+)\n$")))
        << r.err;
    EXPECT_EQ(r.err, usage + "\nBugs, feedback and stars: " + m[1].str() + "\n");
    EXPECT_EQ(r.out.rfind("\nCommands:\n  serve (default)", 0), 0u) << r.out;
  }
}

TEST(ProgramCommandLine, ErrorsEndWithTwo) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"status"},
       "quib-rev: unknown command 'status'\nCommands: serve (default), setup, doctor. Try --help.\n"},
      {{"status", "--help"},
       "quib-rev: unknown command 'status'\nCommands: serve (default), setup, doctor. Try --help.\n"},
      {{"--bogus=1", "--other", "--help"},
       "quib-rev: unknown option '--bogus=1'. Try --help.\n"
       "quib-rev: unknown option '--other'. Try --help.\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun r = run_program(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ProgramCommandLine, SmokeCheck) {
  ProgramRun r = run_program({"--smoke"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("quib-rev smoke ok: RFC backend \\S.* \\([0-9]+\\.[0-9]+\\.[0-9]+\\); "
                        "DuckDB v1\\.4\\.4\n")))
      << r.out;
  EXPECT_EQ(r.err, "");

  // The command word does not matter; boot SQL from the environment runs.
  r = run_program({"setup", "--smoke"}, {{"QUIB_REV_DUCKDB_INIT", "SELECT * FROM no_such_table"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("quib-rev smoke FAILED: DuckDB self-check threw: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace serve_test
