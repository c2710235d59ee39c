/*
 * Pins the exact text of the JSON that is sent, from a quoted string through a property map to a
 * whole batch body. Whole strings are compared, so a change in key order, number format or spacing
 * fails. Properties have a space after the colon, while the event and batch fields around them
 * have none.
 */
#include "telemetry/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quib_rev {
namespace {

TEST(JsonQuote, EscapesByteByByte) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x01\x1b\x1f", 3), "\"\\u0001\\u001b\\u001f\""},
      {std::string("\0", 1), "\"\\u0000\""},
      // 0x7f, the slash and UTF-8 bytes are copied unchanged.
      {"\x7f/\xc3\xa9\xe2\x82\xac", "\"\x7f/\xc3\xa9\xe2\x82\xac\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.out);
}

TEST(SerializeProperties, ValuesByType) {
  // Doubles are written with up to 17 significant digits, enough to read the same value back: 0.1
  // shows its rounding, while 0.25 is exact and stays short. NaN and the infinities have no JSON
  // form and become 0. Raw JSON goes in without quotes.
  struct Case {
    TelemetryValue value;
    const char* json;
  } cases[] = {
      {TelemetryValue("text"), "\"text\""},
      {MakeInt64Value(-5), "-5"},
      {MakeInt64Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {MakeUInt64Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {TelemetryValue(0.1), "0.10000000000000001"},
      {TelemetryValue(0.25), "0.25"},
      {TelemetryValue(1e300), "1.0000000000000001e+300"},
      {TelemetryValue(std::nan("")), "0"},
      {TelemetryValue(std::numeric_limits<double>::infinity()), "0"},
      {TelemetryValue(-std::numeric_limits<double>::infinity()), "0"},
      {MakeBoolValue(true), "true"},
      {MakeBoolValue(false), "false"},
      {MakeRawJsonValue("[{\"a\":1}]"), "[{\"a\":1}]"},
  };
  for (const auto& c : cases) {
    TelemetryProperties props;
    props.emplace("v", c.value);
    EXPECT_EQ(SerializeProperties(props), std::string("{\"v\": ") + c.json + "}");
  }
}

TEST(SerializeProperties, ByteOrderOfNamesAndSpacing) {
  EXPECT_EQ(SerializeProperties({}), "{}");
  // Added out of order on purpose of the check: the output sorts by unsigned byte, so $ (0x24)
  // precedes Z (0x5a), upper case precedes lower, a prefix precedes the longer name, and 0xc3
  // comes last.
  TelemetryProperties props;
  props.emplace("telemetry_schema", MakeInt64Value(2));
  props.emplace("is_ci", MakeBoolValue(false));
  props.emplace("$session_id", TelemetryValue("s"));
  props.emplace("Zed", TelemetryValue("upper"));
  props.emplace("is", TelemetryValue("prefix first"));
  props.emplace("na\"me", TelemetryValue("q"));
  props.emplace("\xc3\xa9", TelemetryValue("high byte last"));
  EXPECT_EQ(SerializeProperties(props),
            "{\"$session_id\": \"s\",\"Zed\": \"upper\",\"is\": \"prefix first\","
            "\"is_ci\": false,\"na\\\"me\": \"q\",\"telemetry_schema\": 2,"
            "\"\xc3\xa9\": \"high byte last\"}");
}

TEST(BuildBatchBody, GoldenEvents) {
  std::vector<TelemetryEvent> events(3);
  events[0] = {"skipped", "d0", {}, "2026-01-01T00:00:00Z"};
  events[1].event = "server_started";
  events[1].distinct_id = "d1";
  events[1].properties.emplace("quack_enabled", MakeBoolValue(true));
  events[1].properties.emplace("reg_count", MakeInt64Value(5));
  events[1].timestamp = "2026-08-31T12:34:56Z";
  events[2] = {"a\nb", "d\"2", {}, "t"};

  // The range is half-open: 1 and 3 select events[1] and events[2], so the event named skipped
  // must not appear.
  EXPECT_EQ(BuildBatchBody("phc_key", events, 1, 3),
            "{\"api_key\":\"phc_key\",\"batch\":["
            "{\"event\":\"server_started\",\"distinct_id\":\"d1\","
            "\"properties\":{\"quack_enabled\": true,\"reg_count\": 5},"
            "\"timestamp\":\"2026-08-31T12:34:56Z\"},"
            "{\"event\":\"a\\nb\",\"distinct_id\":\"d\\\"2\",\"properties\":{},"
            "\"timestamp\":\"t\"}]}");
  // An empty range still gives a complete body, with an empty batch array.
  EXPECT_EQ(BuildBatchBody("", events, 0, 0), "{\"api_key\":\"\",\"batch\":[]}");
}

}  // namespace
}  // namespace quib_rev
