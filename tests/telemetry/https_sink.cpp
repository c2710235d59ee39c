/*
 * Runs a loopback TLS server on its own thread and hands what it receives to the test thread. The
 * POST handler and the test's calls meet in requests_, status_, blocking_ and permits_, all
 * guarded by mutex_, and changed_ wakes both tests waiting for requests and handlers waiting for a
 * permit. A request is stored before its handler waits, so a test can see it arrive while the
 * answer is still held.
 */
#include "telemetry/https_sink.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "telemetry/tls_files.h"

namespace telemetry_test {

HttpsSink::HttpsSink() : HttpsSink(GetTlsFiles().server_cert, GetTlsFiles().server_key) {}

HttpsSink::HttpsSink(const std::string& cert_file, const std::string& key_file) {
  Start(cert_file, key_file, 0);
}

HttpsSink::HttpsSink(int port) { Start(GetTlsFiles().server_cert, GetTlsFiles().server_key, port); }

void HttpsSink::Start(const std::string& cert_file, const std::string& key_file, int port) {
  server_ = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
  if (!server_->is_valid()) throw std::runtime_error("test HTTPS server is not valid");
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mutex_);
    requests_.push_back({req.path, req.get_header_value("Content-Type"), req.body});
    changed_.notify_all();
    // The wait gives up mutex_ while it sleeps, so other requests can still be recorded and the
    // test can call Allow.
    changed_.wait(lock, [this] { return !blocking_ || permits_ > 0; });
    // A permit pays for one answer: after Block and Allow(1), the first handler to wake takes
    // permits_ from 1 to 0 and the next keeps waiting.
    if (blocking_) --permits_;
    // Read after the wait, so a SetStatus made while a request is held applies to its answer.
    res.status = status_;
    res.set_content("{\"status\":1}", "application/json");
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  // port_ is still 0 if the fixed port could not be bound, so one check covers both branches.
  if (port_ <= 0) throw std::runtime_error("test HTTPS server cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsSink::~HttpsSink() {
  // Held handlers must be let go first, or the join below would wait for them forever.
  Unblock();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpsSink::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsSink::SetStatus(int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

void HttpsSink::Block() {
  std::lock_guard<std::mutex> lock(mutex_);
  blocking_ = true;
  permits_ = 0;
}

void HttpsSink::Allow(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  permits_ += n;
  changed_.notify_all();
}

void HttpsSink::Unblock() {
  std::lock_guard<std::mutex> lock(mutex_);
  blocking_ = false;
  changed_.notify_all();
}

std::vector<SinkRequest> HttpsSink::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool HttpsSink::WaitForRequests(std::size_t n, std::chrono::seconds guard) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, guard, [&] { return requests_.size() >= n; });
}

bool HttpsSink::WaitForEvents(std::size_t n, std::chrono::seconds guard) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, guard, [&] {
    std::size_t total = 0;
    for (const auto& r : requests_) total += CountEvents(r.body);
    return total >= n;
  });
}

void TrustCa(const std::string& ca_file) { setenv("SSL_CERT_FILE", ca_file.c_str(), 1); }

std::size_t CountEvents(const std::string& body) {
  std::size_t n = 0;
  // Quotes inside a JSON string value are escaped, so event-like text there does not match.
  for (std::size_t pos = body.find("{\"event\":"); pos != std::string::npos;
       pos = body.find("{\"event\":", pos + 1)) {
    ++n;
  }
  return n;
}

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below reads the choice back.
  addr.sin_port = 0;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { Release(); }

void RefusingPort::Release() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Release, such as the destructor's, do nothing instead of closing a descriptor
  // number that may have been reused.
  fd_ = -1;
}

}  // namespace telemetry_test
