// Text helpers of the CDC handlers: the placeholder replacement in the
// planned SQL and the JSON string arrays of EV_PLAN.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "functions/functions.h"

namespace quib_rev {
namespace {

TEST(CdcHandlerText, ReplaceAll) {
  const struct {
    const char *text, *search, *replacement, *want;
  } cases[] = {
      {"a > %POS% OR b > %POS%", "%POS%", "42", "a > 42 OR b > 42"},
      // Inserted text is never searched again.
      {"%POS%", "%POS%", "x%POS%", "x%POS%"},
      {"aaa", "aa", "b", "ba"},
      {"no placeholder", "%POS%", "1", "no placeholder"},
      {"%POS%", "", "1", "%POS%"},
      {"%CONF%%CONF%", "%CONF%", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_all(c.text, c.search, c.replacement), c.want) << c.text;
  }
}

TEST(CdcHandlerText, JsonStringArray) {
  EXPECT_EQ(json_string_array({}), "[]");
  EXPECT_EQ(json_string_array({"K"}), "[\"K\"]");
  EXPECT_EQ(json_string_array({"DROP TABLE \"A\"", "x\ty", ""}),
            "[\"DROP TABLE \\\"A\\\"\",\"x\\ty\",\"\"]");
}

}  // namespace
}  // namespace quib_rev
