// Several registrations serving calls at the same time: handlers, engine,
// logger and telemetry facade on concurrent worker threads (also run under
// ThreadSanitizer, where the server itself is instrumented).
#include <csignal>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/occurrences.h"
#include "serve/process.h"
#include "serve/served.h"

namespace serve_test {
namespace {

using namespace std::chrono_literals;

TEST(ServeConcurrency, FourRegistrationsServeAMixAtOnce) {
  TempDir dir;
  const std::string calls = dir.file("calls.jsonl");
  {
    std::ofstream out(calls);
    out << call_json("Z_DUCKDB_QUERY",
                     {{"IV_SQL", "SELECT i, 'row ' || i AS t FROM range(3000) t(i)"}},
                     {"EV_ROW_COUNT", "EV_ROWS", "EV_ERROR"})
        << "\n"
        << call_json("STFC_CONNECTION", {{"REQUTEXT", "ping"}}, {"ECHOTEXT:char", "RESPTEXT:char"})
        << "\n"
        << call_json("Z_DUCKDB_QUERY", {{"IV_SQL", "SELECT * FROM no_such_table"}}, {"EV_ERROR"})
        << "\n"
        << call_json("Z_DUCKDB_INGEST", {{"IV_TARGET", "t"}, {"IV_DATA", "[{\"a\":1}]"}},
                     {"EV_ERROR"})
        << "\n"
        << call_json("Z_DUCKDB_CLOSE", {{"IV_HANDLE", "cur_1"}}, {"EV_ERROR"}) << "\n";
  }
  Env server_env;
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  server_env["TSAN_OPTIONS"] =
      "halt_on_error=1 suppressions=" + source_dir() + "/tests/serve/tsan_server.supp";
#endif
#endif
  GwsimBench bench(dir, calls, 4, {"--repeat", "40", "--timeout", "120"}, server_env);
  ASSERT_TRUE(bench.server);
  Process& gw = *bench.gateway;
  Process& server = *bench.server;

  const std::string summary = gw.read_stdout_all(600s);
  const auto gw_rc = gw.wait(60s);
  ASSERT_TRUE(gw_rc.has_value());
  EXPECT_EQ(*gw_rc, 0) << gw.stderr_text();
  EXPECT_NE(summary.find("\"calls\":200,\"registrations\":4"), std::string::npos) << summary;
  // gwsim counts the calls answered with an error: the failing query and
  // ingest of every round.
  EXPECT_NE(summary.find("\"failed_calls\":80}"), std::string::npos) << summary;

  server.signal(SIGTERM);
  const auto rc = server.wait(120s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0) << server.stderr_text();
  const std::string err = server.stderr_text();
  EXPECT_EQ(occurrences(err, "INFO  [rfc] STFC_CONNECTION req=\"ping\"\n"), 40u);
  EXPECT_EQ(occurrences(err, "INFO  [rfc] Z_DUCKDB_QUERY sql="), 80u);
  EXPECT_EQ(occurrences(err, "ERROR [rfc] Z_DUCKDB_QUERY failed error=\"DuckDB query failed: "), 40u);
  EXPECT_EQ(occurrences(err, "ERROR [rfc] Z_DUCKDB_INGEST failed error="), 40u);
  EXPECT_EQ(occurrences(err, "WARNING: ThreadSanitizer"), 0u) << err;
}

}  // namespace
}  // namespace serve_test
