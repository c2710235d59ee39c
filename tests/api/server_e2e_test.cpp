// The RFC API end to end: a server created and launched through the API
// registers at the gateway simulator on 127.0.0.1 and answers its calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_test_util.h"
#include "gwsim_child.h"
#include "rfc/api/rfc.h"

namespace {

using api_test::GwsimChild;
using api_test::message_of;

// Runs servers inside the test process against a simulator child process and checks the return
// codes, the error records and the exact lines the child prints. The suite installs its three
// handlers once; a typical test then starts a GwsimChild with its calls as input, creates a server
// on the child's port, launches it, waits for the child to end and only then reads the results.
// Handlers and the state listener do not run in the test body, so what they note goes through
// variables at namespace level, guarded by a mutex.
std::mutex seen_mutex;
std::set<std::thread::id> worker_threads;  // threads that ran Z_ECHO

// Concurrency probe for Z_WAIT: each call waits until `wait_target` calls are
// inside at once (or a generous safety limit passes), recording the peak.
std::mutex wait_mutex;
std::condition_variable wait_cv;
int in_flight = 0;
// Only grows: a call that leaves lowers in_flight but not this, and wait_handler relies on that to
// release its callers.
int peak_in_flight = 0;
int wait_target = 3;

// Asks for the length first, then fetches into a buffer with one more unit for the terminator,
// then converts to UTF-8. Any failing step gives "", so a handler cannot tell a failed read from
// an empty value.
std::string read_string(RfcFunctionHandle f, const char16_t* name) {
  std::uint32_t n = 0;
  if (RfcGetStringLength(f, name, &n, nullptr) != RFC_OK) return "";
  std::u16string buf(n + 1, u'\0');
  std::uint32_t got = 0;
  if (RfcGetString(f, name, buf.data(), n + 1, &got, nullptr) != RFC_OK) return "";
  // Four bytes for each UTF-16 unit is ample: one unit needs at most three, a surrogate pair four
  // for its two. Three units get 13 bytes, and zero units still get one.
  std::vector<char> utf8(4 * got + 1);
  std::uint32_t size = static_cast<std::uint32_t>(utf8.size()), len = 0;
  if (RfcSAPUCToUTF8(buf.data(), got, utf8.data(), &size, &len, nullptr) != RFC_OK) return "";
  return std::string(utf8.data(), len);
}

// UTF-8 never turns into more UTF-16 units than it has bytes, so the byte count plus one is enough
// room: "echo:é" is 7 bytes and 6 units in a buffer of 8. The setter gets the converted length n,
// not the buffer size.
void write_string(RfcFunctionHandle f, const char16_t* name, const std::string& text) {
  std::u16string units(text.size() + 1, u'\0');
  std::uint32_t size = static_cast<std::uint32_t>(units.size()), n = 0;
  RfcUTF8ToSAPUC(text.data(), static_cast<std::uint32_t>(text.size()), units.data(), &size, &n, nullptr);
  RfcSetString(f, name, units.data(), n, nullptr);
}

// Sets EV_TEXT and EV_CHAR but leaves EV_INT alone, so a caller that asks for EV_INT sees the
// value of an export no handler has set.
RfcRc echo_handler(RfcConnectionHandle, RfcFunctionHandle f, RfcErrorInfo*) {
  {
    // The inner block frees the lock before the RFC calls, so echo calls on different workers do
    // not wait for each other's conversions.
    std::lock_guard lock(seen_mutex);
    worker_threads.insert(std::this_thread::get_id());
  }
  write_string(f, u"EV_TEXT", "echo:" + read_string(f, u"IV_TEXT"));
  SAP_UC chars[64];
  if (RfcGetChars(f, u"IV_CHAR", chars, 64, nullptr) == RFC_OK) {
    // RfcGetChars has no output for the length, so it is asked for separately. Copying n units
    // instead of 64 keeps the rest of the local buffer out of EV_CHAR.
    std::uint32_t n = 0;
    RfcGetStringLength(f, u"IV_CHAR", &n, nullptr);
    RfcSetChars(f, u"EV_CHAR", chars, n, nullptr);
  }
  return RFC_OK;
}

// Copies the units without a terminator: the field must be zeroed beforehand for the text to end,
// and the text must be shorter than the field.
void put(SAP_UC* field, const char16_t* text) {
  std::memcpy(field, text, std::char_traits<char16_t>::length(text) * sizeof(SAP_UC));
}

// The caller chooses the outcome: IV_RC selects which fields of the error record are filled and is
// also returned as the code. A value without a case, such as 7, leaves the record untouched, and
// text that is no number counts as 0.
RfcRc codes_handler(RfcConnectionHandle, RfcFunctionHandle f, RfcErrorInfo* e) {
  int rc = std::atoi(read_string(f, u"IV_RC").c_str());
  switch (rc) {
    case 4:
      put(e->abap_msg_class, u"ZQ");
      put(e->abap_msg_number, u"101");
      put(e->abap_msg_type, u"W");
      put(e->abap_msg_v1, u"first");
      put(e->abap_msg_v2, u"second");
      break;
    // The simulator reports this key as the name of the exception.
    case 5: put(e->key, u"NOT_FOUND"); break;
    // This text comes back as v1 of the error message in the answer.
    case 15: put(e->message, u"ping failed: no engine"); break;
    default: break;
  }
  return static_cast<RfcRc>(rc);
}

RfcRc wait_handler(RfcConnectionHandle, RfcFunctionHandle, RfcErrorInfo*) {
  std::unique_lock lock(wait_mutex);
  ++in_flight;
  peak_in_flight = std::max(peak_in_flight, in_flight);
  wait_cv.notify_all();
  // Waiting frees the lock, which lets the next call in. The test is on the peak because in_flight
  // drops again: when the third call arrives the peak is 3, the first to leave makes in_flight 2,
  // and the others would then go on waiting. The time limit turns too few workers into a failed
  // expectation instead of a hang.
  wait_cv.wait_for(lock, std::chrono::seconds(60), [] { return peak_in_flight >= wait_target; });
  --in_flight;
  return RFC_OK;
}

RfcParameterDesc param(const char16_t* name, RfcType type, RfcDirection dir) {
  // The zeroed struct supplies the terminator after the name and leaves every field not set here
  // at zero.
  RfcParameterDesc p{};
  std::memcpy(p.name, name, std::char_traits<char16_t>::length(name) * sizeof(SAP_UC));
  p.type = type;
  p.direction = dir;
  return p;
}

// A failed ASSERT leaves only this function: the suite setup goes on to install the next one, with
// the failure recorded.
void install(const char16_t* name, std::vector<RfcParameterDesc> params, RfcServerFunction handler) {
  RfcErrorInfo e;
  RfcFunctionDescHandle d = RfcCreateFunctionDesc(name, &e);
  ASSERT_NE(d, 0u);
  for (const auto& p : params) ASSERT_EQ(RfcAddParameter(d, &p, &e), RFC_OK);
  ASSERT_EQ(RfcInstallServerFunction(nullptr, d, handler, &e), RFC_OK);
}

// ASSERT macros need a function returning void, so a zero handle is reported with EXPECT and still
// returned to the test.
RfcServerHandle create_server(const GwsimChild& gw, const char16_t* reg_count) {
  // The parameter array holds a bare pointer into this string, so it must outlive the
  // RfcCreateServer call.
  std::u16string service = gw.service();
  RfcConnectionParameter p[] = {{u"program_id", u"QUIBTEST"},
                                {u"gwhost", u"127.0.0.1"},
                                {u"gwserv", service.c_str()},
                                {u"reg_count", reg_count}};
  RfcErrorInfo e;
  RfcServerHandle s = RfcCreateServer(p, 4, &e);
  EXPECT_NE(s, 0u);
  return s;
}

// A newline at the end adds no empty entry: "a\nb\n" gives two lines, so the expected lists need
// none either.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ServerEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    install(u"Z_ECHO",
            {param(u"IV_TEXT", RFCTYPE_STRING, RFC_IMPORT), param(u"IV_CHAR", RFCTYPE_CHAR, RFC_IMPORT),
             param(u"EV_TEXT", RFCTYPE_STRING, RFC_EXPORT), param(u"EV_CHAR", RFCTYPE_CHAR, RFC_EXPORT),
             param(u"EV_INT", RFCTYPE_INT, RFC_EXPORT)},
            echo_handler);
    install(u"Z_CODES", {param(u"IV_RC", RFCTYPE_CHAR, RFC_IMPORT)}, codes_handler);
    install(u"Z_WAIT", {}, wait_handler);
  }
};

// What the state-change listener of the API heard, in order.
struct HeardChange {
  std::int32_t old_state, new_state;
  // Empty both for a null reason and for an empty text; has_reason tells the two apart.
  std::u16string reason;
  bool has_reason;
};
std::mutex heard_mutex;
std::vector<HeardChange> heard;

// Copies the reason instead of keeping the pointer, so the test can read it long after the
// listener has returned.
void record_change(RfcServerHandle, const RfcServerStateChange* change) {
  std::lock_guard<std::mutex> lock(heard_mutex);
  heard.push_back({change->old_state, change->new_state,
                   change->reason ? std::u16string(change->reason) : std::u16string(),
                   change->reason != nullptr});
}

// The listener added through the API hears the registration lost when the
// gateway goes away, with the reason as SAP UC text, once.
TEST_F(ServerEndToEnd, StateChangeListenerHearsALostRegistration) {
  GwsimChild gw({"--registrations", "2", "--timeout", "30"},
                R"({"fm":"Z_ECHO","params":{"IV_TEXT":"x"},"exports":["EV_TEXT"]})" "\n");
  RfcServerHandle server = create_server(gw, u"2");
  RfcErrorInfo e;
  ASSERT_EQ(RfcAddServerStateChangedListener(server, record_change, &e), RFC_OK);
  ASSERT_EQ(RfcLaunchServer(server, &e), RFC_OK) << message_of(e);
  ASSERT_EQ(gw.wait(), 0) << gw.err();  // the simulator ends: both registrations are lost
  // Polls for up to 30 seconds (3000 times 10 ms) and stops at the first change. The lock is
  // dropped before each sleep so the listener can get in; if nothing is heard, the size check
  // below fails.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard<std::mutex> lock(heard_mutex);
      if (!heard.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Leaves time for a second, unwanted report to arrive; without the pause the check for exactly
  // one change could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // failed attempts to register again
  ASSERT_EQ(RfcShutdownServer(server, 0, &e), RFC_OK);
  ASSERT_EQ(RfcDestroyServer(server, &e), RFC_OK);
  std::lock_guard<std::mutex> lock(heard_mutex);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].old_state, RFC_SERVER_RUNNING);
  EXPECT_EQ(heard[0].new_state, RFC_SERVER_BROKEN);
  EXPECT_TRUE(heard[0].has_reason);
  EXPECT_FALSE(heard[0].reason.empty());
}

TEST_F(ServerEndToEnd, CallsOnThreeRegistrationsWithEveryOutcome) {
  std::string calls;
  const std::string echo =
      R"({"fm":"Z_ECHO","params":{"IV_TEXT":"hello \u00e9","IV_CHAR":"abc"},"exports":["EV_TEXT","EV_CHAR:char"]})";
  for (int i = 0; i < 6; ++i) calls += echo + "\n";
  // Without inputs the echo is just its prefix. EV_INT is requested as xstring, so the unset
  // integer shows as its four zero bytes.
  calls += R"({"fm":"Z_ECHO","params":{},"types":{"EV_CHAR":"char","EV_INT":"xstring"}})" "\n";
  // The lower-case name still reaches Z_CODES, and the answer repeats the name as it was sent.
  calls += R"({"fm":"z_codes","params":{"IV_RC":"4"}})" "\n";
  calls += R"({"fm":"Z_CODES","params":{"IV_RC":"5"}})" "\n";
  calls += R"({"fm":"Z_CODES","params":{"IV_RC":"15"}})" "\n";
  calls += R"({"fm":"Z_CODES","params":{"IV_RC":"7"}})" "\n";
  calls += R"({"fm":"Z_MISSING","params":{}})" "\n";
  GwsimChild gw({"--registrations", "3", "--timeout", "30"}, calls);

  RfcServerHandle server = create_server(gw, u"3");
  RfcErrorInfo e;
  ASSERT_EQ(RfcLaunchServer(server, &e), RFC_OK) << message_of(e);
  // The child's end means all answers are printed, so the server is stopped only after this and
  // the output is complete when read.
  ASSERT_EQ(gw.wait(), 0) << gw.err();
  ASSERT_EQ(RfcShutdownServer(server, 0, &e), RFC_OK);
  ASSERT_EQ(RfcDestroyServer(server, &e), RFC_OK);

  std::vector<std::string> got = lines_of(gw.out());
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i) {
    want.push_back(R"({"fm":"Z_ECHO","ok":true,"exports":{"EV_TEXT":"echo:hello é","EV_CHAR":"abc"},"records":1})");
  }
  want.push_back(
      R"({"fm":"Z_ECHO","ok":true,"exports":{"EV_TEXT":"echo:","EV_CHAR":"","EV_INT":{"hex":"00000000"}},"records":1})");
  want.push_back(
      R"({"fm":"z_codes","message":{"class":"ZQ","type":"W","number":"101","v1":"first","v2":"second","v3":"","v4":""},"records":1})");
  want.push_back(R"({"fm":"Z_CODES","exception":"NOT_FOUND","records":1})");
  want.push_back(
      R"({"fm":"Z_CODES","message":{"class":"SR","type":"E","number":"023","v1":"ping failed: no engine"},"records":1})");
  want.push_back(
      R"({"fm":"Z_CODES","message":{"class":"SR","type":"E","number":"023","v1":"the handler returned rc=7"},"records":1})");
  want.push_back(
      R"({"fm":"Z_MISSING","message":{"class":"SR","type":"E","number":"023","v1":"Z_MISSING is not installed on this server"},"records":1})");
  // Compares whole lists, so a missing, extra or reordered answer fails as well as a wrong one.
  EXPECT_EQ(got, want);
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(worker_threads.size(), 3u);  // round robin reached every registration
}

// Each call blocks until three are inside, so the peak reaches 3 only if three workers serve at
// the same time.
TEST_F(ServerEndToEnd, ThreeCallsRunAtOnce) {
  GwsimChild gw({"bench", "--registrations", "3", "--repeat", "3", "--timeout", "30"},
                R"({"fm":"Z_WAIT","params":{}})" "\n");
  RfcServerHandle server = create_server(gw, u"+3");
  RfcErrorInfo e;
  ASSERT_EQ(RfcLaunchServer(server, &e), RFC_OK) << message_of(e);
  ASSERT_EQ(gw.wait(), 0) << gw.err();
  EXPECT_EQ(RfcDestroyServer(server, &e), RFC_OK);  // stops the running server too
  std::lock_guard lock(wait_mutex);
  EXPECT_EQ(peak_in_flight, 3);
  EXPECT_NE(gw.out().find("\"calls\":3"), std::string::npos) << gw.out();
}

TEST_F(ServerEndToEnd, RelaunchAndSecondLaunch) {
  GwsimChild gw({"--registrations", "1"});  // holds the registrations, sends no calls
  RfcServerHandle server = create_server(gw, u"0");  // 0 registrations start one worker
  RfcErrorInfo e;
  ASSERT_EQ(RfcLaunchServer(server, &e), RFC_OK) << message_of(e);
  EXPECT_EQ(RfcLaunchServer(server, &e), RFC_ILLEGAL_STATE);
  EXPECT_EQ(message_of(e), "this server is already launched");
  // The idle worker sees the shutdown at its next read time-out and closes
  // its connection; the entry stays and launches again.
  ASSERT_EQ(RfcShutdownServer(server, 0, &e), RFC_OK);
  ASSERT_EQ(RfcLaunchServer(server, &e), RFC_OK) << message_of(e);
  EXPECT_EQ(gw.wait(true), 0) << gw.err();  // no protocol error on either registration
  EXPECT_EQ(RfcDestroyServer(server, &e), RFC_OK);
  // The destroyed handle is recognised as invalid, not taken for a server that is merely stopped.
  EXPECT_EQ(RfcShutdownServer(server, 0, &e), RFC_INVALID_HANDLE);
}

TEST_F(ServerEndToEnd, RefusedRegistrationFailsTheLaunchAndLeavesNoThread) {
  std::size_t threads_before = api_test::thread_count();
  GwsimChild gw({"--refuse", "no reginfo entry for QUIBTEST"});
  RfcServerHandle server = create_server(gw, u"3");
  RfcErrorInfo e = api_test::dirty_record();
  ASSERT_EQ(RfcLaunchServer(server, &e), RFC_COMMUNICATION_FAILURE);
  EXPECT_EQ(e.code, RFC_COMMUNICATION_FAILURE);
  EXPECT_EQ(e.group, RFC_GROUP_COMMUNICATION);
  EXPECT_EQ(api_test::key_of(e), "RFC_COMMUNICATION_FAILURE");
  EXPECT_EQ(message_of(e),
            "registering QUIBTEST: the gateway refused program ID QUIBTEST: no reginfo entry for QUIBTEST"
            " (usually a missing reginfo entry)");
  // A failed launch must have ended its workers by the time it returns, as the count is read right
  // after it.
  EXPECT_EQ(api_test::thread_count(), threads_before);
  // The entry stays not running: shutting it down is fine, and it can be retried.
  EXPECT_EQ(RfcShutdownServer(server, 0, &e), RFC_OK);
  // The same failure again, not RFC_ILLEGAL_STATE: the failed launch did not count as launched.
  EXPECT_EQ(RfcLaunchServer(server, &e), RFC_COMMUNICATION_FAILURE);
  EXPECT_EQ(RfcDestroyServer(server, &e), RFC_OK);
}

// The child is started only to learn a port, and is gone before the launch, so nothing answers
// there.
TEST_F(ServerEndToEnd, GatewayDownFailsTheLaunch) {
  std::u16string service;
  {
    GwsimChild gone({});
    service = gone.service();
  }  // the port is closed again
  RfcConnectionParameter p[] = {{u"program_id", u"QUIBTEST"},
                                {u"gwhost", u"127.0.0.1"},
                                {u"gwserv", service.c_str()},
                                {u"reg_count", u"2"}};
  RfcErrorInfo e;
  RfcServerHandle server = RfcCreateServer(p, 4, &e);
  std::size_t threads_before = api_test::thread_count();
  ASSERT_EQ(RfcLaunchServer(server, &e), RFC_COMMUNICATION_FAILURE);
  // Searching from position 0 makes this a prefix test; the rest of the text is left open because
  // it describes the system's own error.
  EXPECT_EQ(message_of(e).rfind("registering QUIBTEST: I/O error: ", 0), 0u) << message_of(e);
  EXPECT_EQ(api_test::thread_count(), threads_before);
  RfcDestroyServer(server, nullptr);
}

}  // namespace
