// The cost of the RFC path: Z_DUCKDB_QUERY of 100,000 rows through the real
// server and the gateway simulator (gwsim's bench mode: the request built
// once, the answer checked but not rendered), against Engine::query_array,
// the engine call behind Z_DUCKDB_QUERY, of the same SQL in this process,
// measured in the same run. Then the server's peak resident
// memory while it answers a query whose EV_ROWS is about 100 MB, and its
// resident memory with 64 cursors open on large results, each fetched once
// with 8,192-row pages and once with huge pages (IV_PAGE_ROWS 99999999999).
// Last, what the server holds while a caller pings it every 2 seconds after
// a large query, and after 8 and after 64 cursors over wide rows were
// fetched and closed.
//
//   build/bench/serve/bench_serve [repetitions]
//   build/bench/serve/bench_serve idle      (the pings after the query and the cursors only)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "serve/process.h"
#include "serve/served.h"

using namespace std::chrono_literals;
using serve_test::Env;
using serve_test::Process;
using serve_test::Served;
using serve_test::TempDir;

namespace {

// The columns of the engine benchmark: INTEGER, BIGINT, DOUBLE,
// DECIMAL(15,2), DATE, TIMESTAMP, VARCHAR.
const char* kSql =
    "SELECT i::INTEGER AS c_int, (i * 7919)::BIGINT AS c_bigint, i / 7.0 AS c_double, "
    "(i * 0.01)::DECIMAL(15,2) AS c_decimal, DATE '2020-01-01' + (i % 3650)::INTEGER AS c_date, "
    "TIMESTAMP '2020-01-01 00:00:00' + to_seconds(i) AS c_timestamp, "
    "'material ' || i::VARCHAR AS c_varchar FROM range(100000) t(i)";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Value of a numeric member in gwsim's bench summary line.
double member(const std::string& line, const std::string& name) {
  const auto p = line.find("\"" + name + "\":");
  if (p == std::string::npos) return -1;
  return std::atof(line.c_str() + p + name.size() + 3);
}

long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}
long vm_hwm_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }
long vm_rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

// RSS above 'base' read just before each of five pings (STFC_CONNECTION)
// 2 seconds apart, so that the server is never 5 seconds without a call.
struct HeldUnderPings {
  std::string mb;  // each reading, in MB, joined by ", "
  long most_kib = 0;
  long last_kib = 0;
};

HeldUnderPings held_under_pings(Served& s, long base_kib) {
  const pid_t pid = s.server().pid();
  HeldUnderPings held;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(2s);
    const long now = vm_rss_kib(pid) - base_kib;
    held.most_kib = std::max(held.most_kib, now);
    held.last_kib = now;
    held.mb += (held.mb.empty() ? "" : ", ") + std::to_string((now + 512) / 1024);
    s.call_line("{\"fm\":\"STFC_CONNECTION\",\"params\":{\"REQUTEXT\":\"ping\"}}");
  }
  return held;
}

// The server's RSS before the work measured, in KiB, its peak reset to it;
// -1 when it did not start.
long base_with_peak_reset(Served& s) {
  if (!s.listening()) {
    std::fprintf(stderr, "bench_serve: server did not start:\n%s\n", s.server().stderr_text().c_str());
    return -1;
  }
  const pid_t pid = s.server().pid();
  const long base = vm_rss_kib(pid);
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  return base;
}

// What the server holds while a caller keeps calling after a large call: a
// Z_DUCKDB_QUERY that builds an EV_ROWS of about 730 MB, then the pings. RSS
// above the server's before the query; the share held is of the query's
// peak above that base.
int pings_after_a_large_query() {
  Served s(1, {{"QUIB_REV_QUERY_MAX_ROWS", "0"}, {"QUIB_REV_DB_PATH", ":memory:"}});
  const long base = base_with_peak_reset(s);
  if (base < 0) return 1;
  const pid_t pid = s.server().pid();
  const std::string answer = s.call_line(
      "{\"fm\":\"Z_DUCKDB_QUERY\",\"params\":{\"IV_SQL\":\"SELECT i, repeat('y', 100) AS s FROM "
      "range(6000000) t(i)\"},\"exports\":[\"EV_ROW_COUNT\",\"EV_ERROR\"]}");
  if (answer.find("\"EV_ROW_COUNT\":\"6000000\"") == std::string::npos) {
    std::fprintf(stderr, "bench_serve: unexpected answer: %.200s\n", answer.c_str());
    return 1;
  }
  const long peak = vm_hwm_kib(pid) - base;
  const HeldUnderPings held = held_under_pings(s, base);
  std::printf("memory   a ping every 2 s after a query of a 730 MB EV_ROWS: base %.0f MB, peak +%.0f MB, "
              "held before each ping +%s MB: at most %.1f%% of the peak\n",
              base / 1024.0, peak / 1024.0, held.mb.c_str(), 100.0 * held.most_kib / peak);
  s.stop(SIGTERM);
  return 0;
}

// The same after cursors: 'count' cursors over 20 KB rows opened, each
// fetched once (a page of one 2,048-row chunk, about 41 MB), left until
// their prefetches and read-aheads have settled, and closed; then the
// pings. The memory grew on the cursors' own threads between the calls.
// Printed beside the peak: the share of it held, and the server's RSS at
// the last ping against its RSS before the cursors (the baseline).
int pings_after_closed_cursors(int count) {
  Served s(1, {{"QUIB_REV_DB_PATH", ":memory:"}});
  const long base = base_with_peak_reset(s);
  if (base < 0) return 1;
  const pid_t pid = s.server().pid();
  std::vector<std::string> handles;
  for (int i = 0; i < count; ++i) {
    const serve_test::Json open = s.call(serve_test::call_json(
        "Z_DUCKDB_OPEN", {{"IV_SQL", "SELECT i, repeat('x', 20000) AS s FROM range(100000) t(i)"}},
        {"EV_HANDLE", "EV_ERROR"}));
    handles.push_back(open["exports"]["EV_HANDLE"].text);
    const serve_test::Json page = s.call(serve_test::call_json(
        "Z_DUCKDB_FETCH", {{"IV_HANDLE", handles.back()}, {"IV_PAGE_ROWS", "1000"}},
        {"EV_FETCHED", "EV_ERROR"}));
    if (page["exports"]["EV_FETCHED"].text != "2048") {
      std::fprintf(stderr, "bench_serve: fetch failed: %s\n", page["exports"]["EV_ERROR"].text.c_str());
      return 1;
    }
  }
  std::this_thread::sleep_for(3s);  // prefetches and read-aheads settle
  const long open_kib = vm_rss_kib(pid) - base;
  for (const std::string& h : handles) {
    s.call(serve_test::call_json("Z_DUCKDB_CLOSE", {{"IV_HANDLE", h}}, {"EV_ERROR"}));
  }
  const long peak = vm_hwm_kib(pid) - base;
  const HeldUnderPings held = held_under_pings(s, base);
  std::printf("memory   a ping every 2 s after %2d cursors over 20 KB rows were fetched and closed: base "
              "%.0f MB, peak +%.0f MB (+%.0f MB while open), held before each ping +%s MB: at most "
              "%.1f%% of the peak; RSS at the last ping %.2fx the base\n",
              count, base / 1024.0, peak / 1024.0, open_kib / 1024.0, held.mb.c_str(),
              100.0 * held.most_kib / peak, static_cast<double>(base + held.last_kib) / base);
  s.stop(SIGTERM);
  return 0;
}

// The idle cases: the large query, then 8 and 64 closed cursors, each in a
// server of its own.
int idle_memory() {
  int rc = pings_after_a_large_query();
  for (int count : {8, 64}) {
    std::fflush(stdout);
    rc |= pings_after_closed_cursors(count);
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QUIB_REV_BUILD_DIR") == nullptr) setenv("QUIB_REV_BUILD_DIR", QUIB_BENCH_BUILD_DIR, 1);
  setenv("CORVANE_DISABLE_TELEMETRY", "1", 1);
  if (argc > 1 && std::strcmp(argv[1], "idle") == 0) return idle_memory();
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  // Baseline: the engine in this process, answering as Z_DUCKDB_QUERY does.
  std::vector<double> local_ms;
  std::size_t local_bytes = 0;
  {
    quib_rev::Engine engine("", "");
    for (int i = 0; i < reps + 1; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const quib_rev::JsonArrayResult r = engine.query_array(kSql, 0);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (i > 0) local_ms.push_back(ms);  // the first run warms up
      local_bytes = r.rows.size();
    }
  }

  // Through the server: gwsim's bench mode repeats the call on one
  // registration and reports its latencies; like the baseline, the first
  // call warms up and is not counted.
  double rfc_ms = -1;
  {
    TempDir dir;
    const std::string calls = dir.file("calls.jsonl");
    std::ofstream(calls) << "{\"fm\":\"Z_DUCKDB_QUERY\",\"params\":{\"IV_SQL\":" << json_string(kSql)
                         << "},\"exports\":[\"EV_ROW_COUNT\",\"EV_ROWS\",\"EV_ERROR\"]}\n";
    serve_test::GwsimBench bench(
        dir, calls, 1,
        {"--repeat", std::to_string(reps), "--warmup", "1", "--timeout", "120"},
        {{"QUIB_REV_QUERY_MAX_ROWS", "0"}, {"QUIB_REV_DB_PATH", ":memory:"}});
    if (!bench.server) {
      std::fprintf(stderr, "bench_serve: gwsim did not start: %s\n", bench.gateway->stderr_text().c_str());
      return 1;
    }
    Process& gw = *bench.gateway;
    Process& server = *bench.server;
    const std::string summary = gw.read_stdout_all(600s);
    gw.wait(60s);
    server.signal(SIGTERM);
    server.wait(60s);
    const double p50_us = member(summary, "p50_us");
    if (p50_us <= 0 || member(summary, "failed_calls") != 0) {
      std::fprintf(stderr, "bench_serve: no result from gwsim:\n%s\n%s\n", summary.c_str(),
                   gw.stderr_text().c_str());
      return 1;
    }
    rfc_ms = p50_us / 1000.0;
  }

  const double local = median(local_ms);
  std::printf("Z_DUCKDB_QUERY, 100,000 rows, %.1f MB of rows (median of %d)\n", local_bytes / 1e6,
              reps);
  std::printf("  query_array in-process   : %9.1f ms\n", local);
  std::printf("  through server and gwsim : %9.1f ms (p50)\n", rfc_ms);
  std::printf("  ratio in-process/RFC path: %9.2f   (goal >= 0.7)\n", local / rfc_ms);

  // Peak resident memory of the server for a ~100 MB EV_ROWS answer.
  {
    Served s(1, {{"QUIB_REV_QUERY_MAX_ROWS", "0"}, {"QUIB_REV_DB_PATH", ":memory:"}});
    if (!s.listening()) {
      std::fprintf(stderr, "bench_serve: server did not start:\n%s\n", s.server().stderr_text().c_str());
      return 1;
    }
    const long before = vm_hwm_kib(s.server().pid());
    const std::string line = s.call_line(
        "{\"fm\":\"Z_DUCKDB_QUERY\",\"params\":{\"IV_SQL\":\"SELECT repeat('x', 1000) AS p FROM "
        "range(100000)\"},\"exports\":[\"EV_ROW_COUNT\",\"EV_ERROR\"]}");
    const long peak = vm_hwm_kib(s.server().pid());
    const double answer_mb = 100000.0 * (1000 + 9) / 1e6;  // {"p":"..."} and commas
    std::printf("EV_ROWS of %.0f MB: server peak RSS %.0f MB (%.0f MB before the call), %.2fx the "
                "answer   (goal <= 4x)\n",
                answer_mb, peak / 1024.0, before / 1024.0, (peak / 1024.0 * 1.048576) / answer_mb);
    if (line.find("\"EV_ROW_COUNT\":\"100000\"") == std::string::npos) {
      std::fprintf(stderr, "bench_serve: unexpected answer: %.200s\n", line.c_str());
    }
    s.stop(SIGTERM);
  }

  // 64 cursors left open on large results: 32 read with 8,192-row pages,
  // 32 with pages as large as the caller may ask for. Each has been fetched
  // once, so each holds its prefetched next page and its read-ahead.
  {
    Served s(1, {{"QUIB_REV_DB_PATH", ":memory:"}});
    if (!s.listening()) {
      std::fprintf(stderr, "bench_serve: server did not start:\n%s\n", s.server().stderr_text().c_str());
      return 1;
    }
    const long before = vm_rss_kib(s.server().pid());
    const std::string big =
        "SELECT i, repeat('x', 100) || i AS s, i / 7.0 AS d FROM range(1000000000) t(i)";
    long fetched_bytes = 0;
    for (int i = 0; i < 64; ++i) {
      const serve_test::Json open = s.call(serve_test::call_json("Z_DUCKDB_OPEN", {{"IV_SQL", big}},
                                                     {"EV_HANDLE", "EV_ERROR"}));
      const std::string handle = open["exports"]["EV_HANDLE"].text;
      const std::string rows = i % 2 == 0 ? "8192" : "99999999999";
      const serve_test::Json page = s.call(serve_test::call_json(
          "Z_DUCKDB_FETCH", {{"IV_HANDLE", handle}, {"IV_PAGE_ROWS", rows}}, {"EV_FETCHED", "EV_ERROR"}));
      if (!page["exports"]["EV_ERROR"].text.empty()) {
        std::fprintf(stderr, "bench_serve: fetch failed: %s\n", page["exports"]["EV_ERROR"].text.c_str());
        return 1;
      }
      fetched_bytes += std::atol(page["exports"]["EV_FETCHED"].text.c_str());
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // prefetches and read-aheads settle
    const long open64 = vm_rss_kib(s.server().pid());
    std::printf("64 open cursors on large results (32 with 8192-row pages, 32 with 64 MiB pages; "
                "%ld rows fetched): server RSS %.0f MB (%.0f MB before), peak %.0f MB\n",
                fetched_bytes, open64 / 1024.0, before / 1024.0, vm_hwm_kib(s.server().pid()) / 1024.0);
    s.stop(SIGTERM);
  }
  return idle_memory();
}
