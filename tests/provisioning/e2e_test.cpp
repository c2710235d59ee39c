// setup and doctor end to end: the real program (quib_rev_server when it
// routes the commands, and the provisioning_cli stand-in) against the fake
// quib-adt first on PATH, with a loopback listener as the SAP gateway.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "provisioning/abap_catalog.h"
#include "provisioning/adt_runner.h"
#include "provisioning/json_check.h"
#include "provisioning/test_util.h"

namespace quib_rev {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Drives the built program as a child process and checks its exit code, its output and what the
// fake quib-adt recorded. Each test gets a new temporary folder that holds the fake system's
// state, the working directory and the temporary files, and an environment pointed at them. A test
// sets its conditions mainly through environment variables, calls run() or doctor_json(), then
// reads the result together with calls.log and the stored sources. That log grows over all runs of
// a test, so later steps count from a remembered size. The suite runs once for each of the two
// programs.
constexpr const char kPassword[] = "pw-'\"$(x)`y`%";

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : v;
}

// The program under test: the stand-in command line or the server itself,
// which the build puts beside the tests.
std::string program_for(const std::string& which) {
  if (which == "cli") return env_or_empty("PROVISIONING_CLI");
  return env_or_empty("QUIB_REV_BUILD_DIR") + "/quib_rev_server";
}

struct Call {
  std::vector<std::string> args;
};

// Undoes the escaping of one log line: a raw tab separates arguments, while backslash t, backslash
// n and a doubled backslash stand for a tab, a line break and a backslash inside one. This lets
// tests compare arguments that hold tabs or line breaks exactly as passed.
std::vector<std::string> split_call(const std::string& line) {
  // One empty argument is there from the start, so back() is valid and two tabs in a row give an
  // empty argument.
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\t') {
      out.emplace_back();
    } else if (line[i] == '\\' && i + 1 < line.size()) {
      // Stepping over the escaped character here keeps it from being read again as the start of a
      // new escape. A lone backslash at the end of the line fails the condition above and is kept
      // as it is.
      const char e = line[++i];
      out.back() += e == 't' ? '\t' : e == 'n' ? '\n' : e;
    } else {
      out.back() += line[i];
    }
  }
  return out;
}

// The status words of the checks of a JSON doctor report, in order.
std::vector<std::string> statuses(const std::string& json);

// Fixture with the program name as its parameter. A fresh object is made for each test, so the
// temporary folder, the listener and the environment changes belong to one test.
class EndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  // The environment is replaced before a test starts the program, since the child inherits it. The
  // password holds quotes and command substitutions, so a shell that parsed it would change it and
  // the fake quib-adt would refuse the logon.
  void SetUp() override {
    program_ = program_for(GetParam());
    ASSERT_TRUE(fs::exists(program_)) << "the program under test is missing: " << program_;
    fake_dir_ = env_or_empty("FAKE_UVX_DIR");
    ASSERT_TRUE(fs::exists(fs::path(fake_dir_) / "uvx")) << fake_dir_;

    gateway_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port zero asks the kernel for a free port; it is read back below and handed to the program
    // as the gateway service.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(gateway_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(gateway_, SOMAXCONN), 0);  // never accepted: each check connects once
    socklen_t len = sizeof a;
    ::getsockname(gateway_, reinterpret_cast<sockaddr*>(&a), &len);
    gateway_port_ = std::to_string(ntohs(a.sin_port));

    fs::create_directories(state());
    fs::create_directories(tmp());
    fs::create_directories(cwd());
    set("PATH", fake_dir_ + ":" + env_or_empty("PATH"));
    set("FAKE_UVX_STATE", state().string());
    set("FAKE_UVX_PASSWORD", kPassword);
    set("APPDATA", (root_.path() / "appdata").string());
    set("TMPDIR", tmp().string());
    set("SAP_HOST", "127.0.0.1");
    set("SAP_USER", "DEVELOPER");
    set("SAP_PASSWORD", kPassword);
    set("QUIB_REV_GWHOST", "127.0.0.1");
    set("QUIB_REV_GWSERV", gateway_port_);
    // Values from the developer's own shell could change the defaults or the behaviour of the
    // fake, so they are removed. A test that needs one sets it itself.
    for (const char* name : {"SAP_PORT", "SAP_CLIENT", "QUIB_REV_PACKAGE", "QUIB_REV_PROGRAM_ID",
                             "DBUS_SESSION_BUS_ADDRESS", "FAKE_UVX_SERVER", "FAKE_UVX_FAIL_UPLOAD",
                             "FAKE_UVX_MKFM_MISSING", "QUIB_REV_SAP_PASSWORD",
                             "QUIB_REV_ADT_VERSION", "FAKE_UVX_NOISE"}) {
      unset(name);
    }
  }
  // The order matters when a name was set twice. DoctorWithoutUvx sets PATH after SetUp did, so
  // undoing the older change first would leave SetUp's PATH behind for the next test.
  ~EndToEnd() override {
    while (!env_.empty()) env_.pop_back();  // restore in reverse order
  }
  void TearDown() override {
    // SetUp can stop before the socket exists, and TearDown still runs then.
    if (gateway_ >= 0) ::close(gateway_);
    if (!program_.empty()) {
      EXPECT_EQ(testing::read_file(state() / "violations.log"), "")
          << "the fake quib-adt saw a contract violation";
    }
  }

  // Adds to the stack and never replaces an entry, so the first change of a name stays at the
  // bottom, to be undone last.
  void set(const char* name, const std::string& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  void unset(const char* name) { env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt)); }

  fs::path state() const { return root_.path() / "state"; }
  fs::path tmp() const { return root_.path() / "tmp"; }
  fs::path cwd() const { return root_.path() / "cwd"; }

  // Runs the program in cwd() with standard input from /dev/null.
  AdtResult run(std::vector<std::string> args) {
    args.insert(args.begin(), program_);
    // The working directory belongs to the whole process and the child inherits it, so it is
    // switched for the run and put back afterwards.
    const fs::path old = fs::current_path();
    fs::current_path(cwd());
    // run_command keeps SAP_PASSWORD from its children; the program under
    // test is meant to see it.
    std::vector<std::string> extra;
    // If the variable is unset nothing is passed on, which is how SetupExitCodes runs the program
    // without a password.
    if (const char* pw = std::getenv("SAP_PASSWORD")) extra.push_back(std::string("SAP_PASSWORD=") + pw);
    AdtResult r = run_command(args, extra);
    fs::current_path(old);
    return r;
  }

  std::vector<Call> calls() {
    std::vector<Call> out;
    std::istringstream in(testing::read_file(state() / "calls.log"));
    std::string line;
    while (std::getline(in, line)) out.push_back(Call{split_call(line)});
    return out;
  }

  // Runs `doctor --json` and checks the report: valid JSON, its readiness and
  // the exit code that goes with it, and the status of every check in order.
  AdtResult doctor_json(bool ready, const std::vector<std::string>& expected) {
    // The first five words stand for the tool, the logon, the objects, the round trip and the
    // version, in that order. The sixth is ok and the seventh unknown throughout these tests, and
    // that unknown does not affect readiness.
    const AdtResult r = run({"doctor", "--json"});
    EXPECT_EQ(r.exit_code, ready ? 0 : 1) << r.output;
    EXPECT_TRUE(testing::JsonCheck::valid(r.output)) << r.output;
    EXPECT_EQ(r.output.rfind(ready ? "{\"ready\":true," : "{\"ready\":false,", 0), 0u) << r.output;
    EXPECT_EQ(statuses(r.output), expected);
    return r;
  }

  // Marks an object as created and activated in the fake system.
  void preset_object(const std::string& name) {
    // Writes the fake's state directly and without a source, so the object exists although setup
    // did not upload it.
    testing::write_file(state() / "objects" / name, "type=CLAS/OC\npackage=$TMP\nactive=1\n");
  }

  // Objects whose source this build does not carry: setup reports them as
  // failed, so the tests put them in place as if an earlier release had.
  bool all_sources_embedded() {
    // One test checks the result; the other callers want the side effect. The loop does not stop
    // at the first gap, because each object without a source has to be put in place.
    bool all = true;
    for (const AbapObject& e : abap_catalog()) {
      if (!e.embedded) {
        preset_object(std::string(e.name));
        all = false;
      }
    }
    return all;
  }

  std::string program_;
  std::string fake_dir_;
  TempDir root_;
  int gateway_ = -1;
  std::string gateway_port_;
  // A stack of changes, undone from the top by the destructor before the other members go.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

std::vector<std::string> statuses(const std::string& json) {
  std::vector<std::string> out;
  // A plain text search is enough: quotes inside a value are escaped with a backslash, so the
  // sought text cannot occur within a detail.
  for (std::size_t at = json.find("\"status\":\""); at != std::string::npos;
       at = json.find("\"status\":\"", at + 1)) {
    const std::size_t start = at + 10;
    out.push_back(json.substr(start, json.find('"', start) - start));
  }
  return out;
}

TEST_P(EndToEnd, DoctorWithoutUvx) {
  set("PATH", (root_.path() / "empty").string());
  // PATH now names a folder that was not created, so uvx cannot be found.
  const AdtResult text = run({"doctor"});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_NE(text.output.find("[ FAIL ] quib-adt available\n        uvx quib-adt did not run\n"),
            std::string::npos)
      << text.output;
  EXPECT_NE(text.output.find("        skipped: no quib-adt\n"), std::string::npos);
  EXPECT_NE(text.output.find("Not ready."), std::string::npos);

  const AdtResult json = run({"doctor", "--json"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_TRUE(testing::JsonCheck::valid(json.output)) << json.output;
  EXPECT_EQ(json.output.rfind("{\"ready\":false,\"checks\":[{\"id\":\"local.adt\"", 0), 0u);
  // With no tool the four checks that need it are unknown, not failed, while the sixth check does
  // without it and stays ok.
  EXPECT_EQ(statuses(json.output),
            (std::vector<std::string>{"fail", "unknown", "unknown", "unknown", "unknown", "ok", "unknown"}));
}

TEST_P(EndToEnd, DoctorWithRefusedCredentials) {
  set("SAP_PASSWORD", "wrong");
  const AdtResult r = run({"doctor", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(testing::JsonCheck::valid(r.output)) << r.output;
  // The tool itself runs, so the first check passes and the logon is the one failure; what depends
  // on it is unknown.
  EXPECT_EQ(statuses(r.output),
            (std::vector<std::string>{"ok", "fail", "unknown", "unknown", "unknown", "ok", "unknown"}));
  EXPECT_NE(r.output.find("\"detail\":\"HTTP 401 Unauthorized: logon as DEVELOPER failed\\n\""),
            std::string::npos)
      << r.output;
}

TEST_P(EndToEnd, DoctorWithObjectsMissingThenProbeMissing) {
  // The fake system is still empty: missing objects are a failure, and the two checks that build
  // on them are unknown.
  AdtResult r = run({"doctor", "--json"});
  EXPECT_EQ(statuses(r.output),
            (std::vector<std::string>{"ok", "ok", "fail", "unknown", "unknown", "ok", "unknown"}))
      << r.output;

  // Objects without the probe class, which carries their version: a
  // deployment that stopped half way. The round trip is untested (unknown),
  // and the objects match no version, which does count against readiness.
  preset_object("ZCL_QUIB_REV_UTIL");
  // One object in place is enough for the third check to pass, although the rest of the catalogue
  // is still absent.
  r = run({"doctor"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("[  ?   ] destination QUIB_REV answers (round trip)\n        probe class "
                          "ZCL_QUIB_REV_DIAG is not deployed, so the round trip is untested\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("[ FAIL ] quib-rev ABAP objects match this server\n"
                          "        ABAP objects outdated (deployed none, this server " +
                          std::string(abap_sources_version()) + ")\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Not ready."), std::string::npos);
  doctor_json(false, {"ok", "ok", "ok", "unknown", "fail", "ok", "unknown"});
}

TEST_P(EndToEnd, SetupDeploysVerifiesAndThenHasNothingToDo) {
  // All fourteen sources are carried: setup deploys the complete ABAP side.
  EXPECT_TRUE(all_sources_embedded());
  set("FAKE_UVX_SERVER", "up");
  AdtResult r = run({"setup", "--yes", "--non-interactive"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  for (const AbapObject& e : abap_catalog()) {
    if (e.embedded) {
      EXPECT_NE(r.output.find("  ok   " + std::string(e.name) + "\n"), std::string::npos) << e.name;
      std::string expected(e.source);
      // Setup writes the gateway service into this one source before the upload, so the expected
      // text needs the same change. The replaced literal 'sapgw00' is 9 characters long with its
      // quotes.
      if (e.name == "ZCL_QUIB_REV_SETUP") {
        // The gateway here is a loopback port, which ABAP takes as it is.
        expected.replace(expected.find("'sapgw00'"), 9, "'" + gateway_port_ + "'");
      }
      EXPECT_EQ(testing::read_file(state() / "sources" / std::string(e.name)), expected) << e.name;
    }
  }
  EXPECT_NE(r.output.find("  ok   function group ZQUIB_REV\n"), std::string::npos);
  EXPECT_NE(r.output.find("  ok   ZCL_QUIB_REV_SETUP (destination)\n"), std::string::npos);
  EXPECT_NE(r.output.find("  ok   ZCL_QUIB_REV_MKFM (function modules)\n"), std::string::npos);
  const fs::path handout = cwd() / "quib-rev-basis-handout.md";
  EXPECT_NE(r.output.find("\nWrote " + handout.string() + " \xe2\x80\x94 the steps that need Basis rights.\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Round trip verified: ABAP called out through QUIB_REV and got an answer."),
            std::string::npos);
  const std::string written = testing::read_file(handout);
  EXPECT_NE(written.find("- ok: destination QUIB_REV answers (round trip) \xe2\x80\x94 STFC_CONNECTION returned PONG\n"),
            std::string::npos)
      << written;
  // The temporary sources are gone again.
  EXPECT_TRUE(fs::is_empty(tmp()));
  // Uploads name their kind only for the table and the interface.
  int uploads = 0;
  for (const Call& c : calls()) {
    const auto& a = c.args;
    // The size check protects the read of index 16. The object name is at 15, and the argument
    // after it is --type only for the two typed objects. An upload with fewer arguments would not
    // be counted and would show up in the total below.
    if (a.size() > 16 && a[13] == "source" && a[14] == "write") {
      ++uploads;
      const bool typed = a[15] == "ZDELTA_WM" || a[15] == "ZIF_QUIB_REV_PROGRESS";
      EXPECT_EQ(a[16] == "--type", typed) << a[15];
    }
  }
  // A repeated or an omitted upload would make this total differ from the catalogue.
  EXPECT_EQ(uploads, static_cast<int>(abap_catalog().size()));

  // The second run finds the same version deployed and must change nothing, yet still succeeds.
  r = run({"setup", "--yes", "--non-interactive"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("  nothing \xe2\x80\x94 the SAP side is already set up.\n"), std::string::npos);
  EXPECT_NE(r.output.find("\nNothing to do.\n"), std::string::npos);

  r = run({"doctor"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("[  ok  ] destination QUIB_REV answers (round trip)\n"), std::string::npos);
  EXPECT_NE(r.output.find("Ready.\n"), std::string::npos);

  // Ready in spite of the unknown seventh check, since unknown does not count as a failure.
  doctor_json(true, {"ok", "ok", "ok", "ok", "ok", "ok", "unknown"});
}

// A server upgraded over an installed ABAP side: the deployed objects are of
// another version (or of one from before the objects carried it), so doctor
// is not ready and setup updates all fourteen, after which it has nothing to do.
TEST_P(EndToEnd, OlderDeployedObjectsAreReportedAndUpdated) {
  all_sources_embedded();
  set("FAKE_UVX_SERVER", "up");
  ASSERT_EQ(run({"setup", "--yes"}).exit_code, 0);
  const std::string ours(abap_sources_version());
  const std::string uvx = (fs::path(fake_dir_) / "uvx").string();

  // The word none stands for objects without a version, and the reports print the same word, so
  // one variable serves both as the switch's value and as the expected text.
  for (const std::string older : {"0123456789abcdef", "none"}) {
    SCOPED_TRACE(older);
    const AdtResult aged = run_command({uvx, "quib-adt", "--fake-deployed-version", older});
    ASSERT_EQ(aged.exit_code, 0) << aged.output;

    // The round trip and the version are judged separately: the first passes, and the second alone
    // makes the side not ready.
    AdtResult r = run({"doctor"});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("[  ok  ] destination QUIB_REV answers (round trip)\n"),
              std::string::npos);  // the older objects still answer
    EXPECT_NE(r.output.find("[ FAIL ] quib-rev ABAP objects match this server\n"
                            "        ABAP objects outdated (deployed " + older + ", this server " +
                            ours + ")\n"
                            "        \xe2\x86\x92 Run `quib-rev setup` to update them.\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Not ready."), std::string::npos);

    r = doctor_json(false, {"ok", "ok", "ok", "ok", "fail", "ok", "unknown"});
    EXPECT_NE(r.output.find("{\"id\":\"sap.version\",\"status\":\"fail\",\"title\":\"quib-rev "
                            "ABAP objects match this server\",\"detail\":\"ABAP objects outdated "
                            "(deployed " + older + ", this server " + ours + ")\",\"remedy\":\"Run "
                            "`quib-rev setup` to update them.\"}"),
              std::string::npos)
        << r.output;

    // The first installation uploaded all objects too, so the count below has to start here.
    const std::size_t calls_before = calls().size();
    r = run({"setup", "--yes"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("Planned changes\n\n  \xc2\xb7 update 14 ABAP objects (deployed " +
                            older + ", this server " + ours + ")\n\n"),
              std::string::npos)
        << r.output;
    int uploads = 0;
    const std::vector<Call> all = calls();
    for (std::size_t i = calls_before; i < all.size(); ++i) {
      const auto& a = all[i].args;
      if (a.size() > 14 && a[13] == "source" && a[14] == "write") ++uploads;
    }
    // The update is not partial: one version covers all objects, so all 14 are uploaded again.
    EXPECT_EQ(uploads, 14);
    for (const AbapObject& e : abap_catalog()) {
      EXPECT_NE(r.output.find("  ok   " + std::string(e.name) + "\n"), std::string::npos) << e.name;
    }
    EXPECT_NE(r.output.find("Round trip verified"), std::string::npos);

    // Shows that the update also replaced the deployed version; otherwise another update would be
    // planned.
    r = run({"setup", "--yes"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("\nNothing to do.\n"), std::string::npos) << r.output;
    r = run({"doctor"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("[  ok  ] quib-rev ABAP objects match this server\n        version " +
                            ours + "\n"),
              std::string::npos)
        << r.output;
  }
}

TEST_P(EndToEnd, SetupWithoutARunningServerEndsUnverified) {
  all_sources_embedded();
  // FAKE_UVX_SERVER is not set, so the deployment succeeds but the probe gets no answer. That is
  // exit code 1, and the handout is written all the same.
  const AdtResult r = run({"setup", "--yes", "--non-interactive"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find("Deployed, but the round trip did NOT complete yet."), std::string::npos);
  EXPECT_TRUE(fs::exists(cwd() / "quib-rev-basis-handout.md"));
}

// Exit code 2 means that setup refused to start, 1 that it ran without reaching its goal, and 0
// that it did what was asked.
TEST_P(EndToEnd, SetupExitCodes) {
  all_sources_embedded();
  set("FAKE_UVX_SERVER", "up");
  {
    // A local guard instead of unset(), so the password is back when the block ends and the runs
    // below can log on.
    ScopedEnv no_password("SAP_PASSWORD", std::nullopt);
    const AdtResult r = run({"setup", "--non-interactive", "--yes"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.output,
              "quib-rev setup: --non-interactive needs SAP_USER and SAP_PASSWORD in the environment "
              "(or --sap-user).\n");
    EXPECT_EQ(run({"setup", "--non-interactive", "--print-runbook"}).exit_code, 2);
  }
  // Without --yes setup would have to ask, and /dev/null cannot answer.
  AdtResult r = run({"setup"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.output.find("Refusing to change 127.0.0.1 without confirmation: there is no\n"),
            std::string::npos);

  r = run({"setup", "--dry-run"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.output.find("Planned changes\n"), std::string::npos);
  EXPECT_NE(r.output.find("--dry-run: nothing was changed.\n"), std::string::npos);
  for (const Call& c : calls()) {
    EXPECT_FALSE(c.args.size() > 14 && c.args[13] == "object" && c.args[14] == "create")
        << "the dry run changed something";
  }

  const std::size_t before = calls().size();
  r = run({"setup", "--print-runbook"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output.rfind("# quib-rev \xe2\x80\x94 steps that need Basis rights\n", 0), 0u);
  // The runbook is made without quib-adt, so the log must not grow.
  EXPECT_EQ(calls().size(), before) << "--print-runbook ran quib-adt";

  set("PATH", (root_.path() / "empty").string());
  // uvx is gone from PATH: the plan is still printed, but the run ends with 1 because nothing can
  // be deployed.
  r = run({"setup", "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find("Cannot deploy automatically (see the failures above).\n"), std::string::npos);
  EXPECT_NE(r.output.find("Planned changes\n"), std::string::npos);
}

// A first deployment in which one object does not activate: the loop goes
// on, but the probe class, which stamps the side with this server's version,
// is held back. doctor is not ready and the next setup deploys everything.
TEST_P(EndToEnd, AFailedFirstDeploymentIsNotStampedAndIsDeployedAgain) {
  all_sources_embedded();
  set("FAKE_UVX_SERVER", "up");
  set("FAKE_UVX_FAIL_UPLOAD", "ZCL_QUIB_REV_TYPEMAP");
  const std::string ours(abap_sources_version());
  AdtResult r = run({"setup", "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  // The tool's output on one line, its line breaks escaped.
  EXPECT_NE(r.output.find("  FAIL ZCL_QUIB_REV_TYPEMAP\n        Syntax error in line 1 of "
                          "ZCL_QUIB_REV_TYPEMAP\\nZCL_QUIB_REV_TYPEMAP was not activated\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("  ok   Z_QUIB_REV_DELTA\n"), std::string::npos);  // the loop went on
  // The probe class carries the version, so uploading it now would make doctor and the next setup
  // take an incomplete side for a current one.
  EXPECT_NE(r.output.find("  FAIL ZCL_QUIB_REV_DIAG\n        held back after the failures above: "
                          "it stamps the ABAP side as version " + ours + ", which it is not yet\n"),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(fs::exists(state() / "objects" / "ZCL_QUIB_REV_DIAG"));
  EXPECT_NE(r.output.find("Deployed, but the round trip did NOT complete yet."), std::string::npos);

  // Some objects exist, so the third check passes, and the version check is what reports the
  // incomplete side.
  doctor_json(false, {"ok", "ok", "ok", "unknown", "fail", "ok", "unknown"});
  // With no probe class the plan says deploy. A probe class without a version leads to an update
  // plan (deployed none) instead, as in OlderDeployedObjectsAreReportedAndUpdated.
  r = run({"setup", "--yes", "--dry-run"});
  EXPECT_NE(r.output.find("  \xc2\xb7 deploy 14 ABAP objects into $TMP\n"), std::string::npos)
      << r.output;

  unset("FAKE_UVX_FAIL_UPLOAD");
  r = run({"setup", "--yes"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Round trip verified"), std::string::npos);
  doctor_json(true, {"ok", "ok", "ok", "ok", "ok", "ok", "unknown"});
}

// An update from an older ABAP side in which one object does not activate.
// As in ADT, the stand-in keeps that object's previous active version. The
// older objects still answer the round trip, yet the run fails, and the side
// stays outdated to doctor and to setup until an update completes, also
// when the object that fails is the stamped probe class itself.
TEST_P(EndToEnd, AnUpdateThatFailsHalfWayStaysOutdatedUntilOneCompletes) {
  all_sources_embedded();
  set("FAKE_UVX_SERVER", "up");
  ASSERT_EQ(run({"setup", "--yes"}).exit_code, 0);
  const std::string ours(abap_sources_version());
  const std::string older = "0123456789abcdef";
  const std::string uvx = (fs::path(fake_dir_) / "uvx").string();
  const std::string outdated = "[ FAIL ] quib-rev ABAP objects match this server\n"
                               "        ABAP objects outdated (deployed " + older +
                               ", this server " + ours + ")\n";
  const std::string update_plan = "  \xc2\xb7 update 14 ABAP objects (deployed " + older +
                                   ", this server " + ours + ")\n";

  // The first object fails before the probe class is reached, the second is the probe class
  // itself, so both ways to miss the new version are covered.
  for (const std::string failing : {"ZCL_QUIB_REV_CDC", "ZCL_QUIB_REV_DIAG"}) {
    SCOPED_TRACE(failing);
    // Each round ends with a current side, so it has to be aged again.
    ASSERT_EQ(run_command({uvx, "quib-adt", "--fake-deployed-version", older}).exit_code, 0);
    // The active version before the update: the aged probe class, or an
    // older source of the other object.
    const fs::path active = state() / "sources" / failing;
    // Has to come before the read below, which remembers the text that a failed activation must
    // leave in place.
    if (failing != "ZCL_QUIB_REV_DIAG") testing::write_file(active, "* an older " + failing + "\n");
    const std::string before = testing::read_file(active);
    set("FAKE_UVX_FAIL_UPLOAD", failing);

    // The second attempt shows that a failed update leaves nothing behind that would pass for a
    // finished one: the plan is the same again.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      SCOPED_TRACE(attempt);
      AdtResult r = run({"setup", "--yes"});
      EXPECT_EQ(r.exit_code, 1) << r.output;
      EXPECT_NE(r.output.find(update_plan), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("  FAIL " + failing + "\n"), std::string::npos) << r.output;
      // The older probe class still answers, so a verified round trip does not turn the run into a
      // success.
      EXPECT_NE(r.output.find("Round trip verified"), std::string::npos) << r.output;
      // The failed activation left the active version as it was; the
      // upload waits as the inactive one.
      EXPECT_EQ(testing::read_file(active), before);
      EXPECT_NE(testing::read_file(state() / "inactive" / failing), before);

      r = run({"doctor"});
      EXPECT_EQ(r.exit_code, 1) << r.output;
      EXPECT_NE(r.output.find(outdated), std::string::npos) << r.output;
    }

    unset("FAKE_UVX_FAIL_UPLOAD");
    const std::size_t calls_before = calls().size();
    AdtResult r = run({"setup", "--yes"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find(update_plan), std::string::npos) << r.output;
    // The stamped probe class is the last object uploaded.
    std::string last_upload;
    const std::vector<Call> all = calls();
    for (std::size_t i = calls_before; i < all.size(); ++i) {
      const auto& a = all[i].args;
      // Overwritten by each upload, so the last one remains after the loop; index 15 is the object
      // name.
      if (a.size() > 15 && a[13] == "source" && a[14] == "write") last_upload = a[15];
    }
    // Any object uploaded after the probe class could still fail when the new version is already
    // stamped.
    EXPECT_EQ(last_upload, "ZCL_QUIB_REV_DIAG");
    r = run({"setup", "--yes"});
    EXPECT_NE(r.output.find("\nNothing to do.\n"), std::string::npos) << r.output;
    doctor_json(true, {"ok", "ok", "ok", "ok", "ok", "ok", "unknown"});
  }
}

TEST_P(EndToEnd, MissingFunctionModulesFailTheRun) {
  all_sources_embedded();
  set("FAKE_UVX_SERVER", "up");
  set("FAKE_UVX_MKFM_MISSING", "Z_DUCKDB_FETCH,Z_DUCKDB_CLOSE");
  const AdtResult r = run({"setup", "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  // Two of the eight modules are declared missing above, which leaves 6, and the incomplete set
  // alone makes the run fail.
  EXPECT_NE(r.output.find("  FAIL ZCL_QUIB_REV_MKFM (function modules)\n        6 of 8 Z_DUCKDB_* "
                          "modules are remote-enabled in TFDIR; missing: Z_DUCKDB_FETCH, "
                          "Z_DUCKDB_CLOSE\n"),
            std::string::npos)
      << r.output;
}

TEST_P(EndToEnd, WrittenDestinationSourceCarriesProgramIdAndGatewayService) {
  all_sources_embedded();
  set("FAKE_UVX_SERVER", "up");
  // The flags win over the environment, where SetUp put the loopback port. 3301 becomes sapgw01
  // through the naming rule for gateway services, and ZPROG.2 is used as the program ID.
  const AdtResult r = run({"setup", "--yes", "--program-id", "ZPROG.2", "--gwserv", "3301"});
  const std::string uploaded = testing::read_file(state() / "sources" / "ZCL_QUIB_REV_SETUP");
  EXPECT_NE(uploaded.find("program = 'ZPROG.2'"), std::string::npos) << uploaded;
  EXPECT_NE(uploaded.find("'sapgw01'"), std::string::npos);
  EXPECT_EQ(uploaded.find("'sapgw00'"), std::string::npos);
  EXPECT_NE(uploaded.find("destination = 'QUIB_REV'"), std::string::npos);
  EXPECT_NE(r.output.find("  ok   ZCL_QUIB_REV_SETUP (destination)\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("(destination ZPROG.2, gateway sapgw01, registration mode)"),
            std::string::npos);
}

TEST_P(EndToEnd, HostileValuesTravelAsPlainArgumentsOrAreRefused) {
  all_sources_embedded();
  // A shell that parsed this would run the commands and leave files behind in the working
  // directory, which are looked for below.
  const std::string user = "a\"b $(touch pwned) `touch pwned2` c'd";
  set("SAP_USER", user);
  set("FAKE_UVX_PASSWORD", "");  // any password is accepted
  const std::string package = "Z PKG$(id)";
  const AdtResult r = run({"setup", "--yes", "--package", package});
  bool saw_user = false;
  bool saw_package = false;
  for (const Call& c : calls()) {
    // Calls that log on have --host at index 1 and the user at 6. The user must arrive as a single
    // argument, with its quotes and blanks.
    if (c.args.size() > 6 && c.args[1] == "--host") {
      EXPECT_EQ(c.args[6], user);
      saw_user = true;
    }
    for (std::size_t i = 0; i + 1 < c.args.size(); ++i) {
      if (c.args[i] == "--package") saw_package = c.args[i + 1] == package;
    }
  }
  EXPECT_TRUE(saw_user);
  EXPECT_TRUE(saw_package);
  EXPECT_FALSE(fs::exists(cwd() / "pwned"));
  EXPECT_FALSE(fs::exists(cwd() / "pwned2"));
  // Exit code 2 would mean that setup refused the user or the package; whether the round trip
  // succeeded does not matter here.
  EXPECT_NE(r.exit_code, 2) << r.output;

  const std::size_t before = calls().size();
  // The program ID and the gateway service are written into ABAP source as quoted literals. A
  // quote in them would end the literal and turn the rest into code, so values outside the
  // expected form are refused before any call.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--program-id", "Q' . DELETE FROM x. '"},
        std::vector<std::string>{"--program-id", "two words"},
        std::vector<std::string>{"--gwserv", "33'00"}, std::vector<std::string>{"--gwserv", "sapgw0x"}}) {
    std::vector<std::string> args = {"setup", "--yes"};
    args.insert(args.end(), bad.begin(), bad.end());
    const AdtResult refused = run(args);
    EXPECT_EQ(refused.exit_code, 2) << bad[1];
    EXPECT_EQ(refused.output.rfind("quib-rev setup: the ", 0), 0u) << refused.output;
  }
  EXPECT_EQ(calls().size(), before) << "a refused value still reached quib-adt";
}

TEST_P(EndToEnd, ValuesForTheHandoutOrACommandLineAreCheckedFirst) {
  const fs::path config = root_.path() / "appdata" / "quib-rev" / "config";
  struct Case {
    const char* command;
    std::vector<std::string> args;
    std::vector<std::pair<const char*, std::string>> env;  // empty value: unset
    const char* settings_file;                             // null: none
    const char* refusal;
  } cases[] = {
      {"setup", {"--gwhost", "gw1,*"}, {}, nullptr,
       "quib-rev setup: the gateway host must be a DNS name or an IP address"},
      {"setup", {"--gwhost", "gw1\nP TP=* HOST=* ACCESS=* CANCEL=*"}, {}, nullptr,
       "quib-rev setup: the gateway host may not contain a line break"},
      // The gateway host defaults to the SAP host from the settings file.
      {"setup", {}, {{"SAP_HOST", ""}, {"QUIB_REV_GWHOST", ""}}, "host = sap1,*\n",
       "quib-rev setup: the SAP host must be a DNS name or an IP address"},
      {"setup", {}, {{"QUIB_REV_PROGRAM_ID", "QUIB_REV\npassword = planted"}}, nullptr,
       "quib-rev setup: the program ID may not contain a line break"},
      {"setup", {"--sap-user=--password-env"}, {}, nullptr,
       "quib-rev setup: the SAP user may not start with '-'"},
      {"setup", {"--package", "-x"}, {}, nullptr, "quib-rev setup: the package may not start with '-'"},
      {"doctor", {"--sap-client", "--x"}, {}, nullptr, "quib-rev doctor: the SAP client must be"},
      {"doctor", {"--sap-host=-oX"}, {}, nullptr, "quib-rev doctor: the SAP host may not start with '-'"},
      {"doctor", {"--adt-version", "1.0 --index-url x"}, {}, nullptr,
       "quib-rev doctor: the quib-adt version must be a version"},
  };
  for (const Case& c : cases) {
    // Marks the height of the stack, so that the changes of this case can be taken off again
    // before the next one.
    const std::size_t env_before = env_.size();
    for (const auto& [name, value] : c.env) {
      if (value.empty()) {
        unset(name);
      } else {
        set(name, value);
      }
    }
    // A file left by an earlier case would supply its host to this one; removing a file that is
    // not there is no error.
    fs::remove(config);
    if (c.settings_file != nullptr) {
      fs::create_directories(config.parent_path());
      testing::write_file(config, c.settings_file);
    }
    std::vector<std::string> args = {c.command};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // This option keeps setup away from quib-adt and prints the reginfo lines, so an accepted
    // value would show in the output.
    if (std::string(c.command) == "setup") args.push_back("--print-runbook");
    const AdtResult r = run(args);
    EXPECT_EQ(r.exit_code, 2) << c.refusal << "\n" << r.output;
    EXPECT_EQ(r.output.rfind(c.refusal, 0), 0u) << r.output;
    // This is how a reginfo line begins; the host with a line break in it would have added one.
    EXPECT_EQ(r.output.find("\nP TP="), std::string::npos) << r.output;  // no reginfo line
    while (env_.size() > env_before) env_.pop_back();
  }
  EXPECT_FALSE(fs::exists(state() / "calls.log")) << "a refused value still reached quib-adt";

  // Well-formed hosts pass and reach the reginfo line as given.
  const AdtResult ok = run({"setup", "--print-runbook", "--gwhost", "gw-1.corp.example"});
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
  EXPECT_NE(ok.output.find("ACCESS=gw-1.corp.example CANCEL=gw-1.corp.example\n"), std::string::npos)
      << ok.output;
}

TEST_P(EndToEnd, TerminalSequencesInToolOutputAreEscaped) {
  all_sources_embedded();
  set("FAKE_UVX_NOISE", "\x1b[2J\x1b]0;owned\x07\n");
  set("FAKE_UVX_FAIL_UPLOAD", "ZCL_QUIB_REV_SETUP");
  // The fake's output holds ESC and BEL, and one failing upload brings that output into the
  // report.
  const AdtResult setup = run({"setup", "--yes"});
  EXPECT_EQ(setup.exit_code, 1) << setup.output;
  EXPECT_NE(setup.output.find("  FAIL ZCL_QUIB_REV_SETUP\n        \\u001b[2J"), std::string::npos)
      << setup.output;
  EXPECT_EQ(setup.output.find('\x1b'), std::string::npos) << setup.output;
  // Deployed in full, the probe runs; its output (the server is not up)
  // reaches the handout.
  unset("FAKE_UVX_FAIL_UPLOAD");
  EXPECT_EQ(run({"setup", "--yes"}).exit_code, 1);
  const std::string handout = testing::read_file(cwd() / "quib-rev-basis-handout.md");
  EXPECT_NE(handout.find("\\u001b]0;owned\\u0007"), std::string::npos) << handout;
  EXPECT_EQ(handout.find('\x1b'), std::string::npos) << handout;

  set("SAP_PASSWORD", "wrong");
  const AdtResult doctor = run({"doctor"});
  // The refused logon brings the noisy tool output into a doctor detail as well.
  EXPECT_NE(doctor.output.find("\\u001b[2J"), std::string::npos) << doctor.output;
  EXPECT_EQ(doctor.output.find('\x1b'), std::string::npos) << doctor.output;
}

TEST_P(EndToEnd, PinnedQuibAdtVersionIsWhatRunsAndWhatDoctorShows) {
  set("QUIB_REV_ADT_VERSION", "0.9.1");
  const AdtResult pinned = run({"doctor"});
  EXPECT_NE(pinned.output.find("        quib-adt 0.9.1 (fake)\n"), std::string::npos) << pinned.output;
  const std::vector<Call> pinned_calls = calls();
  ASSERT_GE(pinned_calls.size(), 2u);  // --version and the credentials check
  for (const Call& c : pinned_calls) EXPECT_EQ(c.args[0], "quib-adt@0.9.1");

  // The flag goes before the environment; unset, uvx picks the version.
  const AdtResult flagged = run({"doctor", "--adt-version", "1.0.0"});
  EXPECT_NE(flagged.output.find("quib-adt 1.0.0 (fake)"), std::string::npos) << flagged.output;
  unset("QUIB_REV_ADT_VERSION");
  const std::size_t before = calls().size();
  run({"doctor"});
  const std::vector<Call> unpinned = calls();
  ASSERT_GT(unpinned.size(), before);
  // The earlier calls carry a version, so the check starts at the first new one.
  for (std::size_t i = before; i < unpinned.size(); ++i) EXPECT_EQ(unpinned[i].args[0], "quib-adt");
}

// The detail begins with "HTTP 401 Unauthorized: logon as ", which is 32 bytes. With 263 letters
// and three control bytes that makes 298, and the arrow takes bytes 299 to 301, so the limit of
// 300 falls inside it.
TEST_P(EndToEnd, JsonReportStaysValidForControlBytesInToolOutput) {
  // A credential failure whose text holds control bytes, a tab and a cut
  // multi-byte character at the 300-byte limit.
  set("SAP_USER", std::string(263, 'u') + "\x01\x1f\t\xe2\x86\x92");
  set("SAP_PASSWORD", "wrong");
  const AdtResult r = run({"doctor", "--json"});
  EXPECT_TRUE(testing::JsonCheck::valid(r.output)) << r.output;
  EXPECT_NE(r.output.find("\\u0001\\u001f\\t"), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Programs, EndToEnd, ::testing::Values("cli", "server"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quib_rev
