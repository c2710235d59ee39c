// The setup/doctor options and the commands help.
#include <gtest/gtest.h>

#include "provisioning/provisioning.h"
#include "provisioning/test_util.h"

namespace quib_rev {
namespace {

TEST(SetupOptionsTest, TextOptionsTakeTheirValueAndMarkItGiven) {
  // Pairs an option with pointers to its value member and its "given" member, so one loop can
  // check them all and an option wired to the wrong member fails under its own name.
  struct Case {
    const char* name;
    std::string SetupOptions::*value;
    bool SetupOptions::*given;
  };
  const Case cases[] = {
      {"--sap-host", &SetupOptions::sap_host, &SetupOptions::sap_host_given},
      {"--sap-port", &SetupOptions::sap_port, &SetupOptions::sap_port_given},
      {"--sap-client", &SetupOptions::sap_client, &SetupOptions::sap_client_given},
      {"--sap-user", &SetupOptions::sap_user, &SetupOptions::sap_user_given},
      {"--package", &SetupOptions::package, &SetupOptions::package_given},
      {"--program-id", &SetupOptions::program_id, &SetupOptions::program_id_given},
      {"--gwhost", &SetupOptions::gwhost, &SetupOptions::gwhost_given},
      {"--gwserv", &SetupOptions::gwserv, &SetupOptions::gwserv_given},
      {"--adt-version", &SetupOptions::adt_version, &SetupOptions::adt_version_given},
  };
  for (const Case& c : cases) {
    // New options for each case, so a value or mark set by an earlier option cannot satisfy a
    // later check.
    SetupOptions o;
    int taken = 0;
    EXPECT_TRUE(parse_setup_option(c.name, false, [&] { ++taken; return std::string("v1"); }, o))
        << c.name;
    EXPECT_EQ(o.*c.value, "v1") << c.name;
    EXPECT_TRUE(o.*c.given) << c.name;
    // The callback stands for taking the option's value, so the count shows that parsing fetches
    // it exactly once.
    EXPECT_EQ(taken, 1) << c.name;
    EXPECT_FALSE(o.password_given);
  }
}

TEST(SetupOptionsTest, FlagsTakeNoValueAndUnknownNamesAreRefused) {
  SetupOptions o;
  // Fails the test if it is called at all. ADD_FAILURE is used because the fatal assertions return
  // void and would not compile in a lambda that returns a string.
  const auto never = []() -> std::string {
    ADD_FAILURE() << "a flag took a value";
    return std::string();
  };
  for (const char* flag : {"--dry-run", "--non-interactive", "--print-runbook", "--json",
                           "--save-password", "-y"}) {
    EXPECT_TRUE(parse_setup_option(flag, false, never, o)) << flag;
  }
  // All flags were parsed into the same object, so this also shows that a later flag does not
  // reset an earlier one. Here yes comes from "-y".
  EXPECT_TRUE(o.dry_run && o.non_interactive && o.print_runbook && o.json && o.save_password && o.yes);

  // A second object, since yes is already set in the first and would hide a "--yes" that does
  // nothing.
  SetupOptions p;
  EXPECT_TRUE(parse_setup_option("--yes", false, never, p));
  EXPECT_TRUE(p.yes);
  // No option carries the password, and names are compared exactly.
  for (const char* bad : {"--password", "--sap-password", "--SAP-HOST", "--sap-host ", "-Y", "--db"}) {
    // The near misses differ from real options only in case or by a trailing blank. Passing the
    // failing callback also checks that a refused name takes no value.
    EXPECT_FALSE(parse_setup_option(bad, false, never, p)) << bad;
  }
}

TEST(SetupOptionsTest, HelpListsCommandsAndEveryOption) {
  testing::CaptureStdout capture;
  print_commands_help();
  const std::string help = capture.text();
  // rfind with position 0 can match only at the start, so this pins the first lines of the help,
  // including the leading empty line.
  EXPECT_EQ(help.rfind("\nCommands:\n  serve (default)          Run the RFC server.\n", 0), 0u);
  for (const char* option : {"--sap-host <h>", "--sap-port <p>", "--sap-client <nnn>",
                             "--sap-user <u>", "--package <pkg>", "--program-id <id>",
                             "--gwhost <h>", "--gwserv <p>", "--adt-version <v>", "--dry-run", "--non-interactive",
                             "--print-runbook", "--json", "--save-password", "-y, --yes"}) {
    // The two blanks in front match the indentation of an option's own entry, so a mention after a
    // single blank in running text does not count.
    EXPECT_NE(help.find("  " + std::string(option)), std::string::npos) << option;
  }
  EXPECT_NE(help.find("never a flag, which the process list would expose."), std::string::npos);
  EXPECT_EQ(help.back(), '\n');
}

}  // namespace
}  // namespace quib_rev
