// --smoke: proves without any gateway that the RFC library answers and that
// DuckDB opens and runs a query. Writes no log line and opens no file.
#include <cstdio>
#include <exception>
#include <string>

#include "engine/engine.h"
#include "functions/functions.h"
#include "rfc/api/rfc.h"
#include "shell/shell.h"

namespace quib_rev {

namespace {

// The version text out of the row object {"v":"..."}; the row itself when it
// has another shape.
std::string version_of_row(const std::string& row) {
  const std::string head = "{\"v\":\"";
  if (row.size() >= head.size() + 2 && row.compare(0, head.size(), head) == 0 &&
      row.compare(row.size() - 2, 2, "\"}") == 0) {
    return row.substr(head.size(), row.size() - head.size() - 2);
  }
  return row;
}

}  // namespace

int run_smoke_test() {
  std::uint32_t major = 0, minor = 0, patch = 0;
  std::string version;
  try {
    version = from_sapuc(RfcGetVersion(&major, &minor, &patch));
  } catch (const std::exception&) {
    version.clear();
  }
  if (version.empty()) {
    std::fputs("quib-rev smoke FAILED: RfcGetVersion returned no version\n", stderr);
    return 1;
  }
  std::string duckdb;
  try {
    Engine engine("", "");
    const JsonQueryResult result = engine.query("SELECT version() AS v", 0);
    duckdb = result.rows.empty() ? std::string() : version_of_row(result.rows.front());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quib-rev smoke FAILED: DuckDB self-check threw: %s\n", e.what());
    return 1;
  }
  std::printf("quib-rev smoke ok: %s %s (%u.%u.%u); DuckDB %s\n", "RFC backend", version.c_str(),
              major, minor, patch, duckdb.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace quib_rev
