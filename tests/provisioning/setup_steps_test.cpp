// The pieces of setup: the plan, the checks of the setup classes' output,
// the written sources and the administrator handout.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "provisioning/setup_steps.h"
#include "provisioning/test_util.h"

namespace quib_rev {
namespace {

// Settings as they stand after resolution, with the package left empty so that the plan's own
// default shows. Tests change single fields of the returned copy.
SetupOptions resolved() {
  SetupOptions o;
  o.sap_host = "sap.example";
  o.sap_port = "50000";
  o.sap_client = "001";
  o.sap_user = "DEVELOPER";
  o.program_id = "QUIB_REV";
  o.gwhost = "sap.example";
  o.gwserv = "3300";
  return o;
}

// Returns a reference to the catalogue's own entry, so a test that needs a different source must
// copy it first. An unknown name throws, which fails the test at once.
const AbapObject& entry(std::string_view name) {
  for (const AbapObject& e : abap_catalog()) {
    if (e.name == name) return e;
  }
  throw std::runtime_error("no catalogue entry");
}

TEST(PlanTest, ActionsFollowWhatTheDiagnosisFound) {
  struct Case {
    bool objects, probe, round_trip, outdated;
    bool deploy, update, group, mkfm, setup_class, nothing;
  };
  // The first four columns are the findings, the other six the expected plan. An update always
  // comes with a deploy, and a failed round trip alone brings back the function group and both
  // class runs. In the fifth row the objects are old but still answer, so they are only
  // redeployed.
  const Case cases[] = {
      {false, false, false, false, true, false, true, true, true, false},  // nothing reachable: all four
      {true, false, false, false, true, false, true, true, true, false},   // probe class missing
      {true, true, false, false, false, false, true, true, true, false},   // deployed, no round trip
      {true, true, true, false, false, false, false, false, false, true},  // fully working
      {true, true, true, true, true, true, false, false, false, false},    // older objects answer
      {true, true, false, true, true, true, true, true, true, false},      // older, no round trip
  };
  for (const Case& c : cases) {
    Diagnosis d;
    d.objects_deployed = c.objects;
    d.probe_deployed = c.probe;
    d.round_trip_ok = c.round_trip;
    d.objects_outdated = c.outdated;
    d.gateway_reachable = true;
    const ChangePlan p = plan_changes(d, resolved());
    // The row number comes from the distance between c and the start of the array, which works
    // only because the loop takes c by reference; a copy would give a meaningless number.
    const int row = static_cast<int>(&c - cases);
    EXPECT_EQ(p.deploy_objects, c.deploy) << row;
    EXPECT_EQ(p.update_objects, c.update) << row;
    EXPECT_EQ(p.create_function_group, c.group) << row;
    EXPECT_EQ(p.run_mkfm, c.mkfm) << row;
    EXPECT_EQ(p.run_setup_class, c.setup_class) << row;
    EXPECT_EQ(p.nothing_to_do, c.nothing) << row;
  }
}

TEST(PlanTest, AnUpdateNamesBothVersions) {
  Diagnosis d;
  // Everything works except that the objects are outdated, so the update must be the only change
  // listed before the human steps.
  d.objects_deployed = d.probe_deployed = d.round_trip_ok = d.gateway_reachable = true;
  d.objects_outdated = true;
  d.deployed_version = "none";
  SetupOptions o = resolved();
  o.package = "ZQUIB_CORE";
  ChangePlan p = plan_changes(d, o);
  EXPECT_EQ(p.deployed_version, "none");
  // rfind with position 0 can match only at the very start, so comparing with 0 is a "starts with"
  // test. The current version is taken from abap_sources_version() so that a new one does not
  // break the test.
  EXPECT_EQ(render_plan(p, o).rfind("Planned changes\n\n  \xc2\xb7 update 14 ABAP objects (deployed "
                                    "none, this server " +
                                        std::string(abap_sources_version()) + ")\n\n"
                                    "Left for a human",
                                    0),
            0u)
      << render_plan(p, o);
  // A version read from the SAP side reaches the terminal escaped.
  d.deployed_version = "\x1b[2Jold";
  p = plan_changes(d, o);
  EXPECT_NE(render_plan(p, o).find("(deployed \\u001b[2Jold, this server "), std::string::npos);
}

TEST(PlanTest, HumanStepsAndTheRenderedPlan) {
  Diagnosis d;
  SetupOptions o = resolved();
  o.gwserv = "3301";
  // An empty diagnosis stands for a system where nothing was found, so the plan holds every action
  // and all four human steps.
  ChangePlan p = plan_changes(d, o);
  EXPECT_EQ(p.package, "$TMP");
  ASSERT_EQ(p.human_steps.size(), 4u);
  // This step shows the gateway service as configured, 3301, while the destination line in the
  // plan below shows the same service by name, sapgw01.
  EXPECT_EQ(p.human_steps[1],
            "Make the gateway reachable from this host (sap.example:3301) -- nothing can register "
            "until then.");
  const std::string text = render_plan(p, o);
  EXPECT_EQ(text.rfind("Planned changes\n\n  \xc2\xb7 deploy 14 ABAP objects into $TMP\n"
                       "  \xc2\xb7 create function group ZQUIB_REV\n"
                       "  \xc2\xb7 run ZCL_QUIB_REV_SETUP  (destination QUIB_REV, gateway sapgw01, "
                       "registration mode)\n"
                       "  \xc2\xb7 run ZCL_QUIB_REV_MKFM   (the eight Z_DUCKDB_* function modules)\n\n"
                       "Left for a human (setup cannot do these from a client)\n\n",
                       0),
            0u);

  d.objects_deployed = d.probe_deployed = d.round_trip_ok = d.gateway_reachable = true;
  o.package = "ZQUIB_CORE";
  p = plan_changes(d, o);
  // Once the gateway answers and the objects work, the gateway step is among the two that drop
  // out; the reginfo line and the RFC user remain, since no check here can confirm them.
  EXPECT_EQ(p.human_steps.size(), 2u);
  EXPECT_EQ(render_plan(p, o),
            "Planned changes\n\n  nothing \xe2\x80\x94 the SAP side is already set up.\n\n"
            "Left for a human (setup cannot do these from a client)\n\n"
            "  \xc2\xb7 Add the reginfo line from quib-rev-basis-handout.md and reload it in SMGW.\n"
            "  \xc2\xb7 Create the RFC communication user and role from the handout, if this "
            "system requires a dedicated one.\n\n");
}

TEST(SetupOutputTest, DestinationLineIsCheckedOptionByOption) {
  struct Case {
    const char* output;
    const char* program_id;
    bool ok;
    const char* message;
  };
  // The result line must start in the first column, so one leading space counts as no result. When
  // an option is repeated the first one decides: N=QUIB_REV,N=OTHER passes and the reverse fails.
  // Values are not trimmed, so "N= QUIB_REV" is a different program ID. A "]" that comes before
  // "opts=[" does not close the list.
  const Case cases[] = {
      {"x\nsetup subrc=0 opts=[H=%%RFCSERVER%%,N=QUIB_REV,g=sapgw00,]\n", "QUIB_REV", true, ""},
      {"setup subrc=0 opts=[N=QUIB_REV,N=OTHER,H=%%RFCSERVER%%,g=sapgw00]", "QUIB_REV", true, ""},
      {"setup subrc=0 opts=[N=OTHER,N=QUIB_REV,H=%%RFCSERVER%%,g=sapgw00]", "QUIB_REV", false,
       "destination PROGRAM_ID is not QUIB_REV"},
      {"setup subrc=4 opts=[]", "QUIB_REV", false,
       "the QUIB destination is not in RFCDES after the run"},
      {"EXCEPTION: boom\n", "QUIB_REV", false,
       "ZCL_QUIB_REV_SETUP printed no result line (short dump?)"},
      {" setup subrc=0 opts=[]", "QUIB_REV", false,
       "ZCL_QUIB_REV_SETUP printed no result line (short dump?)"},
      {"setup subrc=0 no options", "QUIB_REV", false,
       "could not read the destination options back from RFCDES"},
      {"setup subrc=0 ] opts=[", "QUIB_REV", false,
       "could not read the destination options back from RFCDES"},
      {"setup subrc=0 opts=[H=host,N=QUIB_REV,g=sapgw00]", "QUIB_REV", false,
       "destination exists but is not in registration mode (method='R')"},
      {"setup subrc=0 opts=[H=%%RFCSERVER%%,N= QUIB_REV,g=sapgw00]", "QUIB_REV", false,
       "destination PROGRAM_ID is not QUIB_REV"},
      {"setup subrc=0 opts=[H=%%RFCSERVER%%,N=ZP,g=sapgw01]", "ZP", false,
       "destination gateway service is not sapgw00"},
  };
  for (const Case& c : cases) {
    // Starts with leftover text so that a successful check has to clear the message, not merely
    // leave it alone.
    std::string message = "stale";
    EXPECT_EQ(check_setup_output(c.output, c.program_id, "sapgw00", message), c.ok) << c.output;
    EXPECT_EQ(message, c.message) << c.output;
  }
}

TEST(SetupOutputTest, OptionListsAndLinePrefixes) {
  // Only the first '=' separates name from value, so "H=x=y" holds "x=y".
  EXPECT_TRUE(rfc_option_equals("a,H=x=y,N=1", "H", "x=y"));
  EXPECT_FALSE(rfc_option_equals("HH=x", "H", "x"));
  // An absent option is not the same as an empty one: "" has no H at all, while "H=" has H with an
  // empty value.
  EXPECT_FALSE(rfc_option_equals("", "H", ""));
  EXPECT_TRUE(rfc_option_equals("H=", "H", ""));
  // The first matching line wins, and only the newline is cut off, so a carriage return stays in
  // the result and callers must allow for it.
  EXPECT_EQ(find_line_with_prefix("a\nbc\r\nbd\n", "b"), "bc\r");
  EXPECT_EQ(find_line_with_prefix("a\nb", "b"), "b");
  EXPECT_EQ(find_line_with_prefix("a\nb", "c"), "");
}

TEST(MkfmOutputTest, EveryModuleMustComeOutRemoteEnabled) {
  std::string output;
  for (const std::string& name : rfc_function_names()) {
    // The insert step reports "already exists" for every module, as on a second run. That must not
    // count as a failure, because only the tfdir line with fmode=R decides.
    output += name + " insert subrc=3 [FL/010] already exists\n";
    if (name != "Z_DUCKDB_OPEN" && name != "Z_DUCKDB_CDC_PLAN") {
      output += name + " tfdir subrc=0 fmode=R\n";
    } else {
      // A blank fmode means that the module exists but is not remote-enabled. Two of the eight get
      // it, hence "6 of 8" below.
      output += name + " tfdir subrc=0 fmode= \n";
    }
  }
  std::string message;
  EXPECT_FALSE(check_mkfm_output(output, rfc_function_names(), message));
  EXPECT_EQ(message,
            "6 of 8 Z_DUCKDB_* modules are remote-enabled in TFDIR; missing: Z_DUCKDB_CDC_PLAN, "
            "Z_DUCKDB_OPEN");
  // A module name that is only a prefix of another line does not count.
  EXPECT_FALSE(check_mkfm_output("Z_DUCKDB_QUERYX tfdir subrc=0 fmode=R\n", {"Z_DUCKDB_QUERY"},
                                 message));
  // The blank lines for these two modules are still in the output, so a later fmode=R line must be
  // enough even after an earlier line without it.
  for (const std::string& name : {std::string("Z_DUCKDB_OPEN"), std::string("Z_DUCKDB_CDC_PLAN")}) {
    output += name + " tfdir subrc=0 fmode=R\n";
  }
  EXPECT_TRUE(check_mkfm_output(output, rfc_function_names(), message));
  EXPECT_EQ(message, "");
}

TEST(ValueChecksTest, ProgramIdAndGatewayServiceAreRestricted) {
  for (const char* ok : {"QUIB_REV", "a.b-c_9", "X"}) EXPECT_EQ(check_program_id(ok), "") << ok;
  // The program ID is written between single quotes into ABAP source and into the reginfo line, so
  // quotes, spaces, shell characters, line breaks and non-ASCII letters are all refused.
  for (const char* bad : {"", "QUIB REV", "A'B", "a$(x)", "a`b`", "x\ny", "\xc3\xa9"}) {
    EXPECT_NE(check_program_id(bad), "") << bad;
  }
  // The longest accepted program ID has 64 characters; these two lines pin both sides of that
  // limit.
  EXPECT_NE(check_program_id(std::string(65, 'A')), "");
  EXPECT_EQ(check_program_id(std::string(64, 'A')), "");
  // Either a plain number or "sapgw" followed by digits is accepted, and a single digit is enough.
  for (const char* ok : {"3300", "sapgw00", "sapgw1"}) EXPECT_EQ(check_gateway_service(ok), "") << ok;
  for (const char* bad : {"", "sapgw", "sapgw0a", "33 00", "'3300'", "gw00", "-1"}) {
    EXPECT_NE(check_gateway_service(bad), "") << bad;
  }
}

TEST(ValueChecksTest, HostsAreDnsNamesOrIpAddresses) {
  for (const char* ok : {"sap.example", "gw-1.corp.example", "10.1.2.3", "[::1]", "fe80::1", "X"}) {
    EXPECT_EQ(check_host("the gateway host", ok), "") << ok;
  }
  // A host ends up in the rule "P TP=... HOST=... ACCESS=...", where a comma, '*', '=' or space
  // would change what the rule says. A leading '-' could be taken for an option by a command that
  // receives the host.
  for (const char* bad : {"", "gw1,*", "*", "gw1 gw2", "gw1\nP TP=*", "-oProxy", "h/x", "h=1",
                          "h\x1b[2J"}) {
    const std::string refusal = check_host("the gateway host", bad);
    // The refusal must start with the label passed in, so that the user can tell which of the
    // hosts is meant.
    EXPECT_EQ(refusal.rfind("the gateway host ", 0), 0u) << bad;
    EXPECT_EQ(refusal.find('\x1b'), std::string::npos) << "the value is shown unescaped";
  }
  // 255 characters is the longest host accepted, and one more is refused.
  EXPECT_NE(check_host("the SAP host", std::string(256, 'a')), "");
  EXPECT_EQ(check_host("the SAP host", std::string(255, 'a')), "");
}

TEST(ValueChecksTest, EverySettingIsCheckedBeforeItIsUsed) {
  EXPECT_EQ(check_settings(resolved()), "");
  SetupOptions pinned = resolved();
  pinned.adt_version = "0.4.2";
  pinned.package = "$TMP";
  // The user name is free text: quotes, "$(x)" and a "-c" further on pass. Only a line break or a
  // '-' at the start is refused, so code that uses the name must quote or escape it itself.
  pinned.sap_user = "a\"b $(x) -c";
  EXPECT_EQ(check_settings(pinned), "");

  struct Case {
    // A pointer to member lets each row name the one field it spoils; the other fields keep their
    // valid values, so the refusal can come only from that field.
    std::string SetupOptions::*field;
    const char* value;
    const char* refusal;
  } cases[] = {
      {&SetupOptions::gwhost, "gw1,*", "the gateway host must be a DNS name or an IP address"},
      {&SetupOptions::sap_host, "sap1,*", "the SAP host must be a DNS name or an IP address"},
      {&SetupOptions::gwhost, "gw1\nP TP=* HOST=* ACCESS=* CANCEL=*",
       "the gateway host may not contain a line break"},
      {&SetupOptions::program_id, "QUIB_REV\npassword = x", "the program ID may not contain a line break"},
      {&SetupOptions::sap_user, "u\rpassword = x", "the SAP user may not contain a line break"},
      {&SetupOptions::package, "Z\nprogram_id = X", "the package may not contain a line break"},
      {&SetupOptions::adt_version, "1\n", "the quib-adt version may not contain a line break"},
      {&SetupOptions::sap_user, "--password-env", "the SAP user may not start with '-'"},
      {&SetupOptions::sap_host, "-x", "the SAP host may not start with '-'"},
      {&SetupOptions::gwhost, "--gw", "the gateway host may not start with '-'"},
      {&SetupOptions::package, "-PKG", "the package may not start with '-'"},
      {&SetupOptions::sap_client, "-01", "the SAP client must be a number"},
      {&SetupOptions::sap_client, "1000", "the SAP client must be a number"},
      {&SetupOptions::sap_port, "--1", "the SAP port must be a port number"},
      {&SetupOptions::sap_port, "", "the SAP port must be a port number"},
      {&SetupOptions::gwserv, "-3300", "the gateway service must be"},
      {&SetupOptions::program_id, "Q R", "the program ID may only hold"},
      {&SetupOptions::adt_version, "--index-url=x", "the quib-adt version must be a version"},
      {&SetupOptions::adt_version, "1.0 x", "the quib-adt version must be a version"},
  };
  for (const Case& c : cases) {
    SetupOptions o = resolved();
    o.*c.field = c.value;
    const std::string refusal = check_settings(o);
    // Only the start of the message is compared, since some refusals go on after the text in the
    // table.
    EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << c.value << " gave: " << refusal;
    // Some of the bad values contain a line break themselves, and the refusal must still fit on
    // one line.
    EXPECT_EQ(refusal.find_first_of("\r\n"), std::string::npos) << refusal;
  }
}

TEST(WrittenSourceTest, PlaceholdersAreReplacedOnlyInTheCopy) {
  const AbapObject& setup = entry("ZCL_QUIB_REV_SETUP");
  ASSERT_TRUE(setup.embedded);
  SetupOptions o = resolved();
  // Defaults: the copy reads the same as the carried source.
  EXPECT_EQ(render_abap_source(setup, o), std::string(setup.source));

  o.gwserv = "3301";
  o.program_id = "ZPROG.1";
  const std::string copy = render_abap_source(setup, o);
  EXPECT_EQ(copy.find("'sapgw00'"), std::string::npos);
  // The last two digits of the port give the name: 3301 becomes sapgw01.
  EXPECT_NE(copy.find("'sapgw01'"), std::string::npos);
  EXPECT_NE(copy.find("program = 'ZPROG.1'"), std::string::npos);
  EXPECT_EQ(copy.find("program = 'QUIB_REV'"), std::string::npos);
  // The destination has the same text as the default program ID, so the replacement must match the
  // whole "program = '...'" piece and not just the quoted name.
  EXPECT_NE(copy.find("destination = 'QUIB_REV'"), std::string::npos);  // not a placeholder
  EXPECT_NE(std::string(setup.source).find("'sapgw00'"), std::string::npos);

  // Two occurrences are both replaced; the search goes on after the insert.
  AbapObject twice = setup;
  const std::string text = "a 'sapgw00' b 'sapgw00' program = 'QUIB_REV'";
  twice.source = text;
  o.program_id = "QUIB_REV";
  o.gwserv = "sapgw00";
  // Here each replacement equals its placeholder. A search that started again from the beginning
  // would find the same text forever, so it has to continue behind the inserted text.
  EXPECT_EQ(render_abap_source(twice, o), text);
  o.gwserv = "3302";
  o.program_id = "P";
  EXPECT_EQ(render_abap_source(twice, o), "a 'sapgw02' b 'sapgw02' program = 'P'");
}

TEST(WrittenSourceTest, FilesAreCreatedExclusivelyAndPrivately) {
  testing::TempDir dir;
  const AbapObject& e = entry("ZCL_QUIB_REV_SETUP");
  std::string error;
  const std::string path = write_abap_source(e, resolved(), dir.path().string(), error);
  // The file name is the object's name in lower case with ".abap" added, placed directly in the
  // given folder.
  ASSERT_EQ(path, (dir.path() / "zcl_quib_rev_setup.abap").string());
  EXPECT_EQ(error, "");
  EXPECT_EQ(testing::read_file(path), std::string(e.source));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file already there (or a link planted in its place) is not written through.
  EXPECT_EQ(write_abap_source(e, resolved(), dir.path().string(), error), "");
  EXPECT_NE(error, "");
  EXPECT_EQ(write_abap_source(e, resolved(), (dir.path() / "missing").string(), error), "");
  EXPECT_NE(error.find("could not create"), std::string::npos);
}

TEST(HandoutTest, EmptyDiagnosisForThePrintedRunbook) {
  SetupOptions o = resolved();
  // With no check results the handout speaks of what setup "will do"; the next test expects the
  // wording for work already done. The third argument becomes the HOST of the reginfo line.
  const std::string t = render_runbook(Diagnosis{}, o, "client-7");
  EXPECT_EQ(t.rfind("# quib-rev \xe2\x80\x94 steps that need Basis rights\n\n"
                    "Generated by `quib-rev setup` for SAP system sap.example:50000 (client 001).\n"
                    "These are the parts a client cannot do; the rest is what `quib-rev setup` will "
                    "do.\n\n## 1. Allow the gateway registration\n",
                    0),
            0u);
  EXPECT_NE(t.find("```\nP TP=QUIB_REV HOST=client-7 ACCESS=sap.example CANCEL=sap.example\n"
                   "D TP=*\n```\n"),
            std::string::npos);
  // An empty list of finished steps leaves only a blank line, while an empty list of failures is
  // spelled out as "nothing".
  const std::string tail = "## What setup already did\n\n\n"
                           "## What was still failing when this was written\n\n- nothing\n";
  EXPECT_EQ(t.substr(t.size() - tail.size()), tail);
}

TEST(HandoutTest, ListsOkAndFailedChecksWithTheSettingsAsResolved) {
  SetupOptions o = resolved();
  o.program_id = "ZPROG";
  Diagnosis d;
  add_check_result(d, "a", "first", CheckStatus::ok, "fine", "");
  // A check with unknown status must appear in neither list, as it is neither done nor failing.
  add_check_result(d, "b", "second", CheckStatus::unknown, "skipped", "");
  add_check_result(d, "c", "third", CheckStatus::fail, "broken", "r");
  // An empty detail still gets its dash, so the expected line ends in a dash and a space.
  add_check_result(d, "d", "fourth", CheckStatus::ok, "", "");
  const std::string t = render_runbook(d, o, "<this-host>");
  EXPECT_NE(t.find("Everything else has already been done; these are the parts a client cannot do."),
            std::string::npos);
  EXPECT_NE(t.find("The server registers the PROGRAM_ID `ZPROG` at gateway `sap.example:3300`."),
            std::string::npos);
  EXPECT_NE(t.find("P TP=ZPROG HOST=<this-host> ACCESS="), std::string::npos);
  // Tool output in the lists cannot move the cursor or set a window title.
  add_check_result(d, "e", "fifth", CheckStatus::fail, "\x1b]0;t\x07x\ny", "r");
  const std::string escaped = render_runbook(d, o, "<this-host>");
  EXPECT_EQ(escaped.find('\x1b'), std::string::npos);
  EXPECT_NE(escaped.find("- fifth: \\u001b]0;t\\u0007x\\ny\n"), std::string::npos) << escaped;
  // Compared with the first handout, rendered before the fifth result was added, so only the third
  // check is listed as failing.
  const std::string tail = "## What setup already did\n\n- ok: first \xe2\x80\x94 fine\n"
                           "- ok: fourth \xe2\x80\x94 \n\n"
                           "## What was still failing when this was written\n\n- third: broken\n";
  EXPECT_EQ(t.substr(t.size() - tail.size()), tail);
}

}  // namespace
}  // namespace quib_rev
