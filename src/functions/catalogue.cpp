// The nine function modules: their parameters, their descriptions in the RFC
// library and the installation of their handlers.
#include <array>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "functions/functions.h"
#include "log/log.h"

namespace quib_rev {

namespace {

// Z_DUCKDB_* parameters: STRING/XSTRING with both lengths 0, imports
// optional, exports not. STFC_CONNECTION: CHAR 255 (510 bytes in Unicode).
constexpr ParameterSpec in(const char* name, std::int32_t type = kAbapString) {
  return {name, type, kImport, 0, 0, true};
}
constexpr ParameterSpec out(const char* name, std::int32_t type = kAbapString) {
  return {name, type, kExport, 0, 0, false};
}
// Optionality follows from the direction: with kImport the last member is true, so a caller may
// leave REQUTEXT out, while ECHOTEXT and RESPTEXT get false. The two lengths describe the same 255
// characters, at one byte and at two bytes each.
constexpr ParameterSpec chars(const char* name, std::uint32_t direction) {
  return {name, kAbapChar, direction, 255, 510, direction == kImport};
}

constexpr ParameterSpec kPing[] = {chars("REQUTEXT", kImport), chars("ECHOTEXT", kExport),
                                   chars("RESPTEXT", kExport)};
// Without a type argument a parameter is a STRING, so EV_ROW_COUNT is declared as text, like the
// other counts in these tables.
constexpr ParameterSpec kQuery[] = {in("IV_SQL"), out("EV_COLUMNS"), out("EV_ROWS"),
                                    out("EV_ROW_COUNT"), out("EV_ERROR")};
constexpr ParameterSpec kIngest[] = {
    in("IV_TARGET"), in("IV_MODE"),     in("IV_KEYS"), in("IV_PARQUET_OUT"),
    in("IV_INIT_SQL"), in("IV_DDL"),    in("IV_DATA"), in("IV_XDATA", kAbapXString),
    in("IV_OP_COL"), out("EV_ROWS_AFFECTED"), out("EV_ERROR")};
constexpr ParameterSpec kSnapshotMerge[] = {in("IV_TARGET"), in("IV_STAGING"), in("IV_KEYS"),
                                            out("EV_INS"),   out("EV_UPD"),    out("EV_DEL"),
                                            out("EV_ERROR")};
constexpr ParameterSpec kOpen[] = {in("IV_SQL"), out("EV_HANDLE"), out("EV_COLUMNS"),
                                   out("EV_ERROR")};
// IV_PAGE_ROWS is text too; page_rows_from_text turns it into a number and takes 8192 for a blank
// value.
constexpr ParameterSpec kFetch[] = {in("IV_HANDLE"),  in("IV_PAGE_ROWS"),
                                    out("EV_XDATA", kAbapXString), out("EV_FETCHED"),
                                    out("EV_DONE"),   out("EV_ERROR")};
constexpr ParameterSpec kClose[] = {in("IV_HANDLE"), out("EV_ERROR")};
// handle_cdc_plan gives empty imports a meaning: source, keys, mode and platform fall back to the
// target's stored registration, and an empty IV_ACTION means PROVISION.
constexpr ParameterSpec kCdcPlan[] = {in("IV_TARGET"),   in("IV_SOURCE"), in("IV_KEYS"),
                                      in("IV_MODE"),     in("IV_PLATFORM"), in("IV_ACTION"),
                                      out("EV_PLAN"),    out("EV_ERROR")};
// EV_APPLIED is a flag in text form, "X" or empty; the counts and EV_PRUNE are decimal text.
constexpr ParameterSpec kCdcApply[] = {in("IV_TARGET"), in("IV_STAGING"), in("IV_KEYS"),
                                       out("EV_INS"),   out("EV_UPD"),    out("EV_DEL"),
                                       out("EV_PRUNE"), out("EV_APPLIED"), out("EV_ERROR")};

// The row order is a contract: the *_function_desc functions below address rows by position. The
// names are one as well, since module_spec ends the process when a handler asks for a name that
// has no row here.
const FunctionModuleSpec kCatalogue[] = {
    {"STFC_CONNECTION", "ping", "rfc_error", kPing, &handle_ping},
    {"Z_DUCKDB_QUERY", "query", "sql_error", kQuery, &handle_query},
    {"Z_DUCKDB_INGEST", "ingest", "ingest_error", kIngest, &handle_ingest},
    {"Z_DUCKDB_SNAPSHOT_MERGE", "snapshot_merge", "sql_error", kSnapshotMerge,
     &handle_snapshot_merge},
    {"Z_DUCKDB_OPEN", "cursor_open", "sql_error", kOpen, &handle_cursor_open},
    {"Z_DUCKDB_FETCH", "cursor_fetch", "cursor_error", kFetch, &handle_cursor_fetch},
    {"Z_DUCKDB_CLOSE", "cursor_close", "cursor_error", kClose, &handle_cursor_close},
    {"Z_DUCKDB_CDC_PLAN", "cdc_plan", "cdc_error", kCdcPlan, &handle_cdc_plan},
    {"Z_DUCKDB_CDC_APPLY", "cdc_apply", "cdc_error", kCdcApply, &handle_cdc_apply},
};
// Sizes both the description cache and the installation loop, so a new row extends the two
// together.
constexpr std::size_t kModuleCount = std::size(kCatalogue);

// One cached description per module, in catalogue order. Written only on the
// main thread before the server is launched.
std::array<RfcFunctionDescHandle, kModuleCount> g_descriptions{};

// Builds (once) the description of catalogue entry `index`. A failed
// creation leaves the cache at 0 so a later call tries again; a failed
// parameter leaves the handle cached with the parameters added so far.
RfcFunctionDescHandle build_description(std::size_t index) {
  if (g_descriptions[index] != 0) return g_descriptions[index];
  const FunctionModuleSpec& m = kCatalogue[index];
  // Kept in a local because RfcCreateFunctionDesc gets a bare pointer into it; to_sapuc supplies
  // the closing 0 unit.
  const std::vector<SAP_UC> name = to_sapuc(m.name);
  RfcErrorInfo info{};
  g_descriptions[index] = RfcCreateFunctionDesc(name.data(), &info);
  if (g_descriptions[index] == 0) {
    throw_rfc_error(std::string("RfcCreateFunctionDesc(") + m.name + ")", info);
  }
  for (const ParameterSpec& p : m.parameters) {
    add_parameter(g_descriptions[index], p.name, p.type, p.direction, p.nuc_length,
                  p.uc_length, p.optional);
  }
  return g_descriptions[index];
}

}  // namespace

std::span<const FunctionModuleSpec> function_catalogue() { return kCatalogue; }

// The match is exact, including case. The result points into the static table, so module_spec and
// the handlers can keep a reference to it for the life of the process.
const FunctionModuleSpec* find_function_module(std::string_view name) {
  for (const FunctionModuleSpec& m : kCatalogue) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

// The literals here and below are row positions in kCatalogue. A row inserted before
// Z_DUCKDB_OPEN, for example, would make build_description(4) answer the new module's description,
// so new rows go last or these numbers move too.
RfcFunctionDescHandle stfc_connection_function_desc() { return build_description(0); }
RfcFunctionDescHandle query_function_desc() { return build_description(1); }
RfcFunctionDescHandle ingest_function_desc() { return build_description(2); }
RfcFunctionDescHandle snapshot_merge_function_desc() { return build_description(3); }
RfcFunctionDescHandle open_function_desc() { return build_description(4); }
RfcFunctionDescHandle fetch_function_desc() { return build_description(5); }
RfcFunctionDescHandle close_function_desc() { return build_description(6); }
RfcFunctionDescHandle cdc_plan_function_desc() { return build_description(7); }
RfcFunctionDescHandle cdc_apply_function_desc() { return build_description(8); }

void install_server_functions(const std::string& db_path, const std::string& init_sql) {
  // A failing engine leaves the earlier one (if any) installed.
  auto engine = std::make_unique<Engine>(db_path, init_sql);
  // The old engine is held here so that it is destroyed only after engine_instance already owns
  // the new one.
  std::unique_ptr<Engine> previous = std::move(engine_instance);
  engine_instance = std::move(engine);
  previous.reset();

  // Handlers go in after the engine, which they reach through installed_engine. If a row throws,
  // nothing here is rolled back: the new engine and the rows before it stay in place.
  for (std::size_t i = 0; i < kModuleCount; ++i) {
    const FunctionModuleSpec& m = kCatalogue[i];
    const RfcFunctionDescHandle desc = build_description(i);
    RfcErrorInfo info{};
    if (RfcInstallServerFunction(nullptr, desc, m.handler, &info) != RFC_OK) {
      throw_rfc_error(std::string("RfcInstallServerFunction(") + m.name + ")", info);
    }
  }
  // The list of names is written by hand, in an order of its own, so a new catalogue row must be
  // added here as well.
  Logger::instance().log(
      LogLevel::debug, "rfc", "handlers installed",
      {LogField("functions",
                "STFC_CONNECTION,Z_DUCKDB_QUERY,Z_DUCKDB_INGEST,Z_DUCKDB_SNAPSHOT_MERGE,"
                "Z_DUCKDB_CDC_PLAN,Z_DUCKDB_CDC_APPLY,Z_DUCKDB_OPEN,Z_DUCKDB_FETCH,"
                "Z_DUCKDB_CLOSE"),
       LogField("db", db_path.empty() ? std::string(":memory:") : db_path)});
}

}  // namespace quib_rev
