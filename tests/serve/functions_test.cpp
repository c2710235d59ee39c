// The function-module layer in-process: text conversion and error records
// over the real RFC API, the catalogue, the installation with a real DuckDB
// engine, and the failure paths of the handlers when the RFC API refuses
// (an unknown function handle makes every accessor fail).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "engine/engine.h"
#include "functions/functions.h"
#include "functions/handler_contract.h"
#include "functions/sql_text.h"
#include "log/log.h"
#include "common/stderr_capture.h"

namespace quib_rev {
namespace {

// No call is running, so no function handle is valid.
constexpr RfcFunctionHandle kNoCall = 1;

using quib_test::StderrCapture;

// ---------------------------------------------------------------------------
// Text conversion and error records

TEST(SapucText, RoundTripsAndReplacesInvalidInput) {
  const std::vector<SAP_UC> u = to_sapuc("h\xc3\xa9llo \xf0\x9f\x98\x80");
  ASSERT_EQ(u.back(), 0);
  EXPECT_EQ(u.size(), 9u);  // h é l l o blank + surrogate pair + terminator
  EXPECT_EQ(from_sapuc(u.data()), "h\xc3\xa9llo \xf0\x9f\x98\x80");
  EXPECT_EQ(to_sapuc(""), std::vector<SAP_UC>{0});
  // Invalid UTF-8 never fails: it becomes U+FFFD.
  EXPECT_EQ(from_sapuc(to_sapuc("a\xff" "b").data()), "a\xef\xbf\xbd" "b");
  // A lone surrogate converts to U+FFFD as well.
  const SAP_UC lone[] = {u'x', 0xD800, u'y', 0};
  EXPECT_EQ(from_sapuc(lone), "x\xef\xbf\xbdy");
  // Exactly `count` units, zero units included.
  const SAP_UC with_nul[] = {u'a', 0, u'b'};
  EXPECT_EQ(sapuc_to_utf8(with_nul, 3), std::string("a\0b", 3));
  EXPECT_EQ(sapuc_to_utf8(nullptr, 5), "");
  EXPECT_EQ(sapuc_to_utf8(with_nul, 0), "");
  EXPECT_EQ(from_sapuc(nullptr), "");
}

// Long texts are converted piece by piece (with ASCII widened directly); the
// result must equal one conversion of the whole text by the library, also
// when multi-byte characters and ill-formed sequences straddle the pieces.
TEST(SapucText, LongTextsConvertLikeOneWholeConversion) {
  const char* tokens[] = {"a", "Z ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                          "\xe2\x82",  // truncated: one U+FFFD
                          "\xff", "\x80\x80", "\xf0\x9f", "\xed\xa0\x80"};
  // A first piece of pure ASCII (widened directly), then mixed pieces.
  std::string text;
  for (std::size_t i = 0; i < (1u << 20) + 5; ++i) text += static_cast<char>(0x20 + i % 95);
  std::uint32_t seed = 12345;
  while (text.size() < (4u << 20) + 17) {
    seed = seed * 1103515245u + 12345u;
    const std::uint32_t r = (seed >> 16) % 100;
    // Mostly ASCII runs, so some pieces take the direct path.
    text += r < 80 ? std::string(1 + r % 7, static_cast<char>('a' + r % 26))
                   : std::string(tokens[r % std::size(tokens)]);
  }
  // Ill-formed and multi-byte sequences right at the first piece boundaries.
  for (std::size_t at : {std::size_t{2} << 20, std::size_t{3} << 20}) {
    text.replace(at - 2, 6, "\xf0\x9f\x98\x80\xe2\x82");
  }
  const std::vector<SAP_UC> pieces = to_sapuc(text);

  std::vector<SAP_UC> whole(text.size() + 1, 0);
  const std::uint32_t capacity = static_cast<std::uint32_t>(whole.size());
  std::uint32_t n = 0;
  RfcErrorInfo e{};
  ASSERT_EQ(RfcUTF8ToSAPUC(text.data(), static_cast<std::uint32_t>(text.size()), whole.data(),
                           &capacity, &n, &e),
            RFC_OK);
  whole.resize(n + 1);
  whole[n] = 0;
  ASSERT_EQ(pieces.size(), whole.size());
  EXPECT_TRUE(pieces == whole);
  EXPECT_EQ(from_sapuc(pieces.data()), sapuc_to_utf8(whole.data(), n));
}

TEST(SapucText, CopyBounded) {
  std::u16string src(40, u'x');
  SAP_UC dst[31];
  std::fill(std::begin(dst), std::end(dst), u'#');
  copy_sapuc_bounded(dst, src.c_str(), 31);
  EXPECT_EQ(std::u16string(dst), std::u16string(30, u'x'));
  SAP_UC one[1] = {u'#'};
  copy_sapuc_bounded(one, src.c_str(), 1);
  EXPECT_EQ(one[0], 0);
  SAP_UC two[4] = {u'#', u'#', u'#', u'#'};
  copy_sapuc_bounded(two, nullptr, 4);
  EXPECT_EQ(two[0], 0);
  copy_sapuc_bounded(nullptr, src.c_str(), 4);  // nothing happens
  copy_sapuc_bounded(two, src.c_str(), 0);
  EXPECT_EQ(two[1], u'#');
}

TEST(RfcErrors, FormatAndThrow) {
  RfcErrorInfo e{};
  e.code = static_cast<RfcRc>(-1);
  EXPECT_EQ(format_rfc_error(e), "code=-1 group=0");
  copy_sapuc_bounded(e.message, u"x", std::size(e.message));
  EXPECT_EQ(format_rfc_error(e), "code=-1 group=0 message=x");
  e.code = RFC_INVALID_HANDLE;
  e.group = RFC_GROUP_CALLER;
  copy_sapuc_bounded(e.key, u"RFC_INVALID_HANDLE", std::size(e.key));
  EXPECT_EQ(format_rfc_error(e), "code=13 group=5 key=RFC_INVALID_HANDLE message=x");
  try {
    throw_rfc_error("RfcGetString(IV_SQL)", e);
    FAIL();
  } catch (const std::runtime_error& ex) {
    EXPECT_STREQ(ex.what(),
                 "RfcGetString(IV_SQL): code=13 group=5 key=RFC_INVALID_HANDLE message=x");
  }
}

TEST(ValueAccess, FailuresNameTheCallAndTheField) {
  // The call's name and the field, then the error record.
  const struct {
    std::function<void()> op;
    const char* context;
  } cases[] = {
      {[] { get_string_field(kNoCall, "IV_SQL"); }, "RfcGetStringLength(IV_SQL): code="},
      {[] { get_xstring_field(kNoCall, "IV_XDATA"); }, "RfcGetStringLength(IV_XDATA): code="},
      {[] { get_xstring_view(kNoCall, "IV_XDATA"); }, "RfcGetXStringView(IV_XDATA): code="},
      {[] { get_chars_field(kNoCall, "REQUTEXT", 255); }, "RfcGetChars(REQUTEXT): code="},
      {[] { set_string_field(kNoCall, "EV_ROWS", "[]"); }, "RfcSetString(EV_ROWS): code="},
      {[] { set_string_field_moved(kNoCall, "EV_ROWS", std::string("[]")); }, "RfcSetString(EV_ROWS): code="},
      {[] { set_chars_field(kNoCall, "ECHOTEXT", ""); }, "RfcSetChars(ECHOTEXT): code="},
      {[] { set_xstring_field(kNoCall, "EV_XDATA", ""); }, "RfcSetXString(EV_XDATA): code="},
      {[] { add_parameter(7, "IV_X", kAbapString, kImport, 0, 0, true); },
       "RfcAddParameter(IV_X): code="},
  };
  for (const auto& c : cases) {
    try {
      c.op();
      ADD_FAILURE() << c.context << " did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.context, 0), 0u) << e.what();
    }
  }
}

// ---------------------------------------------------------------------------
// Catalogue

TEST(Catalogue, NineModulesWithTheirParametersInOrder) {
  auto names = [](const FunctionModuleSpec& m, std::uint32_t dir) {
    std::string s;
    for (const ParameterSpec& p : m.parameters) {
      if (p.direction != dir) continue;
      if (!s.empty()) s += ',';
      s += p.name;
      if (p.type == kAbapXString) s += ":X";
      if (p.type == kAbapChar) s += ":C";
    }
    return s;
  };
  const struct {
    const char* name;
    const char* op;
    const char* kind;
    const char* imports;
    const char* exports;
  } want[] = {
      {"STFC_CONNECTION", "ping", "rfc_error", "REQUTEXT:C", "ECHOTEXT:C,RESPTEXT:C"},
      {"Z_DUCKDB_QUERY", "query", "sql_error", "IV_SQL", "EV_COLUMNS,EV_ROWS,EV_ROW_COUNT,EV_ERROR"},
      {"Z_DUCKDB_INGEST", "ingest", "ingest_error",
       "IV_TARGET,IV_MODE,IV_KEYS,IV_PARQUET_OUT,IV_INIT_SQL,IV_DDL,IV_DATA,IV_XDATA:X,IV_OP_COL",
       "EV_ROWS_AFFECTED,EV_ERROR"},
      {"Z_DUCKDB_SNAPSHOT_MERGE", "snapshot_merge", "sql_error", "IV_TARGET,IV_STAGING,IV_KEYS",
       "EV_INS,EV_UPD,EV_DEL,EV_ERROR"},
      {"Z_DUCKDB_OPEN", "cursor_open", "sql_error", "IV_SQL", "EV_HANDLE,EV_COLUMNS,EV_ERROR"},
      {"Z_DUCKDB_FETCH", "cursor_fetch", "cursor_error", "IV_HANDLE,IV_PAGE_ROWS",
       "EV_XDATA:X,EV_FETCHED,EV_DONE,EV_ERROR"},
      {"Z_DUCKDB_CLOSE", "cursor_close", "cursor_error", "IV_HANDLE", "EV_ERROR"},
      {"Z_DUCKDB_CDC_PLAN", "cdc_plan", "cdc_error",
       "IV_TARGET,IV_SOURCE,IV_KEYS,IV_MODE,IV_PLATFORM,IV_ACTION", "EV_PLAN,EV_ERROR"},
      {"Z_DUCKDB_CDC_APPLY", "cdc_apply", "cdc_error", "IV_TARGET,IV_STAGING,IV_KEYS",
       "EV_INS,EV_UPD,EV_DEL,EV_PRUNE,EV_APPLIED,EV_ERROR"},
  };
  const auto catalogue = function_catalogue();
  ASSERT_EQ(catalogue.size(), std::size(want));
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const FunctionModuleSpec& m = catalogue[i];
    SCOPED_TRACE(m.name);
    EXPECT_STREQ(m.name, want[i].name);
    EXPECT_STREQ(m.operation, want[i].op);
    EXPECT_STREQ(m.failure_kind, want[i].kind);
    EXPECT_EQ(names(m, kImport), want[i].imports);
    EXPECT_EQ(names(m, kExport), want[i].exports);
    EXPECT_NE(m.handler, nullptr);
    // Imports come first; Z_DUCKDB_* imports optional, exports not; lengths
    // only for CHAR.
    bool exports_started = false;
    for (const ParameterSpec& p : m.parameters) {
      if (p.direction == kExport) exports_started = true;
      EXPECT_FALSE(exports_started && p.direction == kImport);
      EXPECT_EQ(p.optional, p.direction == kImport);
      EXPECT_EQ(p.nuc_length, p.type == kAbapChar ? 255u : 0u);
      EXPECT_EQ(p.uc_length, p.type == kAbapChar ? 510u : 0u);
    }
    EXPECT_EQ(find_function_module(m.name), &m);
  }
  EXPECT_EQ(find_function_module("Z_DUCKDB_NOPE"), nullptr);
}

// ---------------------------------------------------------------------------
// Installation

TEST(Installation, OpensTheEngineAndInstallsTheHandlers) {
  Logger& log = Logger::instance();
  log.level = LogLevel::debug;
  {
    StderrCapture cap;
    install_server_functions("", "CREATE TABLE boot AS SELECT 7 AS v");
    EXPECT_NE(cap.text().find(
                  "DEBUG [rfc] handlers installed functions=\"STFC_CONNECTION,Z_DUCKDB_QUERY,"
                  "Z_DUCKDB_INGEST,Z_DUCKDB_SNAPSHOT_MERGE,Z_DUCKDB_CDC_PLAN,Z_DUCKDB_CDC_APPLY,"
                  "Z_DUCKDB_OPEN,Z_DUCKDB_FETCH,Z_DUCKDB_CLOSE\" db=\":memory:\""),
              std::string::npos)
        << cap.text();
  }
  ASSERT_NE(engine_instance, nullptr);
  Engine* first = engine_instance.get();
  EXPECT_EQ(first->query("SELECT v FROM boot", 0).rows.at(0), "{\"v\":7}");
  // Descriptions are built once and cached.
  EXPECT_EQ(query_function_desc(), query_function_desc());
  EXPECT_NE(query_function_desc(), fetch_function_desc());

  // A failing engine leaves the earlier one installed.
  EXPECT_THROW(install_server_functions("", "SELECT * FROM no_such_table"), std::exception);
  EXPECT_EQ(engine_instance.get(), first);
  log.level = LogLevel::info;
  reset_engine();
  EXPECT_EQ(engine_instance, nullptr);
}

// ---------------------------------------------------------------------------
// Handler failure paths

TEST(Handlers, FailureThatCannotReachEvErrorFailsTheCall) {
  StderrCapture cap;
  RfcErrorInfo e{};
  EXPECT_EQ(handle_query(0, kNoCall, &e), RFC_EXTERNAL_FAILURE);
  EXPECT_EQ(e.code, RFC_EXTERNAL_FAILURE);
  const std::string msg = from_sapuc(e.message);
  EXPECT_EQ(msg.rfind("Z_DUCKDB_QUERY failed: RfcGetStringLength(IV_SQL): code=", 0), 0u) << msg;
  EXPECT_NE(cap.text().find("ERROR [rfc] Z_DUCKDB_QUERY failed error=\"RfcGetStringLength(IV_SQL)"),
            std::string::npos)
      << cap.text();
}

TEST(Handlers, EveryHandlerSurvivesARefusingApi) {
  StderrCapture cap;
  for (const FunctionModuleSpec& m : function_catalogue()) {
    RfcErrorInfo e{};
    const RfcRc rc = m.handler(0, kNoCall, &e);
    EXPECT_EQ(rc, RFC_EXTERNAL_FAILURE) << m.name;
    EXPECT_EQ(e.code, RFC_EXTERNAL_FAILURE) << m.name;
    EXPECT_NE(from_sapuc(e.message), "") << m.name;
  }
}

TEST(Handlers, PingFailsThroughTheErrorRecord) {
  StderrCapture cap;
  RfcErrorInfo e{};
  EXPECT_EQ(handle_ping(0, kNoCall, &e), RFC_EXTERNAL_FAILURE);
  EXPECT_EQ(e.group, 0);
  EXPECT_EQ(e.key[0], 0);
  EXPECT_EQ(from_sapuc(e.message).rfind("ping failed: RfcGetChars(REQUTEXT): code=", 0),
            0u);
  EXPECT_NE(cap.text().find("ERROR [rfc] STFC_CONNECTION failed error="), std::string::npos);
}

TEST(Handlers, NonStandardExceptionsAreCaughtToo) {
  StderrCapture cap;
  RfcErrorInfo e{};
  const RfcRc rc = run_duckdb_handler(module_spec("Z_DUCKDB_QUERY"), kNoCall, &e,
                                      [] { throw 42; });
  EXPECT_EQ(rc, RFC_EXTERNAL_FAILURE);
  EXPECT_NE(from_sapuc(e.message).find("unexpected non-standard exception"), std::string::npos);
}

// DuckDB's exceptions carry a JSON object as their what(); a failure that
// leaves the engine as one still reaches the caller (and the log) in
// DuckDB's usual text, "<Type> Error: <message>". Other texts pass as they
// are.
TEST(Handlers, DuckDbExceptionsFailInDuckDbsUsualText) {
  const struct {
    std::function<void()> body;
    const char* text;
  } cases[] = {
      {[] { throw duckdb::InvalidInputException("bad input"); }, "Invalid Input Error: bad input"},
      {[] { throw duckdb::OutOfMemoryException("no room"); }, "Out of Memory Error: no room"},
      {[] { throw std::bad_alloc(); }, "Out of Memory Error: Allocation failure"},
      {[] { throw std::runtime_error("{\"not\":\"duckdb\"}"); }, "{\"not\":\"duckdb\"}"},
  };
  for (const auto& c : cases) {
    StderrCapture cap;
    RfcErrorInfo e{};
    run_duckdb_handler(module_spec("Z_DUCKDB_INGEST"), kNoCall, &e, c.body);
    // Without a call EV_ERROR cannot be written: the record carries the text.
    EXPECT_EQ(from_sapuc(e.message).rfind(std::string("Z_DUCKDB_INGEST failed: ") + c.text, 0), 0u)
        << from_sapuc(e.message);
    EXPECT_NE(cap.text().find("Z_DUCKDB_INGEST failed error="), std::string::npos);
    EXPECT_EQ(cap.text().find("exception_type"), std::string::npos) << cap.text();
  }
}

TEST(Handlers, LongFailureTextIsCutToTheRecord) {
  StderrCapture cap;
  RfcErrorInfo e{};
  run_duckdb_handler(module_spec("Z_DUCKDB_QUERY"), kNoCall, &e,
                     [] { throw std::runtime_error(std::string(2000, 'z')); });
  EXPECT_EQ(from_sapuc(e.message).size(), 511u);
}

// The calls in progress, as a shut-down that gives up on them logs them:
// oldest first, whichever ends first (the oldest, the newest, one between).
TEST(Handlers, RunningCallsAreListedOldestFirst) {
  const auto names = [] {  // without the seconds, which depend on the clock
    return std::regex_replace(running_calls_text(), std::regex(" for [0-9]+ s"), "");
  };
  EXPECT_EQ(names(), "");
  auto query = std::make_unique<RfcCallTimer>(module_spec("Z_DUCKDB_QUERY"));
  auto open = std::make_unique<RfcCallTimer>(module_spec("Z_DUCKDB_OPEN"));
  auto ping = std::make_unique<RfcCallTimer>(module_spec("STFC_CONNECTION"));
  auto ingest = std::make_unique<RfcCallTimer>(module_spec("Z_DUCKDB_INGEST"));
  EXPECT_EQ(names(), "Z_DUCKDB_QUERY, Z_DUCKDB_OPEN, STFC_CONNECTION, Z_DUCKDB_INGEST");
  EXPECT_TRUE(std::regex_match(running_calls_text(), std::regex("(Z_DUCKDB_[A-Z]+|STFC_CONNECTION) for [0-9]+ s(, .*)?")))
      << running_calls_text();
  open.reset();
  EXPECT_EQ(names(), "Z_DUCKDB_QUERY, STFC_CONNECTION, Z_DUCKDB_INGEST");
  query.reset();
  EXPECT_EQ(names(), "STFC_CONNECTION, Z_DUCKDB_INGEST");
  ingest.reset();
  EXPECT_EQ(names(), "STFC_CONNECTION");
  auto later = std::make_unique<RfcCallTimer>(module_spec("Z_DUCKDB_FETCH"));
  EXPECT_EQ(names(), "STFC_CONNECTION, Z_DUCKDB_FETCH");
  ping.reset();
  later.reset();
  EXPECT_EQ(names(), "");
}

// ---------------------------------------------------------------------------
// Helpers of the query handlers

TEST(QueryHelpers, ColumnsToJson) {
  EXPECT_EQ(columns_to_json({}), "[]");
  EXPECT_EQ(columns_to_json({{"X", "INTEGER"}, {"a\"b", "DECIMAL(15,2)"}}),
            "[{\"name\":\"X\",\"type\":\"INTEGER\"},{\"name\":\"a\\\"b\",\"type\":\"DECIMAL(15,2)\"}]");
}

// QUIB_REV_QUERY_MAX_ROWS is a whole number, 0 or less meaning no limit; a
// value that is not one gives the default of 10,000 at a call (serve refuses
// to start with it). IV_PAGE_ROWS: blanks around the number are dropped,
// nothing left or a number below 1 gives the default of 8,192, and anything
// else that is not a whole number fails the fetch with a clear error.
TEST(QueryHelpers, NumbersFromText) {
  constexpr std::int64_t kError = -999;  // IV_PAGE_ROWS is refused
  const struct {
    const char* text;
    std::int64_t max_rows;   // QUIB_REV_QUERY_MAX_ROWS
    std::int64_t page_rows;  // IV_PAGE_ROWS
  } cases[] = {
      {"", 10000, 8192},
      {"   ", 10000, 8192},
      {"100", 100, 100},
      {" 7 ", 10000, 7},
      {"0", 0, 8192},
      {"-5", -5, 8192},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, 8192},
      {"250rows", 10000, kError},
      {" 7x", 10000, kError},
      {"abc", 10000, kError},
      {"+12", 10000, kError},
      {"1e3", 10000, kError},
      {"64M", 10000, kError},
      {"1 000", 10000, kError},
      {"99999999999999999999", 10000, kError},
      {"-99999999999999999999", 10000, kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    setenv("QUIB_REV_QUERY_MAX_ROWS", c.text, 1);
    EXPECT_EQ(query_max_rows(), c.max_rows);
    if (c.page_rows == kError) {
      try {
        page_rows_from_text(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("IV_PAGE_ROWS is not a whole number of rows: \"") + c.text + "\"");
      }
    } else {
      EXPECT_EQ(page_rows_from_text(c.text), c.page_rows);
    }
  }
  unsetenv("QUIB_REV_QUERY_MAX_ROWS");
  EXPECT_EQ(query_max_rows(), 10000);
}

// ---------------------------------------------------------------------------
// The SQL in the request lines, and SQL holding a NUL byte

TEST(SqlForLog, SecretStatementsLoseTheirOptions) {
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"CREATE SECRET my_s3 (TYPE s3, KEY_ID 'AKIA', SECRET 'hunter2')",
       "CREATE SECRET my_s3 (options not logged)"},
      {"create or replace persistent secret if not exists s in local (TYPE s3, SECRET 'hunter2')",
       "create or replace persistent secret if not exists s in local (options not logged)"},
      {"CREATE\nSECRET \"my s\"(\n  SECRET 'hunter2')", "CREATE\nSECRET \"my s\" (options not logged)"},
      {"SELECT 1; CREATE /* a comment */ TEMPORARY SECRET (TYPE s3, SECRET 'hunter2')",
       "SELECT 1; CREATE /* a comment */ TEMPORARY SECRET (options not logged)"},
      {"-- note\nCREATE TEMP SECRET s ( SECRET 'hunter2' )", "-- note\nCREATE TEMP SECRET s (options not logged)"},
      {"ALTER SECRET s (SECRET 'hunter2')", "ALTER SECRET s (options not logged)"},
      {"CREATE SECRET s AS 'hunter2'", "CREATE SECRET s AS (options not logged)"},
      // Not a secret statement: the words are in a string, or name a column.
      {"SELECT 'CREATE SECRET s' AS t", "SELECT 'CREATE SECRET s' AS t"},
      {"SELECT secret FROM keys", "SELECT secret FROM keys"},
      {"CREATE TABLE secret (v INT)", "CREATE TABLE secret (v INT)"},
  };
  for (const auto& [sql, logged] : cases) {
    EXPECT_EQ(sql_for_log(sql), logged) << sql;
    EXPECT_EQ(sql_for_log(sql).find("hunter2"), std::string::npos) << sql;
  }
}

// Credentials outside CREATE SECRET: secret settings, connection-string
// passwords, and secret statements behind strings that only DuckDB's
// quoting rules tell apart.
TEST(SqlForLog, SettingsConnectionStringsAndQuotingKeepSecretsOut) {
  const std::pair<std::string, std::string> cases[] = {
      // Secret settings: the value is not logged.
      {"SET s3_secret_access_key = 'hunter2'", "SET s3_secret_access_key = (value not logged)"},
      {"set global s3_session_token to 'hunter2'", "set global s3_session_token to (value not logged)"},
      {"SELECT 1; PRAGMA http_proxy_password='hunter2'",
       "SELECT 1; PRAGMA http_proxy_password= (value not logged)"},
      {"SET \"azure_storage_connection_string\" = $$AccountKey=hunter2$$",
       "SET \"azure_storage_connection_string\" = (value not logged)"},
      {"SET threads = 4", "SET threads = 4"},
      {"UPDATE t SET token_count = 3", "UPDATE t SET token_count = 3"},
      // Connection strings: the password alone is redacted.
      {"ATTACH 'dbname=sap user=quib password=hunter2 host=127.0.0.1' AS pg (TYPE postgres)",
       "ATTACH 'dbname=sap user=quib password=<redacted> host=127.0.0.1' AS pg (TYPE postgres)"},
      {"ATTACH 'host=127.0.0.1 PASSWORD = ''hunter 2'' port=5432' AS pg (TYPE postgres)",
       "ATTACH 'host=127.0.0.1 PASSWORD = <redacted> port=5432' AS pg (TYPE postgres)"},
      {"ATTACH $$sslpassword='hunter 2' dbname=x$$ AS pg (TYPE postgres)",
       "ATTACH $$sslpassword=<redacted> dbname=x$$ AS pg (TYPE postgres)"},
      {"ATTACH 'host=127.0.0.1 passwd=hunter2 dbname=sap' AS pg (TYPE postgres)",
       "ATTACH 'host=127.0.0.1 passwd=<redacted> dbname=sap' AS pg (TYPE postgres)"},
      // ODBC-style: PWD= in any case, a value in braces to its closing brace.
      {"ATTACH 'Driver={PostgreSQL Unicode};Server=127.0.0.1;Uid=quib;PWD=hunter2;' AS o",
       "ATTACH 'Driver={PostgreSQL Unicode};Server=127.0.0.1;Uid=quib;PWD=<redacted>;' AS o"},
      {"SELECT * FROM odbc_scan('DSN=sap;Pwd={hunter 2;x}}y};Uid=quib', 't')",
       "SELECT * FROM odbc_scan('DSN=sap;Pwd=<redacted>;Uid=quib', 't')"},
      {"SELECT 'uid=quib pwd = hunter2'", "SELECT 'uid=quib pwd = <redacted>'"},
      {"ATTACH 'postgresql://quib:hunter2@127.0.0.1:5432/sap' AS pg (TYPE postgres)",
       "ATTACH 'postgresql://quib:<redacted>@127.0.0.1:5432/sap' AS pg (TYPE postgres)"},
      {"SELECT * FROM read_csv('s3://bucket/a:b.csv')", "SELECT * FROM read_csv('s3://bucket/a:b.csv')"},
      // Dollar quoting, E'' strings and nested comments: a quote inside them
      // opens no string, so the secret statement after them is found.
      {"SELECT $$it's$$; CREATE SECRET s (SECRET 'hunter2')",
       "SELECT $$it's$$; CREATE SECRET s (options not logged)"},
      {"SELECT $q$it's $$ x$q$; CREATE SECRET s (SECRET 'hunter2')",
       "SELECT $q$it's $$ x$q$; CREATE SECRET s (options not logged)"},
      {"SELECT E'it\\'s'; CREATE SECRET s (SECRET 'hunter2')",
       "SELECT E'it\\'s'; CREATE SECRET s (options not logged)"},
      {"SELECT /* a /* b */ 'c */ 1; CREATE SECRET s (SECRET 'hunter2')",
       "SELECT /* a /* b */ 'c */ 1; CREATE SECRET s (options not logged)"},
      // A $ inside a name opens no dollar quote; a dollar-quoted text is a
      // string, not a statement.
      {"SELECT a$$ FROM t; CREATE SECRET s (SECRET 'hunter2'); SELECT 1 AS b$$",
       "SELECT a$$ FROM t; CREATE SECRET s (options not logged)"},
      {"SELECT $$CREATE SECRET s$$ AS t", "SELECT $$CREATE SECRET s$$ AS t"},
  };
  for (const auto& [sql, logged] : cases) {
    EXPECT_EQ(sql_for_log(sql), logged) << sql;
    EXPECT_EQ(sql_for_log(sql).find("hunter"), std::string::npos) << sql;
  }
  // A URI whose user information runs past the logged bytes is redacted to
  // the end of the line.
  const std::string long_uri =
      "ATTACH '" + std::string(960, ' ') + "postgresql://quib:hunter2" + std::string(50, 'x') + "@h/db'";
  EXPECT_EQ(sql_for_log(long_uri).find("hunter"), std::string::npos);
  EXPECT_NE(sql_for_log(long_uri).find("quib:<redacted>"), std::string::npos) << sql_for_log(long_uri);
}

// An ODBC value runs to the next ';', blanks included, or to the closing
// brace of {...} (in which ';' is text and "}}" one brace), or to the end
// of the string; the keys around it stay as written. A password= value of a
// ';'-separated string runs to its ';' too, while a blank-separated
// (libpq) string's ends at the blank before the next key.
TEST(SqlForLog, OdbcPasswordsAreRedactedToTheEndOfTheirValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT * FROM odbc_scan('PWD=TOP SECRET11;UID=u', 't')",
       "SELECT * FROM odbc_scan('PWD=<redacted>;UID=u', 't')"},
      {"SELECT * FROM odbc_scan('DSN=sap;pwd=top secret 11;uid=u', 't')",
       "SELECT * FROM odbc_scan('DSN=sap;pwd=<redacted>;uid=u', 't')"},
      {"SELECT 'DSN=sap;UID=u;Pwd = top secret'", "SELECT 'DSN=sap;UID=u;Pwd = <redacted>'"},
      {"SELECT 'DSN=sap;PWD={top; secret}}11};UID=u'", "SELECT 'DSN=sap;PWD=<redacted>;UID=u'"},
      {"SELECT 'DSN=sap;PWD={top; secret'", "SELECT 'DSN=sap;PWD=<redacted>'"},
      {"SELECT 'DSN=my dsn;UID=some user;PWD=a b;Server=x y;Port=1'",
       "SELECT 'DSN=my dsn;UID=some user;PWD=<redacted>;Server=x y;Port=1'"},
      {"SELECT 'Driver={MySQL ODBC};User=u;Password=top secret;Port=1'",
       "SELECT 'Driver={MySQL ODBC};User=u;Password=<redacted>;Port=1'"},
      {"SELECT 'Driver={MySQL ODBC};User=u; PASSWORD=top secret'",
       "SELECT 'Driver={MySQL ODBC};User=u; PASSWORD=<redacted>'"},
      {"SELECT 'Password=top secret;User=u'", "SELECT 'Password=<redacted>;User=u'"},
      {"SELECT 'host=h password=top dbname=d;x'", "SELECT 'host=h password=<redacted> dbname=d;x'"},
      {"SELECT 'host=h password=top dbname = d'", "SELECT 'host=h password=<redacted> dbname = d'"},
  };
  for (const auto& [sql, logged] : cases) {
    EXPECT_EQ(sql_for_log(sql), logged) << sql;
    EXPECT_EQ(sql_for_log(sql).find("secret"), std::string::npos) << sql;
  }
  EXPECT_EQ(redact_secrets_in_text("IO Error: cannot connect to \"DSN=sap;PWD=TOP SECRET11;UID=u\""),
            "IO Error: cannot connect to \"DSN=sap;PWD=<redacted>;UID=u\"");
}

// Credentials in the query strings of URLs (signed URLs, SAS tokens,
// access tokens) read "<redacted>" wherever a string holds them; other
// parameters, and names outside strings, stay.
TEST(SqlForLog, UrlQuerySecretsAreRedacted) {
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT * FROM read_parquet('https://h.example/f.parquet?token=hunter2')",
       "SELECT * FROM read_parquet('https://h.example/f.parquet?token=<redacted>')"},
      {"SELECT * FROM read_csv('https://a.blob.example/c/f.csv?sv=2022-11-02&ss=b&sig=hunter2%2Fx%3D&se=2030')",
       "SELECT * FROM read_csv('https://a.blob.example/c/f.csv?sv=2022-11-02&ss=b&sig=<redacted>&se=2030')"},
      {"FROM read_json('https://h/x.json?page=2&api_token=hunter2#part')",
       "FROM read_json('https://h/x.json?page=2&api_token=<redacted>#part')"},
      {"FROM read_json('https://h/x?access_token=hunter2')",
       "FROM read_json('https://h/x?access_token=<redacted>')"},
      {"FROM read_parquet('https://b.s3.example/k.parquet?X-Amz-Algorithm=AWS4-HMAC-SHA256"
       "&X-Amz-Credential=AKIAhunter2%2F20240101&X-Amz-Signature=hunter2beef&X-Amz-Security-Token=hunter2z')",
       "FROM read_parquet('https://b.s3.example/k.parquet?X-Amz-Algorithm=AWS4-HMAC-SHA256"
       "&X-Amz-Credential=<redacted>&X-Amz-Signature=<redacted>&X-Amz-Security-Token=<redacted>')"},
      {"ATTACH 'https://h/db.duckdb?key=hunter2' AS r", "ATTACH 'https://h/db.duckdb?key=<redacted>' AS r"},
      {"ATTACH 'https://h/db?client_secret=hunter2&password=hunter2&user=u' AS r",
       "ATTACH 'https://h/db?client_secret=<redacted>&password=<redacted>&user=u' AS r"},
      {"SELECT $$https://h/f?Signature=hunter2$$", "SELECT $$https://h/f?Signature=<redacted>$$"},
      {"SELECT read_text('https://h/f.txt?a=1&sig=hunter2 '), 'https://h/g?sig=hunter2)'",
       "SELECT read_text('https://h/f.txt?a=1&sig=<redacted> '), 'https://h/g?sig=<redacted>)'"},
      // Nothing secret: kept as written.
      {"SELECT * FROM read_csv('https://h/f.csv?sv=2022&se=2030&format=csv')",
       "SELECT * FROM read_csv('https://h/f.csv?sv=2022&se=2030&format=csv')"},
      {"SELECT token, sig FROM t WHERE token = 'abc'", "SELECT token, sig FROM t WHERE token = 'abc'"},
      {"SELECT 'what?token' AS q", "SELECT 'what?token' AS q"},
  };
  for (const auto& [sql, logged] : cases) {
    EXPECT_EQ(sql_for_log(sql), logged) << sql;
    EXPECT_EQ(sql_for_log(sql).find("hunter"), std::string::npos) << sql;
  }
}

// A failing call's error line leaves out the URL credentials that DuckDB's
// message quotes; EV_ERROR, the caller's own, keeps them.
TEST(SqlForLog, FailureLinesLeaveOutUrlSecrets) {
  EXPECT_EQ(redact_secrets_in_text(
                "IO Error: No files found that match the pattern \"/none/f.csv?token=hunter2&x=1\""),
            "IO Error: No files found that match the pattern \"/none/f.csv?token=<redacted>&x=1\"");
  EXPECT_EQ(redact_secrets_in_text("IO Error: No files found that match the pattern "
                                   "\"DSN=sap;UID=quib;PWD={hunter 2}\""),
            "IO Error: No files found that match the pattern \"DSN=sap;UID=quib;PWD=<redacted>\"");
  Engine engine("", "");
  StderrCapture cap;
  RfcErrorInfo e{};
  run_duckdb_handler(module_spec("Z_DUCKDB_QUERY"), kNoCall, &e, [&] {
    engine.query("SELECT * FROM read_csv('/no/such/dir/f.csv?sig=hunter2')", 0);
  });
  EXPECT_NE(cap.text().find("Z_DUCKDB_QUERY failed error="), std::string::npos) << cap.text();
  EXPECT_NE(cap.text().find("sig=<redacted>"), std::string::npos) << cap.text();
  EXPECT_EQ(cap.text().find("hunter2"), std::string::npos) << cap.text();
  // Without a call EV_ERROR cannot be written: the record carries the text.
  EXPECT_NE(from_sapuc(e.message).find("sig=hunter2"), std::string::npos) << from_sapuc(e.message);
}

TEST(SqlForLog, LongStatementsAreCutOnACharacterBoundary) {
  const std::string a1500(1500, 'a');
  const struct {
    std::string sql;
    std::size_t logged_bytes;
  } cases[] = {
      {std::string(1000, 'a'), 1000},
      {a1500, 1000},
      {std::string(999, 'a') + "\xc3\xa9" + a1500, 999},          // two-byte character at the cut
      {std::string(997, 'a') + "\xf0\x9f\x98\x80" + a1500, 997},  // four-byte character
      {std::string(996, 'a') + "\xf0\x9f\x98\x80" + a1500, 1000},
      {std::string(2000, '\xb0'), 1000},  // not UTF-8: cut at the limit
  };
  for (const auto& c : cases) EXPECT_EQ(sql_for_log(c.sql).size(), c.logged_bytes);
  // A secret statement past the first 1,000 bytes is still found.
  const std::string late = "SELECT '" + std::string(1200, 'x') + "'; CREATE SECRET s (SECRET 'hunter2')";
  EXPECT_EQ(sql_for_log(late).find("hunter2"), std::string::npos);
  EXPECT_LE(sql_for_log(late).size(), 1000u + std::string(" (options not logged)").size());
}

TEST(SqlForLog, RequestLineCarriesTheFullLength) {
  StderrCapture cap;
  log_sql_request("Z_DUCKDB_QUERY", "SELECT '" + std::string(5000, 'x') + "'");
  const std::string line = cap.text();
  EXPECT_NE(line.find("INFO  [rfc] Z_DUCKDB_QUERY sql=\"SELECT '" + std::string(992, 'x') + "\" sql_bytes=5009\n"),
            std::string::npos)
      << line;
}

TEST(SqlNulCheck, SqlWithANulByteIsRefused) {
  EXPECT_NO_THROW(refuse_nul_in_sql("SELECT 1"));
  for (const std::string& sql : {std::string("SELECT 1\0; SELECT 2", 19), std::string("\0SELECT 1", 9),
                                std::string("SELECT 1\0", 9)}) {
    try {
      refuse_nul_in_sql(sql);
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("NUL byte"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace quib_rev
