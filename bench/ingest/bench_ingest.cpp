// Ingest through the real server and the gateway simulator, against DuckDB
// loading the same rows itself, measured in the same run. gwsim sends every
// request in records of at most 28,000 bytes, as a gateway does; in its
// bench mode the requests are built once, before the clock starts.
//
//   insert : 1,000,000 rows of the engine benchmark's columns as 50,000-row
//            packages (QUBZ, then plain), Z_DUCKDB_INGEST one after the other
//            on one registration and over four at once
//                                     vs INSERT ... SELECT * FROM read_csv(...)
//   upsert, merge : 50,000-row packages into a keyed 1,000,000-row table (rows/s)
//   memory : the server's peak resident memory for one package (QUBZ, plain,
//            and a plain package of about 58 MB), and for plain packages of
//            many small cells (five short columns, about 1.2 and 53 MB, the
//            larger one also into a database file over five registrations);
//            the inflate buffers kept after packages, as the budget counts them
//   inflate: zlib's streaming inflater vs libdeflate's whole-buffer one
//   json   : Engine::ingest_rows (insert, and upsert by key) vs
//            INSERT ... SELECT * FROM read_json(...); then 500,000 rows through
//            the server as JSON and as one plain sXML package (time, CPU),
//            and the peak memory of the JSON call
//
//   build/bench/ingest/bench_ingest [rows] [json_rows]
//   build/bench/ingest/bench_ingest json [json_rows]     (the JSON lines only)
//   build/bench/ingest/bench_ingest memory               (the memory lines only)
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
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/formats/formats.h"
#include "serve/process.h"
#include "serve/served.h"  // quiet_server_env, wait_for_port_file

using namespace std::chrono_literals;
using serve_test::Env;
using serve_test::Process;
using serve_test::TempDir;

namespace {

constexpr std::int64_t kPackageRows = 50000;
// JSON rows through the server: about 75 MB of JSON, 55 MB as plain sXML.
constexpr std::int64_t kServerJsonRows = 500000;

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

// Rows of many small cells: five short columns, as a material's plant data.
const char* kNarrowColumns =
    "mandt VARCHAR, matnr VARCHAR, maktx VARCHAR, datbi DATE, menge DECIMAL(13,3)";
std::string narrow_rows_sql(std::int64_t rows) {
  return "SELECT '100' AS mandt, 'MAT' || lpad(i::VARCHAR, 15, '0') AS matnr, 'Material number ' || "
         "i AS maktx, DATE '2000-01-01' + (i % 10000)::INTEGER AS datbi, (i % 100000) * 0.125 AS "
         "menge FROM (" + range_sql(0, rows) + ") t ORDER BY i";
}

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
  return quib_rev::deflate_payload(bytes, false, Z_DEFAULT_COMPRESSION);
}

// The packages of 'sql' as binary sXML pages of 50,000 rows (the cursor's
// pages: ABAP column names, the engine's cell texts).
std::vector<std::string> pages_of(quib_rev::Engine& engine, const std::string& sql,
                                  std::int64_t page_rows = kPackageRows) {
  std::vector<std::string> pages;
  const quib_rev::OpenCursorResult c = engine.open_cursor(sql);
  while (true) {
    quib_rev::CursorPage p = engine.fetch(c.handle, page_rows);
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

// An insert of the JSON rows in 'file' (sent as IV_DATA).
std::string json_ingest_call(const std::string& target, const std::string& file) {
  return "{\"fm\":\"Z_DUCKDB_INGEST\",\"params\":{\"IV_TARGET\":" + json_string(target) +
         ",\"IV_MODE\":\"INSERT\",\"IV_DATA\":{\"file\":" + json_string(file) +
         "}},\"exports\":[\"EV_ROWS_AFFECTED\",\"EV_ERROR\"]}";
}

std::string query_call(const std::string& sql) {
  return "{\"fm\":\"Z_DUCKDB_QUERY\",\"params\":{\"IV_SQL\":" + json_string(sql) +
         "},\"exports\":[\"EV_ROWS\",\"EV_ERROR\"]}";
}

bool ok(const std::string& answer) {
  return answer.find("\"EV_ERROR\":\"\"") != std::string::npos;
}

// The pages as package files, QUBZ-compressed or plain.
std::vector<std::string> write_packages(const TempDir& dir, const std::string& name,
                                        const std::vector<std::string>& pages, bool compress = true) {
  std::vector<std::string> files;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    files.push_back(dir.file(name + std::to_string(i) + (compress ? ".qubz" : ".bxml")));
    std::ofstream(files.back(), std::ios::binary) << (compress ? qubz(pages[i]) : pages[i]);
  }
  return files;
}

// A calls file for gwsim's bench mode: the table's creation, then one
// INSERT package per file. The creation is the warm-up call; the timed calls
// (the file once, from its second line round to its first) end with it
// again, a no-op.
std::string calls_file(const TempDir& dir, const std::string& name,
                       const std::vector<std::string>& files) {
  const std::string path = dir.file(name + ".jsonl");
  std::ofstream out(path);
  out << query_call("CREATE TABLE IF NOT EXISTS t (" + std::string(kColumns) + ")") << "\n";
  for (const std::string& f : files) out << ingest_call("t", "INSERT", "", "", f) << "\n";
  return path;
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

// The CPU seconds process 'pid' has used (user and system, all threads).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis: state is the 3rd field,
  // utime the 14th and stime the 15th.
  std::size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = at + 2; i <= stat.size(); ++i) {
    if (i == stat.size() || stat[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += stat[i];
    }
  }
  if (fields.size() < 13) return -1;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / tick;
}

// A member of gwsim's bench summary line (-1 when missing).
double member(const std::string& line, const std::string& name) {
  const auto p = line.find("\"" + name + "\":");
  return p == std::string::npos ? -1 : std::atof(line.c_str() + p + name.size() + 3);
}

// The calls of 'calls_file' through gwsim's bench mode (prebuilt requests in
// 28,000-byte records) against a fresh server with 'registrations'
// registrations; the first call goes first and is not timed. The seconds of
// the timed calls; exits when a call failed.
double bench_seconds(const std::string& calls_file, int registrations) {
  TempDir dir;
  serve_test::GwsimBench bench(dir, calls_file, registrations,
                               {"--repeat", "1", "--warmup", "1", "--timeout", "300"},
                               {{"QUIB_REV_DB_PATH", ":memory:"}});
  if (!bench.server) {
    std::fprintf(stderr, "bench_ingest: gwsim did not start: %s\n", bench.gateway->stderr_text().c_str());
    std::exit(1);
  }
  Process& gw = *bench.gateway;
  Process& server = *bench.server;
  const std::string summary = gw.read_stdout_all(900s);
  gw.wait(60s);
  server.signal(SIGTERM);
  server.wait(60s);
  if (member(summary, "seconds") <= 0 || member(summary, "failed_calls") != 0) {
    std::fprintf(stderr, "bench_ingest: bench run failed: %s\n%s\n", summary.c_str(),
                 gw.stderr_text().c_str());
    std::exit(1);
  }
  return member(summary, "seconds");
}

// The first 'rows' rows as JSON rows (the engine's own row texts), written
// to 'file' too.
std::string json_rows_text(quib_rev::Engine& local, std::int64_t rows, const std::string& file) {
  std::string text = "[";
  for (const std::string& r : local.query(rows_sql(0, rows), 0).rows) {
    text += (text.size() > 1 ? "," : "") + r;
  }
  text += "]";
  std::ofstream(file, std::ios::binary) << text;
  return text;
}

// JSON rows in this process (insert, and upsert by key), against DuckDB
// reading the same text into the same table.
void json_rows_vs_read_json(quib_rev::Engine& local, const TempDir& dir, std::int64_t json_rows) {
  const std::string json_file = dir.file("rows.json");
  const std::string text = json_rows_text(local, json_rows, json_file);
  // Each best of 3, as the baseline: insert into a fresh table, then
  // upsert of the same rows (every one matches its row).
  const double ours = best_of(3, [&] {
    local.query("CREATE OR REPLACE TABLE j (" + std::string(kColumns) + ")", 0);
    local.ingest_rows("j", text, quib_rev::IngestMode::Insert, {}, "", "", "");
  });
  const double upsert = best_of(3, [&] {
    local.ingest_rows("j", text, quib_rev::IngestMode::Upsert, {"c_bigint"}, "", "", "");
  });
  const double theirs = best_of(3, [&] {
    local.query("CREATE OR REPLACE TABLE jb (" + std::string(kColumns) + ")", 0);
    local.query("INSERT INTO jb SELECT * FROM read_json(" + quib_rev::sql_quote(json_file) + ")", 0);
  });
  std::printf("json     %lld rows: ingest_rows %9.0f rows/s (upsert %9.0f rows/s)   read_json %9.0f "
              "rows/s   ratio %.3f  (goal >= 0.25)\n",
              static_cast<long long>(json_rows), json_rows / ours, json_rows / upsert,
              json_rows / theirs, theirs / ours);
}

// gwsim in call mode, sending each request in 28,000-byte records as a
// gateway does, and the server behind it: one call at a time, so that the
// server's memory can be read between calls.
class Gateway {
 public:
  // 'file_db': a database file in the gateway's folder, else in memory;
  // gwsim sends the calls round-robin over 'registrations'.
  explicit Gateway(bool file_db = false, int registrations = 1) {
    const std::string port_file = dir_.file("port");
    gw_ = std::make_unique<Process>(
        std::vector<std::string>{serve_test::build_dir() + "/gwsim", "--listen", "127.0.0.1:0",
                                 "--port-file", port_file, "--calls", "-", "--split", "28000",
                                 "--timeout", "300", "--registrations",
                                 std::to_string(registrations)},
        Env{});
    Env env = serve_test::quiet_server_env(dir_);
    env["QUIB_REV_GWHOST"] = "127.0.0.1";
    env["QUIB_REV_GWSERV"] = serve_test::wait_for_port_file(port_file);
    env["QUIB_REV_REG_COUNT"] = std::to_string(registrations);
    env["QUIB_REV_DB_PATH"] = file_db ? dir_.file("bench.duckdb") : ":memory:";
    server_ = std::make_unique<Process>(
        std::vector<std::string>{serve_test::build_dir() + "/quib_rev_server", "serve"}, env);
    if (!server_->wait_stderr("listening (Ctrl-C to stop)", 60s)) {
      std::fprintf(stderr, "bench_ingest: server did not start:\n%s\n", server_->stderr_text().c_str());
      std::exit(1);
    }
  }
  ~Gateway() {
    gw_->close_stdin();
    gw_->wait(60s);
    server_->signal(SIGTERM);
    server_->wait(60s);
  }
  void call(const std::string& line) {
    gw_->write_stdin(line + "\n");
    const auto answer = gw_->read_stdout_line(300s);
    if (!answer || !ok(*answer)) {
      std::fprintf(stderr, "bench_ingest: call failed: %.300s\n", answer ? answer->c_str() : "(none)");
      std::exit(1);
    }
  }
  pid_t pid() const { return server_->pid(); }

 private:
  TempDir dir_;
  std::unique_ptr<Process> gw_, server_;
};

// JSON rows through the server against the same rows as one plain binary
// package, into a database file on one registration: the wall time and the
// server's CPU seconds of each call (best of 3, each into a fresh table),
// DuckDB's read_json of the same text in this process, and the peak memory
// of a JSON call on a warm server over its request (IV_DATA), counted from
// the resident memory of the idle server before it.
void json_through_the_server(quib_rev::Engine& local, const TempDir& dir, std::int64_t rows) {
  const std::string json_file = dir.file("server_rows.json");
  const std::string text = json_rows_text(local, rows, json_file);
  const std::vector<std::string> page = pages_of(local, rows_sql(0, rows), rows);
  const std::string plain_file = write_packages(dir, "server_rows", page, false).at(0);

  Gateway g(true);
  const std::string create = query_call("CREATE OR REPLACE TABLE t (" + std::string(kColumns) + ")");
  struct Cost {
    double seconds = 1e300;
    double cpu = 1e300;
  };
  auto best = [&](const std::string& call) {
    Cost c;
    for (int i = 0; i < 3; ++i) {
      g.call(create);
      const double cpu0 = cpu_seconds(g.pid());
      const auto t0 = std::chrono::steady_clock::now();
      g.call(call);
      c.seconds = std::min(c.seconds, seconds_since(t0));
      c.cpu = std::min(c.cpu, cpu_seconds(g.pid()) - cpu0);
    }
    return c;
  };
  const Cost json = best(json_ingest_call("t", json_file));
  const Cost binary = best(ingest_call("t", "INSERT", "", "", plain_file));
  const double read_json = best_of(3, [&] {
    local.query("CREATE OR REPLACE TABLE jr (" + std::string(kColumns) + ")", 0);
    local.query("INSERT INTO jr SELECT * FROM read_json(" + quib_rev::sql_quote(json_file) + ")", 0);
  });
  // The engine's part alone, in this process: reading and loading the text
  // against reading and loading the package.
  const double rows_s = best_of(3, [&] {
    local.query("CREATE OR REPLACE TABLE jr (" + std::string(kColumns) + ")", 0);
    local.ingest_rows("jr", text, quib_rev::IngestMode::Insert, {}, "", "", "");
  });
  const double xdata_s = best_of(3, [&] {
    local.query("CREATE OR REPLACE TABLE jr (" + std::string(kColumns) + ")", 0);
    local.ingest_xdata("jr", page.at(0), quib_rev::IngestMode::Insert, {}, "", "", "", "");
  });
  std::printf("json     %lld rows in this process: ingest_rows %.3f s, ingest_xdata of the same rows "
              "as plain sXML %.3f s: JSON/binary %.2f  (goal <= 1)\n",
              static_cast<long long>(rows), rows_s, xdata_s, rows_s / xdata_s);
  const double json_mb = text.size() / 1e6;
  const double binary_mb = page.at(0).size() / 1e6;
  std::printf("json     %lld rows through the server into a database file: JSON rows (%.1f MB) "
              "%.3f s, %.2f CPU-s; the same rows as one plain sXML package (%.1f MB) %.3f s, "
              "%.2f CPU-s: JSON/binary CPU %.2f, time %.2f  (goal <= 1); per MB sent: %.1f and "
              "%.1f CPU-ms, %.2f\n",
              static_cast<long long>(rows), json_mb, json.seconds, json.cpu, binary_mb,
              binary.seconds, binary.cpu, json.cpu / binary.cpu, json.seconds / binary.seconds,
              1000 * json.cpu / json_mb, 1000 * binary.cpu / binary_mb,
              (json.cpu / json_mb) / (binary.cpu / binary_mb));
  std::printf("json     read_json of the same text in this process %.3f s: ratio %.2f of the JSON "
              "rows through the server\n",
              read_json, read_json / json.seconds);
  std::fflush(stdout);

  g.call(create);
  g.call(json_ingest_call("t", json_file));
  g.call(create);
  std::this_thread::sleep_for(6s);  // idle: what the calls freed is given back
  const long before = vm_kib(g.pid(), "VmRSS:");
  std::ofstream("/proc/" + std::to_string(g.pid()) + "/clear_refs") << "5";
  g.call(json_ingest_call("t", json_file));
  const long peak = vm_kib(g.pid(), "VmHWM:");
  const double mb = text.size() / 1048576.0;
  std::printf("memory   JSON rows package of %5.1f MB into a database file: peak +%.0f MB over %.0f MB "
              "(%.2fx)  (goal <= 4x)\n",
              mb, (peak - before) / 1024.0, before / 1024.0, (peak - before) / 1024.0 / mb);
  std::fflush(stdout);
}

// The inflate buffers the engine keeps after compressed packages inflated
// on four threads at once (each buffer keeps up to 64 MiB): what the inflate
// budget counts for them, against the resident memory their release gives
// back.
void kept_inflate_buffers(const std::string& page) {
  quib_rev::Engine engine("", "");
  engine.query("CREATE TABLE t (" + std::string(kColumns) + ")", 0);
  const std::string package = qubz(page);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      engine.ingest_xdata("t", package, quib_rev::IngestMode::Insert, {}, "", "", "", "");
    });
  }
  for (std::thread& t : threads) t.join();
  const std::size_t counted = engine.inflate_budget.in_use();
  const long before = vm_kib(getpid(), "VmRSS:");
  const std::size_t released = engine.inflate_pool.release_unused();
  const long after = vm_kib(getpid(), "VmRSS:");
  const double given_back = (before - after) / 1024.0;
  std::printf("inflate  buffers kept after 4 packages of %.1f MB at once: %.1f MB counted in the "
              "inflate budget, %.1f MB of buffers released, %.1f MB resident given back (counted "
              "%.2fx what was resident)\n",
              page.size() / 1048576.0, counted / 1048576.0, released / 1048576.0, given_back,
              counted / 1048576.0 / given_back);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // "json [json_rows]": only the JSON rows against read_json.
  const bool json_only = argc > 1 && std::string(argv[1]) == "json";
  const bool memory_only = argc > 1 && std::string(argv[1]) == "memory";
  const std::int64_t rows =
      memory_only ? kPackageRows : argc > 1 && !json_only ? std::atoll(argv[1]) : 1000000;
  const std::int64_t json_rows = argc > 2 ? std::atoll(argv[2]) : 100000;
  if (std::getenv("QUIB_REV_BUILD_DIR") == nullptr) {
    setenv("QUIB_REV_BUILD_DIR", QUIB_BENCH_BUILD_DIR, 1);
  }
  setenv("CORVANE_DISABLE_TELEMETRY", "1", 1);
  TempDir dir;
  quib_rev::Engine local("", "");
  if (json_only) {
    json_rows_vs_read_json(local, dir, json_rows);
    json_through_the_server(local, dir, kServerJsonRows);
    return 0;
  }

  // The rows as packages and as a CSV file.
  const std::vector<std::string> pages = pages_of(local, rows_sql(0, rows));
  std::size_t plain_bytes = 0, packed_bytes = 0;
  const std::vector<std::string> files = write_packages(dir, "ins", pages);
  const std::vector<std::string> plain_files = write_packages(dir, "plain", pages, false);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    plain_bytes += pages[i].size();
    std::ifstream in(files[i], std::ios::binary | std::ios::ate);
    packed_bytes += static_cast<std::size_t>(in.tellg());
  }
  const std::string csv = dir.file("rows.csv");
  local.query("COPY (" + rows_sql(0, rows) + ") TO " + quib_rev::sql_quote(csv) + " (HEADER)", 0);
  std::printf("ingest benchmark: %lld rows in %zu packages, %.1f MB sXML, %.1f MB as QUBZ\n",
              static_cast<long long>(rows), pages.size(), plain_bytes / 1e6, packed_bytes / 1e6);

  const bool upsert_only = std::getenv("UPSERT_ONLY") != nullptr;
  if (!memory_only) {
    if (!upsert_only) {
    // Baseline: DuckDB reads the CSV file into a fresh table (best of 3).
    const double csv_s = best_of(3, [&] {
      local.query("CREATE OR REPLACE TABLE base (" + std::string(kColumns) + ")", 0);
      local.query("INSERT INTO base SELECT * FROM read_csv(" + quib_rev::sql_quote(csv) + ")", 0);
    });
    std::printf("read_csv baseline %.3f s  %9.0f rows/s\n", csv_s, rows / csv_s);
    // Reference only: the same on one DuckDB thread. The server applies one
    // package on one thread, so one registration is bounded by this figure.
    const double csv1_s = best_of(3, [&] {
      local.query("SET threads = 1", 0);
      local.query("CREATE OR REPLACE TABLE base (" + std::string(kColumns) + ")", 0);
      local.query("INSERT INTO base SELECT * FROM read_csv(" + quib_rev::sql_quote(csv) + ")", 0);
      local.query("RESET threads", 0);
    });
    std::printf("read_csv on one thread %.3f s  %9.0f rows/s  (reference for one registration)\n",
                csv1_s, rows / csv1_s);

    // Reference only: the plain packages applied in this process, one after the
    // other, without the RFC path (what the engine costs on its own).
    const double engine_s = best_of(3, [&] {
      local.query("CREATE OR REPLACE TABLE base (" + std::string(kColumns) + ")", 0);
      for (const std::string& page : pages) {
        local.ingest_xdata("base", page, quib_rev::IngestMode::Insert, {}, "", "", "", "");
      }
    });
    std::printf("ingest_xdata in process, plain, one after the other %.3f s  %9.0f rows/s  (reference)\n",
                engine_s, rows / engine_s);

    // Through the server: gwsim's bench mode sends the packages as prebuilt
    // requests in 28,000-byte records, one registration taking them one after
    // the other, or four at once (best of 3 fresh servers each).
    const std::string qubz_calls = calls_file(dir, "qubz", files);
    const std::string plain_calls = calls_file(dir, "plain", plain_files);
    for (const auto& [form, calls] : {std::pair<const char*, std::string>{"QUBZ ", qubz_calls},
                                      std::pair<const char*, std::string>{"plain", plain_calls}}) {
      for (int registrations : {1, 4}) {
        double best = 1e300;
        for (int run = 0; run < 3; ++run) best = std::min(best, bench_seconds(calls, registrations));
        std::printf("insert   %s %d registration%s %7.3f s  %9.0f rows/s   ratio %.2f  (goal >= %.1f)\n",
                    form, registrations, registrations == 1 ? " " : "s", best, rows / best,
                    csv_s / best, registrations == 1 ? 0.5 : 1.0);
        if (registrations == 1) {
          std::printf("         %s 1 registration vs read_csv on one thread:      ratio %.2f\n", form,
                      csv1_s / best);
        }
      }
    }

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
      Gateway g;
      g.call(query_call("CREATE TABLE k (" + std::string(kColumns) + ", PRIMARY KEY (c_int)); INSERT INTO k " +
                        rows_sql(0, rows)));
      auto run_calls = [&g](const std::vector<std::string>& calls) {
        const auto t0 = std::chrono::steady_clock::now();
        for (const std::string& c : calls) g.call(c);
        return seconds_since(t0);
      };
      std::vector<std::string> up_calls, merge_calls;
      for (const auto& f : up_files) up_calls.push_back(ingest_call("k", "UPSERT", "C_INT", "", f));
      for (const auto& f : merge_files) merge_calls.push_back(ingest_call("k", "MERGE", "C_INT", "OP", f));
      const double up_s = run_calls(up_calls);
      const double merge_s = run_calls(merge_calls);
      std::printf("upsert   %lld packages of %lld rows into %lld keyed rows: %9.0f rows/s\n",
                  static_cast<long long>(n), static_cast<long long>(kPackageRows),
                  static_cast<long long>(rows), n * kPackageRows / up_s);
      std::printf("merge    %lld packages of %lld rows (every tenth a delete):  %9.0f rows/s\n",
                  static_cast<long long>(n), static_cast<long long>(kPackageRows),
                  n * kPackageRows / merge_s);
    }

  }

  if (upsert_only) return 0;
  // Peak resident memory for one package on a warm server (two packages of
  // the same kind before it), counted from the resident memory of the idle
  // server before it (the kernel's peak is reset in between through
  // clear_refs): a
  // compressed and a plain 50,000-row package, and a plain one of 450,000
  // rows (about 58 MB); then plain packages of many small cells, five short
  // columns a row, of 13,000 and 558,766 rows (about 1.2 and 53 MB), the
  // larger one also into a database file.
  {
    const std::vector<std::string> big_pages = pages_of(local, rows_sql(0, 450000), 450000);
    const std::vector<std::string> big_files = write_packages(dir, "big", big_pages, false);
    const std::vector<std::string> narrow_small = pages_of(local, narrow_rows_sql(13000), 13000);
    const std::vector<std::string> narrow_big = pages_of(local, narrow_rows_sql(558766), 558766);
    const std::vector<std::string> narrow_files =
        write_packages(dir, "narrow", {narrow_small[0], narrow_big[0]}, false);
    struct Kind {
      const char* name;
      const char* columns;
      std::string file;
      std::size_t bytes;  // the package's sXML, inflated
      bool file_db = false;
      int registrations = 1;
    } kinds[] = {
        {"QUBZ ", kColumns, files[0], pages[0].size()},
        {"plain", kColumns, plain_files[0], pages[0].size()},
        {"plain", kColumns, big_files[0], big_pages[0].size()},
        {"plain, 5 short columns,", kNarrowColumns, narrow_files[0], narrow_small[0].size()},
        {"plain, 5 short columns,", kNarrowColumns, narrow_files[1], narrow_big[0].size()},
        // As a server runs by default: into a file, over five registrations
        // (the measured package is the first of its registration).
        {"plain, 5 short columns, file database, 5 registrations,", kNarrowColumns,
         narrow_files[1], narrow_big[0].size(), true, 5},
    };
    for (const Kind& k : kinds) {
      Gateway g(k.file_db, k.registrations);
      g.call(query_call("CREATE TABLE t (" + std::string(k.columns) + ")"));
      for (int i = 0; i < 2; ++i) g.call(ingest_call("t", "INSERT", "", "", k.file));
      // Idle for longer than a registration's 5-second read: what a
      // connection keeps for the next request is given back by then.
      std::this_thread::sleep_for(6s);
      const long before = vm_kib(g.pid(), "VmRSS:");
      std::ofstream("/proc/" + std::to_string(g.pid()) + "/clear_refs") << "5";
      g.call(ingest_call("t", "INSERT", "", "", k.file));
      const long peak = vm_kib(g.pid(), "VmHWM:");
      const double mb = k.bytes / 1048576.0;
      std::printf("memory   %s package of %5.1f MB: peak +%.0f MB over %.0f MB (%.2fx)  (goal <= 4x)\n",
                  k.name, mb, (peak - before) / 1024.0, before / 1024.0, (peak - before) / 1024.0 / mb);
      std::fflush(stdout);
    }
    kept_inflate_buffers(big_pages[0]);
  }

  if (memory_only || upsert_only) return 0;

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

  json_rows_vs_read_json(local, dir, json_rows);
  json_through_the_server(local, dir, kServerJsonRows);
  return 0;
}
