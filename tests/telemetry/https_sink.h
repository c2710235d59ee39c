// A real HTTPS endpoint on 127.0.0.1 (ephemeral port) that records every
// POST, for tests of the telemetry sender. Its certificate is signed by the
// test CA of tls_files.h; clients trust it through SSL_CERT_FILE.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace telemetry_test {

struct SinkRequest {
  std::string path;
  std::string content_type;
  std::string body;
};

class HttpsSink {
 public:
  // Serves the test CA's certificate for 127.0.0.1, or the given pair.
  HttpsSink();
  HttpsSink(const std::string& cert_file, const std::string& key_file);
  // Serves the test CA's certificate on the given loopback port.
  explicit HttpsSink(int port);
  ~HttpsSink();

  // https://127.0.0.1:<port>
  std::string url() const;
  // The status code of every answer (default 200).
  void SetStatus(int status);

  // While blocking, each request is recorded and then waits for a permit
  // (Allow) before it is answered. Unblock lets every request through.
  void Block();
  void Allow(int n);
  void Unblock();

  std::vector<SinkRequest> Requests();
  // Waits until at least n requests have arrived; false after `guard`
  // (a guard against hanging, not a timing check).
  bool WaitForRequests(std::size_t n, std::chrono::seconds guard = std::chrono::seconds(60));
  // Waits until the requests so far carry at least n events in total.
  bool WaitForEvents(std::size_t n, std::chrono::seconds guard = std::chrono::seconds(60));

 private:
  // Binds to `port` (0: any free one) and starts serving.
  void Start(const std::string& cert_file, const std::string& key_file, int port);

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SinkRequest> requests_;
  int status_ = 200;
  bool blocking_ = false;
  int permits_ = 0;
};

// Points the process's OpenSSL trust store at `ca_file` (SSL_CERT_FILE).
void TrustCa(const std::string& ca_file);

// Number of events in a batch body.
std::size_t CountEvents(const std::string& body);

// A loopback port held bound but not listening, so that connections to it
// are refused, until Release(); then an HttpsSink can listen on it.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }
  void Release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace telemetry_test
