// Settings resolution, the settings file and the console dialogues.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "provisioning/settings.h"
#include "provisioning/test_util.h"

namespace quib_rev {
namespace {

using testing::CaptureStdout;
using testing::FeedStdin;
using testing::ScopedEnv;
using testing::TempDir;

// A clean environment: settings under a fresh APPDATA, no SAP_* or QUIB_REV_*
// variables, and no session bus (so no credential store is asked).
class SettingsTest : public ::testing::Test {
 protected:
  // Every variable goes through a ScopedEnv, which records the value found before changing it, so
  // the caller's environment comes back after each test.
  SettingsTest() {
    for (const char* name : {"SAP_HOST", "SAP_PORT", "SAP_CLIENT", "SAP_USER", "SAP_PASSWORD",
                             "QUIB_REV_PACKAGE", "QUIB_REV_PROGRAM_ID", "QUIB_REV_GWHOST",
                             "QUIB_REV_GWSERV", "QUIB_REV_ADT_VERSION", "DBUS_SESSION_BUS_ADDRESS"}) {
      // nullopt removes the variable rather than setting it to an empty string. ScopedEnv cannot
      // be copied, so the vector holds it through a pointer.
      env_.emplace_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    env_.emplace_back(std::make_unique<ScopedEnv>("APPDATA", dir_.path().string()));
  }
  // A test may change a variable the constructor already cleared, so two guards can exist for one
  // name. With SAP_CLIENT, the newer guard remembers "unset" and the older one the caller's value;
  // popping the newest first makes the caller's value the last one written.
  ~SettingsTest() override {
    while (!env_.empty()) env_.pop_back();  // restore in reverse order
  }
  std::string config() const { return (dir_.path() / "quib-rev" / "config").string(); }
  // Adds another guard on top of the earlier ones instead of replacing them, so the value lasts
  // until the fixture is torn down, not just to the end of a block.
  void set(const char* name, const std::string& value) {
    env_.emplace_back(std::make_unique<ScopedEnv>(name, value));
  }

  // Declared before env_ so that the folder exists when APPDATA is pointed at it, and is removed
  // only after the variables are restored.
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(SettingsTest, ConfigPathFollowsAppdataThenXdgThenHome) {
  EXPECT_EQ(config_file_path(), config());
  {
    // An empty APPDATA must be passed over like an unset one, otherwise the XDG path below would
    // never be reached.
    ScopedEnv appdata("APPDATA", std::string());
    ScopedEnv xdg("XDG_CONFIG_HOME", std::string("/x/cfg"));
    EXPECT_EQ(config_file_path(), "/x/cfg/quib-rev/config");
    ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::string("/home/u"));
    EXPECT_EQ(config_file_path(), "/home/u/.config/quib-rev/config");
    ScopedEnv no_home("HOME", std::nullopt);
    // With none of the three variables left, the path becomes relative to the working directory
    // instead of empty.
    EXPECT_EQ(config_file_path(), "quib-rev/config");
  }
}

TEST_F(SettingsTest, ReadingSkipsCommentsBadLinesAndKeepsTheLastValue) {
  testing::write_file(config(),
                      "# comment\n"
                      "host = sap1 # trailing comment\n"
                      "user=al#ice\n"
                      "= no key\n"
                      "no equals sign\n"
                      "port = 1\n"
                      "port = 2\r\n"
                      "Host = other\n"
                      "  client\t=  100  \n"
                      "empty =\n");
  const StoredSettings s = read_config_file(config());
  // Shows what survives: a '#' starts a comment even inside a word, so "al#ice" becomes "al"; the
  // second port line wins and loses its carriage return; "Host" and "host" stay separate keys;
  // "empty =" is kept with an empty value, while lines without a key or an equals sign vanish.
  const StoredSettings expected = {{"Host", "other"}, {"client", "100"}, {"empty", ""},
                                   {"host", "sap1"},  {"port", "2"},     {"user", "al"}};
  EXPECT_EQ(s, expected);
  // A missing file and an empty path both read as no settings, so a first run needs no special
  // case.
  EXPECT_TRUE(read_config_file((dir_.path() / "missing").string()).empty());
  EXPECT_TRUE(read_config_file("").empty());
}

TEST_F(SettingsTest, WritingKeepsKeyOrderOwnerOnlyModeAndNeverThePassword) {
  // The keys are given out of order and include one that setup does not use itself. "Host" must
  // survive and sort before the lower-case keys, and the password entry must be left out without
  // making the write fail.
  const StoredSettings s = {{"user", "u"}, {"Host", "kept"}, {"password", "pw"}, {"client", "001"}};
  ASSERT_TRUE(write_config_file(config(), s));
  EXPECT_EQ(testing::read_file(config()),
            "# quib-rev setup. Written by `quib-rev setup`; safe to edit by hand.\n"
            "# Precedence: command-line flags > environment > this file.\n"
            "Host = kept\n"
            "client = 001\n"
            "user = u\n");
  struct stat st{};
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(write_config_file("", s));
  // A folder in the way of the file: the write fails and nothing is left over.
  std::filesystem::create_directories(dir_.path() / "blocked" / "config");
  EXPECT_FALSE(write_config_file((dir_.path() / "blocked" / "config").string(), s));
}

TEST_F(SettingsTest, WriterNeverWritesALineBreakInsideAnEntry) {
  const StoredSettings good = {{"host", "sap1"}, {"user", "u"}};
  ASSERT_TRUE(write_config_file(config(), good));
  const std::string before = testing::read_file(config());
  // Written as it stands, the first value would read back as two entries, user = u and password =
  // planted. A lone carriage return and a break inside a key are refused too, and each refusal
  // must leave the earlier file byte for byte as it was.
  for (const StoredSettings& bad :
       {StoredSettings{{"host", "sap1"}, {"user", "u\npassword = planted"}},
        StoredSettings{{"host", "sap1\rprogram_id = X"}},
        StoredSettings{{"odd\nkey", "v"}}}) {
    EXPECT_FALSE(write_config_file(config(), bad));
    EXPECT_EQ(testing::read_file(config()), before);
  }
}

TEST_F(SettingsTest, QuibAdtVersionComesFromFlagEnvironmentOrFile) {
  testing::write_file(config(), "adt_version = 0.3.0\n");
  SetupOptions filed;
  resolve_settings(filed, false);
  EXPECT_EQ(filed.adt_version, "0.3.0");
  set("QUIB_REV_ADT_VERSION", "0.4.0");
  // Resolution fills the options in place, so each source gets a fresh object; a reused one would
  // still hold the previous answer.
  SetupOptions env;
  resolve_settings(env, false);
  EXPECT_EQ(env.adt_version, "0.4.0");
  SetupOptions flag;
  // The flag is parsed while the file and the variable both still hold other versions, so 0.5.0
  // shows that it beats both.
  ASSERT_TRUE(parse_setup_option("--adt-version", true, [] { return std::string("0.5.0"); }, flag));
  resolve_settings(flag, false);
  EXPECT_EQ(flag.adt_version, "0.5.0");
}

TEST_F(SettingsTest, ResolutionOrderIsFlagEnvironmentFileDefault) {
  testing::write_file(config(), "port = 8000\nclient = 200\nuser = filed\ngwserv = 3301\npassword = old\n");
  set("SAP_CLIENT", "");  // empty counts as unset
  set("SAP_USER", "envuser");
  SetupOptions o;
  o.sap_host_given = true;  // --sap-host= with an empty value counts as not given
  o.sap_port = "9000";
  o.sap_port_given = true;
  resolve_settings(o, false);
  // The host marked as given is empty and neither the environment nor the file names one, so the
  // default is used. Port 9000 beats the file's 8000, and the empty SAP_CLIENT lets the file's 200
  // through.
  EXPECT_EQ(o.sap_host, "localhost");
  EXPECT_EQ(o.sap_port, "9000");
  EXPECT_EQ(o.sap_client, "200");
  EXPECT_EQ(o.sap_user, "envuser");
  EXPECT_EQ(o.password, "old");  // a password line of an older file is still read
  // The package has no default at this stage; plan_changes turns an empty one into $TMP.
  EXPECT_EQ(o.package, "");
  EXPECT_EQ(o.program_id, "QUIB_REV");
  EXPECT_EQ(o.gwhost, "localhost");
  EXPECT_EQ(o.gwserv, "3301");

  set("SAP_PASSWORD", "fromenv");
  SetupOptions p;
  p.sap_host = "h";
  p.sap_host_given = true;
  resolve_settings(p, false);
  EXPECT_EQ(p.gwhost, "h");  // the gateway defaults to the SAP host just resolved
  EXPECT_EQ(p.password, "fromenv");
}

TEST_F(SettingsTest, InteractiveResolutionPromptsForUserAndPassword) {
  // The first, blank line accepts the offered user and the second is the password. Only these two
  // values are asked for; the others resolve silently.
  FeedStdin input("\nhunter2\n");
  CaptureStdout capture;
  SetupOptions o;
  resolve_settings(o, true);
  const std::string shown = capture.text();
  EXPECT_EQ(o.sap_user, "DEVELOPER");
  EXPECT_EQ(o.password, "hunter2");
  EXPECT_EQ(shown, "SAP user [DEVELOPER]: SAP password (not echoed): \n");
}

// The user is marked as given, so the password is the only question, and end of input must end it
// rather than ask again.
TEST_F(SettingsTest, PasswordPromptAtEndOfInputLeavesItEmpty) {
  FeedStdin input("");
  CaptureStdout capture;
  SetupOptions o;
  o.sap_user = "u";
  o.sap_user_given = true;
  resolve_settings(o, true);
  EXPECT_EQ(o.password, "");
}

TEST(ConfirmTest, OnlyLowercaseOrSingleCapitalYIsYes) {
  struct Case {
    const char* input;
    bool yes;
  };
  // The answer is compared as typed: "yes " with a trailing space is a no, and so is end of input.
  const Case cases[] = {{"y\n", true},   {"Y\n", true},  {"yes\n", true}, {"Yes\n", false},
                        {"YES\n", false}, {"\n", false},  {"", false},     {"n\n", false},
                        {"yes \n", false}};
  for (const Case& c : cases) {
    FeedStdin input(c.input);
    CaptureStdout capture;
    EXPECT_EQ(confirm("Go?", false), c.yes) << c.input;
    EXPECT_EQ(capture.text(), "Go? [y/N]: ");
  }
  FeedStdin input("n\n");
  CaptureStdout capture;
  // Standard input holds "n", so a true result shows that the answer was not read from it.
  EXPECT_TRUE(confirm("Go?", true));
  EXPECT_EQ(capture.text(), "");  // assumed yes: nothing written, nothing read
}

TEST(PromptTest, ShowsTheDefaultAndKeepsAnswersAsTyped) {
  {
    FeedStdin input("  bob \n");
    CaptureStdout capture;
    EXPECT_EQ(prompt_value("SAP user", "DEVELOPER"), "  bob ");
    EXPECT_EQ(capture.text(), "SAP user [DEVELOPER]: ");
  }
  {
    FeedStdin input("");
    CaptureStdout capture;
    EXPECT_EQ(prompt_value("Package", ""), "");
    EXPECT_EQ(capture.text(), "Package: ");
  }
}

TEST_F(SettingsTest, OfferToSaveWritesSortedKeysAndDropsThePassword) {
  // The save merges into this file: Host and extra are carried over, ZOLD stays because the
  // options hold no package, and the password is dropped although both the file and the options
  // have one.
  testing::write_file(config(), "Host = x\npackage = ZOLD\npassword = clear\nextra = 1\n");
  SetupOptions o;
  o.sap_host = "h";
  o.sap_port = "50000";
  o.sap_client = "001";
  o.sap_user = "u";
  o.password = "pw";
  o.program_id = "QUIB_REV";
  o.gwhost = "h";
  o.gwserv = "3300";
  {
    FeedStdin input("y\n");
    CaptureStdout capture;
    offer_save_settings(o);
    // The fed input is not echoed, so the saved message, with its two leading spaces, follows the
    // prompt on the same line.
    EXPECT_EQ(capture.text(), "Save these connection settings to " + config() + "? [y/N]:   Saved " +
                                  config() + "\n");
  }
  EXPECT_EQ(testing::read_file(config()),
            "# quib-rev setup. Written by `quib-rev setup`; safe to edit by hand.\n"
            "# Precedence: command-line flags > environment > this file.\n"
            "Host = x\nclient = 001\nextra = 1\ngwhost = h\ngwserv = 3300\nhost = h\n"
            "package = ZOLD\nport = 50000\nprogram_id = QUIB_REV\nuser = u\n");

  // Unchanged host, client and user (only the port differs): no offer at all.
  o.sap_port = "1";
  {
    // A "y" is waiting, so an offer made by mistake would be accepted and show up in the captured
    // text.
    FeedStdin input("y\n");
    CaptureStdout capture;
    offer_save_settings(o);
    EXPECT_EQ(capture.text(), "");
  }
  // A changed user and a declined offer leave the file alone.
  o.sap_user = "v";
  const std::string before = testing::read_file(config());
  {
    FeedStdin input("n\n");
    CaptureStdout capture;
    offer_save_settings(o);
  }
  EXPECT_EQ(testing::read_file(config()), before);
}

// The fixture has unset DBUS_SESSION_BUS_ADDRESS, so no store can answer. The password must then
// be reported as not saved, and must not end up in the settings file instead.
TEST_F(SettingsTest, SavePasswordWithoutACredentialStoreStoresNothing) {
  SetupOptions o;
  o.sap_host = "h";
  o.sap_client = "001";
  o.sap_user = "u";
  o.password = "topsecret";
  o.save_password = true;
  FeedStdin input("y\n");
  CaptureStdout capture;
  offer_save_settings(o);
  const std::string shown = capture.text();
  EXPECT_NE(shown.find("No credential store answered; the password was not saved."),
            std::string::npos);
  EXPECT_EQ(testing::read_file(config()).find("topsecret"), std::string::npos);
}

TEST_F(SettingsTest, UnwritableSettingsAreReportedAndSetupCarriesOn) {
  std::filesystem::create_directories(dir_.path() / "quib-rev" / "config");  // a folder in the way
  SetupOptions o;
  o.sap_host = "h";
  o.sap_user = "u";
  FeedStdin input("y\n");
  CaptureStdout capture;
  offer_save_settings(o);
  // The failure is only a printed line, with the dash spelled out as UTF-8 bytes; the call still
  // returns normally.
  EXPECT_NE(capture.text().find("  Could not write " + config() + " \xe2\x80\x94 carrying on.\n"),
            std::string::npos);
}

}  // namespace
}  // namespace quib_rev
