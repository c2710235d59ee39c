// Z_DUCKDB_QUERY and the cursor modules Z_DUCKDB_OPEN, _FETCH and _CLOSE.
#include <optional>
#include <stdexcept>
#include <string>

#include "config/numeric_settings.h"
#include "engine/engine.h"
#include "engine/formats/formats.h"
#include "functions/handler_contract.h"
#include "functions/sql_text.h"
#include "log/log.h"

namespace quib_rev {

namespace {

constexpr std::int64_t kDefaultPageRows = 8192;

const char* word(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string columns_to_json(const std::vector<ColumnDesc>& columns) {
  std::string out = "[";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"name\":";
    out += json_quote(columns[i].name);
    out += ",\"type\":";
    out += json_quote(columns[i].type);
    out += '}';
  }
  out += ']';
  return out;
}

std::int64_t query_max_rows() { return numeric_setting_value("QUIB_REV_QUERY_MAX_ROWS"); }

std::int64_t page_rows_from_text(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return kDefaultPageRows;
  const std::string_view number = text.substr(first, text.find_last_not_of(' ') + 1 - first);
  const std::optional<std::int64_t> n = parse_whole_number(number);
  if (!n) {
    throw std::runtime_error("IV_PAGE_ROWS is not a whole number of rows: \"" + std::string(text) +
                             "\"");
  }
  return *n < 1 ? kDefaultPageRows : *n;
}

RfcRc handle_query(RfcConnectionHandle, RfcFunctionHandle function, RfcErrorInfo* error) {
  static const FunctionModuleSpec& spec = module_spec("Z_DUCKDB_QUERY");
  return run_duckdb_handler(spec, function, error, [&] {
    const std::string sql = get_string_field(function, "IV_SQL");
    log_sql_request("Z_DUCKDB_QUERY", sql);
    refuse_nul_in_sql(sql);
    // EV_ROWS comes as one text from the engine and is moved, not copied,
    // into the call's values and from there to the socket.
    JsonArrayResult result = installed_engine().query_array(sql, query_max_rows());
    const std::int64_t total = result.total;
    const bool truncated = result.truncated;
    const std::int64_t shipped = result.shipped;
    std::string rows = std::move(result.rows);

    set_string_field(function, "EV_COLUMNS", columns_to_json(result.columns));
    set_string_field_moved(function, "EV_ROWS", std::move(rows));
    set_string_field(function, "EV_ROW_COUNT", std::to_string(total));
    set_string_field(function, "EV_ERROR", "");
    Logger& log = Logger::instance();
    if (log.enabled(LogLevel::debug)) {
      log.log(LogLevel::debug, "rfc", "Z_DUCKDB_QUERY ok",
              {LogField("total", total), LogField("shipped", shipped),
               LogField("truncated", word(truncated), false)});
    }
  });
}

RfcRc handle_cursor_open(RfcConnectionHandle, RfcFunctionHandle function, RfcErrorInfo* error) {
  static const FunctionModuleSpec& spec = module_spec("Z_DUCKDB_OPEN");
  return run_duckdb_handler(spec, function, error, [&] {
    const std::string sql = get_string_field(function, "IV_SQL");
    log_sql_request("Z_DUCKDB_OPEN", sql);
    refuse_nul_in_sql(sql);
    const OpenCursorResult opened = installed_engine().open_cursor(sql);
    set_string_field(function, "EV_HANDLE", opened.handle);
    set_string_field(function, "EV_COLUMNS", columns_to_json(opened.columns));
    set_string_field(function, "EV_ERROR", "");
    Logger::instance().log(
        LogLevel::debug, "rfc", "Z_DUCKDB_OPEN ok",
        {LogField("handle", opened.handle),
         LogField("cols", static_cast<std::int64_t>(opened.columns.size()))});
  });
}

RfcRc handle_cursor_fetch(RfcConnectionHandle, RfcFunctionHandle function, RfcErrorInfo* error) {
  static const FunctionModuleSpec& spec = module_spec("Z_DUCKDB_FETCH");
  return run_duckdb_handler(spec, function, error, [&] {
    const std::string handle = get_string_field(function, "IV_HANDLE");
    const std::string page_text = get_string_field(function, "IV_PAGE_ROWS");
    const CursorPage page = installed_engine().fetch(handle, page_rows_from_text(page_text));
    set_xstring_field(function, "EV_XDATA", page.xdata);
    set_string_field(function, "EV_FETCHED", std::to_string(page.fetched));
    set_string_field(function, "EV_DONE", page.done ? "X" : "");
    set_string_field(function, "EV_ERROR", "");
    Logger::instance().log(LogLevel::debug, "rfc", "Z_DUCKDB_FETCH ok",
                           {LogField("handle", handle), LogField("fetched", page.fetched),
                            LogField("bytes", static_cast<std::int64_t>(page.xdata.size())),
                            LogField("done", word(page.done), false)});
  });
}

RfcRc handle_cursor_close(RfcConnectionHandle, RfcFunctionHandle function, RfcErrorInfo* error) {
  static const FunctionModuleSpec& spec = module_spec("Z_DUCKDB_CLOSE");
  return run_duckdb_handler(spec, function, error, [&] {
    const std::string handle = get_string_field(function, "IV_HANDLE");
    installed_engine().close_cursor(handle);
    set_string_field(function, "EV_ERROR", "");
    Logger::instance().log(LogLevel::debug, "rfc", "Z_DUCKDB_CLOSE ok",
                           {LogField("handle", handle)});
  });
}

}  // namespace quib_rev
