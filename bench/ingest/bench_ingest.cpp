// Ingest through the real server and the gateway simulator, against DuckDB
// loading the same rows itself, measured in the same run.
//
//   insert : 1,000,000 rows of the engine benchmark's columns as 50,000-row
//            QUBZ packages, Z_DUCKDB_INGEST one after the other (and over four
//            registrations at once)   vs INSERT ... SELECT * FROM read_csv(...)
//   upsert, merge : 50,000-row packages into a keyed 1,000,000-row table (rows/s)
//   memory : the server's peak resident memory for one package
//   inflate: zlib's streaming inflater vs libdeflate's whole-buffer one
//   json   : Engine::ingest_rows vs INSERT ... SELECT * FROM read_json(...)
//
//   build/bench/ingest/bench_ingest [rows] [json_rows]
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/formats/formats.h"
#include "serve/process.h"
#include "serve/served.h"

using namespace std::chrono_literals;
using serve_test::Env;
using serve_test::Process;
using serve_test::Served;
using serve_test::TempDir;

namespace {

constexpr std::int64_t kPackageRows = 50000;

const char* kColumns =
    "c_int INTEGER, c_bigint BIGINT, c_double DOUBLE, c_decimal DECIMAL(15,2), c_date DATE, "
    "c_ts TIMESTAMP, c_text VARCHAR";

std::string range_sql(std::int64_t from, std::int64_t to) {
  return "SELECT range AS i FROM range(" + std::to_string(from) + ", " + std::to_string(to) + ")";
}

// The engine benchmark's rows for the numbers i of 'numbers' (a query with
// one column i), ordered by i; 'extra' adds select items.
std::string rows_of(const std::string& numbers, const std::string& extra = "") {
  return "SELECT (i % 2147483647)::INTEGER AS c_int, i * 7919 AS c_bigint, i / 7.0 AS c_double, "
         "(i * 1.25)::DECIMAL(15,2) AS c_decimal, DATE '2000-01-01' + (i % 10000)::INTEGER AS "
         "c_date, TIMESTAMP '2020-01-01 00:00:00' + to_seconds(i) AS c_ts, 'name_' || i || '_x' "
         "AS c_text" + extra + " FROM (" + numbers + ") t ORDER BY i";
}
std::string rows_sql(std::int64_t from, std::int64_t to) { return rows_of(range_sql(from, to)); }

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double best_of(int runs, const std::function<void()>& fn) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

std::string qubz(const std::string& bytes) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()) + 4, '\0');
  std::copy_n("QUBZ", 4, out.data());
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data() + 4);
  z.avail_out = static_cast<uInt>(out.size() - 4);
  deflate(&z, Z_FINISH);
  out.resize(4 + z.total_out);
  deflateEnd(&z);
  return out;
}

// The packages of 'sql' as binary sXML pages of 50,000 rows (the cursor's
// pages: ABAP column names, the engine's cell texts).
std::vector<std::string> pages_of(quib_rev::Engine& engine, const std::string& sql) {
  std::vector<std::string> pages;
  const quib_rev::OpenCursorResult c = engine.open_cursor(sql);
  while (true) {
    quib_rev::CursorPage p = engine.fetch(c.handle, kPackageRows);
    if (!p.xdata.empty()) pages.push_back(std::move(p.xdata));
    if (p.done) break;
  }
  engine.close_cursor(c.handle);
  return pages;
}

std::string json_string(const std::string& s) { return quib_rev::json_quote(s); }

std::string ingest_call(const std::string& target, const std::string& mode, const std::string& keys,
                        const std::string& op, const std::string& file) {
  return "{\"fm\":\"Z_DUCKDB_INGEST\",\"params\":{\"IV_TARGET\":" + json_string(target) +
         ",\"IV_MODE\":" + json_string(mode) + ",\"IV_KEYS\":" + json_string(keys) +
         ",\"IV_OP_COL\":" + json_string(op) + ",\"IV_XDATA\":{\"file\":" + json_string(file) +
         "}},\"exports\":[\"EV_ROWS_AFFECTED\",\"EV_ERROR\"]}";
}

std::string query_call(const std::string& sql) {
  return "{\"fm\":\"Z_DUCKDB_QUERY\",\"params\":{\"IV_SQL\":" + json_string(sql) +
         "},\"exports\":[\"EV_ROWS\",\"EV_ERROR\"]}";
}

bool ok(const std::string& answer) {
  return answer.find("\"EV_ERROR\":\"\"") != std::string::npos;
}

// Sends every call one after the other; the seconds they took together.
double run_calls(Served& s, const std::vector<std::string>& calls) {
  const auto t0 = std::chrono::steady_clock::now();
  for (const std::string& c : calls) {
    const std::string a = s.call_line(c);
    if (!ok(a)) {
      std::fprintf(stderr, "bench_ingest: call failed: %.300s\n", a.c_str());
      std::exit(1);
    }
  }
  return seconds_since(t0);
}

std::vector<std::string> write_packages(const TempDir& dir, const std::string& name,
                                        const std::vector<std::string>& pages,
                                        std::size_t* inflated = nullptr) {
  std::vector<std::string> files;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    files.push_back(dir.file(name + std::to_string(i) + ".qubz"));
    std::ofstream(files.back(), std::ios::binary) << qubz(pages[i]);
    if (inflated != nullptr) *inflated = std::max(*inflated, pages[i].size());
  }
  return files;
}

// A field of /proc/PID/status in KiB ("VmRSS:", "VmHWM:").
long vm_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

// The same work over 'registrations' connections at once (gwsim's bench mode).
double parallel_seconds(const std::string& calls_file, int registrations) {
  TempDir dir;
  const std::string port_file = dir.file("port");
  Process gw({serve_test::build_dir() + "/gwsim", "bench", "--listen", "127.0.0.1:0", "--port-file",
              port_file, "--registrations", std::to_string(registrations), "--calls", calls_file,
              "--repeat", "1", "--warmup", "1", "--timeout", "300"},
             Env{});
  const std::string port = serve_test::wait_for_port_file(port_file);
  Env env = serve_test::quiet_server_env(dir);
  env["QUIB_REV_GWHOST"] = "127.0.0.1";
  env["QUIB_REV_GWSERV"] = port;
  env["QUIB_REV_REG_COUNT"] = std::to_string(registrations);
  env["QUIB_REV_DB_PATH"] = ":memory:";
  Process server({serve_test::build_dir() + "/quib_rev_server", "serve"}, env);
  const std::string summary = gw.read_stdout_all(900s);
  gw.wait(60s);
  server.signal(SIGTERM);
  server.wait(60s);
  const auto p = summary.find("\"seconds\":");
  return p == std::string::npos ? -1 : std::atof(summary.c_str() + p + 10);
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const std::int64_t json_rows = argc > 2 ? std::atoll(argv[2]) : 20000;
  if (std::getenv("QUIB_REV_BUILD_DIR") == nullptr) {
    setenv("QUIB_REV_BUILD_DIR", QUIB_BENCH_BUILD_DIR, 1);
  }
  setenv("CORVANE_DISABLE_TELEMETRY", "1", 1);
  TempDir dir;
  quib_rev::Engine local("", "");

  // The rows as packages and as a CSV file.
  const std::vector<std::string> pages = pages_of(local, rows_sql(0, rows));
  std::size_t inflated_max = 0, plain_bytes = 0, packed_bytes = 0;
  const std::vector<std::string> files = write_packages(dir, "ins", pages, &inflated_max);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    plain_bytes += pages[i].size();
    std::ifstream in(files[i], std::ios::binary | std::ios::ate);
    packed_bytes += static_cast<std::size_t>(in.tellg());
  }
  const std::string csv = dir.file("rows.csv");
  local.query("COPY (" + rows_sql(0, rows) + ") TO " + quib_rev::sql_quote(csv) + " (HEADER)", 0);
  std::printf("ingest benchmark: %lld rows in %zu packages, %.1f MB sXML, %.1f MB as QUBZ\n",
              static_cast<long long>(rows), pages.size(), plain_bytes / 1e6, packed_bytes / 1e6);

  // Baseline: DuckDB reads the CSV file into a fresh table (best of 3).
  const double csv_s = best_of(3, [&] {
    local.query("CREATE OR REPLACE TABLE base (" + std::string(kColumns) + ")", 0);
    local.query("INSERT INTO base SELECT * FROM read_csv(" + quib_rev::sql_quote(csv) + ")", 0);
  });

  // Through the server, one package after the other (best of 3 runs).
  double ours_s = 1e300;
  {
    Served s(1, {{"QUIB_REV_DB_PATH", ":memory:"}});
    if (!s.listening()) {
      std::fprintf(stderr, "bench_ingest: server did not start:\n%s\n", s.server().stderr_text().c_str());
      return 1;
    }
    std::vector<std::string> calls;
    for (const std::string& f : files) calls.push_back(ingest_call("t", "INSERT", "", "", f));
    for (int run = 0; run < 3; ++run) {
      run_calls(s, {query_call("CREATE OR REPLACE TABLE t (" + std::string(kColumns) + ")")});
      ours_s = std::min(ours_s, run_calls(s, calls));
    }
    const std::string check = s.call_line(query_call("SELECT count(*) AS n FROM t"));
    if (check.find(":" + std::to_string(rows) + "}]") == std::string::npos) {
      std::fprintf(stderr, "bench_ingest: wrong row count: %.200s\n", check.c_str());
      return 1;
    }
    s.stop(SIGTERM);
  }
  std::printf("insert   server+gwsim %8.3f s  %9.0f rows/s   read_csv %8.3f s   ratio %.2f  (goal >= 0.5)\n",
              ours_s, rows / ours_s, csv_s, csv_s / ours_s);

  // The same packages over four registrations at once.
  {
    const std::string calls_file = dir.file("parallel.jsonl");
    std::ofstream out(calls_file);
    out << query_call("CREATE TABLE t (" + std::string(kColumns) + ")") << "\n";
    for (const std::string& f : files) out << ingest_call("t", "INSERT", "", "", f) << "\n";
    out.close();
    const double par_s = parallel_seconds(calls_file, 4);
    std::printf("insert   4 registrations %5.3f s  %9.0f rows/s                         ratio %.2f\n",
                par_s, rows / par_s, csv_s / par_s);
  }

  // Upsert and merge of 50,000-row packages into a keyed table of `rows` rows:
  // half of each package updates, half inserts; merge deletes every tenth.
  {
    const std::int64_t n = 4;
    std::vector<std::string> up_pages, merge_pages;
    const std::int64_t half = kPackageRows / 2;
    // Package p: 'half' existing keys from 'at' + p * half on, as many new ones.
    auto package = [&](std::int64_t at, std::int64_t p, const std::string& extra) {
      const std::int64_t a = at + p * half;
      return pages_of(local, rows_of(range_sql(a, a + half) + " UNION ALL " +
                                         range_sql(rows + a, rows + a + half),
                                     extra));
    };
    for (std::int64_t p = 0; p < n; ++p) {
      for (std::string& page : package(0, p, "")) up_pages.push_back(std::move(page));
      for (std::string& page :
           package(rows / 2, p, ", CASE WHEN i % 10 = 0 THEN 'D' ELSE 'U' END AS op")) {
        merge_pages.push_back(std::move(page));
      }
    }
    const auto up_files = write_packages(dir, "up", up_pages);
    const auto merge_files = write_packages(dir, "merge", merge_pages);
    Served s(1, {{"QUIB_REV_DB_PATH", ":memory:"}});
    run_calls(s, {query_call("CREATE TABLE k (" + std::string(kColumns) +
                             ", PRIMARY KEY (c_int)); INSERT INTO k " + rows_sql(0, rows))});
    std::vector<std::string> up_calls, merge_calls;
    for (const auto& f : up_files) up_calls.push_back(ingest_call("k", "UPSERT", "C_INT", "", f));
    for (const auto& f : merge_files) merge_calls.push_back(ingest_call("k", "MERGE", "C_INT", "OP", f));
    const double up_s = run_calls(s, up_calls);
    const double merge_s = run_calls(s, merge_calls);
    std::printf("upsert   %lld packages of %lld rows into %lld keyed rows: %9.0f rows/s\n",
                static_cast<long long>(n), static_cast<long long>(kPackageRows),
                static_cast<long long>(rows), n * kPackageRows / up_s);
    std::printf("merge    %lld packages of %lld rows (every tenth a delete):  %9.0f rows/s\n",
                static_cast<long long>(n), static_cast<long long>(kPackageRows),
                n * kPackageRows / merge_s);
    s.stop(SIGTERM);
  }

  // Peak resident memory for one package: the first one into a fresh server
  // (DuckDB's first work adds its own start-up), then one package when the
  // server is warm, its peak counted from the resident memory before it
  // (the kernel's peak is reset in between through clear_refs).
  {
    Served s(1, {{"QUIB_REV_DB_PATH", ":memory:"}});
    run_calls(s, {query_call("CREATE TABLE t (" + std::string(kColumns) + ")")});
    const pid_t pid = s.server().pid();
    const long before = vm_kib(pid, "VmRSS:");
    run_calls(s, {ingest_call("t", "INSERT", "", "", files[0])});
    const long first_peak = vm_kib(pid, "VmHWM:");
    run_calls(s, {ingest_call("t", "INSERT", "", "", files[1])});
    const long warm = vm_kib(pid, "VmRSS:");
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    run_calls(s, {ingest_call("t", "INSERT", "", "", files[2])});
    const long warm_peak = vm_kib(pid, "VmHWM:");
    const double mb = pages[2].size() / 1048576.0;
    std::printf("memory   package of %.1f MB inflated: first package peak +%.0f MB (%.2fx), "
                "warm server peak +%.0f MB over %.0f MB (%.2fx)  (goal <= 4x)\n",
                mb, (first_peak - before) / 1024.0, (first_peak - before) / 1024.0 / mb,
                (warm_peak - warm) / 1024.0, warm / 1024.0, (warm_peak - warm) / 1024.0 / mb);
    s.stop(SIGTERM);
  }

  // The two inflaters over the same packages.
  {
    std::vector<std::string> packed;
    for (const std::string& p : pages) packed.push_back(qubz(p));
    std::size_t out = 0;
    quib_rev::InflateBuffer buffer;
    const double z_s = best_of(3, [&] {
      for (const std::string& p : packed) {
        out += quib_rev::inflate_payload_zlib(p, ~std::size_t{0}, buffer).size();
      }
    });
    const double d_s = best_of(3, [&] {
      for (const std::string& p : packed) {
        out += quib_rev::inflate_payload(p, ~std::size_t{0}, buffer).size();
      }
    });
    std::printf("inflate  zlib %7.1f MB/s   inflate_payload (libdeflate) %7.1f MB/s   %.2fx\n",
                plain_bytes / 1e6 / z_s, plain_bytes / 1e6 / d_s, z_s / d_s);
  }

  // JSON rows in this process, against DuckDB reading the same text.
  {
    std::string text = "[";
    for (const std::string& r : local.query(rows_sql(0, json_rows), 0).rows) {
      text += (text.size() > 1 ? "," : "") + r;
    }
    text += "]";
    const std::string json_file = dir.file("rows.json");
    std::ofstream(json_file) << text;
    local.query("CREATE OR REPLACE TABLE j (" + std::string(kColumns) + ")", 0);
    const auto t0 = std::chrono::steady_clock::now();
    local.ingest_rows("j", text, quib_rev::IngestMode::Insert, {}, "", "", "");
    const double ours = seconds_since(t0);
    const double theirs = best_of(3, [&] {
      local.query("CREATE OR REPLACE TABLE jb (" + std::string(kColumns) + ")", 0);
      local.query("INSERT INTO jb SELECT * FROM read_json(" + quib_rev::sql_quote(json_file) + ")", 0);
    });
    std::printf("json     %lld rows: ingest_rows %9.0f rows/s   read_json %9.0f rows/s   ratio %.3f\n",
                static_cast<long long>(json_rows), json_rows / ours, json_rows / theirs,
                theirs / ours);
  }
  return 0;
}
