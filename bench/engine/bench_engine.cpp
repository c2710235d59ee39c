// Engine throughput and latency against DuckDB's own work on the same data,
// measured in the same run (so both sides see the same machine load).
//
//   query  : Engine::query / query_array without a limit   vs COPY ... (FORMAT JSON)
//   cursor : all cursor pages of 8,192 rows                  vs COPY ... (FORMAT CSV)
//            and vs a raw Fetch loop over the same streamed query
//   open   : Engine::open_cursor                              vs SendQuery + first Fetch
//   pair   : first page of a trivial cursor while another cursor reads a
//            2,500,000-row page, on successive handle numbers (worst case)
//   reader : read_bxml_table over the pages                   vs memcpy of the same bytes
//   scale  : query and cursor per row at 10,000, 1,000,000 and 10,000,000 rows
//   memory : process RSS of one open cursor over rows of 100 B, 20 KB and
//            200 KB, after the open and between fetches (no baseline); and
//            RSS after idle against the base and the peak of the same run
//
//   build/bench/engine/bench_engine [rows=1000000] [runs=5] [scale]
//   build/bench/engine/bench_engine memory
//
// Ratios are baseline time divided by our time (more is faster), except
// open, which is our latency over DuckDB's (less is faster). Each line gives
// the best and the median of the runs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "duckdb.hpp"
#include "engine/engine.h"
#include "engine/idle_memory.h"

namespace {

using quib_rev::Engine;
using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Series {
  std::vector<double> v;
  double best() const { return *std::min_element(v.begin(), v.end()); }
  double median() const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
};

// Ratio per run (baseline / ours), best and median of them.
void report(const char* name, const Series& ours, const char* base_name, const Series& base,
            const char* goal) {
  Series ratio;
  for (std::size_t i = 0; i < ours.v.size(); ++i) ratio.v.push_back(base.v[i] / ours.v[i]);
  std::printf("%-12s ours %8.4f s  %-26s %8.4f s  ratio best %.2f median %.2f  runs:", name,
              ours.median(), base_name, base.median(), *std::max_element(ratio.v.begin(), ratio.v.end()),
              ratio.median());
  for (double r : ratio.v) std::printf(" %.2f", r);
  std::printf("  (%s)\n", goal);
}

void create_table(Engine& engine, std::int64_t rows, bool narrow) {
  engine.query("DROP TABLE IF EXISTS bench", 0);
  engine.query(std::string("CREATE TABLE bench AS SELECT ") +
                   (narrow ? "(i % 2147483647)::INTEGER AS c_int, i / 7.0 AS c_double, "
                             "'name_' || i || '_x' AS c_text "
                           : "(i % 2147483647)::INTEGER AS c_int, i * 7919 AS c_bigint, "
                             "i / 7.0 AS c_double, (i * 1.25)::DECIMAL(15,2) AS c_decimal, "
                             "DATE '2000-01-01' + (i % 10000)::INTEGER AS c_date, "
                             "TIMESTAMP '2020-01-01 00:00:00' + to_seconds(i) AS c_ts, "
                             "'name_' || i || '_x' AS c_text ") +
                   "FROM range(" + std::to_string(rows) + ") t(i)",
               0);
}

std::int64_t read_all_pages(Engine& engine, const std::string& sql, std::int64_t page_rows,
                            std::vector<std::string>* keep) {
  std::int64_t fetched = 0;
  quib_rev::OpenCursorResult c = engine.open_cursor(sql);
  while (true) {
    quib_rev::CursorPage p = engine.fetch(c.handle, page_rows);
    fetched += p.fetched;
    if (keep != nullptr && !p.xdata.empty()) keep->push_back(std::move(p.xdata));
    if (p.done) break;
  }
  engine.close_cursor(c.handle);
  return fetched;
}

// DuckDB's streamed result read chunk by chunk, as a cursor reads it (a
// SELECT with its session's insertion order kept, DuckDB's stream buffer at
// its default).
std::int64_t raw_fetch_loop(Engine& engine, const std::string& sql) {
  auto con = engine.connect();
  duckdb::ClientConfig::GetConfig(*con->context).set_variables["preserve_insertion_order"] =
      duckdb::Value::BOOLEAN(true);
  auto result = con->SendQuery(sql);
  std::int64_t rows = 0;
  while (auto chunk = result->Fetch()) {
    if (chunk->size() == 0) break;
    rows += static_cast<std::int64_t>(chunk->size());
  }
  return rows;
}

std::string copy_to_null(const std::string& select, const char* format) {
  return "COPY (" + select + ") TO '/dev/null' (FORMAT " + format + ")";
}

// Page faults and kernel time of the whole process over 'fn'.
struct KernelCost {
  long faults = 0;
  double system_s = 0;
};
KernelCost kernel_cost_of(const std::function<void()>& fn) {
  rusage a{}, b{};
  getrusage(RUSAGE_SELF, &a);
  fn();
  getrusage(RUSAGE_SELF, &b);
  KernelCost k;
  k.faults = b.ru_minflt - a.ru_minflt;
  k.system_s = static_cast<double>(b.ru_stime.tv_sec - a.ru_stime.tv_sec) +
               static_cast<double>(b.ru_stime.tv_usec - a.ru_stime.tv_usec) / 1e6;
  return k;
}

void query_and_cursor(Engine& engine, std::int64_t rows, int runs, const char* label) {
  const std::string select = "SELECT * FROM bench";
  Series query, array, copy_json, cursor, copy_csv, raw, array_faults, array_system;
  std::size_t json_rows = 0;
  std::int64_t page_rows = 0, raw_rows = 0;
  for (int i = 0; i < runs + 1; ++i) {
    const bool warm = i == 0;  // the first round warms up and is not counted
    const double q = seconds_of([&] { json_rows = engine.query(select, 0).rows.size(); });
    double a = 0;
    const KernelCost k = kernel_cost_of([&] { a = seconds_of([&] { engine.query_array(select, 0); }); });
    const double j = seconds_of([&] { engine.query(copy_to_null(select, "JSON"), 0); });
    const double c = seconds_of([&] { page_rows = read_all_pages(engine, select, 8192, nullptr); });
    const double v = seconds_of([&] { engine.query(copy_to_null(select, "CSV"), 0); });
    const double r = seconds_of([&] { raw_rows = raw_fetch_loop(engine, select); });
    if (warm) continue;
    query.v.push_back(q);
    array.v.push_back(a);
    array_faults.v.push_back(static_cast<double>(k.faults));
    array_system.v.push_back(k.system_s);
    copy_json.v.push_back(j);
    cursor.v.push_back(c);
    copy_csv.v.push_back(v);
    raw.v.push_back(r);
  }
  std::printf("-- %s: %lld rows; per row: query_array %.0f ns, cursor %.0f ns\n", label,
              static_cast<long long>(rows), array.median() / rows * 1e9,
              cursor.median() / rows * 1e9);
  report("query", query, "COPY JSON", copy_json, "reference: the answer as row texts");
  report("query_array", array, "COPY JSON", copy_json, "goal >= 1.0; Z_DUCKDB_QUERY's path");
  std::printf("%-12s per answer (median): %.0f page faults, %.3f s of kernel time (all threads)\n",
              "query_array", array_faults.median(), array_system.median());
  report("cursor", cursor, "COPY CSV", copy_csv, "goal >= 1.0");
  report("cursor", cursor, "raw streamed Fetch loop", raw, "the API's limit");
  if (json_rows != static_cast<std::size_t>(rows) || page_rows != rows || raw_rows != rows) {
    std::printf("CHECK FAILED: %zu JSON rows, %lld cursor rows, %lld raw rows\n", json_rows,
                static_cast<long long>(page_rows), static_cast<long long>(raw_rows));
    std::exit(1);
  }
}

// Time to the answer of open_cursor against DuckDB's SendQuery plus its
// first Fetch, on the same query (default DuckDB settings).
void open_latency(Engine& engine, int runs) {
  const std::string sql = "SELECT *, c_text || c_int AS more FROM bench WHERE c_int % 3 <> 1";
  Series ours, base;
  for (int i = 0; i < runs + 1; ++i) {
    const double b = seconds_of([&] {
      auto con = engine.connect();
      auto result = con->SendQuery(sql);
      auto chunk = result->Fetch();
    });
    std::string handle;
    const double o = seconds_of([&] { handle = engine.open_cursor(sql).handle; });
    engine.close_cursor(handle);
    if (i == 0) continue;
    ours.v.push_back(o);
    base.v.push_back(b);
  }
  Series ratio;
  for (std::size_t i = 0; i < ours.v.size(); ++i) ratio.v.push_back(ours.v[i] / base.v[i]);
  std::printf("%-12s ours %8.2f ms  DuckDB first chunk %8.2f ms  latency ratio median %.2f "
              "worst %.2f  (goal <= 1.5)\n",
              "open", ours.median() * 1e3, base.median() * 1e3, ratio.median(),
              *std::max_element(ratio.v.begin(), ratio.v.end()));
}

// A trivial cursor's first page while another cursor reads a 2,500,000-row
// page, for 16 successive handle pairings.
void cursor_pair(Engine& engine) {
  // Narrow rows: 2,500,000 of them fit in one page of the default byte budget.
  const std::string big = "SELECT i, i % 7 AS k FROM range(100000000) t(i)";
  Series alone, beside;
  std::int64_t big_rows = 0;
  for (int k = 0; k < 16; ++k) {
    const double a = seconds_of([&] {
      auto c = engine.open_cursor("SELECT 1 AS one");
      engine.fetch(c.handle, 8192);
      engine.close_cursor(c.handle);
    });
    alone.v.push_back(a);
    auto b = engine.open_cursor(big);
    for (int skip = 0; skip < k; ++skip) engine.close_cursor(engine.open_cursor("SELECT 1").handle);
    std::atomic<bool> started{false};
    std::thread reader([&] {
      started = true;
      big_rows = engine.fetch(b.handle, 2500000).fetched;
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the big page is being read
    const double t = seconds_of([&] {
      auto c = engine.open_cursor("SELECT 1 AS one");
      engine.fetch(c.handle, 8192);
      engine.close_cursor(c.handle);
    });
    beside.v.push_back(t);
    reader.join();
    engine.close_cursor(b.handle);
  }
  std::printf("%-12s trivial cursor open + first page: alone median %.2f ms; beside a "
              "%lld-row page: median %.2f ms, worst %.2f ms over 16 handle pairings\n",
              "pair", alone.median() * 1e3, static_cast<long long>(big_rows),
              beside.median() * 1e3, *std::max_element(beside.v.begin(), beside.v.end()) * 1e3);
}

void reader(Engine& engine, int runs) {
  std::vector<std::string> pages;
  read_all_pages(engine, "SELECT * FROM bench", 8192, &pages);
  std::size_t bytes = 0;
  for (const auto& p : pages) bytes += p.size();
  std::size_t cells = 0;
  Series ours, base;
  std::vector<char> target(bytes);
  for (int i = 0; i < runs; ++i) {
    ours.v.push_back(seconds_of([&] {
      cells = 0;
      for (const auto& p : pages) {
        quib_rev::read_bxml_table(
            p, [](const std::vector<std::string>&) {},
            [&](const std::vector<quib_rev::BxmlCell>& row) { cells += row.size(); });
      }
    }));
    base.v.push_back(seconds_of([&] {
      std::size_t at = 0;
      for (const auto& p : pages) {
        std::memcpy(target.data() + at, p.data(), p.size());
        at += p.size();
      }
      asm volatile("" : : "r"(target.data()) : "memory");
    }));
  }
  report("reader", ours, "memcpy of the page bytes", base, "reference");
  std::printf("checks: %zu pages, %zu bytes, %zu cells read\n", pages.size(), bytes, cells);
}


// A field of this process's /proc status in KiB ("VmRSS:", "VmHWM:").
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// RSS once the cursor's background work has come to rest: unchanged (within
// 1%) over one second, or after 30 seconds.
long settled_rss_kib() {
  long last = status_kib("VmRSS:");
  int still = 0;
  for (int i = 0; i < 300 && still < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now = status_kib("VmRSS:");
    still = std::labs(now - last) * 100 <= last ? still + 1 : 0;
    last = now;
  }
  return last;
}

// One open cursor over rows of 'width' text bytes, in a process of its own:
// RSS over the engine's own before the open, after it, and between fetches
// of 8,192-row pages (the caller's copy of each page already released).
void cursor_memory_one(std::int64_t width) {
  Engine engine("", "");
  const long base = settled_rss_kib();
  const std::int64_t rows = std::max<std::int64_t>(100000, 2000000000 / (width + 8));
  auto c = engine.open_cursor("SELECT i, repeat('x', " + std::to_string(width) +
                              ") AS s FROM range(" + std::to_string(rows) + ") t(i)");
  const long opened = settled_rss_kib();
  long between = 0;
  std::int64_t page_rows = 0;
  std::size_t page_bytes = 0;
  for (int i = 0; i < 4; ++i) {
    {
      quib_rev::CursorPage p = engine.fetch(c.handle, 8192);
      page_rows = p.fetched;
      page_bytes = p.xdata.size();
    }
    between = std::max(between, settled_rss_kib());
  }
  const long peak = status_kib("VmHWM:");
  std::printf("%-8s rows of %7lld B: held after open %7.1f MB, between fetches %7.1f MB, "
              "peak %7.1f MB (pages of %lld rows, %.1f MB)\n",
              "memory", static_cast<long long>(width), (opened - base) / 1024.0,
              (between - base) / 1024.0, (peak - base) / 1024.0,
              static_cast<long long>(page_rows), page_bytes / 1e6);
  std::fflush(stdout);
  engine.close_cursor(c.handle);
}

// Each width in a fresh process, so that each peak is its own.
void cursor_memory() {
  std::printf("one open cursor, RSS above the engine's own; DuckDB threads: %u\n",
              std::thread::hardware_concurrency());
  std::fflush(stdout);
  for (std::int64_t width : {100ll, 20000ll, 200000ll}) {
    const pid_t pid = fork();
    if (pid == 0) {
      cursor_memory_one(width);
      std::_Exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("memory   rows of %lld B: the measuring process failed\n",
                  static_cast<long long>(width));
    }
  }
}

// What stays after a large call is over: eight cursors over 20 KB rows, each
// fetched once and closed, then a query answer of about 250 MB, all inside
// one marked call. The call is large, so the idle task gives memory back a
// second after it ended, no call having come since. RSS above the engine's
// own; the kept share is of the peak above that base.
void idle_memory_one() {
  Engine engine("", "");
  const long base = settled_rss_kib();
  quib_rev::engine_call_started();
  {
    std::vector<std::string> handles;
    for (int i = 0; i < 8; ++i) {
      handles.push_back(engine
                            .open_cursor("SELECT i, repeat('x', 20000) AS s FROM range(100000) t(i)")
                            .handle);
    }
    for (const std::string& h : handles) engine.fetch(h, 8192);
    for (const std::string& h : handles) engine.close_cursor(h);
    quib_rev::JsonArrayResult answer =
        engine.query_array("SELECT i, repeat('y', 100) AS s FROM range(2000000) t(i)", 0);
    if (answer.shipped != 2000000) std::printf("memory   idle: the answer is short\n");
  }
  const auto ended = Clock::now();
  quib_rev::engine_call_ended();
  const auto until = ended + std::chrono::seconds(60);
  while (engine.idle_task->trims() == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double after_s = std::chrono::duration<double>(Clock::now() - ended).count();
  const long after = settled_rss_kib();
  const long peak = status_kib("VmHWM:");
  std::printf("%-8s after a large call: base %.1f MB, peak +%.1f MB, given back within %.2f s of its "
              "end: +%.1f MB held (%.1f%% of the peak; RSS %.2fx the base)%s\n",
              "memory", base / 1024.0, (peak - base) / 1024.0, after_s, (after - base) / 1024.0,
              100.0 * (after - base) / (peak - base), static_cast<double>(after) / base,
              engine.idle_task->trims() == 0 ? " (no give-back ran)" : "");
  std::fflush(stdout);
}

void idle_memory() {
  const pid_t pid = fork();
  if (pid == 0) {
    idle_memory_one();
    std::_Exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("memory   idle: the measuring process failed\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "memory") == 0) {
    cursor_memory();
    idle_memory();
    return 0;
  }
  const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const bool scale = argc > 3 && std::strcmp(argv[3], "scale") == 0;
  Engine engine("", "");
  std::printf("engine benchmark, %u hardware threads; %d runs after one warm-up\n",
              std::thread::hardware_concurrency(), runs);
  if (scale) {
    for (std::int64_t n : {10000ll, 1000000ll, 10000000ll}) {
      create_table(engine, n, true);
      query_and_cursor(engine, n, runs, "scale (INTEGER, DOUBLE, VARCHAR)");
    }
    return 0;
  }
  create_table(engine, rows, false);
  query_and_cursor(engine, rows, runs,
                   "INTEGER, BIGINT, DOUBLE, DECIMAL(15,2), DATE, TIMESTAMP, VARCHAR");
  open_latency(engine, runs);
  cursor_pair(engine);
  reader(engine, runs);
  return 0;
}
