// The quib-adt runner: no shell, merged output, the password only in the
// child's environment, and the contract's argument orders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "provisioning/adt_runner.h"
#include "provisioning/test_util.h"

namespace quib_rev {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A piece ends at its NUL, so empty arguments are kept: "a", NUL, NUL gives "a" and "". Bytes
    // after the last NUL are dropped. The split is unambiguous because a program argument cannot
    // contain a NUL.
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A `uvx` that records its arguments (NUL-separated) and the password it was
// given, prints $RECORD_OUTPUT and exits with $RECORD_STATUS.
class RecordingUvx : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto script = dir_.path() / "uvx";
    // Both files are overwritten on each run, so args() and password() describe the latest call
    // only. The marker <unset> appears only when the variable is absent; an empty password would
    // be recorded as empty.
    testing::write_file(script,
                        "#!/bin/sh\n"
                        "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$RECORD_DIR/args\"\n"
                        "printf '%s' \"${QUIB_REV_SAP_PASSWORD-<unset>}\" > \"$RECORD_DIR/password\"\n"
                        "printf '%s' \"$RECORD_OUTPUT\"\n"
                        "exit \"${RECORD_STATUS:-0}\"\n");
    ::chmod(script.c_str(), 0755);
    // The temporary folder goes first so that this script is found before any installed uvx. The
    // rest of PATH stays, since the tests also start sh by name.
    path_.emplace("PATH", dir_.path().string() + ":" + std::getenv("PATH"));
    record_.emplace("RECORD_DIR", dir_.path().string());
  }
  std::vector<std::string> args() { return split_nul(testing::read_file(dir_.path() / "args")); }
  std::string password() { return testing::read_file(dir_.path() / "password"); }

  TempDir dir_;
  // Optional because the values depend on the folder and are set in SetUp. Being declared after
  // dir_, both are destroyed before it.
  std::optional<ScopedEnv> path_;
  std::optional<ScopedEnv> record_;
  // The password mixes a percent sign, a quote, a command substitution and a line feed, so any
  // quoting or expansion on the way to the child would alter the recorded bytes.
  AdtConnection connection_{"sap.example", "50000", "001", "DEVELOPER", "s3cr%t \"$(x)\n", 600, ""};
};

TEST(RunCommandTest, MergesOutputReadsNoInputAndReportsTheExitStatus) {
  // If the child inherited an open input, cat would wait for it. A non-zero status such as 3 is an
  // ordinary result and does not set failed.
  const AdtResult r = run_command({"sh", "-c", "cat; echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.output, "out\nerr\n");  // cat read /dev/null, not the test's input
}

TEST(RunCommandTest, FailuresToStartAndStatus127AreFailed) {
  const AdtResult missing = run_command({"quib-no-such-program-here"});
  EXPECT_TRUE(missing.failed);
  EXPECT_EQ(missing.exit_code, -1);

  // 127 is the shell's status for a command it could not find, so it counts as failed even though
  // the child ran. The status and the output are still reported, unlike the -1 for a program that
  // never started.
  const AdtResult status127 = run_command({"sh", "-c", "echo gone; exit 127"});
  EXPECT_TRUE(status127.failed);
  EXPECT_EQ(status127.exit_code, 127);
  EXPECT_EQ(status127.output, "gone\n");

  const AdtResult killed = run_command({"sh", "-c", "kill -9 $$"});
  EXPECT_TRUE(killed.failed);
}

TEST(RunCommandTest, ExtraEnvironmentReachesOnlyTheChild) {
  ScopedEnv clear("QUIB_PROV_TEST_VAR", std::string("parent"));
  const AdtResult r = run_command({"sh", "-c", "printf '%s' \"$QUIB_PROV_TEST_VAR\""},
                                  {"QUIB_PROV_TEST_VAR=child"});
  EXPECT_EQ(r.output, "child");
  EXPECT_STREQ(std::getenv("QUIB_PROV_TEST_VAR"), "parent");
}

TEST_F(RecordingUvx, ConnectionOptionsComeFirstAndThePasswordOnlyInTheEnvironment) {
  ScopedEnv unset("QUIB_REV_SAP_PASSWORD", std::nullopt);
  ScopedEnv user_password("SAP_PASSWORD", std::string("from-the-user"));
  const AdtResult r = run_adt_command(connection_, {"search", "ZCL_QUIB_REV_UTIL", "--max", "1"});
  EXPECT_EQ(r.exit_code, 0);
  // The first 13 entries, from the program name to the timeout value, are the fixed connection
  // part, and the subcommand starts at index 13. Later tests rely on that offset. The password
  // option names a variable and does not contain the secret.
  const std::vector<std::string> expected = {
      "quib-adt", "--host", "sap.example", "--port",     "50000",
      "--user",   "DEVELOPER", "--client", "001",        "--password-env",
      "QUIB_REV_SAP_PASSWORD", "--timeout", "600", "search", "ZCL_QUIB_REV_UTIL",
      "--max",    "1"};
  EXPECT_EQ(args(), expected);
  EXPECT_EQ(password(), connection_.password);
  EXPECT_EQ(std::getenv("QUIB_REV_SAP_PASSWORD"), nullptr) << "the parent's environment changed";

  // Only QUIB_REV_SAP_PASSWORD carries it: SAP_PASSWORD is not inherited,
  // and the version probe gets no password at all.
  const AdtResult env = run_command({"sh", "-c", "printf '%s' \"${SAP_PASSWORD-unset}\""});
  EXPECT_EQ(env.output, "unset");
  // Setting the variable in the parent makes the check meaningful: adt_version must actively
  // remove it for the child to record <unset>.
  ScopedEnv stale("QUIB_REV_SAP_PASSWORD", std::string("stale"));
  adt_version();
  EXPECT_EQ(password(), "<unset>");
}

TEST_F(RecordingUvx, HostileValuesPassAsPlainArguments) {
  // No shell: quotes, percent signs, line breaks, $(...) and backquotes are
  // just bytes of one argument each.
  const std::vector<std::string> hostile = {"a\"b", "100%", "x\ny", "$(touch pwned)", "`id`",
                                            "two words", ""};
  AdtConnection c = connection_;
  c.user = hostile[0];
  c.host = hostile[3];
  const AdtResult r = adt_object_create(c, "CLAS/OC", hostile[4], hostile[5], hostile[2], "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.failed);
  const std::vector<std::string> a = args();
  // 13 connection entries plus 10 for the create command. A value split at a blank or line feed,
  // or an option added for the empty transport, would change this number and shift the indices
  // below.
  ASSERT_EQ(a.size(), 23u);
  EXPECT_EQ(a[2], "$(touch pwned)");
  EXPECT_EQ(a[6], "a\"b");
  EXPECT_EQ(a[18], "`id`");
  EXPECT_EQ(a[20], "two words");
  EXPECT_EQ(a[22], "x\ny");
  // Had a shell expanded the host value, touch would have created this file in the working
  // directory.
  EXPECT_FALSE(std::filesystem::exists("pwned"));

  // With an empty type and an empty transport neither option is passed, so --activate is the last
  // argument.
  const AdtResult w = adt_source_write(c, "Z", "/tmp/100% sure", "", "");
  EXPECT_FALSE(w.failed);
  EXPECT_EQ(args().back(), "--activate");
}

TEST_F(RecordingUvx, SubcommandBuildersFollowTheContract) {
  adt_object_create(connection_, "TABL/DT", "ZDELTA_WM", "$TMP", "desc", "");
  std::vector<std::string> a = args();
  // Skips the 13 connection entries, leaving only what the builder itself adds.
  EXPECT_EQ(std::vector<std::string>(a.begin() + 13, a.end()),
            (std::vector<std::string>{"object", "create", "--type", "TABL/DT", "--name",
                                      "ZDELTA_WM", "--package", "$TMP", "--description", "desc"}));

  adt_object_create(connection_, "CLAS/OC", "ZC", "ZPKG", "d", "K900001");
  a = args();
  EXPECT_EQ(std::vector<std::string>(a.end() - 2, a.end()),
            (std::vector<std::string>{"--transport", "K900001"}));

  adt_source_write(connection_, "ZDELTA_WM", "/tmp/f.ddl", "TABL", "");
  a = args();
  EXPECT_EQ(std::vector<std::string>(a.begin() + 13, a.end()),
            (std::vector<std::string>{"source", "write", "ZDELTA_WM", "--type", "TABL", "--file",
                                      "/tmp/f.ddl", "--activate"}));

  // The counterpart of the call above: the empty type drops --type altogether, while a given
  // transport is added after --activate.
  adt_source_write(connection_, "ZC", "/tmp/c.abap", "", "K1");
  a = args();
  EXPECT_EQ(std::vector<std::string>(a.begin() + 13, a.end()),
            (std::vector<std::string>{"source", "write", "ZC", "--file", "/tmp/c.abap",
                                      "--activate", "--transport", "K1"}));

  adt_object_run(connection_, "ZCL_QUIB_REV_DIAG");
  a = args();
  EXPECT_EQ(std::vector<std::string>(a.begin() + 13, a.end()),
            (std::vector<std::string>{"object", "run", "ZCL_QUIB_REV_DIAG"}));
}

TEST_F(RecordingUvx, VersionTakesTheFirstLineWithoutTrailingBlanks) {
  struct Case {
    const char* output;
    const char* status;
    const char* version;
  };
  // The blanks removed are the space and the carriage return before the line feed; a tab stays, as
  // "v9" with its tab shows. Output without a line feed is taken whole, and a non-zero exit status
  // gives an empty version whatever was printed.
  const Case cases[] = {
      {"quib-adt 1.2.3 \r\nmore\n", "0", "quib-adt 1.2.3"},
      {"v9\t\n", "0", "v9\t"},
      {"no line feed", "0", "no line feed"},
      {"quib-adt 1.2.3\n", "1", ""},
  };
  for (const Case& c : cases) {
    ScopedEnv out("RECORD_OUTPUT", std::string(c.output));
    ScopedEnv status("RECORD_STATUS", std::string(c.status));
    ScopedEnv pw("QUIB_REV_SAP_PASSWORD", std::nullopt);
    EXPECT_EQ(adt_version(), c.version) << c.output;
    EXPECT_EQ(args(), (std::vector<std::string>{"quib-adt", "--version"}));
    EXPECT_EQ(password(), "<unset>");
  }
}

TEST(ActivationTest, RecognisesActivationByTheOutputAlone) {
  struct Case {
    int exit_code;
    bool failed;
    const char* output;
    bool ok;
  };
  // The words decide, not the exit status: status 1 with "Activated" passes, and status 0 with
  // "uploaded" does not. "Not activated" in either letter case overrides an "Activated" elsewhere
  // in the text, so a partly successful run is rejected. A result marked failed is rejected even
  // when the text looks right.
  const Case cases[] = {
      {0, false, "Activated ZCL_X\n", true},
      {1, false, "warning ... Activated ZCL_X\n", true},  // exit status not consulted
      {0, false, "Nothing to activate\n", true},
      {0, false, "uploaded\n", false},
      {0, true, "Activated\n", false},
      {1, false, "ZCL_X was not activated\n", false},
      {1, false, "Activated 2 of 3 objects; ZCL_Y Not Activated\n", false},
  };
  for (const Case& c : cases) {
    AdtResult r;
    r.exit_code = c.exit_code;
    r.failed = c.failed;
    r.output = c.output;
    EXPECT_EQ(adt_activation_ok(r), c.ok) << c.output;
  }
}

}  // namespace
}  // namespace quib_rev
