/*
 * Runs TelemetryClient against a local sink and checks the JSON that arrives. Captured events wait
 * in a queue until a worker thread posts them in batches, so the tests call Flush, wait for the
 * sink to have the expected number, and only then read the bodies. The tests at the top cover text
 * cutting and CI detection without a client. The later ones cover the exact body, precedence of
 * properties, groups, shutdown and the limit on pending events.
 */
#include "telemetry/client.h"

#include <gtest/gtest.h>

#include <regex>

#include "telemetry/identity.h"
#include "telemetry/sink_fixture.h"

namespace quib_rev {
namespace {

using telemetry_test::ScopedEnv;
using telemetry_test::SinkTest;

TEST(CutText, KeepsAtMost512BytesOnACharacterBoundary) {
  const std::string euro = "\xe2\x82\xac";  // 3 bytes
  const std::string e_acute = "\xc3\xa9";   // 2 bytes
  // The limit counts bytes, and a character that would straddle it is dropped whole. With 510
  // letters the euro sign would end at byte 513, so 510 bytes stay; with 509 it ends exactly at
  // 512 and is kept.
  struct Case {
    std::string in;
    std::size_t kept;
  } cases[] = {
      {std::string(600, 'a'), 512},
      {std::string(512, 'a'), 512},
      {std::string(10, 'a'), 10},
      {std::string(510, 'a') + euro + std::string(50, 'b'), 510},
      {std::string(511, 'a') + e_acute + std::string(50, 'b'), 511},
      {std::string(512, 'a') + euro + std::string(50, 'b'), 512},
      {std::string(509, 'a') + euro + std::string(50, 'b'), 512},  // ends right after the €
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    CutText(text);
    EXPECT_EQ(text.size(), c.kept);
    // The size alone would not show that the kept part is the unchanged beginning.
    EXPECT_EQ(text, c.in.substr(0, c.kept));
  }
}

TEST(DetectCi, Variables) {
  static const char* const kVars[] = {"CI",          "GITHUB_ACTIONS",   "GITLAB_CI", "BUILDKITE",
                                      "JENKINS_URL", "TEAMCITY_VERSION", "TF_BUILD",  "CIRCLECI"};
  // The variables follow different rules: "0" switches CI and TF_BUILD off, but CIRCLECI counts
  // even with the value "no". The false words are matched exactly, so CI=FALSE still means a CI
  // run.
  struct Case {
    const char* name;
    const char* value;
    bool ci;
  } cases[] = {
      {"CI", "false", false},   {"CI", "0", false},        {"CI", "", false},
      {"CI", "FALSE", true},    {"CI", "true", true},      {"CI", "1", true},
      {"GITHUB_ACTIONS", "true", true}, {"JENKINS_URL", "http://ci", true},
      {"CIRCLECI", "no", true}, {"TF_BUILD", "0", false},
  };
  ScopedEnv clear;
  // The tests may themselves run on a CI machine, where one of these variables would decide every
  // row.
  for (const char* v : kVars) clear.Set(v, std::nullopt);
  EXPECT_FALSE(ComputeCi());
  for (const auto& c : cases) {
    // Lasts for one row only, so the next row again starts with the variables cleared. ComputeCi
    // has to read the environment afresh on each call for the table to work.
    ScopedEnv env(c.name, std::string(c.value));
    EXPECT_EQ(ComputeCi(), c.ci) << c.name << "=" << c.value;
  }
  {
    // A variable switched off does not hide a later one that is on.
    ScopedEnv env("CI", std::string("0"));
    env.Set("CIRCLECI", std::string("true"));
    EXPECT_TRUE(ComputeCi());
  }
}

// Adds a client that posts to the fixture's sink. It comes as a unique_ptr so that a test can
// destroy it early, which joins the worker and rules out late requests.
class ClientTest : public SinkTest {
 protected:
  std::unique_ptr<TelemetryClient> MakeClient(const std::string& key = "test-key") {
    return std::make_unique<TelemetryClient>(key, sink_->url());
  }
};

TEST_F(ClientTest, GoldenBatchBody) {
  auto client = MakeClient();
  TelemetryProperties props;
  props.emplace("answer", MakeInt64Value(42));
  props.emplace("name", TelemetryValue("x\"y"));
  client->Capture("golden", std::move(props));
  client->Flush();
  // Wait before reading, so that the assertions do not depend on how fast the sink records the
  // request.
  ASSERT_TRUE(sink_->WaitForRequests(1));
  auto requests = sink_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/batch/");
  EXPECT_EQ(requests[0].content_type, "application/json");

  std::smatch m;
  const std::string& body = requests[0].body;
  ASSERT_TRUE(std::regex_search(body, m, std::regex("\"timestamp\":\"([^\"]*)\"")));
  // The time cannot be known beforehand, so it is taken from the body, checked for its form and
  // then put into the expected text.
  std::string ts = m[1];
  EXPECT_TRUE(std::regex_match(ts, std::regex("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"))) << ts;

  const TelemetryIdentity& id = GetIdentity();
  bool ci = DetectCi();
  // The profile switch is sent only for an ephemeral identity or a CI run, and always as false;
  // otherwise the property is absent altogether. Both inputs depend on the machine, so the test
  // works them out the same way.
  std::string person =
      (id.identity_source == "ephemeral" || ci) ? "\"$process_person_profile\": false," : "";
  // Properties appear in the byte order of their names, whether they come from the caller or the
  // client: "$" sorts before letters, and "answer" comes before "arch". The fixed os, arch and
  // platform values tie this test to Linux on amd64.
  std::string expected =
      "{\"api_key\":\"test-key\",\"batch\":[{\"event\":\"golden\",\"distinct_id\":\"" +
      id.distinct_id + "\",\"properties\":{" + person + "\"$session_id\": \"" + GetSessionId() +
      "\",\"answer\": 42,\"arch\": \"amd64\",\"duckdb_version\": \"unknown\","
      "\"identity_source\": \"" + id.identity_source + "\",\"is_ci\": " + (ci ? "true" : "false") +
      ",\"is_container\": false,\"name\": \"x\\\"y\",\"os\": \"linux\","
      "\"platform\": \"linux_amd64\",\"product\": \"\",\"product_edition\": \"oss\","
      "\"product_version\": \"\",\"telemetry_schema\": 2},\"timestamp\":\"" + ts + "\"}]}";
  EXPECT_EQ(body, expected);
}

TEST_F(ClientTest, OwnPropertiesWinAndLongTextsAreCut) {
  auto client = MakeClient();
  // The empty edition does not reach the event: it falls back to "oss", as checked below.
  client->SetProductInfo("quib_rev", "2026.08.31", "");
  client->SetDuckDbVersion("1.5.4");
  TelemetryProperties props;
  // Shares its name with a property the client fills in itself; the caller's value must win.
  props.emplace("os", TelemetryValue("mine"));
  props.emplace("long", TelemetryValue(std::string(600, 'x')));
  // Raw JSON is passed through uncut, since cutting could remove the closing quote and spoil the
  // whole body. Its 1000 letters must all arrive, while the plain text above ends at 512.
  props.emplace("raw", MakeRawJsonValue("\"" + std::string(1000, 'r') + "\""));
  client->Capture("e", std::move(props));
  client->Flush();
  ASSERT_TRUE(sink_->WaitForRequests(1));
  auto events = AllEvents();
  ASSERT_EQ(events.size(), 1u);
  const std::string& e = events[0];
  EXPECT_NE(e.find("\"os\": \"mine\""), std::string::npos);
  // The closing quote and comma pin the length: a 513th letter would break the match.
  EXPECT_NE(e.find("\"long\": \"" + std::string(512, 'x') + "\","), std::string::npos);
  EXPECT_NE(e.find("\"raw\": \"" + std::string(1000, 'r') + "\","), std::string::npos);
  EXPECT_NE(e.find("\"product\": \"quib_rev\""), std::string::npos);
  EXPECT_NE(e.find("\"product_version\": \"2026.08.31\""), std::string::npos);
  EXPECT_NE(e.find("\"product_edition\": \"oss\""), std::string::npos);
  EXPECT_NE(e.find("\"duckdb_version\": \"1.5.4\""), std::string::npos);
}

TEST_F(ClientTest, ExceptionAndFeatureProperties) {
  auto client = MakeClient();
  // Before the product is known there is no fingerprint.
  client->CaptureException("sql_error", {});
  client->SetProductInfo("quib_rev", "v", "ed");
  TelemetryProperties own;
  // A list supplied by the caller is kept, and the client builds its own only when there is none.
  own.emplace("$exception_list", MakeRawJsonValue("[]"));
  // Here the method's argument wins over the caller's property, the reverse of the rule for the
  // list above. The same holds for "feature" below.
  own.emplace("error_class", TelemetryValue("replaced"));
  client->CaptureException("sql_error", std::move(own));
  TelemetryProperties feature;
  feature.emplace("feature", TelemetryValue("replaced"));
  client->CaptureFeatureUsed("rfc_call", std::move(feature));
  client->Flush();
  // The events may travel in one or more batches, always in capture order.
  ASSERT_TRUE(sink_->WaitForEvents(3));
  auto events = AllEvents();
  ASSERT_EQ(events.size(), 3u);
  // Without a list from the caller, the error name serves as both type and value of a single
  // entry.
  const std::string list = "\"$exception_list\": [{\"type\":\"sql_error\",\"value\":\"sql_error\"}]";
  EXPECT_EQ(events[0].rfind("{\"event\":\"$exception\"", 0), 0u);
  EXPECT_NE(events[0].find(list), std::string::npos);
  EXPECT_EQ(events[0].find("$exception_fingerprint"), std::string::npos);
  EXPECT_NE(events[0].find("\"error_class\": \"sql_error\""), std::string::npos);

  EXPECT_NE(events[1].find("\"$exception_list\": [],"), std::string::npos);  // kept
  // The fingerprint is product, slash, error name, which is why the first event, captured before
  // SetProductInfo, has none.
  EXPECT_NE(events[1].find("\"$exception_fingerprint\": \"quib_rev/sql_error\""), std::string::npos);
  EXPECT_NE(events[1].find("\"error_class\": \"sql_error\""), std::string::npos);
  EXPECT_NE(events[1].find("\"product_edition\": \"ed\""), std::string::npos);

  EXPECT_EQ(events[2].rfind("{\"event\":\"feature_used\"", 0), 0u);
  EXPECT_NE(events[2].find("\"feature\": \"rfc_call\""), std::string::npos);
}

TEST_F(ClientTest, GroupsAreAnnouncedOncePerKey) {
  auto client = MakeClient();
  TelemetryProperties set;
  // Texts inside a group's set are cut to 512 bytes like ordinary properties.
  set.emplace("plan", TelemetryValue(std::string(700, 'p')));
  client->GroupIdentify("deployment", "d1", std::move(set));
  client->GroupIdentify("deployment", "d1", {});  // already announced
  client->GroupIdentify("account", "a1", {});
  client->GroupIdentify("deployment", "d2", {});  // new key replaces d1
  client->Capture("after", {});
  client->Flush();
  ASSERT_TRUE(sink_->WaitForEvents(4));
  auto events = AllEvents();
  // Five calls give four events, because repeating the key d1 sends nothing.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_NE(events[0].find("\"$group_key\": \"d1\""), std::string::npos);
  EXPECT_NE(events[0].find("\"$group_set\": {\"plan\": \"" + std::string(512, 'p') + "\"}"),
            std::string::npos);
  EXPECT_NE(events[0].find("\"$group_type\": \"deployment\""), std::string::npos);
  // The announcement already counts its own group among the current ones.
  EXPECT_NE(events[0].find("\"$groups\": {\"deployment\":\"d1\"}"), std::string::npos);
  EXPECT_NE(events[1].find("\"$group_key\": \"a1\""), std::string::npos);
  EXPECT_NE(events[1].find("\"$group_set\": {}"), std::string::npos);
  EXPECT_NE(events[2].find("\"$group_key\": \"d2\""), std::string::npos);
  // Later events carry the latest key of each group type, ordered by type: d2 has replaced d1, and
  // a1 is untouched by that.
  EXPECT_NE(events[3].find("\"$groups\": {\"account\":\"a1\",\"deployment\":\"d2\"}"),
            std::string::npos);
}

TEST_F(ClientTest, AfterShutdownNothingIsTakenOrSent) {
  auto client = MakeClient();
  EXPECT_TRUE(client->IsEnabled());
  client->Shutdown();
  EXPECT_FALSE(client->IsEnabled());
  EXPECT_FALSE(client->GetEnabled());
  TelemetryProperties props;
  props.emplace("k", TelemetryValue("v"));
  client->Capture("late", std::move(props));
  EXPECT_TRUE(props.empty());  // consumed although dropped
  client->GroupIdentify("deployment", "d", {});
  client->Flush();  // returns at once: nothing to wait for
  // Destroying the client ends its worker, so nothing can arrive after the check that follows.
  client.reset();
  EXPECT_TRUE(sink_->Requests().empty());
}

// The events are added as pending without a send of their own (a capture
// schedules one), so all 10,001 meet the bound however slowly they are
// added; the one send then takes the 10,000 kept.
TEST_F(ClientTest, The10001stPendingEventIsDropped) {
  auto client = MakeClient();
  // The last round brings the 10,001st event, one more than the queue holds.
  for (int i = 0; i < 10001; ++i) {
    TelemetryEvent event;
    event.event = "e";
    client->EnqueueEvent(std::move(event));
  }
  client->Flush();
  ASSERT_TRUE(sink_->WaitForEvents(10000));
  client.reset();  // joins the worker
  auto requests = sink_->Requests();
  // 10,000 / 250 = 40. Had the extra event been kept, it would have needed a 41st request.
  EXPECT_EQ(requests.size(), 40u);  // batches of 250
  std::size_t total = 0;
  for (const auto& r : requests) total += telemetry_test::CountEvents(r.body);
  // Together with the 40 requests this shows that the dropped event left no gap: the kept ones
  // fill every batch.
  EXPECT_EQ(total, 10000u);
}

}  // namespace
}  // namespace quib_rev
