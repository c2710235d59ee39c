// Z_DUCKDB_INGEST and Z_DUCKDB_SNAPSHOT_MERGE: the write side. The handlers
// read the imports, pick the payload and the mode, and leave the loading and
// merging to the engine; engine failures reach EV_ERROR word for word (the
// ABAP client resends a package uncompressed when it sees "payload inflate
// failed" or "missing BXML magic" there).
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "functions/handler_contract.h"
#include "functions/sql_text.h"
#include "log/log.h"

namespace quib_rev {

namespace {

// IV_MODE with a-z upper-cased (nothing trimmed): exactly MERGE or UPSERT,
// anything else inserts.
IngestMode ingest_mode_from_text(std::string mode) {
  for (char& c : mode) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (mode == "MERGE") return IngestMode::Merge;
  if (mode == "UPSERT") return IngestMode::Upsert;
  return IngestMode::Insert;
}

}  // namespace

RfcRc handle_ingest(RfcConnectionHandle, RfcFunctionHandle function, RfcErrorInfo* error) {
  static const FunctionModuleSpec& spec = module_spec("Z_DUCKDB_INGEST");
  return run_duckdb_handler(spec, function, error, [&] {
    const std::string target = get_string_field(function, "IV_TARGET");
    const std::string mode = get_string_field(function, "IV_MODE");
    const std::string keys = get_string_field(function, "IV_KEYS");
    const std::string parquet_out = get_string_field(function, "IV_PARQUET_OUT");
    const std::string init_sql = get_string_field(function, "IV_INIT_SQL");
    const std::string ddl = get_string_field(function, "IV_DDL");
    // Both payloads are read where the call holds them: a package is not
    // copied on its way.
    const XStringView data = get_string_view(function, "IV_DATA");
    const XStringView xdata = get_xstring_view(function, "IV_XDATA");
    const std::string op_col = get_string_field(function, "IV_OP_COL");
    Logger::instance().log(
        LogLevel::info, "rfc", "Z_DUCKDB_INGEST",
        {LogField("target", target), LogField("mode", mode), LogField("keys", keys),
         LogField("op_col", op_col),
         LogField("init_len", static_cast<std::int64_t>(init_sql.size())),
         LogField("ddl_len", static_cast<std::int64_t>(ddl.size())),
         LogField("xdata_len", static_cast<std::int64_t>(xdata.bytes.size()))});
    refuse_nul("IV_TARGET", target, "a name");
    refuse_nul("IV_KEYS", keys, "names");
    refuse_nul("IV_PARQUET_OUT", parquet_out, "a path");
    refuse_nul("IV_INIT_SQL", init_sql, "SQL text");
    refuse_nul("IV_DDL", ddl, "SQL text");
    refuse_nul("IV_OP_COL", op_col, "a name");
    const IngestMode m = ingest_mode_from_text(mode);
    const std::vector<std::string> key_list = split_csv(keys);
    const std::int64_t rows =
        xdata.bytes.empty()
            ? installed_engine().ingest_rows(target, data.bytes, m, key_list, parquet_out, init_sql, ddl)
            : installed_engine().ingest_xdata(target, xdata.bytes, m, key_list, parquet_out, init_sql,
                                    ddl, op_col);
    set_string_field(function, "EV_ROWS_AFFECTED", std::to_string(rows));
    set_string_field(function, "EV_ERROR", "");
    Logger::instance().log(LogLevel::debug, "rfc", "Z_DUCKDB_INGEST ok",
                           {LogField("rows_affected", rows)});
  });
}

RfcRc handle_snapshot_merge(RfcConnectionHandle, RfcFunctionHandle function,
                            RfcErrorInfo* error) {
  static const FunctionModuleSpec& spec = module_spec("Z_DUCKDB_SNAPSHOT_MERGE");
  return run_duckdb_handler(spec, function, error, [&] {
    const std::string target = get_string_field(function, "IV_TARGET");
    const std::string staging = get_string_field(function, "IV_STAGING");
    const std::string keys = get_string_field(function, "IV_KEYS");
    Logger::instance().log(
        LogLevel::info, "rfc", "Z_DUCKDB_SNAPSHOT_MERGE",
        {LogField("target", target), LogField("staging", staging), LogField("keys", keys)});
    refuse_nul("IV_TARGET", target, "a name");
    refuse_nul("IV_STAGING", staging, "a name");
    refuse_nul("IV_KEYS", keys, "names");
    const MergeCounts counts = installed_engine().snapshot_merge(target, staging, split_csv(keys));
    set_string_field(function, "EV_INS", std::to_string(counts.ins));
    set_string_field(function, "EV_UPD", std::to_string(counts.upd));
    set_string_field(function, "EV_DEL", std::to_string(counts.del));
    set_string_field(function, "EV_ERROR", "");
    Logger::instance().log(LogLevel::debug, "rfc", "Z_DUCKDB_SNAPSHOT_MERGE ok",
                           {LogField("ins", counts.ins), LogField("upd", counts.upd),
                            LogField("del", counts.del)});
  });
}

}  // namespace quib_rev
