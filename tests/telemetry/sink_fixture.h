// Test fixture: a loopback HTTPS sink trusted through SSL_CERT_FILE, with
// CORVANE_DISABLE_TELEMETRY unset for the test's duration.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "telemetry/https_sink.h"
#include "telemetry/scoped_env.h"
#include "telemetry/tls_files.h"

namespace telemetry_test {

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("CORVANE_DISABLE_TELEMETRY", std::nullopt);
    env_.Set("SSL_CERT_FILE", GetTlsFiles().ca_cert);
    env_.Set("SSL_CERT_DIR", GetTlsFiles().dir);
    sink_ = std::make_unique<HttpsSink>();
  }
  void TearDown() override { sink_.reset(); }

  // The event objects of every request so far, in arrival order.
  std::vector<std::string> AllEvents() {
    std::vector<std::string> out;
    for (const auto& r : sink_->Requests()) {
      for (auto& e : SplitEvents(r.body)) out.push_back(std::move(e));
    }
    return out;
  }

  static std::vector<std::string> SplitEvents(const std::string& body) {
    std::vector<std::string> out;
    const std::string marker = "{\"event\":";
    std::size_t pos = body.find(marker);
    while (pos != std::string::npos) {
      std::size_t next = body.find(marker, pos + 1);
      out.push_back(body.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
      pos = next;
    }
    return out;
  }

  ScopedEnv env_;
  std::unique_ptr<HttpsSink> sink_;
};

}  // namespace telemetry_test
