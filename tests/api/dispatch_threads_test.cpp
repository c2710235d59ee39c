// The dispatcher and accessors on several threads at once, with the same
// function being re-installed meanwhile: every call sees its own values on
// its own handle, and every handle is released.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "rfc/api/dispatch.h"
#include "rfc/api/rfc.h"

namespace {

using namespace quib_proto;

// The handler adds to this on the worker threads, and the test reads it only after joining them.
std::atomic<int> mismatches{0};

// Copies IV_N to EV_N through the accessors, and checks the value survived.
RfcRc copy_handler(RfcConnectionHandle, RfcFunctionHandle f, RfcErrorInfo* e) {
  // The largest value sent is 5 * 100000 + 299 = 500299, so six units and a terminator fit with
  // room to spare.
  SAP_UC buf[32];
  std::uint32_t n = 0;
  if (RfcGetString(f, u"IV_N", buf, 32, &n, e) != RFC_OK) return RFC_EXTERNAL_FAILURE;
  if (RfcSetChars(f, u"EV_N", buf, n, e) != RFC_OK) return RFC_EXTERNAL_FAILURE;
  SAP_UC back[32];
  std::uint32_t m = 0;
  // The lengths are compared before the contents, so memcmp looks only at units that both reads
  // filled; n * 2 turns UTF-16 units into bytes. A mismatch is counted and the call still
  // succeeds.
  if (RfcGetString(f, u"EV_N", back, 32, &m, e) != RFC_OK || m != n || std::memcmp(buf, back, n * 2) != 0) {
    ++mismatches;
  }
  return RFC_OK;
}

RfcFunctionDescHandle describe() {
  RfcFunctionDescHandle d = RfcCreateFunctionDesc(u"Z_COPY", nullptr);
  RfcParameterDesc in{}, out{};
  // Eight bytes are the four UTF-16 units without a terminator; the zero that ends the name comes
  // from the value-initialised description.
  std::memcpy(in.name, u"IV_N", 8);
  in.type = RFCTYPE_STRING;
  in.direction = RFC_IMPORT;
  std::memcpy(out.name, u"EV_N", 8);
  out.type = RFCTYPE_CHAR;
  out.direction = RFC_EXPORT;
  RfcAddParameter(d, &in, nullptr);
  RfcAddParameter(d, &out, nullptr);
  return d;
}

TEST(DispatchThreads, ConcurrentCallsKeepTheirOwnValues) {
  RfcFunctionDescHandle d = describe();
  ASSERT_EQ(RfcInstallServerFunction(nullptr, d, copy_handler, nullptr), RFC_OK);
  constexpr int kThreads = 6, kCalls = 300;
  std::atomic<bool> stop{false};
  std::thread installer([&] {
    while (!stop) RfcInstallServerFunction(nullptr, d, copy_handler, nullptr);
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t, &wrong] {
      for (int i = 0; i < kCalls; ++i) {
        // Since i stays below 100000, no two calls share a number: thread 2 sends 200007 for its
        // call 7, and a value leaking from another call cannot match.
        std::string n = std::to_string(t * 100000 + i);
        InboundCall call;
        call.function_name = "Z_COPY";
        call.parameters.push_back({"IV_N", ByteBuffer(n.begin(), n.end())});
        CallOutcome o = dispatch_call(call);
        auto* reply = std::get_if<CallReply>(&o);
        if (reply == nullptr || reply->exports.size() != 1 || reply->exports[0].second != RfcValue::make_text(n)) {
          ++wrong;
        }
      }
    });
  }
  // The workers finish first so that re-installation goes on during all their calls. The installer
  // uses d and stop by reference and must be joined before they go away.
  for (auto& w : workers) w.join();
  stop = true;
  installer.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
