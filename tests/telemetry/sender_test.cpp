#include "telemetry/sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "telemetry/client.h"
#include "telemetry/sink_fixture.h"
#include "telemetry/trickle_peer.h"

namespace quib_rev {
namespace {

using telemetry_test::CountEvents;
using telemetry_test::ScopedEnv;
using telemetry_test::SinkTest;

class SenderTest : public SinkTest {
 protected:
  std::unique_ptr<TelemetryClient> MakeClient(const std::string& key = "test-key") {
    return std::make_unique<TelemetryClient>(key, sink_->url());
  }

  // Captures one event named `name`, flushes, and joins the worker by
  // destroying the client, so every post it would make has been made.
  void SendOne(const std::string& key, const std::string& name) {
    auto client = MakeClient(key);
    client->Capture(name, {});
    client->Flush();
  }
};

// The events are added as pending without a send of their own, so one send
// takes all 600 however slowly they were added.
TEST_F(SenderTest, SixHundredPendingEventsGoOutAs250_250_100InCaptureOrder) {
  auto client = MakeClient();
  for (int i = 0; i < 600; ++i) {
    TelemetryEvent event;
    event.event = "e";
    event.properties.emplace("i", MakeInt64Value(i));
    client->EnqueueEvent(std::move(event));
  }
  client->Flush();
  ASSERT_TRUE(sink_->WaitForRequests(3));
  client.reset();
  auto requests = sink_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  std::size_t sizes[] = {250, 250, 100};
  int next = 0;
  std::regex index("\"i\": (\\d+)");
  for (std::size_t r = 0; r < requests.size(); ++r) {
    EXPECT_EQ(requests[r].path, "/batch/");
    EXPECT_EQ(requests[r].content_type, "application/json");
    EXPECT_EQ(requests[r].body.rfind("{\"api_key\":\"test-key\",\"batch\":[", 0), 0u);
    EXPECT_EQ(CountEvents(requests[r].body), sizes[r]);
    for (std::sregex_iterator it(requests[r].body.begin(), requests[r].body.end(), index), end;
         it != end; ++it) {
      EXPECT_EQ(std::stoi((*it)[1]), next);
      ++next;
    }
  }
  EXPECT_EQ(next, 600);
}

TEST_F(SenderTest, EventsCapturedDuringAPostRideTogether) {
  auto client = MakeClient();
  sink_->Block();
  client->Capture("warmup", {});
  ASSERT_TRUE(sink_->WaitForRequests(1));
  for (int i = 0; i < 10; ++i) client->Capture("e", {});
  sink_->Unblock();
  ASSERT_TRUE(sink_->WaitForRequests(2));
  client.reset();
  auto requests = sink_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(CountEvents(requests[1].body), 10u);
}

TEST_F(SenderTest, AFailingAnswerIsNotRetried) {
  sink_->SetStatus(500);
  auto client = MakeClient();
  client->Capture("first", {});
  client->Flush();
  ASSERT_TRUE(sink_->WaitForRequests(1));
  // A retry would come before the next send task runs.
  client->Capture("marker", {});
  ASSERT_TRUE(sink_->WaitForRequests(2));
  client.reset();
  auto requests = sink_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("\"event\":\"first\""), std::string::npos);
  EXPECT_NE(requests[1].body.find("\"event\":\"marker\""), std::string::npos);
}

TEST_F(SenderTest, AnUntrustedCertificateDeliversNothing) {
  {
    ScopedEnv other("SSL_CERT_FILE", telemetry_test::GetTlsFiles().other_ca_cert);
    SendOne("test-key", "untrusted");
  }
  EXPECT_TRUE(sink_->Requests().empty());
  SendOne("test-key", "trusted");  // the same endpoint, now trusted
  auto requests = sink_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("\"event\":\"trusted\""), std::string::npos);
}

TEST_F(SenderTest, ACertificateForAnotherHostDeliversNothing) {
  const auto& tls = telemetry_test::GetTlsFiles();
  telemetry_test::HttpsSink elsewhere(tls.wrong_host_cert, tls.wrong_host_key);
  {
    TelemetryClient client("test-key", elsewhere.url());  // signed by the trusted CA
    client.Capture("misnamed", {});
    client.Flush();
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(SenderTest, OptOutSwitchDeliversNothing) {
  struct Case {
    const char* value;
    bool stops;
  } cases[] = {
      {"1", true},    {"true", true}, {"yes", true},  {"TRUE", false},
      {"on", false},  {"", false},    {" 1", false},  {"0", false},
  };
  for (const auto& c : cases) {
    std::size_t before = sink_->Requests().size();
    {
      ScopedEnv env("CORVANE_DISABLE_TELEMETRY", std::string(c.value));
      EXPECT_EQ(IsTelemetryDisabledByEnv(), c.stops) << "'" << c.value << "'";
      SendOne("test-key", "e");
    }
    EXPECT_EQ(sink_->Requests().size() - before, c.stops ? 0u : 1u) << "'" << c.value << "'";
  }
}

TEST_F(SenderTest, SwitchSetAfterEventsWereTakenDropsThem) {
  auto client = MakeClient();
  sink_->Block();
  client->Capture("warmup", {});
  ASSERT_TRUE(sink_->WaitForRequests(1));
  client->Capture("queued", {});
  {
    // Set while the worker is inside a post; it reads the switch when it
    // takes the next events.
    ScopedEnv env("CORVANE_DISABLE_TELEMETRY", std::string("1"));
    sink_->Unblock();
    client->Flush();
    client.reset();
  }
  EXPECT_EQ(sink_->Requests().size(), 1u);
}

TEST_F(SenderTest, NoKeyNoPost) {
  SendOne("", "keyless");
  EXPECT_TRUE(sink_->Requests().empty());
}

TEST_F(SenderTest, OnlyHttpsAddressesAreUsed) {
  std::vector<TelemetryEvent> events(1);
  events[0].event = "e";
  std::string plain = sink_->url();
  plain.replace(0, 5, "http");  // https:// -> http://
  for (const std::string& url : {plain, std::string("not a url"), std::string("https://")}) {
    PostBatch("test-key", url, events, 0, 1);
  }
  PostBatch("test-key", sink_->url(), events, 0, 0);  // an empty range posts nothing
  EXPECT_TRUE(sink_->Requests().empty());
  PostBatch("test-key", sink_->url(), events, 0, 1);
  EXPECT_EQ(sink_->Requests().size(), 1u);
}

// Sending is best effort: a post that finds the port closed is given up and
// Flush returns; its events are not kept for another try, and the client
// sends the next events once the service listens there.
TEST_F(SenderTest, FlushAgainstAClosedPortReturns) {
  telemetry_test::RefusingPort port;
  auto client = std::make_unique<TelemetryClient>(
      "test-key", "https://127.0.0.1:" + std::to_string(port.port()));
  client->Capture("lost", {});
  client->Flush();
  port.Release();
  telemetry_test::HttpsSink service(port.port());
  client->Capture("marker", {});
  client->Flush();
  ASSERT_TRUE(service.WaitForRequests(1));
  client.reset();  // joins the worker: every post it would make has been made
  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(CountEvents(requests[0].body), 1u);
  EXPECT_NE(requests[0].body.find("\"event\":\"marker\""), std::string::npos) << requests[0].body;
}

TEST_F(SenderTest, FlushAgainstASilentServiceReturns) {
  // Accepts connections (into the backlog) and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  {
    TelemetryClient client("test-key", "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    client.Capture("lost", {});
    auto start = std::chrono::steady_clock::now();
    client.Flush();  // gives up waiting; the post runs on until its own time-outs
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start).count();
    std::printf("flush against a silent service took %lld ms\n", static_cast<long long>(ms));
  }
  ::close(fd);
}

TEST_F(SenderTest, ShutdownDuringAPostDropsTheRemainingBatches) {
  auto client = MakeClient();
  sink_->Block();
  client->Capture("warmup", {});
  ASSERT_TRUE(sink_->WaitForRequests(1));
  // Added at once while the warm-up post is held (each post has 3 s before
  // it is cut), then one send for all of them.
  for (int i = 0; i < 600; ++i) {
    TelemetryEvent event;
    event.event = "e";
    client->EnqueueEvent(std::move(event));
  }
  client->ScheduleSend();
  sink_->Allow(1);                         // the warm-up post ends
  ASSERT_TRUE(sink_->WaitForRequests(2));  // the first batch of 250 is held by the sink
  auto start = std::chrono::steady_clock::now();
  client->Shutdown();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start).count();
  std::printf("shutdown with a post in progress took %lld ms\n", static_cast<long long>(ms));
  sink_->Unblock();
  client.reset();
  auto requests = sink_->Requests();
  ASSERT_EQ(requests.size(), 2u);  // the two remaining batches were dropped
  EXPECT_EQ(CountEvents(requests[1].body), 250u);
}

// A peer that trickles a byte every 500 ms never trips a read time-out, yet
// a post ends within its 3 s budget, in the handshake and after it, and so
// does the at-exit shut-down of a client whose post is stuck there: the
// client closes each connection while the peer still has bytes to trickle.
// Without the budget the peer ends them itself (it sends the whole answer
// after about 20 s, or gives up on the handshake after 30 s). The durations
// are printed, not checked: a busy machine stretches them.
TEST_F(SenderTest, APostEndsWithinItsBudgetWhateverThePeerDoes) {
  using telemetry_test::TricklePeer;
  const struct {
    TricklePeer::Phase phase;
    const char* name;
  } peers[] = {{TricklePeer::Phase::handshake, "handshake"}, {TricklePeer::Phase::answer, "answer"}};
  const std::vector<TelemetryEvent> events(1);
  // Waits, at most a minute (a guard against hanging), until the peer is
  // done with `n` connections.
  const auto ended = [](const TricklePeer& peer, int n) {
    for (int i = 0; i < 600 && peer.ended() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return peer.ended() >= n;
  };
  for (const auto& p : peers) {
    TricklePeer peer(p.phase);
    auto start = std::chrono::steady_clock::now();
    PostBatch("test-key", peer.url(), events, 0, 1);
    const double post_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(ended(peer, 1)) << p.name;
    EXPECT_EQ(peer.connections(), 1) << p.name;
    const int closed = peer.closed_by_client();
    EXPECT_EQ(closed, 1) << p.name << ": the post did not end by itself";

    auto client = std::make_unique<TelemetryClient>("test-key", peer.url());
    client->Capture("stuck", {});
    client->Flush();  // returns after its own wait; the post goes on
    start = std::chrono::steady_clock::now();
    client->Shutdown();
    client.reset();
    const double shutdown_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("trickle in the %s: post ended after %.1f s, shut-down after %.1f s\n", p.name,
                post_s, shutdown_s);
    ASSERT_TRUE(ended(peer, 2)) << p.name;
    EXPECT_EQ(peer.closed_by_client() - closed, 1)
        << p.name << ": the shut-down's post did not end by itself";
  }
}

}  // namespace
}  // namespace quib_rev
