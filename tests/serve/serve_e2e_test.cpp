// End to end: the real quib_rev_server against the gateway simulator on
// loopback, and the program's command-line paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/occurrences.h"
#include "common/tmpfs_mount.h"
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
  p.wait_stderr("\x01never\x01", 60s);  // returns once standard error is closed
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

// The lines of `text` that hold `needle`, in order.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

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
  EXPECT_EQ(a["exports"]["EV_ERROR"].text,
            "snapshot merge refused: no key columns given; the merge matches the staging and "
            "target rows by key");
  a = s.call(call_json("Z_DUCKDB_SNAPSHOT_MERGE", {{"IV_TARGET", "t"}, {"IV_KEYS", "k"}}, {"EV_ERROR"}));
  EXPECT_EQ(a["exports"]["EV_ERROR"].text.rfind("DuckDB describe failed: ", 0), 0u);
  // CDC failures answer through EV_ERROR as well.
  a = s.call(call_json("Z_DUCKDB_CDC_APPLY", {{"IV_TARGET", "t"}}, {"EV_ERROR"}));
  ASSERT_TRUE(a["ok"].b);
  EXPECT_NE(a["exports"]["EV_ERROR"].text, "");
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
      {nullptr, "10001", 10000}, {"", "10001", 10000}, {"2", "3", 2},
      {"0", "10005", 10005},     {"-5", "10005", 10005},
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

// A numeric setting whose value is not a whole number in its range ends
// serve at start with exit code 2 and one line per such setting, naming it,
// its value and what is accepted; nothing is opened or registered.
TEST(ServeEndToEnd, SettingsThatAreNotAcceptedEndServeAtStart) {
  const struct {
    Env env;
    std::vector<std::string> lines;
  } cases[] = {
      {{{"QUIB_REV_INFLATE_MAX_BYTES", "64M"}},
       {"ERROR [server] setting not accepted setting=\"QUIB_REV_INFLATE_MAX_BYTES\" value=\"64M\" "
        "accepted=\"a whole number of bytes from 1 to 9223372036854775807\"\n"}},
      {{{"QUIB_REV_PAGE_MAX_BYTES", "1e3"}, {"QUIB_REV_CURSOR_IDLE_S", "0"}},
       {"ERROR [server] setting not accepted setting=\"QUIB_REV_PAGE_MAX_BYTES\" value=\"1e3\" "
        "accepted=\"a whole number of bytes from 1 to 9223372036854775807\"\n",
        "ERROR [server] setting not accepted setting=\"QUIB_REV_CURSOR_IDLE_S\" value=\"0\" "
        "accepted=\"a whole number of seconds from 1 to 1000000000\"\n"}},
      {{{"QUIB_REV_QUERY_MAX_ROWS", " 7x"}},
       {"ERROR [server] setting not accepted setting=\"QUIB_REV_QUERY_MAX_ROWS\" value=\" 7x\" "
        "accepted=\"a whole number of rows (0 or less: no limit)\"\n"}},
      {{{"QUIB_REV_CURSOR_IDLE_S", "-1"}},
       {"ERROR [server] setting not accepted setting=\"QUIB_REV_CURSOR_IDLE_S\" value=\"-1\""}},
      {{{"QUIB_REV_PAGE_MAX_BYTES", " 100000x"}},
       {"ERROR [server] setting not accepted setting=\"QUIB_REV_PAGE_MAX_BYTES\" value=\" 100000x\""}},
      {{{"QUIB_REV_TELEMETRY_SAMPLE_RATE", "abc"}},
       {"ERROR [server] setting not accepted setting=\"QUIB_REV_TELEMETRY_SAMPLE_RATE\" value=\"abc\" "
        "accepted=\"a decimal number above 0 and at most 1, such as 0.25\"\n"}},
      {{{"QUIB_REV_CDC_CLAIM_ROWS", "0"}, {"QUIB_REV_TELEMETRY_SAMPLE_RATE", "1.5"}},
       {"ERROR [server] setting not accepted setting=\"QUIB_REV_CDC_CLAIM_ROWS\" value=\"0\"",
        "ERROR [server] setting not accepted setting=\"QUIB_REV_TELEMETRY_SAMPLE_RATE\" value=\"1.5\""}},
  };
  for (const auto& c : cases) {
    Env env = c.env;
    env["QUIB_REV_GWHOST"] = "127.0.0.1";
    env["QUIB_REV_GWSERV"] = std::to_string(closed_loopback_port());
    env["QUIB_REV_DB_PATH"] = ":memory:";
    const ProgramRun r = run_program({"serve"}, env);
    EXPECT_EQ(r.code, 2) << r.err;
    std::size_t last = 0;
    for (const std::string& line : c.lines) {
      const std::size_t at = pos(r.err, line);
      EXPECT_NE(at, std::string::npos) << line << "\n" << r.err;
      EXPECT_GE(at, last) << "in the order of the table";
      last = at;
    }
    EXPECT_EQ(pos(r.err, "fatal"), std::string::npos) << r.err;
    EXPECT_EQ(pos(r.err, "listening"), std::string::npos) << r.err;
  }
}

// The request line of a query: secrets and long statements are not logged
// whole, and SQL holding a NUL byte is refused instead of run in part.
TEST(ServeEndToEnd, RequestLinesKeepSecretsAndLengthInCheck) {
  // The s3 secret type lives in an extension: it must not be fetched from
  // the network here.
  Served s(1, {{"QUIB_REV_DUCKDB_INIT", "SET GLOBAL autoinstall_known_extensions=false"}});
  ASSERT_TRUE(s.listening()) << s.server().stderr_text();

  // A secret statement (failing here: the secret type may be unknown) is
  // logged without its options; a failing one's error line does not quote it.
  Json a = s.call(query_call("CREATE SECRET my_s3 (TYPE s3, KEY_ID 'AKIA1', SECRET 'hunter2-value')"));
  ASSERT_TRUE(a["ok"].b);
  a = s.call(query_call("CREATE SECRET bad (TYPE s3, SECRET 'hunter2-parse' oops)"));
  EXPECT_NE(a["exports"]["EV_ERROR"].text.find("LINE 1: "), std::string::npos)
      << "the caller still sees where its statement failed";
  a = s.call(call_json("Z_DUCKDB_OPEN", {{"IV_SQL", "CREATE OR REPLACE SECRET s2 (TYPE s3, SECRET 'hunter2-other')"}},
                       {"EV_HANDLE", "EV_ERROR"}));
  ASSERT_TRUE(a["ok"].b);
  // An ODBC-style connection string that DuckDB's error quotes: its password
  // stays out of the request line and the error line.
  a = s.call(query_call("SELECT * FROM read_csv('Driver={x};Uid=quib;Pwd=hunter2-odbc')"));
  EXPECT_NE(a["exports"]["EV_ERROR"].text.find("Pwd=hunter2-odbc"), std::string::npos)
      << a["exports"]["EV_ERROR"].text;

  // A 2 MB statement: the request line carries its first 1,000 bytes and
  // its length.
  const std::string big = "SELECT 1 AS x -- " + std::string(2000000, 'y');
  a = s.call(query_call(big));
  EXPECT_EQ(a["exports"]["EV_ERROR"].text, "");

  // NUL bytes: refused, nothing runs.
  a = s.call(query_call(std::string("CREATE TABLE t1 AS SELECT 1 AS v\0; CREATE TABLE t2 AS SELECT 2 AS v", 67)));
  EXPECT_NE(a["exports"]["EV_ERROR"].text.find("NUL byte"), std::string::npos) << a["exports"]["EV_ERROR"].text;
  a = s.call(query_call(std::string("\0SELECT 1", 9)));
  EXPECT_NE(a["exports"]["EV_ERROR"].text.find("NUL byte"), std::string::npos);
  EXPECT_EQ(a["exports"]["EV_ROWS"].text, "");
  a = s.call(call_json("Z_DUCKDB_OPEN", {{"IV_SQL", std::string("SELECT 1\0 AS x", 14)}}, {"EV_HANDLE", "EV_ERROR"}));
  EXPECT_NE(a["exports"]["EV_ERROR"].text.find("NUL byte"), std::string::npos);
  EXPECT_EQ(a["exports"]["EV_HANDLE"].text, "");
  a = s.call(query_call("SELECT count(*) AS n FROM duckdb_tables() WHERE table_name IN ('t1', 't2')"));
  EXPECT_EQ(a["exports"]["EV_ROWS"].text, "[{\"n\":0}]");
  EXPECT_EQ(s.stop(SIGTERM), 0);

  const std::string err = s.server().stderr_text();
  EXPECT_EQ(pos(err, "hunter2"), std::string::npos) << err;
  EXPECT_NE(pos(err, "Z_DUCKDB_QUERY sql=\"CREATE SECRET my_s3 (options not logged)\" sql_bytes=69"),
            std::string::npos)
      << err;
  EXPECT_NE(pos(err, "Z_DUCKDB_OPEN sql=\"CREATE OR REPLACE SECRET s2 (options not logged)\""),
            std::string::npos)
      << err;
  EXPECT_NE(pos(err, "Z_DUCKDB_QUERY sql=\"SELECT * FROM read_csv('Driver={x};Uid=quib;Pwd=<redacted>')\""),
            std::string::npos)
      << err;
  EXPECT_NE(pos(err, "Z_DUCKDB_QUERY failed error=\"DuckDB query failed: IO Error: No files found "
                     "that match the pattern "
                     "\"Driver={x};Uid=quib;Pwd=<redacted>"),
            std::string::npos)
      << err;
  const std::string cut = "Z_DUCKDB_QUERY sql=\"" + big.substr(0, 1000) + "\" sql_bytes=2000017\n";
  EXPECT_NE(pos(err, cut), std::string::npos);
  std::size_t longest = 0;
  for (std::size_t at = 0, end; at < err.size(); at = end + 1) {
    end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    longest = std::max(longest, end - at);
  }
  EXPECT_LT(longest, 1200u) << "a log line carries the whole statement";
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

// The call reads a pipe that the test writes only once the shut-down has
// begun, so the call is in progress at the signal and ends right after it,
// well inside the 10 s grace period, however fast the machine is.
TEST(ServeEndToEnd, SigtermDuringACallAnswersItFirst) {
  TempDir dir;
  const std::string fifo = dir.file("rows.csv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Served s(1);
  ASSERT_TRUE(s.listening()) << s.server().stderr_text();
  s.send(query_call("SELECT count(*) AS n FROM read_csv('" + fifo + "', header = true)"));
  ASSERT_TRUE(s.server().wait_stderr("[rfc] Z_DUCKDB_QUERY sql=", 30s));
  s.server().signal(SIGTERM);
  ASSERT_TRUE(s.server().wait_stderr("[server] shutting down", 30s)) << s.server().stderr_text();
  std::ofstream(fifo) << "v\n1\n2\n3\n";  // opens once the call has opened its end
  const Json a = parse_json(s.answer());
  EXPECT_TRUE(a["ok"].b);
  EXPECT_EQ(a["exports"]["EV_ERROR"].text, "");
  EXPECT_EQ(a["exports"]["EV_ROWS"].text, "[{\"n\":3}]");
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

// SIGHUP (a closed terminal, a supervisor) takes the same orderly way out.
TEST(ServeEndToEnd, SighupStopsLikeSigterm) {
  Served s(1);
  ASSERT_TRUE(s.listening()) << s.server().stderr_text();
  EXPECT_EQ(s.stop(SIGHUP), 0) << s.server().stderr_text();
  EXPECT_NE(pos(s.server().stderr_text(), "[server] shutting down"), std::string::npos);
}

// A query that would run for many minutes does not keep the server alive:
// after the 10 s grace period its DuckDB work is interrupted, the call is
// answered with DuckDB's interruption error, the server ends with 0 and what
// was committed before is still there.
TEST(ServeEndToEnd, SigtermInterruptsALongQueryAfterTheGracePeriod) {
  TempDir keep;
  const Env db = {{"QUIB_REV_DB_PATH", keep.file("kept.duckdb")}};
  {
    Served s(1, db, {"--init-sql", "CREATE TABLE kept AS SELECT 42 AS v"});  // committed at start
    ASSERT_TRUE(s.listening()) << s.server().stderr_text();
    s.send(query_call("SELECT count(*) FROM range(1000000000000) a, range(1000) b WHERE a.range + b.range < 0"));
    ASSERT_TRUE(s.server().wait_stderr("[rfc] Z_DUCKDB_QUERY", 30s));
    const auto signalled = std::chrono::steady_clock::now();
    s.server().signal(SIGTERM);
    const Json a = parse_json(s.answer());
    EXPECT_TRUE(a["ok"].b);
    EXPECT_NE(a["exports"]["EV_ERROR"].text.find("INTERRUPT Error: Interrupted!"), std::string::npos)
        << a["exports"]["EV_ERROR"].text;
    auto rc = s.server().wait(120s);  // a guard against hanging, not a timing check
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    std::printf("server ended %.1f s after SIGTERM\n", seconds);
    ASSERT_TRUE(rc.has_value()) << s.server().stderr_text();
    EXPECT_EQ(*rc, 0) << s.server().stderr_text();
    const std::string err = s.server().stderr_text();
    EXPECT_LT(pos(err, "[server] shutting down"),
              pos(err, "WARN  [server] interrupting the DuckDB work still running grace_seconds=10"))
        << err;
  }
  Served again(1, db);
  ASSERT_TRUE(again.listening()) << again.server().stderr_text();
  EXPECT_EQ(again.call(query_call("SELECT v FROM kept"))["exports"]["EV_ROWS"].text, "[{\"v\":42}]");
  EXPECT_EQ(again.stop(SIGTERM), 0);
}

// Two snapshot merges into one target whose rows never end (a view over an
// endless join, which the merge's counts read before anything is written):
// the second waits for the first one's table lock and starts its statements
// only once the first was interrupted. DuckDB forgets an interruption when a statement
// starts, so the shut-down must keep interrupting until the engine is
// released; both calls end with the interruption error and the server with 0.
TEST(ServeEndToEnd, SigtermKeepsInterruptingUntilTheWorkIsGone) {
  TempDir dir;
  const std::string calls = dir.file("calls.jsonl");
  {
    std::ofstream out(calls);
    for (int i = 0; i < 2; ++i) {
      out << call_json("Z_DUCKDB_SNAPSHOT_MERGE",
                       {{"IV_TARGET", "endless"}, {"IV_STAGING", "s"}, {"IV_KEYS", "k"}},
                       {"EV_ERROR"})
          << "\n";
    }
  }
  GwsimBench bench(dir, calls, 2, {"--repeat", "1", "--timeout", "120"}, {},
                   {"--init-sql",
                    "CREATE TABLE s (k BIGINT); CREATE VIEW endless AS SELECT a.range AS k "
                    "FROM range(1000000000000) a, range(1000) b WHERE a.range + b.range < 0"});
  ASSERT_TRUE(bench.server) << bench.gateway->stderr_text();
  Process& gw = *bench.gateway;
  Process& server = *bench.server;
  const std::string request = "INFO  [rfc] Z_DUCKDB_SNAPSHOT_MERGE target=\"endless\"";
  for (int i = 0; i < 600 && occurrences(server.stderr_text(), request) < 2; ++i) {
    server.wait_stderr("\x01never\x01", 100ms);
  }
  ASSERT_EQ(occurrences(server.stderr_text(), request), 2u) << server.stderr_text();
  server.signal(SIGTERM);
  const auto rc = server.wait(120s);  // a guard against hanging, not a timing check
  ASSERT_TRUE(rc.has_value()) << server.stderr_text();
  EXPECT_EQ(*rc, 0) << server.stderr_text();
  // Which of a merge's statements the interruption meets (the describe, the
  // counts, the rollback) depends on how far it got: only that both end
  // with the interruption is fixed.
  const std::vector<std::string> failed =
      lines_with(server.stderr_text(), "ERROR [rfc] Z_DUCKDB_SNAPSHOT_MERGE failed error=\"");
  ASSERT_EQ(failed.size(), 2u) << server.stderr_text();
  for (const std::string& line : failed) {
    EXPECT_NE(line.find("INTERRUPT Error: Interrupted!"), std::string::npos) << line;
  }
  EXPECT_NE(gw.read_stdout_all(60s).find("\"calls\":2,"), std::string::npos) << gw.stderr_text();
}

// A read blocked in a system call (read_csv of a pipe nobody writes to)
// never sees an interruption. Once the interruption has had its bounded
// time, the server logs the calls still running and ends with the fatal line
// and exit code 1 (its shut-down did not complete), without the request to
// report it; what was committed is there at the next start.
TEST(ServeEndToEnd, AReadDeafToTheInterruptionDoesNotHoldTheShutDown) {
  TempDir keep;
  const std::string fifo = keep.file("nobody-writes.csv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Env db = {{"QUIB_REV_DB_PATH", keep.file("kept.duckdb")}};
  {
    Served s(1, db);
    ASSERT_TRUE(s.listening()) << s.server().stderr_text();
    EXPECT_EQ(s.call(query_call("CREATE TABLE kept AS SELECT 42 AS v"))["exports"]["EV_ERROR"].text, "");
    s.send(query_call("SELECT * FROM read_csv('" + fifo + "')"));
    ASSERT_TRUE(s.server().wait_stderr("nobody-writes.csv", 30s));
    s.server().signal(SIGTERM);
    const auto rc = s.server().wait(120s);  // a guard against hanging, not a timing check
    ASSERT_TRUE(rc.has_value()) << s.server().stderr_text();
    EXPECT_EQ(*rc, 1);
    const std::string err = s.server().stderr_text();
    const std::size_t interrupting = pos(err, "WARN  [server] interrupting the DuckDB work still running");
    const std::size_t giving_up = pos(err,
        "WARN  [server] giving up on the work still running calls=\"Z_DUCKDB_QUERY for ");
    const std::size_t fatal = pos(err,
        "ERROR [server] fatal error=\"the shut-down stopped waiting for DuckDB work that did not end "
        "10 s after its interruption; committed data is kept in the database file and its "
        "write-ahead log\"");
    ASSERT_NE(giving_up, std::string::npos) << err;
    ASSERT_NE(fatal, std::string::npos) << err;
    EXPECT_LT(interrupting, giving_up);
    EXPECT_LT(giving_up, fatal);
    EXPECT_NE(err.find(" s\" duckdb_connections=1\n", giving_up), std::string::npos) << err;
    EXPECT_EQ(pos(err, "Unexpected?"), std::string::npos) << err;
  }
  Served again(1, db);
  ASSERT_TRUE(again.listening()) << again.server().stderr_text();
  EXPECT_EQ(again.call(query_call("SELECT v FROM kept"))["exports"]["EV_ROWS"].text, "[{\"v\":42}]");
  EXPECT_EQ(again.stop(SIGTERM), 0);
}

// The database on a full disk: the insert that fails says so, and the
// server does not go on answering from a database whose file it could not
// write. It ends with the fatal line and exit code 1, so that a supervisor
// starts it again, also when a stop signal comes right after the failure
// (before the wait loop's next look); the line asks for no report, since
// the cause is the disk. Runs on a small tmpfs (root only).
TEST(ServeEndToEnd, AnIoFailureOfTheDatabaseFileEndsTheServer) {
  for (const bool stop_right_after : {false, true}) {
    SCOPED_TRACE(stop_right_after ? "SIGTERM right after the failure" : "no signal");
    quib_test::TmpfsMount fs("24m");
    if (!fs.available()) GTEST_SKIP() << "skipped: " << fs.reason();
    Served s(1, {{"QUIB_REV_DB_PATH", fs.file("full.duckdb")}},
             {"--init-sql", "CREATE TABLE t (i BIGINT, s VARCHAR)"});
    ASSERT_TRUE(s.listening()) << s.server().stderr_text();
    std::string error;
    for (int i = 0; i < 200 && error.empty(); ++i) {
      error = s.call(query_call("INSERT INTO t SELECT range, md5(range::VARCHAR) || "
                                "md5((range + 1)::VARCHAR) FROM range(100000)"))["exports"]["EV_ERROR"]
                  .text;
    }
    if (stop_right_after) s.server().signal(SIGTERM);
    // The call that met the failure answers as every later one would.
    EXPECT_EQ(error.rfind("DuckDB database stopped after an I/O failure of its file: ", 0), 0u) << error;
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    auto rc = s.server().wait(120s);  // a guard against hanging, not a timing check
    ASSERT_TRUE(rc.has_value()) << s.server().stderr_text();
    EXPECT_EQ(*rc, 1);
    const std::string err = s.server().stderr_text();
    const std::size_t fatal =
        pos(err, "ERROR [server] fatal error=\"DuckDB database stopped after an I/O failure of its file: ");
    EXPECT_NE(fatal, std::string::npos) << err;
    EXPECT_LT(pos(err, "[server] shutting down"), fatal) << err;
    EXPECT_NE(err.find("No space left on device", fatal), std::string::npos) << err;
    EXPECT_EQ(pos(err, "Unexpected?"), std::string::npos) << err;
  }
}

// DuckDB invalidating its database (a fatal error of its own, here its
// checkpoint abort, a debug setting that raises one) takes the road of an I/O
// failure: the call that met it answers what every later call would, the
// stop with DuckDB's first line, the server stops its registrations and ends
// with the fatal line and exit code 1, so that a supervisor starts it again;
// no answer or log line carries DuckDB's stack trace or a library path, and
// the restart finds every committed row.
TEST(ServeEndToEnd, AnInvalidatedDatabaseEndsTheServer) {
  TempDir keep;
  const Env db = {{"QUIB_REV_DB_PATH", keep.file("kept.duckdb")}};
  const std::string fatal =
      "FATAL Error: Failed to create checkpoint because of error: Checkpoint aborted before header "
      "write because of PRAGMA checkpoint_abort flag";
  {
    Served s(2, db);
    ASSERT_TRUE(s.listening()) << s.server().stderr_text();
    for (const char* sql : {"CREATE TABLE kept AS SELECT range AS i FROM range(1000)",
                            "SET GLOBAL debug_checkpoint_abort = 'before_header'"}) {
      EXPECT_EQ(s.call(query_call(sql))["exports"]["EV_ERROR"].text, "") << sql;
    }
    const std::string stopped = "DuckDB database stopped after a fatal error: " + fatal;
    EXPECT_EQ(s.call(query_call("CHECKPOINT"))["exports"]["EV_ERROR"].text, stopped);
    const auto rc = s.server().wait(120s);  // a guard against hanging, not a timing check
    ASSERT_TRUE(rc.has_value()) << s.server().stderr_text();
    EXPECT_EQ(*rc, 1);
    const std::string err = s.server().stderr_text();
    const std::size_t fatal_line = pos(err, "ERROR [server] fatal error=\"" + stopped + "\"\n");
    EXPECT_NE(fatal_line, std::string::npos) << err;
    EXPECT_LT(pos(err, "[server] shutting down"), fatal_line) << err;
    EXPECT_NE(pos(err, "ERROR [rfc] Z_DUCKDB_QUERY failed error=\"" + stopped + "\"\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(pos(err, "Stack Trace"), std::string::npos) << err;
    EXPECT_EQ(pos(err, "This error signals"), std::string::npos) << err;
    EXPECT_EQ(pos(err, "[0x"), std::string::npos) << err;  // a frame of a stack trace
    EXPECT_EQ(pos(err, "Unexpected?"), std::string::npos) << err;
  }
  Served again(1, db);
  ASSERT_TRUE(again.listening()) << again.server().stderr_text();
  EXPECT_EQ(again.call(query_call("SELECT count(*) AS n FROM kept"))["exports"]["EV_ROWS"].text,
            "[{\"n\":1000}]");
  EXPECT_EQ(again.stop(SIGTERM), 0);
}

// A gateway that goes away and comes back: one warning with the reason when
// the registration is lost, one info line when it is back, nothing for the
// failed attempts in between.
TEST(ServeEndToEnd, LostAndRegainedRegistrationIsLoggedOncePerChange) {
  Served s(1);
  ASSERT_TRUE(s.listening()) << s.server().stderr_text();
  const int port = std::stoi(read_file(s.dir().file("gwsim.port")));
  s.gateway().signal(SIGKILL);
  ASSERT_TRUE(s.server().wait_stderr("WARN  [server] gateway registration lost, registering again reason=\"", 30s))
      << s.server().stderr_text();
  std::this_thread::sleep_for(3500ms);  // several failed attempts, one per second
  Process gateway({build_dir() + "/gwsim", "--listen", "127.0.0.1:" + std::to_string(port),
                   "--registrations", "1", "--calls", "-", "--timeout", "60"},
                  Env{});
  ASSERT_TRUE(s.server().wait_stderr("INFO  [server] gateway registration back", 30s))
      << s.server().stderr_text() << gateway.stderr_text();
  gateway.write_stdin(query_call("SELECT 1 AS one") + "\n");
  auto line = gateway.read_stdout_line(60s);
  ASSERT_TRUE(line.has_value()) << gateway.stderr_text();
  EXPECT_EQ(parse_json(*line)["exports"]["EV_ROWS"].text, "[{\"one\":1}]");
  EXPECT_EQ(s.stop(SIGTERM), 0);
  const std::string err = s.server().stderr_text();
  const std::size_t lost = pos(err, "gateway registration lost");
  EXPECT_EQ(err.find("gateway registration lost", lost + 1), std::string::npos) << err;
  EXPECT_EQ(err.find("gateway registration back", pos(err, "gateway registration back") + 1),
            std::string::npos)
      << err;
  gateway.close_stdin();
  if (!gateway.wait(20s)) gateway.signal(SIGKILL);
}

// A request over 256 MiB is read to its end and answered with SR/023, and
// the log keeps one line of it: its size, the limit, the function it called
// and the gateway conversation. The connection goes on serving.
TEST(ServeEndToEnd, RequestOverTheLimitIsAnsweredAndLogged) {
  Served s(1, {}, {}, {}, {"--split", "28000"});  // records as a gateway sends them
  ASSERT_TRUE(s.listening()) << s.server().stderr_text();
  const std::string payload = s.dir().file("payload.bin");
  {
    const int fd = ::open(payload.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{256} << 20), 0);  // sparse: no disk
    ::close(fd);
  }
  Json a = s.call(R"({"fm":"Z_DUCKDB_INGEST","params":{"IV_TARGET":"t","IV_XDATA":{"file":")" +
                  payload + R"("}},"exports":["EV_ERROR"]})");
  EXPECT_EQ(a["message"]["class"].text, "SR");
  EXPECT_EQ(a["message"]["number"].text, "023");
  EXPECT_EQ(a["message"]["v1"].text, "request exceeds the limit of 268435456 bytes");
  ASSERT_TRUE(s.server().wait_stderr("request refused", 30s)) << s.server().stderr_text();
  const std::string err = s.server().stderr_text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      err, m,
      std::regex("WARN  \\[rfc\\] request refused: larger than the limit bytes=([0-9]+) "
                 "limit=268435456 function=\"Z_DUCKDB_INGEST\" conversation=\"[^\"]+\"\n")))
      << err;
  EXPECT_GT(std::stoll(m[1].str()), (std::int64_t{256} << 20));
  a = s.call(query_call("SELECT 1 AS one"));
  EXPECT_EQ(a["exports"]["EV_ROWS"].text, "[{\"one\":1}]");
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

// ---------------------------------------------------------------------------
// Start-up failures

TEST(ServeEndToEnd, LaunchAgainstAClosedPortIsFatal) {
  const int closed = closed_loopback_port();
  const ProgramRun r = run_program({"serve"}, {{"QUIB_REV_GWHOST", "127.0.0.1"},
                                        {"QUIB_REV_GWSERV", std::to_string(closed)},
                                        {"QUIB_REV_REG_COUNT", "2"},
                                        {"QUIB_REV_DB_PATH", ":memory:"}});
  EXPECT_EQ(r.code, 1) << r.err;
  const std::size_t fatal = pos(r.err, "ERROR [server] fatal error=\"RfcLaunchServer: code=1 group=4 "
                                       "key=RFC_COMMUNICATION_FAILURE");
  // The line names the address it tried.
  const std::string port = std::to_string(closed);
  EXPECT_NE(r.err.find("message=registering QUIB_REV: I/O error: connecting to gateway host 127.0.0.1, "
                       "service " + port + " (port " + port + "): Connection refused\"",
                       fatal),
            std::string::npos)
      << r.err;
  // No gateway is an expected failure: what to do follows, not a request
  // to report it.
  const std::size_t remedy = pos(
      r.err, "ERROR [server] -> Check that a gateway listens at 127.0.0.1:" + port +
                 " (QUIB_REV_GWHOST, QUIB_REV_GWSERV), that this host reaches it (`quib-rev doctor` "
                 "checks) and that it lets program ID QUIB_REV register (reginfo), then start the "
                 "server again.\n");
  ASSERT_NE(fatal, std::string::npos) << r.err;
  ASSERT_NE(remedy, std::string::npos) << r.err;
  EXPECT_LT(fatal, remedy);
  EXPECT_EQ(pos(r.err, "Unexpected?"), std::string::npos) << r.err;
  EXPECT_EQ(pos(r.err, "listening"), std::string::npos);
}

// Every registration is a thread and a gateway connection: a count above 64
// is refused at start with a fatal line, before anything is registered, and
// without the request to report it.
TEST(ServeEndToEnd, MoreThan64RegistrationsAreFatal) {
  const ProgramRun r = run_program({"serve"}, {{"QUIB_REV_GWHOST", "127.0.0.1"},
                                        {"QUIB_REV_GWSERV", std::to_string(closed_loopback_port())},
                                        {"QUIB_REV_REG_COUNT", "99999999999"},
                                        {"QUIB_REV_DB_PATH", ":memory:"}});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(pos(r.err, "ERROR [server] fatal error=\"RfcCreateServer: code=20 group=5 "
                       "key=RFC_INVALID_PARAMETER message=reg_count 99999999999 is above the "
                       "limit of 64 parallel registrations\""),
            std::string::npos)
      << r.err;
  EXPECT_EQ(pos(r.err, "listening"), std::string::npos);
  EXPECT_EQ(pos(r.err, "Unexpected?"), std::string::npos) << "a fault of the settings: " << r.err;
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

// A database that cannot be opened is a configuration fault: DuckDB's
// message, no JSON, and no request to report it.
TEST(ServeEndToEnd, DatabaseThatCannotBeOpenedIsReportedPlainly) {
  TempDir dir;
  const ProgramRun r = run_program({"serve", "--db", dir.file("missing-folder/x.duckdb")},
                                   {{"QUIB_REV_GWHOST", "127.0.0.1"},
                                    {"QUIB_REV_GWSERV", std::to_string(closed_loopback_port())}});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(pos(r.err, "ERROR [server] fatal error=\"DuckDB open failed: IO Error: "), std::string::npos)
      << r.err;
  EXPECT_EQ(pos(r.err, "exception_type"), std::string::npos) << r.err;
  EXPECT_EQ(pos(r.err, "Unexpected?"), std::string::npos) << r.err;
}

// The boot SQL is run, never logged: not even a failing one's text.
TEST(ServeEndToEnd, BootSqlIsNeverLogged) {
  const ProgramRun r = run_program(
      {"serve", "--db", "", "--init-sql",
       "CREATE SECRET boot_s (TYPE s3, KEY_ID 'AKIA2', SECRET 'hunter2-boot' oops)"},
      {{"QUIB_REV_GWHOST", "127.0.0.1"},
       {"QUIB_REV_GWSERV", std::to_string(closed_loopback_port())},
       {"QUIB_REV_LOG_LEVEL", "trace"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(pos(r.err, "ERROR [server] fatal error=\"DuckDB init SQL failed: Parser Error: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(pos(r.err, "hunter2"), std::string::npos) << r.err;
}

// Boot SQL that fails, or that would leave a transaction open, ends the
// start: an expected failure, so the fatal line is followed by what to do,
// naming where the boot SQL came from, and not by a request to report it.
TEST(ServeEndToEnd, BadBootSqlIsFatalAndSaysWhatToDo) {
  TempDir dir;
  std::ofstream(dir.file("boot.sql")) << "SELECT * FROM no_such_table";
  const std::string gwserv = std::to_string(closed_loopback_port());
  const struct {
    std::vector<std::string> args;
    Env env;
    std::string error;
    std::string source;
  } cases[] = {
      {{"--init-sql", "SELECT * FROM no_such_table"}, {},
       "DuckDB init SQL failed: Catalog Error: Table with name no_such_table does not exist!",
       "--init-sql"},
      {{"--init-file", dir.file("boot.sql")}, {},
       "DuckDB init SQL failed: Catalog Error: Table with name no_such_table does not exist!",
       "--init-file " + dir.file("boot.sql")},
      {{}, {{"QUIB_REV_DUCKDB_INIT", "CREATE TABLE a (i INTEGER); INSERT INTO a VALUES (1); BEGIN; "
                                     "INSERT INTO a VALUES (2)"}},
       "DuckDB init SQL failed: the SQL text leaves a transaction open (BEGIN without COMMIT or "
       "ROLLBACK); it was not run, so nothing of it is kept: a transaction cannot span calls, end it "
       "in the same text",
       "QUIB_REV_DUCKDB_INIT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    std::vector<std::string> args = {"serve", "--db", ""};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Env env = c.env;
    env["QUIB_REV_GWHOST"] = "127.0.0.1";
    env["QUIB_REV_GWSERV"] = gwserv;
    const ProgramRun r = run_program(args, env);
    EXPECT_EQ(r.code, 1);
    const std::size_t fatal = pos(r.err, "ERROR [server] fatal error=\"" + c.error);
    const std::size_t remedy = pos(r.err, "ERROR [server] -> Correct the boot SQL (" + c.source +
                                              ") and start the server again.\n");
    ASSERT_NE(fatal, std::string::npos) << r.err;
    ASSERT_NE(remedy, std::string::npos) << r.err;
    EXPECT_LT(fatal, remedy);
    EXPECT_EQ(pos(r.err, "Unexpected?"), std::string::npos) << r.err;
    EXPECT_EQ(pos(r.err, "listening"), std::string::npos) << r.err;
  }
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
    // The fixed lines, then every other setting with its default.
    EXPECT_EQ(r.err.rfind(usage, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("  QUIB_REV_QUERY_MAX_ROWS  rows Z_DUCKDB_QUERY answers at most; 0 or less: "
                         "no limit (default 10000)\n",
                         usage.size()),
              std::string::npos)
        << r.err;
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
