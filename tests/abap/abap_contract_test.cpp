// The contract between the embedded ABAP sources and the server: every
// remote call of a Z_DUCKDB_* function module (CALL FUNCTION, also
// asynchronous, and RECEIVE RESULTS) names only parameters that the server
// describes, in the direction the server gives them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "functions/functions.h"
#include "provisioning/abap_catalog.h"

namespace {

using quib_rev::FunctionModuleSpec;

// The source without comments: "*" in the first column starts a comment
// line, '"' outside a literal starts a comment to the end of the line.
std::string strip_comments(std::string_view source) {
  std::string out;
  bool line_start = true;
  char quote = 0;
  bool comment = false;
  for (char c : source) {
    if (c == '\n') {
      out.push_back(c);
      line_start = true;
      comment = false;
      quote = 0;
      continue;
    }
    if (line_start && c == '*') comment = true;
    line_start = false;
    if (comment) continue;
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '`' || c == '|') {
      quote = c;
    } else if (c == '"') {
      comment = true;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Tokens of one statement: literals whole, "(" ")" and "=" on their own.
std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' || c == '`' || c == '|') {
      flush();
      const std::size_t end = text.find(c, i + 1);
      out.emplace_back(text.substr(i, end == std::string_view::npos ? end : end - i + 1));
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == ',' || c == ':') {
      flush();
    } else if (c == '(' || c == ')' || c == '=') {
      // "=" inside "<=", ">=" and "<>" stays part of the operator.
      if (c == '=' && !cur.empty() && (cur.back() == '<' || cur.back() == '>')) {
        cur.push_back(c);
        continue;
      }
      flush();
      out.emplace_back(1, c);
    } else {
      cur.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
  }
  flush();
  return out;
}

struct RemoteCall {
  std::string function;
  std::vector<std::string> exporting;  // the caller's, i.e. the server's imports
  std::vector<std::string> importing;  // the server's exports
  std::vector<std::string> other;      // TABLES and CHANGING
};

// Every statement that calls or receives a Z_DUCKDB_* module.
std::vector<RemoteCall> remote_calls(std::string_view source) {
  const std::string text = strip_comments(source);
  std::vector<RemoteCall> calls;
  std::size_t start = 0;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '`' || c == '|') {
      quote = c;
      continue;
    }
    if (c != '.') continue;
    // A statement ends at a period followed by white space or the end.
    if (i + 1 < text.size() && text[i + 1] != ' ' && text[i + 1] != '\n') continue;
    const std::vector<std::string> t = tokens(std::string_view(text).substr(start, i - start));
    start = i + 1;
    std::size_t at = 0;
    if (t.size() > 2 && t[0] == "CALL" && t[1] == "FUNCTION") {
      at = 2;
    } else if (t.size() > 3 && t[0] == "RECEIVE" && t[1] == "RESULTS" && t[2] == "FROM" &&
               t[3] == "FUNCTION") {
      at = 4;
    } else {
      continue;
    }
    if (at >= t.size() || t[at].rfind("'Z_DUCKDB_", 0) != 0) continue;
    RemoteCall call;
    call.function = t[at].substr(1, t[at].size() - 2);
    std::vector<std::string>* section = nullptr;
    int depth = 0;
    for (std::size_t k = at + 1; k < t.size(); ++k) {
      const std::string& w = t[k];
      if (w == "(") ++depth;
      if (w == ")") --depth;
      if (depth != 0) continue;
      if (w == "EXPORTING") section = &call.exporting;
      else if (w == "IMPORTING") section = &call.importing;
      else if (w == "TABLES" || w == "CHANGING") section = &call.other;
      else if (w == "EXCEPTIONS" || w == "DESTINATION" || w == "STARTING" || w == "CALLING" ||
               w == "PERFORMING")
        section = nullptr;
      else if (section != nullptr && k + 1 < t.size() && t[k + 1] == "=")
        section->push_back(w);
    }
    calls.push_back(call);
  }
  return calls;
}

// Problems of one call against the server's description; empty when none.
std::vector<std::string> check(const RemoteCall& call) {
  std::vector<std::string> problems;
  const FunctionModuleSpec* spec = quib_rev::find_function_module(call.function);
  if (spec == nullptr) return {call.function + " is not a function module of the server"};
  auto direction_of = [&](const std::string& name) -> std::uint32_t {
    for (const quib_rev::ParameterSpec& p : spec->parameters) {
      if (name == p.name) return p.direction;
    }
    return 0;
  };
  for (const std::string& p : call.exporting) {
    const std::uint32_t d = direction_of(p);
    if (d == 0) problems.push_back(call.function + " has no parameter " + p);
    else if (d != quib_rev::kImport) problems.push_back(call.function + ": " + p + " is no import");
  }
  for (const std::string& p : call.importing) {
    const std::uint32_t d = direction_of(p);
    if (d == 0) problems.push_back(call.function + " has no parameter " + p);
    else if (d != quib_rev::kExport) problems.push_back(call.function + ": " + p + " is no export");
  }
  for (const std::string& p : call.other) {
    problems.push_back(call.function + ": " + p + " passed as TABLES or CHANGING");
  }
  return problems;
}

TEST(AbapContractTest, ReadsTheParametersOfEveryKindOfCall) {
  const char* source =
      "* a comment line with CALL FUNCTION 'Z_DUCKDB_QUERY'.\n"
      "METHOD m.\n"
      "  CALL FUNCTION 'Z_DUCKDB_INGEST' \" comment 'x'.\n"
      "    STARTING NEW TASK lv_task DESTINATION c_dest CALLING on_end ON END OF TASK\n"
      "    EXPORTING iv_target = |a.{ b }| iv_mode = xsdbool( a = b ) iv_xdata = lv_x\n"
      "    EXCEPTIONS communication_failure = 1 MESSAGE lv_m OTHERS = 2.\n"
      "  RECEIVE RESULTS FROM FUNCTION 'Z_DUCKDB_INGEST' IMPORTING ev_error = lv_e ev_rows = lv_r.\n"
      "  CALL FUNCTION 'Z_DUCKDB_FETCH' DESTINATION 'QUIB_REV'\n"
      "    EXPORTING ev_done = 'X' TABLES t = lt IMPORTING ev_xdata = lv_x.\n"
      "  CALL FUNCTION 'Z_DUCKDB_NOPE'.\n"
      "  CALL FUNCTION 'DDIF_FIELDINFO_GET' EXPORTING tabname = lv_tab.\n"
      "ENDMETHOD.\n";
  const std::vector<RemoteCall> calls = remote_calls(source);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].exporting, (std::vector<std::string>{"IV_TARGET", "IV_MODE", "IV_XDATA"}));
  EXPECT_TRUE(check(calls[0]).empty());
  EXPECT_EQ(check(calls[1]), (std::vector<std::string>{"Z_DUCKDB_INGEST has no parameter EV_ROWS"}));
  EXPECT_EQ(check(calls[2]), (std::vector<std::string>{"Z_DUCKDB_FETCH: EV_DONE is no import",
                                                      "Z_DUCKDB_FETCH: T passed as TABLES or CHANGING"}));
  EXPECT_EQ(check(calls[3]), (std::vector<std::string>{"Z_DUCKDB_NOPE is not a function module of the server"}));
}

TEST(AbapContractTest, EmbeddedSourcesCallOnlyDescribedParameters) {
  int checked = 0;
  for (const quib_rev::AbapObject& e : quib_rev::abap_catalog()) {
    for (const RemoteCall& call : remote_calls(e.source)) {
      for (const std::string& problem : check(call)) ADD_FAILURE() << e.name << ": " << problem;
      ++checked;
    }
  }
  // The client library alone calls QUERY, INGEST (twice and once received),
  // OPEN, FETCH and CLOSE.
  EXPECT_GE(checked, 7);
}

}  // namespace
