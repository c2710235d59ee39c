// The real server with telemetry switched on and pointed at a loopback peer
// that stalls: a post that runs into its deadline is cut, and the cut must
// never end the process.
#include <csignal>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "serve/json_lite.h"
#include "serve/process.h"
#include "serve/served.h"
#include "telemetry/tls_files.h"
#include "telemetry/trickle_peer.h"

namespace serve_test {
namespace {

using namespace std::chrono_literals;
using telemetry_test::TricklePeer;

std::string query_call(const std::string& sql) {
  return call_json("Z_DUCKDB_QUERY", {{"IV_SQL", sql}}, {"EV_ROWS", "EV_ERROR"});
}

// A stalled TLS handshake and a trusted peer that answers a byte every half
// second: either way the post's 3 s deadline shuts its socket down while
// OpenSSL still has an alert to write. The peer takes its next connection
// only once the server has closed the first one, so a second connection
// shows that the first post ran into its deadline and the server lived on.
TEST(ServeTelemetry, AStalledPostNeverEndsTheServer) {
  // The peer's own writes to a closed connection must not end this test.
  std::signal(SIGPIPE, SIG_IGN);
  const struct {
    TricklePeer::Phase phase;
    const char* name;
  } peers[] = {{TricklePeer::Phase::handshake, "stalled handshake"},
               {TricklePeer::Phase::answer, "slow answer"}};
  for (const auto& p : peers) {
    SCOPED_TRACE(p.name);
    TricklePeer peer(p.phase);
    const auto& tls = telemetry_test::GetTlsFiles();
    // Telemetry on: a key, the peer as the service, its CA trusted, and
    // neither opt-out inherited (scripts/test exports one).
    Served s(1,
             {{"QUIB_REV_TELEMETRY_KEY", "test-key"},
              {"QUIB_REV_TELEMETRY_URL", peer.url()},
              {"SSL_CERT_FILE", tls.ca_cert},
              {"SSL_CERT_DIR", tls.dir}},
             {}, {"CORVANE_DISABLE_TELEMETRY", "QUIB_REV_NO_TELEMETRY"});
    ASSERT_TRUE(s.listening()) << s.server().stderr_text();
    // The call's event waits behind the stalled post and is posted next.
    EXPECT_EQ(s.call(query_call("SELECT 1 AS one"))["exports"]["EV_ROWS"].text, "[{\"one\":1}]");
    // Guards against hanging, not timing checks.
    for (int i = 0; i < 600 && peer.connections() < 2 && s.server().running(); ++i) {
      s.server().wait(100ms);
    }
    EXPECT_GE(peer.connections(), 2);
    if (!s.server().running()) {
      ADD_FAILURE() << "ended with " << s.server().wait(0ms).value_or(-1) << "\n"
                    << s.server().stderr_text();
      continue;
    }
    EXPECT_EQ(s.call(query_call("SELECT 2 AS two"))["exports"]["EV_ROWS"].text, "[{\"two\":2}]");
    EXPECT_EQ(s.stop(SIGTERM), 0) << s.server().stderr_text();
    EXPECT_NE(s.server().stderr_text().find("[server] shutting down"), std::string::npos);
  }
}

}  // namespace
}  // namespace serve_test
