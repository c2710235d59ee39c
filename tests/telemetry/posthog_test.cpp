// The process's facade and client end to end, against the loopback sink.
// This binary is the only user of the process-wide singletons: they read
// their settings when first used, after the fixture has set them.
#include <gtest/gtest.h>

#include "telemetry/client.h"
#include "telemetry/identity.h"
#include "telemetry/sink_fixture.h"
#include "telemetry/telemetry.h"

namespace quib_rev {
namespace {

class PostHogPathTest : public telemetry_test::SinkTest {};

TEST_F(PostHogPathTest, ServerEventsReachTheIngestionService) {
  env_.Set("QUIB_REV_TELEMETRY_URL", sink_->url());
  env_.Set("QUIB_REV_TELEMETRY_KEY", std::string("phc_test"));
  env_.Set("QUIB_REV_NO_TELEMETRY", std::nullopt);

  ServerTelemetry& t = ServerTelemetry::Instance();
  EXPECT_EQ(&t, &ServerTelemetry::Instance());
  t.SetEnabled(true);
  t.Init("2026.08.31", "enterprise");
  t.IdentifyDeployment();
  t.IdentifyAccount("license-1");
  t.IdentifyAccount("license-1");  // announced once
  t.TrackServerStarted(true, 3);
  t.TrackRfcCall("query", false, 12.5);
  t.TrackException("sql_error", "query");
  t.Flush();
  ASSERT_TRUE(sink_->WaitForEvents(5));
  auto events = AllEvents();
  ASSERT_EQ(events.size(), 5u);
  for (const auto& r : sink_->Requests()) {
    EXPECT_EQ(r.body.rfind("{\"api_key\":\"phc_test\",", 0), 0u);
  }

  const std::string account = HashAccountId("license-1");
  const std::string deployment = GetDistinctId();
  EXPECT_NE(events[0].find("\"$group_key\": \"" + deployment + "\""), std::string::npos);
  EXPECT_NE(events[0].find("\"$group_type\": \"deployment\""), std::string::npos);
  EXPECT_NE(events[1].find("\"$group_key\": \"" + account + "\""), std::string::npos);
  EXPECT_EQ(events[1].find("license-1"), std::string::npos);  // the identifier never leaves
  EXPECT_EQ(events[2].rfind("{\"event\":\"server_started\"", 0), 0u);
  EXPECT_NE(events[2].find("\"quack_enabled\": true,\"reg_count\": 3,"), std::string::npos);
  EXPECT_EQ(events[3].rfind("{\"event\":\"feature_used\"", 0), 0u);
  EXPECT_NE(events[3].find("\"duration_ms\": 12.5,"), std::string::npos);
  EXPECT_NE(events[3].find("\"feature\": \"rfc_call\",\"fm\": \"query\","), std::string::npos);
  EXPECT_NE(events[3].find("\"status_class\": \"5xx\""), std::string::npos);
  EXPECT_EQ(events[4].rfind("{\"event\":\"$exception\"", 0), 0u);
  EXPECT_NE(events[4].find("\"$exception_fingerprint\": \"quib_rev/sql_error\""), std::string::npos);
  const std::string groups =
      "\"$groups\": {\"account\":\"" + account + "\",\"deployment\":\"" + deployment + "\"}";
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_NE(events[i].find(groups), std::string::npos) << i;
    bool tracked = i >= 2;  // group announcements carry no facade properties
    EXPECT_EQ(events[i].find("\"install_kind\": \"server\"") != std::string::npos, tracked) << i;
  }
  for (const auto& e : events) {
    EXPECT_NE(e.find("\"product\": \"quib_rev\""), std::string::npos);
    EXPECT_NE(e.find("\"product_version\": \"2026.08.31\""), std::string::npos);
    EXPECT_NE(e.find("\"product_edition\": \"enterprise\""), std::string::npos);
    EXPECT_NE(e.find("\"duckdb_version\": \"1.5.4\""), std::string::npos);
  }

  // --no-telemetry: nothing more reaches the service, and Flush does not wait.
  t.SetEnabled(false);
  t.TrackServerStarted(false, 1);
  t.Flush();
  TelemetryClient::Instance().Flush();
  EXPECT_EQ(AllEvents().size(), 5u);
}

}  // namespace
}  // namespace quib_rev
