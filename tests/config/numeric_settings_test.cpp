// The numeric settings: one rule for every setting, a table of values per
// kind of range, what serve is told at start, and the help lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/numeric_settings.h"
#include "telemetry/scoped_env.h"

namespace quib_rev {
namespace {

// Sets (or unsets, for null) one variable for a scope.
class Env : public telemetry_test::ScopedEnv {
 public:
  Env(const char* name, const char* value)
      : ScopedEnv(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt) {}
};

constexpr std::int64_t kBad = INT64_MIN + 1;  // the value is not accepted

TEST(NumericSettings, OneRuleForEveryKindOfRange) {
  const struct {
    const char* setting;
    const char* text;
    std::int64_t want;  // kBad: not accepted
  } cases[] = {
      // Bytes: a positive whole number.
      {"QUIB_REV_PAGE_MAX_BYTES", "1", 1},
      {"QUIB_REV_PAGE_MAX_BYTES", "67108864", 67108864},
      {"QUIB_REV_INFLATE_MAX_BYTES", "9223372036854775807", INT64_MAX},
      {"QUIB_REV_INFLATE_MAX_BYTES", "0", kBad},
      {"QUIB_REV_INFLATE_MAX_BYTES", "-1", kBad},
      {"QUIB_REV_INFLATE_MAX_BYTES", "64M", kBad},
      {"QUIB_REV_PAGE_MAX_BYTES", "1e3", kBad},
      {"QUIB_REV_PAGE_MAX_BYTES", " 100000x", kBad},
      {"QUIB_REV_PAGE_MAX_BYTES", " 5", kBad},
      {"QUIB_REV_PAGE_MAX_BYTES", "5 ", kBad},
      {"QUIB_REV_PAGE_MAX_BYTES", "+5", kBad},
      {"QUIB_REV_PAGE_MAX_BYTES", "0x10", kBad},
      {"QUIB_REV_PAGE_MAX_BYTES", "-", kBad},
      {"QUIB_REV_PAGE_MAX_BYTES", "9223372036854775808", kBad},
      // Seconds: 1 to 10^9.
      {"QUIB_REV_CURSOR_IDLE_S", "1", 1},
      {"QUIB_REV_CURSOR_IDLE_S", "1000000000", 1000000000},
      {"QUIB_REV_CURSOR_IDLE_S", "1000000001", kBad},
      {"QUIB_REV_CURSOR_IDLE_S", "0", kBad},
      {"QUIB_REV_CURSOR_IDLE_S", "30m", kBad},
      // Rows: any whole number of 64 bits (0 or less: no limit).
      {"QUIB_REV_QUERY_MAX_ROWS", "10000", 10000},
      {"QUIB_REV_QUERY_MAX_ROWS", "0", 0},
      {"QUIB_REV_QUERY_MAX_ROWS", "-0", 0},
      {"QUIB_REV_QUERY_MAX_ROWS", "-5", -5},
      {"QUIB_REV_QUERY_MAX_ROWS", "-9223372036854775808", INT64_MIN},
      {"QUIB_REV_QUERY_MAX_ROWS", "-9223372036854775809", kBad},
      {"QUIB_REV_QUERY_MAX_ROWS", " 7x", kBad},
      {"QUIB_REV_QUERY_MAX_ROWS", "250rows", kBad},
      {"QUIB_REV_QUERY_MAX_ROWS", "1.5", kBad},
      {"QUIB_REV_QUERY_MAX_ROWS", "--5", kBad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + "=\"" + c.text + "\"");
    const NumericSetting& s = numeric_setting(c.setting);
    const std::optional<std::int64_t> parsed = parse_numeric_setting(s, c.text);
    Env env(c.setting, c.text);
    const std::vector<RejectedSetting> rejected = rejected_numeric_settings();
    if (c.want == kBad) {
      EXPECT_FALSE(parsed.has_value());
      // Where it is used, the default; at start, a refusal naming it.
      EXPECT_EQ(numeric_setting_value(s), s.fallback);
      ASSERT_EQ(rejected.size(), 1u);
      EXPECT_EQ(rejected[0].name, c.setting);
      EXPECT_EQ(rejected[0].value, c.text);
      EXPECT_EQ(rejected[0].accepted, s.accepted);
    } else {
      EXPECT_EQ(parsed, c.want);
      EXPECT_EQ(numeric_setting_value(s), c.want);
      EXPECT_TRUE(rejected.empty());
    }
  }
}

// The telemetry sample rate is a share: above 0 and at most 1, written with
// digits and at most one decimal point between them. Anything else is
// refused at start like a whole-number setting, and reads as the default.
TEST(NumericSettings, TheSampleRateIsAShareAboveZeroAndAtMostOne) {
  const char* const name = "QUIB_REV_TELEMETRY_SAMPLE_RATE";
  const struct {
    const char* text;
    double want;  // 0: not accepted
  } cases[] = {
      {"1", 1.0},      {"1.0", 1.0},     {"0.25", 0.25}, {"0.5", 0.5},
      {"0.001", 0.001}, {"00.75", 0.75}, {"0.0000000001", 1e-10},
      {"abc", 0},      {"0", 0},         {"0.0", 0},     {"-0.5", 0},
      {"1.5", 0},      {"2", 0},         {"1.0000001", 0}, {".5", 0},
      {"5.", 0},       {"1.", 0},        {"0.", 0},      {"0.5 ", 0},
      {" 0.5", 0},     {"+0.5", 0},
      {"1e-3", 0},     {"0,5", 0},       {"0.5.1", 0},   {"nan", 0},
      {"inf", 0},      {"25%", 0},
  };
  const NumericSetting& s = numeric_setting(name);
  EXPECT_EQ(s.form, NumericSetting::Form::kShare);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name) + "=\"" + c.text + "\"");
    Env env(name, c.text);
    const std::vector<RejectedSetting> rejected = rejected_numeric_settings();
    if (c.want == 0) {
      EXPECT_FALSE(parse_share(c.text).has_value());
      EXPECT_FALSE(numeric_setting_accepts(s, c.text));
      EXPECT_EQ(numeric_setting_share(name), 1.0);
      ASSERT_EQ(rejected.size(), 1u);
      EXPECT_EQ(rejected[0].name, name);
      EXPECT_EQ(rejected[0].value, c.text);
      EXPECT_EQ(rejected[0].accepted, "a decimal number above 0 and at most 1, such as 0.25");
    } else {
      EXPECT_EQ(parse_share(c.text), c.want);
      EXPECT_EQ(numeric_setting_share(name), c.want);
      EXPECT_TRUE(rejected.empty());
    }
  }
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    Env env(name, value);
    EXPECT_EQ(numeric_setting_share(name), 1.0);
    EXPECT_TRUE(rejected_numeric_settings().empty());
  }
}

TEST(NumericSettings, UnsetOrEmptyGivesTheDefault) {
  const struct {
    const char* setting;
    std::int64_t fallback;
  } defaults[] = {
      {"QUIB_REV_QUERY_MAX_ROWS", 10000},
      {"QUIB_REV_PAGE_MAX_BYTES", std::int64_t{64} << 20},
      {"QUIB_REV_CURSOR_IDLE_S", 1800},
      {"QUIB_REV_INFLATE_MAX_BYTES", std::int64_t{8} << 30},
  };
  for (const auto& d : defaults) {
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
      Env env(d.setting, value);
      EXPECT_EQ(numeric_setting_value(d.setting), d.fallback) << d.setting;
      EXPECT_TRUE(rejected_numeric_settings().empty()) << d.setting;
    }
  }
  // A default that follows another setting follows its value.
  {
    Env budget("QUIB_REV_INFLATE_BUDGET_BYTES", nullptr);
    Env max("QUIB_REV_INFLATE_MAX_BYTES", "4096");
    EXPECT_EQ(numeric_setting_value("QUIB_REV_INFLATE_BUDGET_BYTES"), 4096);
  }
  // Every row's default lies in its own range.
  for (const NumericSetting& s : numeric_settings()) {
    if (s.fallback_from != nullptr) continue;
    EXPECT_TRUE(numeric_setting_accepts(s, std::to_string(s.fallback))) << s.name;
    if (s.form == NumericSetting::Form::kWhole) {
      EXPECT_EQ(parse_numeric_setting(s, std::to_string(s.fallback)), s.fallback) << s.name;
    }
  }
}

TEST(NumericSettings, EveryRejectedSettingIsNamedInTableOrder) {
  Env rows("QUIB_REV_QUERY_MAX_ROWS", "abc");
  Env page("QUIB_REV_PAGE_MAX_BYTES", "64M");
  Env idle("QUIB_REV_CURSOR_IDLE_S", "1800");  // accepted
  Env inflate("QUIB_REV_INFLATE_MAX_BYTES", "-1");
  const std::vector<RejectedSetting> rejected = rejected_numeric_settings();
  ASSERT_EQ(rejected.size(), 3u);
  EXPECT_EQ(rejected[0].name, "QUIB_REV_QUERY_MAX_ROWS");
  EXPECT_EQ(rejected[0].accepted, "a whole number of rows (0 or less: no limit)");
  EXPECT_EQ(rejected[1].name, "QUIB_REV_PAGE_MAX_BYTES");
  EXPECT_EQ(rejected[1].value, "64M");
  EXPECT_EQ(rejected[1].accepted, "a whole number of bytes from 1 to 9223372036854775807");
  EXPECT_EQ(rejected[2].name, "QUIB_REV_INFLATE_MAX_BYTES");
}

// Settings without a help text of their own are among the fixed lines of
// --help (the command line's test sees each setting listed once).
TEST(NumericSettings, HelpListsEverySettingWithItsDefault) {
  const std::string help = numeric_settings_help();
  for (const NumericSetting& s : numeric_settings()) {
    if (s.help == nullptr) {
      EXPECT_EQ(help.find(s.name), std::string::npos) << s.name;
      continue;
    }
    const std::size_t at = help.find(std::string("  ") + s.name + "  ");
    ASSERT_NE(at, std::string::npos) << s.name;
    const std::string line = help.substr(at, help.find('\n', at) - at);
    const std::string want = s.fallback_from != nullptr
                                 ? std::string("(default: the value of ") + s.fallback_from + ")"
                                 : "(default " + std::to_string(s.fallback);
    EXPECT_NE(line.find(want), std::string::npos) << line;
  }
  EXPECT_NE(help.find("(default 8589934592 = 8 GiB)"), std::string::npos) << help;
  EXPECT_NE(help.find("(default 10000)"), std::string::npos) << help;
}

}  // namespace
}  // namespace quib_rev
