// The Z_DUCKDB_* interfaces that ZCL_QUIB_REV_MKFM creates in the SAP system
// must equal the server's function descriptions: the same names in the same
// order, imports before exports, and the XSTRING parameters typed so.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "provisioning/abap_catalog.h"
#include "provisioning/setup_steps.h"

#if QUIB_HAVE_FUNCTIONS
#include "functions/functions.h"
#endif

namespace quib_rev {
namespace {

// One parameter as "NAME" (STRING) or "NAME:XSTRING", imports then exports.
struct Interface {
  std::vector<std::string> imports;
  std::vector<std::string> exports;
  bool operator==(const Interface&) const = default;
};

// Turns an ABAP value list into "NAME:TYPE" entries in source order. ( `IV_SQL` ) becomes
// "IV_SQL:STRING", while ( `IV_XDATA:XSTRING` ) stays as written, so both sides of the comparison
// always spell out the type.
std::vector<std::string> entries(const std::string& list) {
  std::vector<std::string> out;
  // Expects exactly one blank between each parenthesis and backquote. An entry laid out
  // differently is passed over and then shows up as a missing parameter in the test.
  static const std::regex item("\\( `([^`]*)` \\)");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator(); ++it) {
    std::string e = (*it)[1];
    if (e.find(':') == std::string::npos) e += ":STRING";
    out.push_back(e);
  }
  return out;
}

// The make( ... ) calls of the class, in source order.
std::vector<std::pair<std::string, Interface>> declared() {
  // Stays empty when the catalogue has no such class; the test then stops at its count of modules.
  // The matches below point into this string, so it must not change while they are iterated.
  std::string source;
  for (const AbapObject& e : abap_catalog()) {
    if (e.name == "ZCL_QUIB_REV_MKFM") source = std::string(e.source);
  }
  std::vector<std::pair<std::string, Interface>> out;
  // Captures the module name, the import list and the export list. The arguments must come in the
  // order io_out, iv_name, it_imports, it_exports, iv_text, and the name may hold only capitals
  // and underscores. Each list itself contains closing parentheses, so the repeats are lazy and a
  // list ends at the first parenthesis that is followed by the next argument's name. The import
  // list needs at least one entry, the export list may be empty.
  static const std::regex call(
      "make\\(\\s*io_out\\s*=\\s*out\\s+iv_name\\s*=\\s*'([A-Z_]+)'\\s+it_imports\\s*=\\s*VALUE #\\(("
      "[^)]*\\)(?:[^)]*\\))*?)\\s*\\)\\s+it_exports\\s*=\\s*VALUE #\\(((?:[^)]*\\))*?)\\s*\\)\\s+iv_text");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), call); it != std::sregex_iterator(); ++it) {
    out.push_back({(*it)[1], Interface{entries((*it)[2]), entries((*it)[3])}});
  }
  return out;
}

// The server's side in the same "NAME:TYPE" form as declared(). The map loses the order of the
// modules, which the test therefore checks separately; the order of parameters within a module is
// kept.
std::map<std::string, Interface> served() {
  std::map<std::string, Interface> out;
#if QUIB_HAVE_FUNCTIONS
  for (const FunctionModuleSpec& m : function_catalogue()) {
    Interface i;
    for (const ParameterSpec& p : m.parameters) {
      // Any type other than the two string types becomes ":CHAR". The created modules' plain names
      // are read as STRING, so such a parameter makes the comparison fail instead of passing as
      // text.
      const std::string e = std::string(p.name) + (p.type == kAbapXString ? ":XSTRING"
                                                   : p.type == kAbapString  ? ":STRING"
                                                                            : ":CHAR");
      (p.direction == kImport ? i.imports : i.exports).push_back(e);
    }
    out[m.name] = i;
  }
#else
  // The server's function descriptions, written out while the function
  // catalogue is not part of this build.
  const auto s = [](std::initializer_list<const char*> names) {
    // The same default as in entries(): a name without a colon gets ":STRING", one with a type is
    // left alone.
    std::vector<std::string> v;
    for (const char* n : names) v.push_back(std::string(n).find(':') == std::string::npos
                                                ? std::string(n) + ":STRING" : n);
    return v;
  };
  // The lists are compared as vectors, so the order of names inside the braces counts. In a build
  // without the catalogue this table is the expected side, and a changed interface has to be
  // changed here as well.
  out["Z_DUCKDB_QUERY"] = {s({"IV_SQL"}), s({"EV_COLUMNS", "EV_ROWS", "EV_ROW_COUNT", "EV_ERROR"})};
  out["Z_DUCKDB_INGEST"] = {s({"IV_TARGET", "IV_MODE", "IV_KEYS", "IV_PARQUET_OUT", "IV_INIT_SQL",
                               "IV_DDL", "IV_DATA", "IV_XDATA:XSTRING", "IV_OP_COL"}),
                            s({"EV_ROWS_AFFECTED", "EV_ERROR"})};
  out["Z_DUCKDB_SNAPSHOT_MERGE"] = {s({"IV_TARGET", "IV_STAGING", "IV_KEYS"}),
                                    s({"EV_INS", "EV_UPD", "EV_DEL", "EV_ERROR"})};
  out["Z_DUCKDB_OPEN"] = {s({"IV_SQL"}), s({"EV_HANDLE", "EV_COLUMNS", "EV_ERROR"})};
  out["Z_DUCKDB_FETCH"] = {s({"IV_HANDLE", "IV_PAGE_ROWS"}),
                           s({"EV_XDATA:XSTRING", "EV_FETCHED", "EV_DONE", "EV_ERROR"})};
  out["Z_DUCKDB_CLOSE"] = {s({"IV_HANDLE"}), s({"EV_ERROR"})};
  out["Z_DUCKDB_CDC_PLAN"] = {s({"IV_TARGET", "IV_SOURCE", "IV_KEYS", "IV_MODE", "IV_PLATFORM", "IV_ACTION"}),
                              s({"EV_PLAN", "EV_ERROR"})};
  out["Z_DUCKDB_CDC_APPLY"] = {s({"IV_TARGET", "IV_STAGING", "IV_KEYS"}),
                               s({"EV_INS", "EV_UPD", "EV_DEL", "EV_PRUNE", "EV_APPLIED", "EV_ERROR"})};
#endif
  return out;
}

TEST(MkfmInterfaceTest, DeclaredModulesEqualTheServedOnes) {
  const auto modules = declared();
  // Fatal, because a call the pattern cannot read simply vanishes from the result, and the checks
  // below would then report misleading differences.
  ASSERT_EQ(modules.size(), 8u) << "could not read the make( ) calls of ZCL_QUIB_REV_MKFM";
  std::vector<std::string> order;
  for (const auto& [name, iface] : modules) order.push_back(name);
  EXPECT_EQ(order, rfc_function_names());  // the order setup checks them in

  const auto server = served();
  for (const auto& [name, iface] : modules) {
    const auto it = server.find(name);
    // Must stop the test here: the next lines dereference the iterator.
    ASSERT_NE(it, server.end()) << name << " is not served";
    EXPECT_EQ(iface.imports, it->second.imports) << name;
    EXPECT_EQ(iface.exports, it->second.exports) << name;
  }
  // The opposite direction: a served module that the class does not create would go unnoticed in
  // the loop above. Names without the Z_DUCKDB_ prefix are skipped, as they are not part of this
  // comparison.
  for (const auto& [name, iface] : server) {
    if (name.rfind("Z_DUCKDB_", 0) != 0) continue;
    bool found = false;
    for (const auto& m : modules) found = found || m.first == name;
    EXPECT_TRUE(found) << name << " is served but not created";
  }
}

}  // namespace
}  // namespace quib_rev
