// The server functions that ABAP calls: typed access to their parameters over
// the RFC API, the catalogue of the nine function modules (shared with the
// installer of the SAP side), their installation, and the handlers.
//
// Failures of the RFC API become std::runtime_error whose text names the call
// and carries the error record (format_rfc_error).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rfc/api/rfc.h"

namespace quib_rev {

// ---- value access ----------------------------------------------------------

// CHAR field of `length` units, trailing blanks (0x20 only) removed.
std::string get_chars_field(RfcFunctionHandle function, const char* name, std::uint32_t length);
// STRING field as UTF-8.
std::string get_string_field(RfcFunctionHandle function, const char* name);
// XSTRING field as bytes (an empty value gives no bytes).
std::string get_xstring_field(RfcFunctionHandle function, const char* name);
// The same bytes, not copied: viewed where the call holds them. 'bytes' is
// valid for as long as 'keep' lives.
struct XStringView {
  std::shared_ptr<const void> keep;
  std::string_view bytes;
};
XStringView get_xstring_view(RfcFunctionHandle function, const char* name);
// A STRING field's UTF-8 text, not copied: viewed where the call holds it.
// For a text the request carried (made well-formed UTF-8 when it arrived)
// this is the text get_string_field converts, without its two conversions.
XStringView get_string_view(RfcFunctionHandle function, const char* name);

// The text is stored as given: neither padded nor cut to the field's length.
void set_chars_field(RfcFunctionHandle function, const char* name, std::string_view text);
void set_string_field(RfcFunctionHandle function, const char* name, std::string_view text);
void set_xstring_field(RfcFunctionHandle function, const char* name, std::string_view bytes);
// As set_string_field, for large texts: the same value is stored, but the
// text is handed to the library (left empty), not converted and copied.
void set_string_field_moved(RfcFunctionHandle function, const char* name, std::string&& text);

// UTF-8 to SAP UC: the text's units followed by exactly one 0 unit. Invalid
// UTF-8 becomes U+FFFD.
std::vector<SAP_UC> to_sapuc(std::string_view text);
// Exactly `count` units to UTF-8 (a 0 unit becomes a 0 byte); null or 0 gives "".
std::string sapuc_to_utf8(const SAP_UC* units, std::size_t count);
// NUL-terminated SAP UC to UTF-8; null gives "".
std::string from_sapuc(const SAP_UC* units);
// Copies at most capacity - 1 units (stopping at a 0 unit) and terminates.
void copy_sapuc_bounded(SAP_UC* destination, const SAP_UC* source, std::size_t capacity);

// "code=<c> group=<g>[ key=<k>][ message=<m>]"
std::string format_rfc_error(const RfcErrorInfo& info);
// Throws std::runtime_error("<context>: " + format_rfc_error(info)).
[[noreturn]] void throw_rfc_error(std::string_view context, const RfcErrorInfo& info);

void add_parameter(RfcFunctionDescHandle description, const char* name, std::int32_t type,
                   std::uint32_t direction, std::uint32_t nuc_length, std::uint32_t uc_length,
                   bool optional);

// ---- running calls -----------------------------------------------------------

// The server functions running now, oldest first, each as its module name,
// " for " and the whole seconds since it started, joined by ", " (empty when
// none runs): what a shut-down that cannot wait for them reports.
std::string running_calls_text();

// ---- catalogue ---------------------------------------------------------------

// ABAP type codes used by the server functions.
inline constexpr std::int32_t kAbapChar = 0;
inline constexpr std::int32_t kAbapString = 29;
inline constexpr std::int32_t kAbapXString = 30;
inline constexpr std::uint32_t kImport = 1;
inline constexpr std::uint32_t kExport = 2;

struct ParameterSpec {
  const char* name;
  std::int32_t type;       // kAbapChar, kAbapString or kAbapXString
  std::uint32_t direction; // kImport or kExport
  std::uint32_t nuc_length;
  std::uint32_t uc_length;
  bool optional;
};

struct FunctionModuleSpec {
  const char* name;          // e.g. "Z_DUCKDB_QUERY"
  const char* operation;     // telemetry name, e.g. "query"
  const char* failure_kind;  // telemetry error class, e.g. "sql_error"
  std::span<const ParameterSpec> parameters;  // imports first, in order
  RfcServerFunction handler;
};

// The nine function modules in installation order: STFC_CONNECTION,
// Z_DUCKDB_QUERY, _INGEST, _SNAPSHOT_MERGE, _OPEN, _FETCH, _CLOSE, _CDC_PLAN,
// _CDC_APPLY. The one source of truth for the server's descriptions and for
// what the SAP side must declare.
std::span<const FunctionModuleSpec> function_catalogue();
// The entry of that name, or null.
const FunctionModuleSpec* find_function_module(std::string_view name);

// Description builders: build once, cache for the life of the process.
RfcFunctionDescHandle stfc_connection_function_desc();
RfcFunctionDescHandle query_function_desc();
RfcFunctionDescHandle ingest_function_desc();
RfcFunctionDescHandle snapshot_merge_function_desc();
RfcFunctionDescHandle open_function_desc();
RfcFunctionDescHandle fetch_function_desc();
RfcFunctionDescHandle close_function_desc();
RfcFunctionDescHandle cdc_plan_function_desc();
RfcFunctionDescHandle cdc_apply_function_desc();

// Opens the engine (replacing any earlier one) and installs the nine handlers.
// Throws on failure. Runs on the main thread before the server is launched.
void install_server_functions(const std::string& db_path, const std::string& init_sql);

// ---- handlers ------------------------------------------------------------------

RfcRc handle_ping(RfcConnectionHandle, RfcFunctionHandle, RfcErrorInfo*);
RfcRc handle_query(RfcConnectionHandle, RfcFunctionHandle, RfcErrorInfo*);
RfcRc handle_ingest(RfcConnectionHandle, RfcFunctionHandle, RfcErrorInfo*);
RfcRc handle_snapshot_merge(RfcConnectionHandle, RfcFunctionHandle, RfcErrorInfo*);
RfcRc handle_cursor_open(RfcConnectionHandle, RfcFunctionHandle, RfcErrorInfo*);
RfcRc handle_cursor_fetch(RfcConnectionHandle, RfcFunctionHandle, RfcErrorInfo*);
RfcRc handle_cursor_close(RfcConnectionHandle, RfcFunctionHandle, RfcErrorInfo*);
RfcRc handle_cdc_plan(RfcConnectionHandle, RfcFunctionHandle, RfcErrorInfo*);
RfcRc handle_cdc_apply(RfcConnectionHandle, RfcFunctionHandle, RfcErrorInfo*);

// ---- helpers of the query and cursor handlers ------------------------------------

struct ColumnDesc;
// [{"name":..,"type":..},...]
std::string columns_to_json(const std::vector<ColumnDesc>& columns);
// QUIB_REV_QUERY_MAX_ROWS, read now (config/numeric_settings.h): 10000 when
// unset, empty or not a whole number; 0 or less means no limit.
std::int64_t query_max_rows();
// IV_PAGE_ROWS: blanks around the number are dropped; 8192 when that leaves
// nothing or a number below 1. Throws std::runtime_error "IV_PAGE_ROWS is not
// a whole number of rows: \"<text>\"" for anything else.
std::int64_t page_rows_from_text(std::string_view text);

// ---- helpers of the ingest and CDC handlers ----------------------------------------

// A comma-separated list (IV_KEYS) as its items in order: each item trimmed of
// blanks (0x20) and tabs (0x09) only, case kept, empty items dropped.
std::vector<std::string> split_csv(std::string_view text);

// ---- helpers of the CDC handlers ---------------------------------------------------

// ["a","b"] with each item through json_quote; no items give "[]".
std::string json_string_array(const std::vector<std::string>& items);
// Every occurrence of `search` replaced, scanning on after each replacement
// (inserted text is never searched again); an empty `search` changes nothing.
std::string replace_all(std::string_view text, std::string_view search,
                        std::string_view replacement);

}  // namespace quib_rev
