// The console dialogues on a real pseudo-terminal: the password is read with
// echo off, other answers are echoed, and setup asks before it changes.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "provisioning/settings.h"
#include "provisioning/test_util.h"

namespace quib_rev {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A child process on the slave side of a pseudo-terminal.
class Terminal {
 public:
  // Runs `body` in the child; its return value is the child's exit code.
  template <typename Body>
  explicit Terminal(Body body) {
    std::fflush(stdout);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      const int code = body();
      std::fflush(stdout);
      ::_exit(code);
    }
  }
  ~Terminal() {
    if (master_ >= 0) ::close(master_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

  // Reads until `text` has appeared in the output; false when the child
  // ended first (or went silent for a long time, which only guards a hang).
  bool wait_for(const std::string& text) {
    while (output_.find(text, consumed_) == std::string::npos) {
      if (!read_some()) return false;
    }
    consumed_ = output_.find(text, consumed_) + text.size();
    return true;
  }
  void type(const std::string& text) {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Reads to the end and returns the exit code.
  int finish() {
    while (read_some()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return output_; }
  int master() const { return master_; }

 private:
  bool read_some() {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO once the child closed the terminal
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool waited_ = false;
  std::string output_;
  std::size_t consumed_ = 0;
};

TEST(PromptOnTerminalTest, PasswordIsNotEchoedButTheUserIs) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().string());
  ScopedEnv user("SAP_USER", std::nullopt);
  ScopedEnv password("SAP_PASSWORD", std::nullopt);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  Terminal t([] {
    SetupOptions o;
    resolve_settings(o, true);
    termios now{};
    ::tcgetattr(STDIN_FILENO, &now);
    std::printf("RESULT user=%s password=%s echo=%d\n", o.sap_user.c_str(), o.password.c_str(),
                (now.c_lflag & ECHO) ? 1 : 0);
    return 0;
  });
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.wait_for("SAP user [DEVELOPER]: "));
  t.type("alice\n");
  ASSERT_TRUE(t.wait_for("SAP password (not echoed): "));
  t.type("s3cret-value\n");
  EXPECT_EQ(t.finish(), 0);
  const std::string& out = t.output();
  EXPECT_NE(out.find("alice"), out.find("RESULT"));  // the user name was echoed
  EXPECT_LT(out.find("alice"), out.find("SAP password"));
  const std::string result = "RESULT user=alice password=s3cret-value";
  ASSERT_NE(out.find(result), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cret-value"), out.find(result) + result.find("s3cret-value"))
      << "the password was echoed:\n" << out;
  // One line end after the hidden answer, written by the prompt itself.
  EXPECT_NE(out.find("SAP password (not echoed): \r\nRESULT"), std::string::npos) << out;
  EXPECT_NE(out.find("password=s3cret-value echo=1"), std::string::npos)
      << "echo was not restored:\n" << out;
}

TEST(PromptOnTerminalTest, CtrlCAtThePasswordPromptLeavesEchoOn) {
  Terminal t([] {
    prompt_password();
    return 0;
  });
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.wait_for("SAP password (not echoed): "));
  termios during{};
  ASSERT_EQ(::tcgetattr(t.master(), &during), 0);
  EXPECT_EQ(during.c_lflag & ECHO, 0u) << "echo is on while the password is typed";
  t.type("\x03");  // the terminal's interrupt character: SIGINT
  EXPECT_EQ(t.finish(), -1);  // ended by the signal, as without the prompt
  termios after{};
  ASSERT_EQ(::tcgetattr(t.master(), &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0u) << "the interrupted prompt left echo off";
}

TEST(PromptOnTerminalTest, InputTypedAheadOfThePasswordPromptIsKept) {
  Terminal t([] {
    // Wait for the early line, so it is typed before the mode changes.
    pollfd p{STDIN_FILENO, POLLIN, 0};
    ::poll(&p, 1, -1);
    const std::string password = prompt_password();
    std::printf("RESULT password=%s\n", password.c_str());
    return 0;
  });
  ASSERT_TRUE(t.started());
  t.type("early\n");
  ASSERT_TRUE(t.wait_for("SAP password (not echoed): "));
  t.type("late\n");  // read only when the early line was thrown away
  EXPECT_EQ(t.finish(), 0);
  EXPECT_NE(t.output().find("RESULT password=early"), std::string::npos) << t.output();
}

// setup on a terminal, run through the command-line stand-in with the fake
// quib-adt on PATH.
class SetupOnTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_ = std::getenv("PROVISIONING_CLI") ? std::getenv("PROVISIONING_CLI") : "";
    const char* build = std::getenv("QUIB_REV_BUILD_DIR");
    ASSERT_FALSE(cli_.empty());
    ASSERT_NE(build, nullptr);
    const std::string fake = std::string(build) + "/tools/fake_uvx/bin";
    std::filesystem::create_directories(dir_.path() / "state");
    env_.push_back(std::make_unique<ScopedEnv>("PATH", fake + ":" + std::getenv("PATH")));
    env_.push_back(std::make_unique<ScopedEnv>("FAKE_UVX_STATE", (dir_.path() / "state").string()));
    env_.push_back(std::make_unique<ScopedEnv>("APPDATA", (dir_.path() / "appdata").string()));
    env_.push_back(std::make_unique<ScopedEnv>("SAP_HOST", "127.0.0.1"));
    env_.push_back(std::make_unique<ScopedEnv>("SAP_USER", "DEVELOPER"));
    env_.push_back(std::make_unique<ScopedEnv>("SAP_PASSWORD", "pw"));
    env_.push_back(std::make_unique<ScopedEnv>("QUIB_REV_GWHOST", "127.0.0.1"));
    env_.push_back(std::make_unique<ScopedEnv>("QUIB_REV_GWSERV", "1"));
    env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", dir_.path().string()));
    env_.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", std::nullopt));
  }

  ~SetupOnTerminalTest() override {
    while (!env_.empty()) env_.pop_back();  // restore in reverse order
  }

  Terminal run(std::vector<std::string> args) {
    args.insert(args.begin(), cli_);
    const std::string cwd = dir_.path().string();
    return Terminal([args, cwd] {
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      if (::chdir(cwd.c_str()) != 0) return 126;
      ::execv(argv[0], argv.data());
      return 127;
    });
  }

  std::string cli_;
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(SetupOnTerminalTest, DeclinedChangesEndWithOneAndChangeNothing) {
  Terminal t = run({"setup"});
  ASSERT_TRUE(t.wait_for("Save these connection settings to "));
  ASSERT_TRUE(t.wait_for("? [y/N]: "));
  t.type("n\n");
  ASSERT_TRUE(t.wait_for("Apply these changes to 127.0.0.1? [y/N]: "));
  t.type("Yes\n");  // only y, Y and yes count
  EXPECT_EQ(t.finish(), 1);
  EXPECT_NE(t.output().find("Aborted; nothing was changed."), std::string::npos) << t.output();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "appdata" / "quib-rev" / "config"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "state" / "objects"));
}

TEST_F(SetupOnTerminalTest, YesAnswersTheApplyQuestionButNotTheSaveOffer) {
  Terminal t = run({"setup", "--yes"});
  ASSERT_TRUE(t.wait_for("Save these connection settings to "));
  ASSERT_TRUE(t.wait_for("? [y/N]: "));
  t.type("y\n");
  EXPECT_EQ(t.finish(), 1);  // deployed, but no server answers the probe
  EXPECT_EQ(t.output().find("Apply these changes"), std::string::npos) << t.output();
  EXPECT_NE(t.output().find("  ok   function group ZQUIB_REV"), std::string::npos) << t.output();
  const std::string saved =
      testing::read_file(dir_.path() / "appdata" / "quib-rev" / "config");
  EXPECT_NE(saved.find("host = 127.0.0.1\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("pw"), std::string::npos);
}

}  // namespace
}  // namespace quib_rev
