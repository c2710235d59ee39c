// The doctor's reports, the JSON escaping, the gateway service name and the
// gateway reachability check.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "provisioning/diagnosis.h"
#include "provisioning/json_check.h"

namespace quib_rev {
namespace {

// Checks the functions that build and render the doctor's findings, cut and escape text, read a
// deployed version, name a gateway service and test a TCP port. The text and JSON report tests
// render the same four results built here, one for each status, so that their differences show
// side by side. The other tests feed their input to a function directly, several of them from
// tables of input and expected output. No state is kept between tests, and the reachability test
// opens its own loopback listener.
Diagnosis sample() {
  Diagnosis d;
  add_check_result(d, "local.adt", "quib-adt available", CheckStatus::ok, "quib-adt 1.0", "fix it");
  add_check_result(d, "sap.adt", "ADT reachable", CheckStatus::fail, "401\r\nUnauthorized",
                   "Check.\n        Again.");
  add_check_result(d, "sap.objects", "objects", CheckStatus::unknown, "skipped", "");
  add_check_result(d, "x.warn", "warned", CheckStatus::warn, "", "look");
  return d;
}

TEST(DoctorReportTest, TextReportShowsLabelsDetailsAndRemediesOfUnfinishedChecks) {
  // The ok check has the remedy "fix it", which this report leaves out, while the empty remedy and
  // the empty detail add no line at all. A line break in a detail is shown in escaped form, so the
  // detail stays on one line, but the remedy keeps its own line break and indentation.
  EXPECT_EQ(render_doctor_text(sample()),
            "\nquib-rev doctor\n\n"
            "[  ok  ] quib-adt available\n"
            "        quib-adt 1.0\n"
            "[ FAIL ] ADT reachable\n"
            "        401\\r\\nUnauthorized\n"
            "        \xe2\x86\x92 Check.\n        Again.\n"
            "[  ?   ] objects\n"
            "        skipped\n"
            "[ warn ] warned\n"
            "        \xe2\x86\x92 look\n"
            "\n");
}

TEST(DoctorReportTest, JsonReportHoldsEveryCheckInOrder) {
  const std::string json = render_doctor_json(sample());
  // Here the remedy of the ok check is kept, and empty fields stay present as empty strings. CR LF
  // in the detail shrinks to a single escaped line feed, unlike in the text report.
  EXPECT_EQ(json,
            "{\"ready\":false,\"checks\":["
            "{\"id\":\"local.adt\",\"status\":\"ok\",\"title\":\"quib-adt available\",\"detail\":"
            "\"quib-adt 1.0\",\"remedy\":\"fix it\"},"
            "{\"id\":\"sap.adt\",\"status\":\"fail\",\"title\":\"ADT reachable\",\"detail\":"
            "\"401\\nUnauthorized\",\"remedy\":\"Check.\\n        Again.\"},"
            "{\"id\":\"sap.objects\",\"status\":\"unknown\",\"title\":\"objects\",\"detail\":"
            "\"skipped\",\"remedy\":\"\"},"
            "{\"id\":\"x.warn\",\"status\":\"warn\",\"title\":\"warned\",\"detail\":\"\","
            "\"remedy\":\"look\"}]}\n");
  EXPECT_TRUE(testing::JsonCheck::valid(json));

  Diagnosis ready;
  // An unknown check alone neither counts as a failure nor takes away readiness.
  add_check_result(ready, "gateway.reginfo", "t", CheckStatus::unknown, "", "");
  EXPECT_EQ(render_doctor_json(ready).rfind("{\"ready\":true,", 0), 0u);
  EXPECT_FALSE(any_check_failed(ready));
}

TEST(DoctorReportTest, JsonEscapingKeepsAnyBytesValid) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL case passes its length of 14, because the constructor from a plain literal would stop
  // at the first zero byte. Invalid UTF-8 is replaced byte by byte with U+FFFD: the two bytes left
  // of a cut arrow give two replacements, the three bytes of an encoded surrogate give three.
  const Case cases[] = {
      {"a\tb\nc\"d\\e", "a\\tb\\nc\\\"d\\\\e"},
      {"line\r\n", "line\\n"},
      {std::string("nul\0bell\a esc\x1b", 14), "nul\\u0000bell\\u0007 esc\\u001b"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80"},
      {"bad \xff\xfe end", "bad \xef\xbf\xbd\xef\xbf\xbd end"},
      {"cut \xe2\x86", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\x7f", "\x7f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_escape_doctor(c.in), c.out) << c.in;
    // The function returns the inside of a JSON string, so the quotes are added before the syntax
    // check.
    EXPECT_TRUE(testing::JsonCheck::valid("\"" + json_escape_doctor(c.in) + "\"")) << c.in;
  }
  // Every single byte value stays valid JSON.
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    EXPECT_TRUE(testing::JsonCheck::valid("\"" + json_escape_doctor(one) + "\"")) << b;
  }
}

TEST(DoctorReportTest, CutsEndOnACharacterBoundary) {
  EXPECT_EQ(cut_utf8("abc", 300), "abc");
  // The limit counts bytes: the arrow takes bytes 2 to 4, a limit of 4 falls inside it, and the
  // cut steps back to 2.
  EXPECT_EQ(cut_utf8("ab\xe2\x86\x92", 4), "ab");
  EXPECT_EQ(cut_utf8("ab\xe2\x86\x92", 5), "ab\xe2\x86\x92");
  EXPECT_EQ(cut_utf8("abcdef", 3), "abc");
  EXPECT_EQ(cut_utf8(std::string(299, 'x') + "\xc3\xa9", 300), std::string(299, 'x'));
  // A four-byte character cut after its third byte: three steps back.
  EXPECT_EQ(cut_utf8("a\xf0\x9f\x98\x80", 4), "a");
  EXPECT_EQ(cut_utf8("a\xf0\x9f\x98\x80", 5), "a\xf0\x9f\x98\x80");
}

TEST(DoctorReportTest, CutOfTextThatIsNotUtf8StepsBackAtMostThreeBytes) {
  // Continuation bytes with no lead byte: the cut stays at the limit.
  EXPECT_EQ(cut_utf8(std::string(400, '\xb0'), 300), std::string(300, '\xb0'));
  std::string every;
  for (int b = 0x80; b <= 0xBF; ++b) every += static_cast<char>(b);
  EXPECT_EQ(cut_utf8(every, 40), every.substr(0, 40));
  // A lead byte four back is not a character start that fits: cut at the limit.
  EXPECT_EQ(cut_utf8("ab\xf0\x9f\x98\x80\x80\x80", 6), "ab\xf0\x9f\x98\x80");
}

TEST(DoctorReportTest, TerminalSequencesInDetailsAreEscapedInTheTextReport) {
  Diagnosis d;
  add_check_result(d, "sap.adt", "ADT reachable", CheckStatus::fail,
                   "\x1b[2J\x1b]0;owned\x07 401", "Check.");
  const std::string text = render_doctor_text(d);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  EXPECT_NE(text.find("        \\u001b[2J\\u001b]0;owned\\u0007 401\n"), std::string::npos) << text;
  // The JSON report keeps its own escaping.
  EXPECT_NE(render_doctor_json(d).find("\\u001b[2J\\u001b]0;owned\\u0007 401"), std::string::npos);
}

TEST(DeployedVersionTest, ReadFromTheVersionLineOfTheProbeOutput) {
  const std::pair<const char*, const char*> cases[] = {
      {"version=0123456789abcdef\nsubrc=0\n", "0123456789abcdef"},
      {"subrc=2\nmsg=[x]\nversion=abc \r\n", "abc"},     // any line; blanks at the end go
      {"version=a b\n", "a b"},
      {"subrc=0\nmsg=[]\necho=[hi] resp=[PONG]\n", ""},  // deployed before versions
      {"  version=abc\n", ""},                            // only at the start of a line
      {"msg=[version=abc]\n", ""},
      {"version=\n", ""},
      {"", ""},
  };
  // An empty result means that no version was found.
  for (const auto& [output, version] : cases) {
    EXPECT_EQ(deployed_sources_version(output), version) << output;
  }
}

TEST(GatewayServiceNameTest, OnlyFourCharacter33TextsAreRenamed) {
  // The two characters after 33 are carried over as they are, digits or not, so 33ab becomes
  // sapgwab.
  const std::pair<const char*, const char*> cases[] = {
      {"3300", "sapgw00"}, {"3301", "sapgw01"}, {"33ab", "sapgwab"}, {"sapgw00", "sapgw00"},
      {"3200", "3200"},    {"330", "330"},      {"33001", "33001"},   {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(gateway_service_name(in), out) << in;
}

TEST(GatewayReachableTest, ConnectsToAListenerAndFailsOtherwise) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, so bind picks a free one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections from the backlog, so the check succeeds without an accept
  // call.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  EXPECT_TRUE(tcp_reachable("127.0.0.1", port, 5000));
  ::close(listener);
  // The port is closed now: refused at once.
  EXPECT_FALSE(tcp_reachable("127.0.0.1", port, 5000));
  // A service name the local services database does not know.
  EXPECT_FALSE(tcp_reachable("127.0.0.1", "sapgw-unknown-service", 5000));
}

}  // namespace
}  // namespace quib_rev
