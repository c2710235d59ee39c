/*
 * Checks ServerTelemetry with a backend that writes down its calls instead of sending anything. An
 * operation first passes the two environment switches and the enabled flag; RFC calls then also
 * pass the sampling counter, and what is left reaches the backend with its properties. The tests
 * read the recorded calls in order, so they clear the list between steps, which does not reset the
 * facade's counter. The last test swaps in a counting backend that may be used from several
 * threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <regex>
#include <thread>
#include <atomic>

#include "telemetry/identity.h"
#include "telemetry/scoped_env.h"
#include "telemetry/telemetry.h"

namespace quib_rev {
namespace {

using telemetry_test::ScopedEnv;

// One recorded call. The string arguments fill a, b and c in the order they were passed, and
// places without an argument stay empty.
struct Call {
  std::string op;
  std::string a;
  std::string b;
  std::string c;
  TelemetryProperties props;
};

// Records every backend call.
class RecordingBackend : public ITelemetryBackend {
 public:
  // The list is borrowed and must outlive the backend. It may be null only if none of the
  // recording methods is ever called, as in CountingBackend.
  explicit RecordingBackend(std::vector<Call>* calls) : calls_(calls) {}
  void Init(const std::string& p, const std::string& v, const std::string& e) override {
    calls_->push_back({"Init", p, v, e, {}});
  }
  void GroupIdentify(const std::string& t, const std::string& k) override {
    calls_->push_back({"GroupIdentify", t, k, "", {}});
  }
  void Capture(const std::string& name, TelemetryProperties props) override {
    calls_->push_back({"Capture", name, "", "", std::move(props)});
  }
  void CaptureFeatureUsed(const std::string& name, TelemetryProperties props) override {
    calls_->push_back({"CaptureFeatureUsed", name, "", "", std::move(props)});
  }
  void CaptureException(const std::string& name, TelemetryProperties props) override {
    calls_->push_back({"CaptureException", name, "", "", std::move(props)});
  }
  void Flush() override { calls_->push_back({"Flush", "", "", "", {}}); }

 private:
  std::vector<Call>* calls_;
};

class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears both switches, so that a setting on the developer's machine cannot stop the calls the
    // tests expect.
    env_.Set("QUIB_REV_NO_TELEMETRY", std::nullopt);
    env_.Set("CORVANE_DISABLE_TELEMETRY", std::nullopt);
    facade_ = std::make_unique<ServerTelemetry>(std::make_unique<RecordingBackend>(&calls_));
  }
  // Runs every gated operation once.
  void RunAll() {
    facade_->Init("2026.08.31", "oss");
    facade_->IdentifyDeployment();
    facade_->IdentifyAccount("acct");
    facade_->TrackServerStarted(true, 5);
    facade_->TrackRfcCall("query", true, 1.5);
    facade_->TrackException("sql_error", "query");
    facade_->Flush();
  }

  ScopedEnv env_;
  std::vector<Call> calls_;
  // Owns the backend, which points into calls_. Members are destroyed in reverse order, so the
  // facade has to stay declared after the list.
  std::unique_ptr<ServerTelemetry> facade_;
};

TEST_F(FacadeTest, EveryGatedOperationReachesTheBackend) {
  RunAll();
  // RunAll makes seven calls and each gives exactly one record, so the indexes below follow its
  // order.
  ASSERT_EQ(calls_.size(), 7u);
  EXPECT_EQ(calls_[0].op, "Init");
  EXPECT_EQ(calls_[0].a, "quib_rev");
  EXPECT_EQ(calls_[0].b, "2026.08.31");
  EXPECT_EQ(calls_[0].c, "oss");
  EXPECT_EQ(calls_[1].op, "GroupIdentify");
  EXPECT_EQ(calls_[1].a, "deployment");
  // The deployment is identified by the same id that events carry as their distinct id.
  EXPECT_EQ(calls_[1].b, GetDistinctId());
  EXPECT_EQ(calls_[2].a, "account");
  // Only the hash of the account id is handed on, never the id itself.
  EXPECT_EQ(calls_[2].b, Sha256Hex("acct"));

  const Call& started = calls_[3];
  EXPECT_EQ(started.a, "server_started");
  ASSERT_EQ(started.props.size(), 3u);
  EXPECT_TRUE(started.props.at("quack_enabled").bool_value);
  EXPECT_EQ(started.props.at("reg_count").type, TelemetryValueType::Int64);
  EXPECT_EQ(started.props.at("reg_count").int_value, 5);
  EXPECT_EQ(started.props.at("install_kind").text, "server");

  const Call& call = calls_[4];
  EXPECT_EQ(call.op, "CaptureFeatureUsed");
  EXPECT_EQ(call.a, "rfc_call");
  ASSERT_EQ(call.props.size(), 4u);  // no sample_rate while every call is reported
  EXPECT_EQ(call.props.at("fm").text, "query");
  // The success flag becomes a status class: true gives "2xx", and false gives "5xx" in a later
  // test.
  EXPECT_EQ(call.props.at("status_class").text, "2xx");
  EXPECT_EQ(call.props.at("duration_ms").double_value, 1.5);
  EXPECT_EQ(call.props.at("install_kind").text, "server");

  const Call& exc = calls_[5];
  EXPECT_EQ(exc.op, "CaptureException");
  EXPECT_EQ(exc.a, "sql_error");
  ASSERT_EQ(exc.props.size(), 2u);
  EXPECT_EQ(exc.props.at("feature").text, "query");
  EXPECT_EQ(exc.props.at("install_kind").text, "server");
  EXPECT_EQ(calls_[6].op, "Flush");
}

TEST_F(FacadeTest, GatesStopEveryGatedOperation) {
  // Only the exact lower-case words "1", "true" and "yes" stop telemetry. Case is not folded and
  // spaces are not trimmed, so "TRUE", "Yes" and " 1 " leave it running. This is narrower than
  // EnvTruthy, which also takes "TRUE" and "on".
  struct Case {
    const char* var;
    const char* value;
    bool stops;
  } cases[] = {
      {"QUIB_REV_NO_TELEMETRY", "1", true},     {"QUIB_REV_NO_TELEMETRY", "true", true},
      {"QUIB_REV_NO_TELEMETRY", "yes", true},   {"QUIB_REV_NO_TELEMETRY", "TRUE", false},
      {"QUIB_REV_NO_TELEMETRY", "on", false},   {"QUIB_REV_NO_TELEMETRY", "", false},
      {"QUIB_REV_NO_TELEMETRY", " 1 ", false},  {"CORVANE_DISABLE_TELEMETRY", "1", true},
      {"CORVANE_DISABLE_TELEMETRY", "yes", true}, {"CORVANE_DISABLE_TELEMETRY", "Yes", false},
  };
  for (const auto& c : cases) {
    calls_.clear();
    // Undone at the end of each round, so one row's switch cannot stop the next row's calls.
    ScopedEnv env(c.var, std::string(c.value));
    EXPECT_EQ(EnvFlagSet(c.var), c.stops);
    RunAll();
    EXPECT_EQ(calls_.size(), c.stops ? 0u : 7u) << c.var << "='" << c.value << "'";
  }
  // The environment is read at every call, not cached.
  calls_.clear();
  RunAll();
  EXPECT_EQ(calls_.size(), 7u);

  calls_.clear();
  facade_->SetEnabled(false);
  RunAll();
  EXPECT_TRUE(calls_.empty());
  facade_->SetEnabled(true);
  // An empty account id is ignored even while telemetry is enabled; hashing it would put everyone
  // without an id into one shared account.
  facade_->IdentifyAccount("");
  EXPECT_TRUE(calls_.empty());
}

TEST(EnvFlagSet, UnsetIsOff) {
  ScopedEnv env("QUIB_REV_TEST_FLAG", std::nullopt);
  EXPECT_FALSE(EnvFlagSet("QUIB_REV_TEST_FLAG"));
}

TEST(HashAccountId, AlwaysSixtyFourHexCharacters) {
  std::regex hex("^[0-9a-f]{64}$");
  // The last id contains a zero byte, so its length is given explicitly; without it the string
  // would end after the first byte.
  for (const std::string& id : {std::string("a"), std::string(100000, 'x'), std::string("\xff\x00", 2)}) {
    EXPECT_TRUE(std::regex_match(HashAccountId(id), hex));
  }
  // This is the published SHA-256 test value for "abc", so nothing is mixed into the id before
  // hashing.
  EXPECT_EQ(HashAccountId("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(FacadeTest, SampleRateRule) {
  // The step is 1/rate rounded to the nearest whole number, halves upwards: 0.3 gives 3.33 and so
  // 3, 0.6 gives 1.67 and so 2, 0.4 gives 2.5 and so 3. Zero, negative, infinite and NaN rates,
  // and those above 1, fall back to reporting every call. The "junk" row is one of these, since
  // strtod returns 0 for text that is no number.
  struct Case {
    double rate;
    // Capped at the largest counter value. 1/1e-300 is far beyond 64 bits and 1/5e-324 overflows
    // to infinity, and converting either to an integer would be undefined.
    std::uint64_t every_n;
    // The rate as requested, not the one that results from rounding: 0.3 stays 0.3 although every
    // third call is reported.
    double kept;
  } cases[] = {
      {0.25, 4, 0.25}, {0.3, 3, 0.3},  {0.6, 2, 0.6},   {0.7, 1, 0.7},
      {0.4, 3, 0.4},   {0.001, 1000, 0.001},
      // 1/rate beyond the counter: only the first call is reported.
      {1e-300, std::numeric_limits<std::uint64_t>::max(), 1e-300},
      {5e-324, std::numeric_limits<std::uint64_t>::max(), 5e-324},
      {0.0, 1, 1.0},   {1.0, 1, 1.0},  {1.5, 1, 1.0},   {-1.0, 1, 1.0},
      {std::nan(""), 1, 1.0}, {std::numeric_limits<double>::infinity(), 1, 1.0},
      {std::strtod("junk", nullptr), 1, 1.0},
  };
  for (const auto& c : cases) {
    facade_->SetSampleRate(c.rate);
    EXPECT_EQ(facade_->every_n(), c.every_n) << c.rate;
    EXPECT_EQ(facade_->sample_rate(), c.kept) << c.rate;
  }
}

TEST_F(FacadeTest, SamplingReportsTheFirstThenEveryNth) {
  facade_->SetSampleRate(0.25);
  for (int i = 0; i < 12; ++i) facade_->TrackRfcCall("query", true, 1.0);
  // The counter starts at 0 and a call is reported when it is a multiple of 4, so the values 0, 4
  // and 8 pass.
  ASSERT_EQ(calls_.size(), 3u);  // calls 1, 5 and 9
  for (const auto& c : calls_) {
    ASSERT_TRUE(c.props.count("sample_rate"));
    EXPECT_EQ(c.props.at("sample_rate").double_value, 0.25);
  }
  // Other events are never sampled and carry no sample_rate.
  calls_.clear();
  for (int i = 0; i < 3; ++i) {
    facade_->TrackException("sql_error", "query");
    facade_->TrackServerStarted(false, -2);
  }
  ASSERT_EQ(calls_.size(), 6u);
  for (const auto& c : calls_) EXPECT_EQ(c.props.count("sample_rate"), 0u);
  // The second record is the first server_started event; a negative count passes through
  // unchanged.
  EXPECT_EQ(calls_[1].props.at("reg_count").int_value, -2);

  // 0.7 rounds to every call: no sample_rate property although the rate is kept.
  calls_.clear();
  facade_->SetSampleRate(0.7);
  for (int i = 0; i < 3; ++i) facade_->TrackRfcCall("query", true, 1.0);
  ASSERT_EQ(calls_.size(), 3u);
  // The property depends on the rounded step, not on the rate: 1/0.7 is 1.43, which rounds to 1,
  // so nothing is left out.
  EXPECT_EQ(calls_[0].props.count("sample_rate"), 0u);
}

TEST_F(FacadeTest, AFailedCallIsReportedTwice) {
  facade_->SetSampleRate(0.5);
  facade_->TrackRfcCall("query", true, 1.0);  // counter 0: reported
  // Forgets the record but not the counter, which goes on from 1.
  calls_.clear();
  // As the call timer reports a failure: the exception always, the call
  // event as sampled (counter 1: skipped, counter 2: reported).
  for (int i = 0; i < 2; ++i) {
    facade_->TrackException("sql_error", "query");
    facade_->TrackRfcCall("query", false, 2.0);
  }
  // Two exceptions and one call event. The second round reports both kinds, exception first, so
  // the call event comes last.
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[0].op, "CaptureException");
  EXPECT_EQ(calls_[1].op, "CaptureException");
  EXPECT_EQ(calls_[2].op, "CaptureFeatureUsed");
  EXPECT_EQ(calls_[2].props.at("status_class").text, "5xx");
}

// Counts reported calls from any thread.
class CountingBackend : public RecordingBackend {
 public:
  // The base gets no list, so only CaptureFeatureUsed may be called on this backend; the other
  // methods would write through a null pointer.
  explicit CountingBackend(std::atomic<int>* count) : RecordingBackend(nullptr), count_(count) {}
  // Runs on several threads at once, where appending to the base's plain vector would be a data
  // race; an atomic counter is enough here.
  void CaptureFeatureUsed(const std::string&, TelemetryProperties) override { (*count_)++; }

 private:
  std::atomic<int>* count_;
};

TEST_F(FacadeTest, CallsFromManyThreadsAreSampledExactly) {
  std::atomic<int> reported{0};
  ServerTelemetry facade(std::make_unique<CountingBackend>(&reported));
  // A step of 10 over 4 x 1000 calls gives exactly 400 reports, however the threads interleave,
  // provided each call takes its own counter value. A lost or doubled step could shift the total.
  facade.SetSampleRate(0.1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&facade] {
      for (int i = 0; i < 1000; ++i) facade.TrackRfcCall("query", true, 1.0);
    });
  }
  // All threads must be done before the count is read and before the facade they refer to goes
  // away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(reported.load(), 400);
}

}  // namespace
}  // namespace quib_rev
