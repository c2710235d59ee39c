// SQL quoting and JSON escaping helpers.
#include <gtest/gtest.h>

#include <string>

#include "engine/formats/formats.h"

namespace quib_rev {
namespace {

// Compares the helpers' output with exact expected strings, row by row; a mismatch does not stop
// the rows after it.
TEST(SqlQuote, LiteralsIdentifiersAndTables) {
  struct Case {
    // Helpers run while the array is built, so one table covers four functions. Table names are
    // split at each dot before quoting, so a..b keeps an empty middle part.
    std::string got, want;
  } cases[] = {
      {sql_quote("O'Brien"), "'O''Brien'"},
      {sql_quote(""), "''"},
      {sql_quote("''"), "''''''"},
      {sql_quote_ident("a\"b"), "\"a\"\"b\""},
      {sql_quote_ident("x'); DROP TABLE t; --"), "\"x'); DROP TABLE t; --\""},
      {sql_quote_table("lake.main.t"), "\"lake\".\"main\".\"t\""},
      {sql_quote_table("main.t"), "\"main\".\"t\""},
      {sql_quote_table("t"), "\"t\""},
      {sql_quote_table("a\"b.c"), "\"a\"\"b\".\"c\""},
      {sql_quote_table("a..b"), "\"a\".\"\".\"b\""},
      {to_lower_ascii("MiXeD_09 \xC3\x84Z"), "mixed_09 \xC3\x84z"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(JsonEscape, ControlBytesQuotesAndUtf8) {
  struct Case {
    // The NUL row needs its explicit length: built from the bare literal, the string would be
    // empty.
    std::string in, want;
  } cases[] = {
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"\t\n\r", "\\t\\n\\r"},
      {std::string("\x1F\x01", 2), "\\u001f\\u0001"},
      {std::string("\0", 1), "\\u0000"},
      {"\x7F\xC3\xA4\xE2\x82\xAC", "\x7F\xC3\xA4\xE2\x82\xAC"},
      {"/", "/"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(json_escape(c.in), c.want) << c.in;
  // json_quote also adds the enclosing quotes: three input characters become six.
  EXPECT_EQ(json_quote("x\"y"), "\"x\\\"y\"");
  EXPECT_EQ(json_quote(""), "\"\"");
}

}  // namespace
}  // namespace quib_rev
