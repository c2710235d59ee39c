// Round trips of a small call over loopback through the server runtime and
// the gateway simulator, with 1 and 5 registrations, beside a plain TCP
// ping-pong of the same byte counts measured in the same run (the physical
// limit on this machine). Prints one line per registration count.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gwsim_process.h"
#include "rfc/server/server.h"

using namespace quib_proto;
using Clock = std::chrono::steady_clock;

namespace {

// Latencies are in microseconds. run_rfc fills all five members; run_ping_pong leaves the byte
// counts at zero because its caller chose them.
struct Figures {
  double calls_per_s = 0, p50_us = 0, p99_us = 0;
  std::size_t request_bytes = 0, reply_bytes = 0;
};

// A plain text search, not a JSON parse: it takes the first match, and the colon must follow the
// quoted key directly. The 3 skips the two quotes and the colon, so for p50_us (6 characters) atof
// starts 9 characters after the match. A missing key gives 0.
double number_after(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\":");
  return at == std::string::npos ? 0 : std::atof(json.c_str() + at + key.size() + 3);
}

Figures run_rfc(int registrations, long repeat, const std::string& calls_file) {
  gateway_test::GwsimProcess gw({"bench", "--registrations", std::to_string(registrations), "--calls", calls_file,
                                 "--repeat", std::to_string(repeat), "--timeout", "60"});
  ServerConfig config = default_server_config();
  config.gateway_host = "127.0.0.1";
  config.gateway_service = gw.service();
  config.program_id = "QUIB_BENCH";
  config.io_timeout = std::chrono::milliseconds(200);
  config.refusal_wait = std::chrono::milliseconds(50);
  auto handler = [](const InboundCall& call) -> CallOutcome {
    auto text = decode_request_parameter(call, "REQUTEXT", AbapType::String);
    // Tests both the outer result and the value inside it before reading the text; if either is
    // empty, the call is answered as if the text were empty.
    std::string t = text && *text ? (*text)->text() : "";
    return CallReply{{{"ECHOTEXT", RfcValue::make_text(t)}, {"RESPTEXT", RfcValue::make_text("PONG " + t)}}, {}};
  };
  auto server = launch_server(config, std::uint64_t(registrations), handler);
  if (!server) {
    std::fprintf(stderr, "launch failed: %s\n", server.error().message().c_str());
    std::exit(1);
  }
  // The server has to stay up until the simulator exits, since the simulator drives the calls and
  // prints the figures. Only then is the server stopped and the output read.
  int rc = gw.wait();
  stop_server(std::move(*server));
  std::string out = gw.out();
  if (rc != 0) {
    std::fprintf(stderr, "gwsim failed (%d): %s\n", rc, gw.err().c_str());
    std::exit(1);
  }
  Figures f;
  f.calls_per_s = number_after(out, "calls_per_s");
  f.p50_us = number_after(out, "p50_us");
  f.p99_us = number_after(out, "p99_us");
  f.request_bytes = std::size_t(number_after(out, "request_bytes"));
  f.reply_bytes = std::size_t(number_after(out, "reply_bytes"));
  return f;
}

// TCP is a byte stream, so one recv may return only part of a message; the loop collects exactly n
// bytes. False means an error or a closed peer.
bool read_exact(int fd, char* buf, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    ssize_t r = recv(fd, buf + done, n - done, 0);
    if (r <= 0) return false;
    done += std::size_t(r);
  }
  return true;
}
// MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would end the
// whole benchmark.
bool write_exact(int fd, const char* buf, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    ssize_t r = send(fd, buf + done, n - done, MSG_NOSIGNAL);
    if (r <= 0) return false;
    done += std::size_t(r);
  }
  return true;
}

// `pairs` loopback connections; each round trip sends `request` bytes in one
// write and answers with `reply` bytes in one write.
Figures run_ping_pong(int pairs, long total_calls, std::size_t request, std::size_t reply) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one. getsockname below writes it back
  // into the address that the clients connect to.
  bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lfd, 64);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int one = 1;
  std::vector<int> clients, servers;
  for (int i = 0; i < pairs; ++i) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    // The listen backlog completes the connection, so connect and accept can run one after the
    // other on this thread, and each client is matched with its own server socket.
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int s = accept(lfd, nullptr, nullptr);
    // Without this, Nagle's algorithm could hold back small writes and distort the latencies.
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    clients.push_back(c);
    servers.push_back(s);
  }
  std::vector<std::thread> echo;
  for (int s : servers)
    echo.emplace_back([s, request, reply] {
      std::vector<char> in(request), out(reply, 'r');
      // Runs until the client side is shut down, which makes read_exact return false.
      while (read_exact(s, in.data(), request) && write_exact(s, out.data(), reply)) {
      }
    });
  std::atomic<long> next{0};
  std::mutex m;
  std::vector<double> latencies;
  auto t0 = Clock::now();
  std::vector<std::thread> callers;
  for (int c : clients)
    callers.emplace_back([&, c] {
      std::vector<char> out(request, 'q'), in(reply);
      std::vector<double> mine;
      // The counter is shared, so total_calls is split over all connections, not made on each:
      // with 20,000 calls, the values 0 to 19,999 pass, whichever thread draws them.
      while (next++ < total_calls) {
        auto s = Clock::now();
        if (!write_exact(c, out.data(), request) || !read_exact(c, in.data(), reply)) break;
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
      // Samples are merged once per thread, which keeps the lock out of the round trips.
      std::lock_guard<std::mutex> lock(m);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  for (auto& t : callers) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Shutting down the clients ends the blocked reads of the echo threads; without it the join
  // below would wait forever. The server sockets are closed after that join, when no thread uses
  // them.
  for (int c : clients) shutdown(c, SHUT_RDWR), close(c);
  for (auto& t : echo) t.join();
  for (int s : servers) close(s);
  close(lfd);
  std::sort(latencies.begin(), latencies.end());
  Figures f;
  f.calls_per_s = double(latencies.size()) / seconds;
  f.p50_us = latencies[latencies.size() / 2];
  // With 20,000 sorted samples, p50 is index 10,000 and p99 index 19,800.
  f.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // The final 0 keeps a value already set in the environment.
  setenv("QUIB_REV_BUILD_DIR", QUIB_REV_BUILD_DIR_DEFAULT, 0);
  long repeat = argc > 1 ? std::atol(argv[1]) : 20000;
  std::string calls = "/tmp/bench-gateway-" + std::to_string(getpid()) + ".jsonl";
  // The temporary stream is flushed and closed at the end of this statement, before the simulator
  // is given the path.
  std::ofstream(calls) << R"({"fm":"STFC_CONNECTION","params":{"REQUTEXT":"hello"},"exports":["ECHOTEXT:char","RESPTEXT:char"]})"
                       << "\n";
  for (int registrations : {1, 5}) {
    Figures rfc = run_rfc(registrations, repeat, calls);
    // Has to follow run_rfc, whose measured byte counts set the message sizes here.
    Figures tcp = run_ping_pong(registrations, repeat, rfc.request_bytes, rfc.reply_bytes);
    std::printf(
        "{\"registrations\":%d,\"calls\":%ld,\"request_bytes\":%zu,\"reply_bytes\":%zu,"
        "\"rfc_calls_per_s\":%.0f,\"rfc_p50_us\":%.1f,\"rfc_p99_us\":%.1f,"
        "\"tcp_calls_per_s\":%.0f,\"tcp_p50_us\":%.1f,\"tcp_p99_us\":%.1f,\"ratio\":%.3f}\n",
        registrations, repeat, rfc.request_bytes, rfc.reply_bytes, rfc.calls_per_s, rfc.p50_us, rfc.p99_us,
        tcp.calls_per_s, tcp.p50_us, tcp.p99_us, rfc.calls_per_s / tcp.calls_per_s);
    std::fflush(stdout);
  }
  std::remove(calls.c_str());
  return 0;
}
