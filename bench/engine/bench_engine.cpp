// Engine throughput against DuckDB's own writers on the same 1,000,000 rows.
//
//   query  : Engine::query without a limit   vs COPY ... TO '/dev/null' (FORMAT JSON)
//   cursor : all cursor pages of 8,192 rows  vs COPY ... TO '/dev/null' (FORMAT CSV)
//   reader : read_bxml_table over the pages  vs memcpy of the same bytes
//
// Each figure is the best of several runs; a ratio is baseline time divided
// by our time, so 1.0 means as fast as the baseline and more is faster.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace {

using quib_rev::Engine;

double best_seconds(int runs, const std::function<void()>& fn) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
  }
  return best;
}

void report(const char* name, double ours, const char* baseline_name, double baseline) {
  std::printf("%-7s ours %8.3f s   %-28s %8.3f s   ratio %.2f\n", name, ours, baseline_name,
              baseline, baseline / ours);
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  Engine engine("", "");
  engine.query(
      "CREATE TABLE bench AS SELECT "
      "(i % 2147483647)::INTEGER AS c_int, i * 7919 AS c_bigint, i / 7.0 AS c_double, "
      "(i * 1.25)::DECIMAL(15,2) AS c_decimal, DATE '2000-01-01' + (i % 10000)::INTEGER AS c_date, "
      "TIMESTAMP '2020-01-01 00:00:00' + to_seconds(i) AS c_ts, 'name_' || i || '_x' AS c_text "
      "FROM range(" + std::to_string(rows) + ") t(i)",
      0);
  const std::string select = "SELECT * FROM bench";
  std::printf("engine benchmark: %lld rows of INTEGER, BIGINT, DOUBLE, DECIMAL(15,2), DATE, "
              "TIMESTAMP, VARCHAR; best of %d runs\n",
              static_cast<long long>(rows), runs);

  // 1. JSON rows.
  std::size_t json_rows = 0;
  double query_s = best_seconds(runs, [&] { json_rows = engine.query(select, 0).rows.size(); });
  double copy_json_s = best_seconds(runs, [&] {
    engine.query("COPY (" + select + ") TO '/dev/null' (FORMAT JSON)", 0);
  });
  report("query", query_s, "COPY TO /dev/null JSON", copy_json_s);

  // 2. Cursor pages. Each page is dropped once fetched, as the server drops
  // it once sent; the pages for the reader are collected in a separate pass.
  auto read_all_pages = [&](std::vector<std::string>* keep) {
    std::int64_t fetched = 0;
    quib_rev::OpenCursorResult c = engine.open_cursor(select);
    while (true) {
      quib_rev::CursorPage p = engine.fetch(c.handle, 8192);
      fetched += p.fetched;
      if (keep != nullptr && !p.xdata.empty()) keep->push_back(std::move(p.xdata));
      if (p.done) break;
    }
    engine.close_cursor(c.handle);
    return fetched;
  };
  std::int64_t page_rows = 0;
  double cursor_s = best_seconds(runs, [&] { page_rows = read_all_pages(nullptr); });
  std::vector<std::string> pages;
  read_all_pages(&pages);
  double copy_csv_s = best_seconds(runs, [&] {
    engine.query("COPY (" + select + ") TO '/dev/null' (FORMAT CSV)", 0);
  });
  report("cursor", cursor_s, "COPY TO /dev/null CSV", copy_csv_s);

  // 3. Reading the pages back.
  std::size_t bytes = 0;
  for (const auto& p : pages) bytes += p.size();
  std::size_t cells = 0;
  double reader_s = best_seconds(runs, [&] {
    cells = 0;
    for (const auto& p : pages) {
      quib_rev::read_bxml_table(
          p, [](const std::vector<std::string>&) {},
          [&](const std::vector<quib_rev::BxmlCell>& row) { cells += row.size(); });
    }
  });
  std::vector<char> target(bytes);
  double memcpy_s = best_seconds(runs, [&] {
    std::size_t at = 0;
    for (const auto& p : pages) {
      std::memcpy(target.data() + at, p.data(), p.size());
      at += p.size();
    }
    asm volatile("" : : "r"(target.data()) : "memory");
  });
  report("reader", reader_s, "memcpy of the page bytes", memcpy_s);

  std::printf("checks: %zu JSON rows, %lld cursor rows in %zu pages (%zu bytes), %zu cells read\n",
              json_rows, static_cast<long long>(page_rows), pages.size(), bytes, cells);
  return json_rows == static_cast<std::size_t>(rows) && page_rows == rows ? 0 : 1;
}
