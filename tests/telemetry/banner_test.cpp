/*
 * Checks the feedback banner from its text up to a real run. The first tests compare the box,
 * hints and addresses as plain output and try the rules for switches and for the state file's
 * folder. The later ones need a terminal, so RunProbe starts the program named by
 * QUIB_REV_BANNER_PROBE on a pseudo-terminal, hands it an exact environment and returns what the
 * terminal received plus the wait status. The state file under HOME carries a showing over to the
 * next run, so each case there starts with a new HOME.
 */
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>

#include "telemetry/https_sink.h"
#include "telemetry/scoped_env.h"
#include "telemetry/telemetry.h"
#include "telemetry/tls_files.h"

namespace quib_rev {
namespace {

using telemetry_test::MakeTempDir;
using telemetry_test::ScopedEnv;

// Keeps the golden texts below apart from kBannerInfo, so a change to the built-in record leaves
// them valid.
const BannerInfo kTestInfo = {"quib-rev", "2026.08.31", "https://example.org/quib"};

TEST(Banner, BoxGolden) {
  std::ostringstream out;
  // The widest lines have 52 columns, so the border has 54 dashes: the text plus one space on
  // either side.
  PrintBox(BannerLines(kTestInfo), out);
  EXPECT_EQ(out.str(),
            "+------------------------------------------------------+\n"
            "| quib-rev 2026.08.31                                  |\n"
            "|                                                      |\n"
            "| Hit a bug or something unexpected? Please tell us -- |\n"
            "| every issue makes the next release better:           |\n"
            "|   https://example.org/quib/issues                    |\n"
            "| * If it saved you time, a star helps others find it: |\n"
            "|   https://example.org/quib                           |\n"
            "|                                                      |\n"
            "| (silence this: CORVANE_NO_BANNER=1)                  |\n"
            "+------------------------------------------------------+\n");
}

TEST(Banner, RowsOfTheBuiltInRecordShareOneWidth) {
  std::ostringstream out;
  PrintBox(BannerLines(kBannerInfo), out);
  std::istringstream rows(out.str());
  std::string row;
  std::size_t width = 0;
  int n = 0;
  while (std::getline(rows, row)) {
    // The first row, the top border, sets the width that the other rows must match.
    if (n++ == 0) width = row.size();
    EXPECT_EQ(row.size(), width) << row;  // ASCII record: bytes are columns
  }
  // Nine text lines, blank ones included, plus the two borders.
  EXPECT_EQ(n, 11);
  // The fixed sentences alone need 52 columns plus 4 for the frame; a long address can only widen
  // the box.
  EXPECT_GE(width, 56u);
}

TEST(Banner, WidthCountsCodePoints) {
  std::ostringstream out;
  // The first text takes 5 bytes but 4 columns, so the border has 6 dashes and "ab" gets two
  // spaces of padding. Counting bytes would make the border one dash too long.
  PrintBox({"caf\xc3\xa9", "ab"}, out);  // "café" is 4 columns wide
  EXPECT_EQ(out.str(),
            "+------+\n"
            "| caf\xc3\xa9 |\n"
            "| ab   |\n"
            "+------+\n");
}

TEST(Banner, HintsAndAddresses) {
  EXPECT_EQ(IssuesUrl(kTestInfo), "https://example.org/quib/issues");
  EXPECT_EQ(ReportHint(kTestInfo), "\n-> Unexpected? Please report it: https://example.org/quib/issues");
  EXPECT_STREQ(kBannerInfo.name, "quib-rev");
  EXPECT_STREQ(kBannerInfo.version, "2026.08.31");
  // With start position 0, rfind can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(std::string(kBannerInfo.repo_url).rfind("https://", 0), 0u);
}

TEST(EnvSwitches, Table) {
  // The two readers part ways on values outside their word lists: "off" and "2" are not truthy,
  // yet they count as not false. Spelling matters too: "FALSE" and "no" are false, while "False"
  // and "NO" are not recognized as such. Unset and empty are off for both.
  struct Case {
    const char* value;  // nullptr: unset
    bool truthy;
    bool not_false;
  } cases[] = {
      {nullptr, false, false}, {"", false, false},     {"1", true, true},
      {"true", true, true},    {"TRUE", true, true},   {"Yes", true, true},
      {"on", true, true},      {"ON", true, true},     {"0", false, false},
      {"false", false, false}, {"FALSE", false, false}, {"no", false, false},
      {"False", false, true},  {"NO", false, true},    {"off", false, true},
      {" 1", false, true},     {"2", false, true},
  };
  for (const auto& c : cases) {
    // The optional keeps "unset" apart from "set to an empty text", which a plain string could
    // not.
    ScopedEnv env("QUIB_REV_TEST_SWITCH",
                  c.value ? std::optional<std::string>(c.value) : std::nullopt);
    // A null pointer must not be streamed as text, so the unset case gets a label.
    const char* shown = c.value ? c.value : "(unset)";
    EXPECT_EQ(EnvTruthy("QUIB_REV_TEST_SWITCH"), c.truthy) << shown;
    EXPECT_EQ(EnvNotFalse("QUIB_REV_TEST_SWITCH"), c.not_false) << shown;
  }
}

TEST(BannerStatePath, BaseFolderChoice) {
  std::string profile = MakeTempDir("profile");
  std::string appdata = MakeTempDir("appdata");
  std::string home = MakeTempDir("home");
  // USERPROFILE comes first, then APPDATA, then HOME. An empty USERPROFILE is passed over, but an
  // empty APPDATA ends the search without a state file even though HOME is set. The last row shows
  // that a chosen folder whose parents are missing also gives no path, rather than moving on to
  // HOME.
  struct Case {
    std::optional<std::string> userprofile, appdata, home;
    std::string base;  // empty: no state file
  } cases[] = {
      {profile, appdata, home, profile},
      {std::string(""), appdata, home, appdata},
      {std::nullopt, appdata, home, appdata},
      {std::nullopt, std::string(""), home, ""},
      {std::nullopt, std::nullopt, home, home},
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {std::string(profile + "/missing/deeper"), std::nullopt, home, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env("USERPROFILE", c.userprofile);
    env.Set("APPDATA", c.appdata);
    env.Set("HOME", c.home);
    std::string path = BannerStatePath("quib-rev");
    if (c.base.empty()) {
      EXPECT_EQ(path, "");
      continue;
    }
    EXPECT_EQ(path, c.base + "/.duckdb/corvane_banner/quib-rev");
    struct stat st {};
    // The test makes no folders below the base, so BannerStatePath has to create them. In the
    // third row they already exist from the second, which must work as well.
    EXPECT_EQ(::stat((c.base + "/.duckdb/corvane_banner").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
}

TEST(ShowBanner, QuietOrNoTerminalShowsNothing) {
  // Under ctest standard output is not a terminal.
  std::string home = MakeTempDir("quiet");
  ScopedEnv env("HOME", home);
  // Both variables outrank HOME; left set, they would draw the state file away from the folder
  // checked below.
  env.Set("USERPROFILE", std::nullopt);
  env.Set("APPDATA", std::nullopt);
  ShowBanner(kBannerInfo, true);
  // Started by hand in a terminal, this call would show the banner and create the state folder,
  // failing the check below; hence the guard.
  if (!isatty(STDOUT_FILENO)) ShowBanner(kBannerInfo, false);
  struct stat st {};
  // BannerStatePath creates folders as a side effect, so a missing .duckdb shows that a silent
  // call leaves no trace on disk.
  EXPECT_NE(::stat((home + "/.duckdb").c_str(), &st), 0);
}

// ---------------------------------------------------------------------------
// The terminal rule: the probe runs on a pseudo-terminal.

struct ProbeRun {
  std::string output;  // what the terminal showed, without carriage returns
  // The raw value from waitpid, not an exit code: 0 means a normal exit with code 0. It stays -1
  // when no child was started, so the callers' check for 0 fails.
  int status = -1;
};

// Runs the banner probe with exactly `env` as its environment, its standard
// output and error on a new pseudo-terminal (standard output on /dev/null
// when `stdout_null`).
ProbeRun RunProbe(const std::vector<std::string>& env, bool stdout_null = false) {
  const char* probe = std::getenv("QUIB_REV_BANNER_PROBE");
  // ASSERT_NE would need a function returning void, so the failure is recorded here and the early
  // return follows by hand.
  EXPECT_NE(probe, nullptr);
  ProbeRun run;
  if (!probe) return run;
  // Built before the fork, so that the child has nothing left to allocate and goes to execve with
  // plain system calls. The pointers lead into the strings of `env`, which outlive the call.
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(probe), nullptr};

  int master = -1;
  // Returns twice: 0 in the child, whose three standard streams are now the new terminal, and the
  // child's id in the parent, which reads the other end through `master`.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (stdout_null) {
      // Standard error stays on the terminal, so this case shows that standard output alone
      // decides.
      int fd = ::open("/dev/null", O_WRONLY);
      ::dup2(fd, STDOUT_FILENO);
    }
    ::execve(probe, argv, envp.data());
    // Reached only if execve fails. _exit leaves without running the exit handlers or flushing the
    // buffers copied from the test process; the code 127 reaches the caller as a nonzero status.
    _exit(127);
  }
  EXPECT_GT(pid, 0);
  if (pid <= 0) return run;
  char buf[4096];
  for (;;) {
    // Reading must come before waitpid: a child that fills the terminal's buffer blocks until
    // someone reads, and would never exit.
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      run.output.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  ::close(master);
  ::waitpid(pid, &run.status, 0);
  std::string clean;
  for (char c : run.output) {
    // The terminal turns each "\n" into "\r\n"; without this the output could not be compared with
    // that of PrintBox.
    if (c != '\r') clean += c;
  }
  run.output = clean;
  return run;
}

// Writes the file first and dates it afterwards, because writing sets the time to now. The
// temporary stream is closed at the end of its statement, before utimes runs. A failed assertion
// leaves only this helper, not the calling test.
void SetMtime(const std::string& path, std::time_t when) {
  std::ofstream(path) << "1\n";
  struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Holds for the probe because its environment has HOME but neither USERPROFILE nor APPDATA.
std::string StateFile(const std::string& home) {
  return home + "/.duckdb/corvane_banner/quib-rev";
}

bool ShowsBox(const ProbeRun& run) {
  return run.output.find("| quib-rev 2026.08.31") != std::string::npos;
}

TEST(ShowBannerOnTerminal, ShownOncePerDay) {
  // The banner stays away while the file's age is from 0 up to but not including 86400 seconds; a
  // date in the future counts as expired. The row at 86390 leaves ten seconds for the probe to
  // start.
  struct Case {
    const char* what;
    long long age;  // seconds since the state file was written; 0: no file
    bool shown;
  } cases[] = {
      {"no state file", 0, true},
      {"ten minutes ago", 600, false},
      {"ten seconds short of a day", 86390, false},
      {"a day ago", 86400, true},
      {"a week ago", 7 * 86400, true},
      {"in the future", -3600, true},
  };
  for (const auto& c : cases) {
    std::string home = MakeTempDir("pty");
    // Taken per case: a slow machine must not age the "one second short"
    // case past the day.
    std::time_t now = std::time(nullptr);
    if (c.age != 0) {
      ::mkdir((home + "/.duckdb").c_str(), 0777);
      ::mkdir((home + "/.duckdb/corvane_banner").c_str(), 0777);
      // A negative age lands in the future: -3600 dates the file one hour ahead.
      SetMtime(StateFile(home), now - c.age);
    }
    ProbeRun run = RunProbe({"HOME=" + home, "CORVANE_DISABLE_TELEMETRY=1"});
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(ShowsBox(run), c.shown) << c.what << "\n" << run.output;
    if (c.shown) {
      std::ostringstream box;
      PrintBox(BannerLines(kBannerInfo), box);
      // Compares the whole output, so any other text on standard output or error would fail here
      // too.
      EXPECT_EQ(run.output, box.str()) << c.what;
      // The state file now says "shown just now": the next run is silent.
      struct stat st {};
      ASSERT_EQ(::stat(StateFile(home).c_str(), &st), 0);
      // For the day and week rows this proves that the file was touched, as it would otherwise be
      // at least 86400 seconds old. The file dated an hour ahead would pass anyway; for that row
      // the silent second run is the proof.
      EXPECT_LT(std::llabs(static_cast<long long>(st.st_mtime) - std::time(nullptr)), 86400);
      EXPECT_FALSE(ShowsBox(RunProbe({"HOME=" + home, "CORVANE_DISABLE_TELEMETRY=1"}))) << c.what;
    }
  }
}

TEST(ShowBannerOnTerminal, SwitchesAndRedirection) {
  // For CORVANE_NO_BANNER the exact false words and an empty value leave the banner on, while
  // other spellings such as "False" or "off" silence it. The CI variables go by presence instead:
  // even CI=false and GITHUB_ACTIONS=0 silence it, and only an empty CI does not.
  struct Case {
    std::vector<std::string> env;
    bool stdout_null;
    bool shown;
  } cases[] = {
      {{}, false, true},
      {{}, true, false},  // standard output redirected
      {{"CORVANE_NO_BANNER=0"}, false, true},
      {{"CORVANE_NO_BANNER=false"}, false, true},
      {{"CORVANE_NO_BANNER=FALSE"}, false, true},
      {{"CORVANE_NO_BANNER=no"}, false, true},
      {{"CORVANE_NO_BANNER="}, false, true},
      {{"CORVANE_NO_BANNER=1"}, false, false},
      {{"CORVANE_NO_BANNER=False"}, false, false},
      {{"CORVANE_NO_BANNER=off"}, false, false},
      {{"CORVANE_NO_BANNER=yes"}, false, false},
      {{"NO_BANNER=1"}, false, false},
      {{"CI=false"}, false, false},
      {{"CI="}, false, true},
      {{"GITHUB_ACTIONS=0"}, false, false},
      {{"DUCKDB_TEST_RUNNER=1"}, false, false},
      {{"CORVANE_TEST=x"}, false, false},
      {{"TF_BUILD=true"}, false, true},  // not one of the banner's CI variables
  };
  for (const auto& c : cases) {
    // With a shared HOME, the first row that shows the banner would silence the rest for a day.
    std::string home = MakeTempDir("switch");
    std::vector<std::string> env = c.env;
    env.push_back("HOME=" + home);
    env.push_back("CORVANE_DISABLE_TELEMETRY=1");
    ProbeRun run = RunProbe(env, c.stdout_null);
    std::string what = c.env.empty() ? "(none)" : c.env[0];
    if (c.stdout_null) what += " stdout to /dev/null";
    EXPECT_EQ(run.status, 0) << what;
    EXPECT_EQ(ShowsBox(run), c.shown) << what << "\n" << run.output;
  }
}

TEST(ShowBannerOnTerminal, ReportsBannerShownUnlessTelemetryIsOffEverywhere) {
  telemetry_test::HttpsSink sink;
  const auto& tls = telemetry_test::GetTlsFiles();
  // A child process can be steered only through its environment, so the sink's address, the key
  // and the certificate authority that vouches for the sink all travel there.
  auto env_for = [&](const std::string& home, std::vector<std::string> extra) {
    std::vector<std::string> env = {"HOME=" + home, "QUIB_REV_TELEMETRY_URL=" + sink.url(),
                                    "QUIB_REV_TELEMETRY_KEY=phc_banner",
                                    "SSL_CERT_FILE=" + tls.ca_cert, "SSL_CERT_DIR=" + tls.dir,
                                    // The facade's switch does not stop the banner's event.
                                    "QUIB_REV_NO_TELEMETRY=1"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  };
  ProbeRun silent = RunProbe(env_for(MakeTempDir("ev"), {"CORVANE_DISABLE_TELEMETRY=yes"}));
  EXPECT_TRUE(ShowsBox(silent));
  EXPECT_TRUE(sink.Requests().empty());  // the probe has exited: nothing was posted

  ProbeRun run = RunProbe(env_for(MakeTempDir("ev"), {}));
  EXPECT_TRUE(ShowsBox(run));
  auto requests = sink.Requests();
  // No waiting is needed: the probe flushes before it returns, and RunProbe comes back only after
  // it has exited.
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  EXPECT_EQ(body.rfind("{\"api_key\":\"phc_banner\",\"batch\":[{\"event\":\"banner_shown\"", 0), 0u);
  // Checked one by one because the body also holds values that differ from run to run. The program
  // is named by the event's own extension fields; the common product fields stay empty, with the
  // edition at its default.
  for (const std::string& p :
       {std::string("\"extension\": \"quib-rev\""), std::string("\"extension_version\": \"2026.08.31\""),
        std::string("\"repo\": \"") + kBannerInfo.repo_url + "\"",
        std::string("\"surface\": \"process_start\""), std::string("\"product\": \"\""),
        std::string("\"product_version\": \"\""), std::string("\"product_edition\": \"oss\""),
        std::string("\"duckdb_version\": \"unknown\"")}) {
    EXPECT_NE(body.find(p), std::string::npos) << p;
  }
}

}  // namespace
}  // namespace quib_rev
