// The server runtime against the gateway simulator running as a child
// process: registration outcomes, calls in one and several records, reply
// sizes, dropped connections, re-registration and shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "gateway/gwsim_process.h"
#include "rfc/server/server.h"
#include "rfc/wire/wire.h"

using namespace quib_proto;
using namespace std::chrono_literals;
using gateway_test::GwsimProcess;

namespace {

ServerConfig config_for(int port) {
  ServerConfig c = default_server_config();
  c.gateway_host = "127.0.0.1";
  c.gateway_service = std::to_string(port);
  c.program_id = "QUIB_TEST";
  c.local_host = "testhost";
  c.connect_timeout = 2s;
  // Each answer of the gateway during a handshake must come within these,
  // also under a sanitizer on a loaded machine. The I/O time-out is also how
  // long an idle worker takes to see a stop; the refusal wait is spent in
  // full only against a silent gateway.
  c.io_timeout = 2s;
  c.refusal_wait = 2s;
  c.retry_pause = 100ms;
  c.call_stall_limit = 5s;
  return c;
}

std::string text_param(const InboundCall& call, const char* name) {
  auto v = decode_request_parameter(call, name, AbapType::String);
  return v && *v ? (*v)->text() : std::string();
}

// The size of a reply message holding one export DATA of n bytes.
std::size_t reply_size(std::size_t n) {
  RfcProWriter w = rfcpro_writer_new();
  write_reply_header("QUIB_TEST", w);
  ByteBuffer name = encode_utf16le("DATA"), value(n, 'x'), zeros(8, 0);
  rfcpro_write_field(w, TAG_PARAM_NAME, name);
  rfcpro_write_field(w, TAG_PARAM_VALUE, value);
  rfcpro_write_field(w, TAG_REPLY_TRAILER, zeros);
  return rfcpro_finish(std::move(w))->size();
}

// A handler covering every kind of answer.
CallOutcome test_handler(const InboundCall& call) {
  const std::string& fm = call.function_name;
  if (fm == "STFC_CONNECTION") {
    std::string text = text_param(call, "REQUTEXT");
    return CallReply{{{"ECHOTEXT", RfcValue::make_text(text)}, {"RESPTEXT", RfcValue::make_text("PONG " + text)}}, {}};
  }
  if (fm == "RAISE") return AbapException{"NOT_FOUND"};
  if (fm == "MESSAGE") return AbapMessage{"SR", "023", "E", {"first", "second"}};
  if (fm == "BIG") {
    std::size_t n = std::stoul(text_param(call, "SIZE"));
    return CallReply{{{"DATA", RfcValue::make_bytes(ByteBuffer(n, 'x'))}}, {}};
  }
  if (fm == "THROW") throw std::runtime_error("boom");
  return AbapMessage{"SR", "023", "E", {fm + " is not installed on this server"}};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

const char* kStfc = R"({"fm":"STFC_CONNECTION","params":{"REQUTEXT":"hello"},"exports":["ECHOTEXT:char"]})";
const char* kStfcAnswer = R"({"fm":"STFC_CONNECTION","ok":true,"exports":{"ECHOTEXT":"hello"},"records":1})";

}  // namespace

// Calls of every answer kind, with the request in one record, in several
// records and with the optional request header, round-robin over two
// registrations.
TEST(GatewayRuntime, ServesCallsInOneOrSeveralRecords) {
  const std::string calls = std::string(kStfc) + "\n" +
                            R"({"fm":"RAISE"})" "\n"
                            R"({"fm":"MESSAGE"})" "\n"
                            R"({"fm":"STFC_CONNECTION","params":{"REQUTEXT":"h\u00e9"},"types":{"ECHOTEXT":"char","RESPTEXT":"char"}})" "\n"
                            R"({"fm":"THROW"})" "\n"
                            R"({"fm":"NOPE"})" "\n";
  const std::vector<std::string> expected = {
      kStfcAnswer,
      R"({"fm":"RAISE","exception":"NOT_FOUND","records":1})",
      R"({"fm":"MESSAGE","message":{"class":"SR","type":"E","number":"023","v1":"first","v2":"second"},"records":1})",
      R"({"fm":"STFC_CONNECTION","ok":true,"exports":{"ECHOTEXT":"hé","RESPTEXT":"PONG hé"},"records":1})",
      R"({"fm":"THROW","message":{"class":"SR","type":"E","number":"023","v1":"boom"},"records":1})",
      R"({"fm":"NOPE","message":{"class":"SR","type":"E","number":"023","v1":"NOPE is not installed on this server"},"records":1})",
  };
  const std::vector<std::vector<std::string>> modes = {{}, {"--split", "40"}, {"--header", "--split", "7"}};
  for (const auto& mode : modes) {
    std::vector<std::string> args = {"--registrations", "2", "--calls", "-"};
    args.insert(args.end(), mode.begin(), mode.end());
    GwsimProcess gw(args);
    auto server = launch_server(config_for(gw.port()), 2, test_handler);
    ASSERT_TRUE(server) << server.error().message();
    gw.write_stdin(calls);
    gw.close_stdin();
    EXPECT_EQ(gw.wait(), 0) << gw.err();
    EXPECT_EQ(lines(gw.out()), expected) << "mode " << (mode.empty() ? "" : mode[0]) << "\n" << gw.err();
    stop_server(std::move(*server));
  }
}

// A reply message of exactly 28,000 bytes goes out in one record, one byte
// more in two.
TEST(GatewayRuntime, ReplyRecordBoundary) {
  const std::size_t base = reply_size(1000) - 1000;  // fields apart from the value bytes
  std::ostringstream calls;
  for (std::size_t message : {std::size_t(28000), std::size_t(28001), std::size_t(56001)})
    calls << R"({"fm":"BIG","params":{"SIZE":")" << message - base << R"("},"types":{"DATA":"xstring"}})" << "\n";
  GwsimProcess gw({"--calls", "-"});
  auto server = launch_server(config_for(gw.port()), 1, test_handler);
  ASSERT_TRUE(server) << server.error().message();
  gw.write_stdin(calls.str());
  gw.close_stdin();
  ASSERT_EQ(gw.wait(), 0) << gw.err();
  auto out = lines(gw.out());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NE(out[0].find(R"("records":1})"), std::string::npos) << out[0].substr(out[0].size() - 30);
  EXPECT_NE(out[1].find(R"("records":2})"), std::string::npos);
  EXPECT_NE(out[2].find(R"("records":3})"), std::string::npos);
  EXPECT_EQ(out[0].find(std::string(28000 - base, 'x')), std::string::npos);  // printed as hex
  EXPECT_NE(out[0].find(R"("DATA":{"hex":"7878)"), std::string::npos);
  stop_server(std::move(*server));
}

// A request message over the server's limit is read to its end and answered
// with an ABAP message naming the limit; the connection stays registered and
// serves the next call. One of exactly the limit is served. (The limit is
// lowered here; the server's own is 256 MiB.)
TEST(GatewayRuntime, RequestOverTheLimitIsAnsweredAndTheConnectionStays) {
  constexpr std::uint64_t kLimit = 100000;
  // gwsim's request of STFC_CONNECTION with REQUTEXT of n >= 65535 bytes and
  // the requested export ECHOTEXT has 94 + n bytes.
  auto call_of_size = [](std::uint64_t size) {
    return R"({"fm":"STFC_CONNECTION","params":{"REQUTEXT":")" + std::string(size - 94, 'x') +
           R"("},"exports":["ECHOTEXT:char"]})";
  };
  const std::string refused =
      R"({"fm":"STFC_CONNECTION","message":{"class":"SR","type":"E","number":"023","v1":"request exceeds the limit of 100000 bytes"},"records":1})";
  // From a file: gwsim may end before it has read them all.
  const std::string calls = ::testing::TempDir() + "over_the_limit_calls.jsonl";
  std::ofstream(calls) << call_of_size(kLimit + 1) << "\n"
                       << kStfc << "\n"
                       << call_of_size(kLimit) << "\n"
                       << call_of_size(kLimit + 1) << "\n";
  for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--split", "28000"}}) {
    GwsimProcess gw([&] {
      std::vector<std::string> args = {"--calls", calls};
      args.insert(args.end(), mode.begin(), mode.end());
      return args;
    }());
    ServerConfig config = config_for(gw.port());
    config.max_request_bytes = kLimit;
    // Each refused call is told, with its size, the limit and the function.
    std::mutex refused_mutex;
    std::vector<RefusedCall> refused_calls;
    auto server = launch_server(config, 1, test_handler, {}, [&](const RefusedCall& r) {
      std::lock_guard<std::mutex> lock(refused_mutex);
      refused_calls.push_back(r);
    });
    ASSERT_TRUE(server) << server.error().message();
    EXPECT_EQ(gw.wait(), 0) << gw.err();
    {
      std::lock_guard<std::mutex> lock(refused_mutex);
      ASSERT_EQ(refused_calls.size(), 2u);
      for (const RefusedCall& r : refused_calls) {
        EXPECT_EQ(r.function_name, "STFC_CONNECTION");
        EXPECT_EQ(r.size, kLimit + 1);
        EXPECT_EQ(r.limit, kLimit);
        EXPECT_EQ(r.conversation_id.size(), 8u);
      }
    }
    const std::vector<std::string> out = lines(gw.out());
    ASSERT_EQ(out.size(), 4u) << gw.err();
    EXPECT_EQ(out[0], refused);
    EXPECT_EQ(out[1], kStfcAnswer);
    EXPECT_EQ(out[2].rfind(R"({"fm":"STFC_CONNECTION","ok":true,"exports":{"ECHOTEXT":"xxx)", 0), 0u)
        << out[2].substr(0, 100);
    EXPECT_EQ(out[3], refused);
    // One registration throughout: the connection was never dropped.
    EXPECT_EQ(gw.err().find("registration 2"), std::string::npos) << gw.err();
    stop_server(std::move(*server));
  }
}

// gwsim's bench mode, which the benchmarks measure the server with, sends
// each request as a gateway does, in records of at most 28,000 bytes (here a
// message of 60,090 bytes: the announcement and three records of 84 bytes of
// framing each), and counts the calls answered with an error.
TEST(GatewayRuntime, BenchModeSendsRecordsOf28000BytesAndCountsFailedCalls) {
  const std::string big = R"({"fm":"STFC_CONNECTION","params":{"REQUTEXT":")" + std::string(60000, 'x') +
                          R"("},"exports":["ECHOTEXT:char"]})";
  const struct {
    std::string call;
    const char* summary;  // the end of gwsim's summary line
  } cases[] = {
      {big, R"("request_bytes":60426,"reply_bytes":)"},
      {R"({"fm":"THROW"})", R"("failed_calls":3})"},
  };
  for (const auto& c : cases) {
    const std::string calls = ::testing::TempDir() + "bench_mode_calls.jsonl";
    std::ofstream(calls) << c.call << "\n";
    GwsimProcess gw({"bench", "--calls", calls, "--repeat", "2", "--warmup", "1"});
    auto server = launch_server(config_for(gw.port()), 1, test_handler);
    ASSERT_TRUE(server) << server.error().message();
    EXPECT_EQ(gw.wait(), 0) << gw.err();
    EXPECT_NE(gw.out().find(c.summary), std::string::npos) << gw.out();
    EXPECT_NE(gw.out().find(R"("calls":2,)"), std::string::npos) << gw.out();
    stop_server(std::move(*server));
  }
}

// How the launch judges the gateway's answer to the registration records.
TEST(GatewayRuntime, RegistrationOutcomes) {
  {
    GwsimProcess gw({"--refuse", " no reginfo entry "});
    auto server = launch_server(config_for(gw.port()), 1, test_handler);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().kind, ProtoError::Kind::GatewayRefused);
    EXPECT_EQ(server.error().message(),
              "the gateway refused program ID QUIB_TEST: no reginfo entry (usually a missing reginfo entry)");
    EXPECT_TRUE(gw.wait_err("Close received")) << gw.err();
  }
  {
    GwsimProcess gw({"--garbage"});
    auto server = launch_server(config_for(gw.port()), 1, test_handler);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message(),
              "unexpected record during gateway registration: a 12-byte answer that is neither an acceptance "
              "nor a refusal: GARBAGE.\xEF\xBF\xBD..x / 00000000  >47 41 52 42 41 47 45 01  ff 0a 7f 78"
              "              |GARBAGE....x|");
  }
  {
    // Silence after the registration records is acceptance.
    GwsimProcess gw({"--silent", "--calls", "-"});
    auto server = launch_server(config_for(gw.port()), 1, test_handler);
    ASSERT_TRUE(server) << server.error().message();
    gw.write_stdin(std::string(kStfc) + "\n");
    gw.close_stdin();
    EXPECT_EQ(gw.wait(), 0) << gw.err();
    EXPECT_EQ(lines(gw.out()), std::vector<std::string>{kStfcAnswer});
    stop_server(std::move(*server));
  }
  {
    // A gateway that drops the connection during the registration.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread gateway([lfd] {
      int fd = accept(lfd, nullptr, nullptr);
      char packet[68];  // the registration packet's NI frame, then gone
      (void)recv(fd, packet, sizeof packet, MSG_WAITALL);
      close(fd);
    });
    auto server = launch_server(config_for(ntohs(a.sin_port)), 1, test_handler);
    gateway.join();
    close(lfd);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message(), "connection closed by peer during registration handshake");
  }
  {
    // A gateway that is down: every worker reports its failure.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);  // nothing listens on that port now
    auto server = launch_server(config_for(ntohs(a.sin_port)), 3, test_handler);
    ASSERT_FALSE(server);
    // The failure names the address it tried.
    const std::string port = std::to_string(ntohs(a.sin_port));
    EXPECT_EQ(server.error().message(), "I/O error: connecting to gateway host 127.0.0.1, service " + port +
                                            " (port " + port + "): Connection refused");
  }
}

// The gateway announces the first call while the registration still waits
// for a refusal: that announcement is the first call served.
TEST(GatewayRuntime, AnnouncementDuringRefusalWait) {
  std::string path = "/tmp/gwsim-announce-" + std::to_string(getpid()) + ".jsonl";
  std::ofstream(path) << kStfc << "\n";
  GwsimProcess gw({"--silent", "--calls", path});
  ServerConfig config = config_for(gw.port());
  config.refusal_wait = 10s;  // the call arrives well within it
  auto server = launch_server(config, 1, test_handler);
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(gw.wait(), 0) << gw.err();
  EXPECT_EQ(lines(gw.out()), std::vector<std::string>{kStfcAnswer});
  stop_server(std::move(*server));
  std::remove(path.c_str());
}

// A connection dropped in the middle of a call is registered again, and the
// next call is served on the new registration.
TEST(GatewayRuntime, ReRegistersAfterADrop) {
  GwsimProcess gw({"--calls", "-", "--drop-after", "1", "--split", "30"});
  auto server = launch_server(config_for(gw.port()), 1, test_handler);
  ASSERT_TRUE(server) << server.error().message();
  gw.write_stdin(std::string(kStfc) + "\n" + kStfc + "\n");
  gw.close_stdin();
  EXPECT_EQ(gw.wait(), 0) << gw.err();
  EXPECT_EQ(lines(gw.out()),
            (std::vector<std::string>{R"({"fm":"STFC_CONNECTION","dropped":true})", kStfcAnswer}));
  EXPECT_NE(gw.err().find("registration 2: up"), std::string::npos) << gw.err();
  stop_server(std::move(*server));
}

// The listener hears each change of the server's state once: broken (with
// the reason) when the first registration is lost, running when every lost
// one is back, and nothing for the failed attempts while the gateway is gone
// or for a second registration lost while already broken.
TEST(GatewayRuntime, StateChangesAreReportedOncePerChange) {
  const ServerState running = ServerState::running, broken = ServerState::broken;
  struct Case {
    std::uint64_t registrations;
    std::vector<std::string> gwsim_args;
    int calls;
    std::vector<std::pair<ServerState, ServerState>> want;
  } cases[] = {
      // The first call's connection is dropped, the second call is served
      // on the new registration, then the simulator ends.
      {1, {"--drop-after", "1"}, 2, {{running, broken}, {broken, running}, {running, broken}}},
      // Both registrations end with the simulator: one change.
      {2, {}, 1, {{running, broken}}},
  };
  for (const Case& c : cases) {
    struct Change {
      ServerState from, to;
      std::string reason;
    };
    std::mutex m;
    std::vector<Change> changes;
    auto listener = [&](ServerState from, ServerState to, const std::string& reason) {
      std::lock_guard<std::mutex> lock(m);
      changes.push_back({from, to, reason});
    };
    auto seen = [&] {
      std::lock_guard<std::mutex> lock(m);
      return changes.size();
    };
    std::vector<std::string> args = {"--registrations", std::to_string(c.registrations), "--calls", "-"};
    args.insert(args.end(), c.gwsim_args.begin(), c.gwsim_args.end());
    GwsimProcess gw(args);
    auto server = launch_server(config_for(gw.port()), c.registrations, test_handler, listener);
    ASSERT_TRUE(server) << server.error().message();
    for (int i = 0; i < c.calls; ++i) gw.write_stdin(std::string(kStfc) + "\n");
    gw.close_stdin();
    EXPECT_EQ(gw.wait(), 0) << gw.err();
    // The simulator has ended: every connection ends and each attempt to
    // register again fails (one every 100 ms here).
    for (int i = 0; i < 6000 && seen() < c.want.size(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1s);
    stop_server(std::move(*server));
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(changes.size(), c.want.size()) << "registrations: " << c.registrations;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      EXPECT_TRUE(changes[i].from == c.want[i].first && changes[i].to == c.want[i].second) << i;
      // A loss carries the reason its connection ended.
      EXPECT_EQ(changes[i].reason.empty(), changes[i].to == running) << i << ": " << changes[i].reason;
    }
  }
}

// Idle workers see the stop at their next read time-out and each sends a
// Close record before closing its connection; a count of 0 starts one.
TEST(GatewayRuntime, StopClosesIdleConnections) {
  for (std::uint64_t count : {0, 1, 3}) {
    GwsimProcess gw({});
    auto server = launch_server(config_for(gw.port()), count, test_handler);
    ASSERT_TRUE(server) << server.error().message();
    const int workers = count == 0 ? 1 : int(count);
    EXPECT_EQ(server->worker_count(), std::size_t(workers));
    std::this_thread::sleep_for(300ms);  // the workers wait in their idle reads
    stop_server(std::move(*server));
    EXPECT_TRUE(gw.wait_err("Close received", workers)) << gw.err();
    EXPECT_EQ(gw.wait(true), 0);
    std::string err = gw.err();
    EXPECT_EQ(err.find("registration " + std::to_string(workers + 1)), std::string::npos) << err;
  }
}

// A gateway that completes every registration and drops the connection at
// once: the worker registers again, but not in a tight loop.
TEST(GatewayRuntime, NoTightLoopWhenTheGatewayDropsAtOnce) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 16), 0);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<int> registrations{0};
  std::atomic<bool> done{false};
  std::thread gateway([&] {
    while (!done) {
      pollfd p{lfd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept(lfd, nullptr, nullptr);
      // Registration packet in, any answer out, identification block and
      // ReadyForCall in: then an 80-byte acceptance and the connection ends.
      auto read_frame = [&] {
        uint8_t len4[4];
        if (recv(fd, len4, 4, MSG_WAITALL) != 4) return false;
        std::vector<uint8_t> body(load_be32(len4));
        return body.empty() || recv(fd, body.data(), body.size(), MSG_WAITALL) == ssize_t(body.size());
      };
      uint8_t answer[84] = {0, 0, 0, 80};
      bool ok = read_frame() && send(fd, answer, 84, MSG_NOSIGNAL) == 84 && read_frame() && read_frame() &&
                send(fd, answer, 84, MSG_NOSIGNAL) == 84;
      if (ok) ++registrations;
      close(fd);
    }
  });
  ServerConfig config = config_for(ntohs(a.sin_port));
  config.retry_pause = 200ms;
  auto server = launch_server(config, 1, test_handler);
  ASSERT_TRUE(server) << server.error().message();
  for (int i = 0; i < 6000 && registrations < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(registrations.load(), 2);  // it does register again
  const int before = registrations;
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const int more = registrations - before;
  const auto elapsed = std::chrono::steady_clock::now() - from;
  // At most one registration per pause begun (about 5 in a second, fewer on
  // a busy machine, whose sleep may also last longer); without the pause it
  // would be hundreds.
  EXPECT_LE(more, int(elapsed / config.retry_pause) + 2) << more << " registrations";
  stop_server(std::move(*server));
  done = true;
  gateway.join();
  close(lfd);
}

// The simulator is a checker too: answers whose records deviate make it fail
// with the reason, so the library's records are really checked.
TEST(GatewaySimulator, RejectsMalformedAnswers) {
  struct Case {
    const char* name;
    std::function<void(GatewayConnection&)> answer;
    std::string reason;
  };
  auto reply_header = [](GatewayConnection& c) {
    return build_reply_data_header(c.conversation_id, AppcTrailer::Reply);
  };
  static const std::uint8_t tiny[] = {0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF};
  const std::vector<Case> cases = {
      {"wrong trailer",
       [&](GatewayConnection& c) {
         AppcHeader h = build_reply_data_header(c.conversation_id, AppcTrailer::ConversationEnd);
         (void)send_appc_records(c, h, ByteView(tiny, 6));
       },
       "reply record trailer ffff0004"},
      {"other conversation",
       [&](GatewayConnection& c) {
         ConversationId other = c.conversation_id;
         other[7] ^= 1;
         (void)send_records(c, {OutRecord{build_reply_data_header(other, AppcTrailer::Reply, 6), ByteView(tiny, 6)}});
       },
       "reply record: header byte 47"},
      {"no ConversationEnd",
       [&](GatewayConnection& c) {
         (void)send_appc_records(c, reply_header(c), ByteView(tiny, 6));
         (void)send_records(c, {OutRecord{build_end_of_call_header(c.conversation_id), {}},
                                OutRecord{build_control_header(AppcRequestType::ReadyForCall), {}}});
       },
       "ConversationEnd: record type 0xd1, expected 0xd2"},
      {"reply without its header fields",
       [&](GatewayConnection& c) {
         (void)send_appc_records(c, reply_header(c), ByteView(tiny, 6));
         (void)send_end_of_conversation(c);
       },
       "reply has only 0 fields"},
  };
  for (const Case& k : cases) {
    GwsimProcess gw({"--calls", "-"});
    auto conn = register_at_gateway(config_for(gw.port()));
    ASSERT_TRUE(conn) << conn.error().message();
    gw.write_stdin(std::string(kStfc) + "\n");
    gw.close_stdin();
    auto call = read_inbound_call(*conn, CallReadLimits{nullptr, 10s});
    ASSERT_TRUE(call) << call.error().message();
    k.answer(*conn);
    EXPECT_EQ(gw.wait(), 1) << k.name;
    EXPECT_NE(gw.out().find(k.reason), std::string::npos) << k.name << ": " << gw.out();
    close_connection(*conn);
  }
}

// A stop while a handler runs waits for the handler and sends its answer.
TEST(GatewayRuntime, StopWaitsForTheCallInProgress) {
  std::atomic<bool> entered{false}, release{false};
  auto handler = [&](const InboundCall& call) -> CallOutcome {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return CallReply{{{"ECHOTEXT", RfcValue::make_text("late")}}, {}};
  };
  GwsimProcess gw({"--calls", "-"});
  auto server = launch_server(config_for(gw.port()), 1, handler);
  ASSERT_TRUE(server) << server.error().message();
  gw.write_stdin(std::string(kStfc) + "\n");
  gw.close_stdin();
  while (!entered) std::this_thread::sleep_for(1ms);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stop_server(std::move(*server));
    stopped = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped);  // still inside the call
  release = true;
  stopper.join();
  EXPECT_EQ(gw.wait(), 0) << gw.err();
  EXPECT_EQ(lines(gw.out()),
            std::vector<std::string>{R"({"fm":"STFC_CONNECTION","ok":true,"exports":{"ECHOTEXT":"late"},"records":1})"});
}

namespace {

// A gateway played by a thread of the test, for answers gwsim does not give.
// Every connection is registered (packet in, an 80-byte answer out,
// identification block and ReadyForCall in), then `answer` is sent as one NI
// frame and the connection is held until the peer closes it. After
// go_down(), every new connection is reset at once instead, and counted.
class ScriptedGateway {
 public:
  explicit ScriptedGateway(ByteBuffer answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 64) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedGateway() {
    done_ = true;
    thread_.join();
    for (int fd : held_) close(fd);
    close(listener_);
  }
  int port() const { return port_; }
  int registrations() const { return registrations_; }
  int reset_connections() const { return resets_; }
  // Ends the registered connections and resets every later one.
  void go_down() { down_ = true; }

 private:
  void run() {
    while (!done_) {
      if (down_ && !held_.empty()) {
        for (int fd : held_) close(fd);
        held_.clear();
      }
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 5) <= 0) continue;
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      if (down_) {
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd);
        ++resets_;
        continue;
      }
      ByteBuffer handshake(84, 0);
      handshake[3] = 80;
      ByteBuffer frame;
      ni_encode_frame(answer_, frame);
      if (read_frame(fd) && send(fd, handshake.data(), handshake.size(), MSG_NOSIGNAL) == 84 &&
          read_frame(fd) && read_frame(fd) &&
          send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size())) {
        ++registrations_;
      }
      held_.push_back(fd);
    }
  }
  static bool read_frame(int fd) {
    uint8_t len4[4];
    if (recv(fd, len4, 4, MSG_WAITALL) != 4) return false;
    std::vector<uint8_t> body(load_be32(len4));
    return body.empty() || recv(fd, body.data(), body.size(), MSG_WAITALL) == ssize_t(body.size());
  }

  ByteBuffer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> held_;
  std::thread thread_;
  std::atomic<bool> done_{false}, down_{false};
  std::atomic<int> registrations_{0}, resets_{0};
};

// `n` zero bytes with `text` at `at`.
ByteBuffer answer_bytes(std::size_t n, std::size_t at = 0, std::string_view text = {}) {
  ByteBuffer b(n, 0);
  std::copy(text.begin(), text.end(), b.begin() + long(at));
  return b;
}

}  // namespace

// An answer shorter than the 80-byte header is judged on the bytes it has:
// it is neither a call announcement nor read past its end for a refusal.
TEST(GatewayRuntime, ShortAnswersAreJudgedOnTheBytesTheyHave) {
  struct Case {
    const char* name;
    ByteBuffer answer;
    bool accepted;
    bool announcement;
  } cases[] = {
      {"40 bytes typed as a call announcement", answer_bytes(40, 1, "\xCF*ERR*denied"), true, false},
      {"79 bytes holding a refusal marker", answer_bytes(79, 60, std::string_view("*ERR*no\0", 8)), true, false},
      {"no bytes", ByteBuffer{}, true, false},
      {"80 bytes typed as a call announcement", answer_bytes(80, 1, "\xCF"), true, true},
      {"80 bytes and a refusal marker", answer_bytes(85, 80, "*ERR*"), false, false},
  };
  for (Case& c : cases) {
    ScriptedGateway gateway(c.answer);
    auto connection = register_at_gateway(config_for(gateway.port()));
    EXPECT_EQ(bool(connection), c.accepted) << c.name;
    if (connection) {
      EXPECT_EQ(connection->pending_announcement.has_value(), c.announcement) << c.name;
      close_connection(*connection);
    } else {
      EXPECT_EQ(connection.error().kind, ProtoError::Kind::GatewayRefused) << c.name;
    }
  }
}

// The read time-out is the refusal wait only while the gateway's answer is
// awaited; the registered connection has the I/O time-out again.
TEST(GatewayRuntime, IoTimeOutIsSetBackAfterTheRefusalWait) {
  GwsimProcess gw({});
  ServerConfig config = config_for(gw.port());
  // Both long enough for a handshake on a loaded machine; the gateway's
  // answer ends the refusal wait as soon as it arrives.
  config.refusal_wait = 20s;
  config.io_timeout = 45s;
  auto connection = register_at_gateway(config);
  ASSERT_TRUE(connection) << connection.error().message();
  timeval read_timeout{}, write_timeout{};
  socklen_t len = sizeof read_timeout;
  ASSERT_EQ(getsockopt(connection->fd, SOL_SOCKET, SO_RCVTIMEO, &read_timeout, &len), 0);
  ASSERT_EQ(getsockopt(connection->fd, SOL_SOCKET, SO_SNDTIMEO, &write_timeout, &len), 0);
  // The read time-out is the write time-out, which is the I/O time-out, and
  // not the refusal wait.
  EXPECT_EQ(read_timeout.tv_sec, write_timeout.tv_sec);
  EXPECT_EQ(read_timeout.tv_usec, write_timeout.tv_usec);
  EXPECT_EQ(read_timeout.tv_sec, 45);
  close_connection(*connection);
  EXPECT_TRUE(gw.wait_err("Close received")) << gw.err();
}

// Registering again against a gateway that is down (it resets every
// connection) waits the retry pause between attempts: never more attempts
// than the time passed allows, however slow or fast the machine.
TEST(GatewayRuntime, ReRegistrationAgainstADownGatewayIsPaced) {
  ScriptedGateway gateway(ByteBuffer{});
  ServerConfig config = config_for(gateway.port());
  config.retry_pause = 250ms;
  auto server = launch_server(config, 1, test_handler);
  ASSERT_TRUE(server) << server.error().message();
  const auto down_at = std::chrono::steady_clock::now();
  gateway.go_down();
  for (int i = 0; i < 6000 && gateway.reset_connections() < 4; ++i) std::this_thread::sleep_for(10ms);
  const int attempts = gateway.reset_connections();
  const auto elapsed = std::chrono::steady_clock::now() - down_at;
  EXPECT_GE(attempts, 2);  // it does keep trying
  // One attempt right after the drop, then at most one per pause begun.
  EXPECT_LE(attempts, int(elapsed / config.retry_pause) + 2) << attempts << " attempts";
  stop_server(std::move(*server));
}

// Five registrations of which the gateway refuses two: the launch fails with
// a refusal, and the three accepted connections are closed, each with a
// Close record.
TEST(GatewayRuntime, LaunchWithSomeRegistrationsRefusedClosesTheAcceptedOnes) {
  GwsimProcess gw({"--refuse-registrations", "2,4"});
  ServerConfig config = config_for(gw.port());
  auto server = launch_server(config, 5, test_handler);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().kind, ProtoError::Kind::GatewayRefused);
  const std::string message = server.error().message();
  const auto refusal = [](int k) {
    return "the gateway refused program ID QUIB_TEST: registration " + std::to_string(k) +
           " refused (usually a missing reginfo entry)";
  };
  EXPECT_TRUE(message == refusal(2) || message == refusal(4)) << message;
  ASSERT_TRUE(gw.wait_err("Close received", 5)) << gw.err();
  const std::string err = gw.err();
  for (int k = 1; k <= 5; ++k) {
    const std::string name = "registration " + std::to_string(k) + ": ";
    const bool refused = k == 2 || k == 4;
    EXPECT_NE(err.find(name + (refused ? "refused" : "up")), std::string::npos) << err;
    EXPECT_NE(err.find(name + "Close received"), std::string::npos) << err;
  }
}
