// The setup command: diagnose, plan, confirm, deploy, verify, hand out.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <functional>
#include <unistd.h>

#include "provisioning/adt_runner.h"
#include "provisioning/settings.h"
#include "provisioning/setup_steps.h"

namespace quib_rev {

namespace {

// Runs setup from diagnosis to verified result. run_setup settles the settings and diagnoses;
// plan_changes turns the diagnosis into a ChangePlan, which render_plan shows and apply_plan
// carries out after consent; a second diagnosis then feeds the handout and the verdict. Steps that
// run an ABAP class are judged by the lines it prints, not by the exit code alone. A failed step
// is counted and the later ones still run. The result is 0 for success or nothing to do, 1 for a
// failure, a refusal at the prompt or an unverified round trip, and 2 for unusable settings or
// missing consent.
constexpr const char kHandoutFile[] = "quib-rev-basis-handout.md";
constexpr const char kFunctionGroup[] = "ZQUIB_REV";

// Writes by length and without a format, so a percent sign in SAP output or a path is printed as
// it stands.
void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Replaces every occurrence of `from` in `text`; the search goes on after
// each inserted text.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // `from` must not be empty: an empty text is found at every position and the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A fresh private folder for the sources: <TMPDIR or /tmp>/quib-rev-abap-XXXXXX.
std::string make_source_folder() {
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string templ = (std::filesystem::path(base) / "quib-rev-abap-XXXXXX").string();
  // mkdtemp writes the real name into the buffer and makes a folder only the owner can enter. An
  // empty result tells the caller that it failed.
  if (::mkdtemp(templ.data()) == nullptr) return std::string();
  return templ;
}

std::string first_bytes(const std::string& text, std::size_t n) { return cut_utf8(text, n); }

}  // namespace

// The function modules that check_mkfm_output expects to find after the run. render_plan spells
// out their number as "eight", so a change to the list has to be made there too.
const std::vector<std::string>& rfc_function_names() {
  static const std::vector<std::string> names = {
      "Z_DUCKDB_QUERY",    "Z_DUCKDB_INGEST",    "Z_DUCKDB_SNAPSHOT_MERGE", "Z_DUCKDB_CDC_PLAN",
      "Z_DUCKDB_CDC_APPLY", "Z_DUCKDB_OPEN",     "Z_DUCKDB_FETCH",          "Z_DUCKDB_CLOSE"};
  return names;
}

// Derives the steps from the diagnosis alone and changes nothing. `o` must already be resolved,
// since the gateway host and service go into the text.
ChangePlan plan_changes(const Diagnosis& d, const SetupOptions& o) {
  ChangePlan p;
  p.package = o.package.empty() ? "$TMP" : o.package;
  // One missing part is enough to plan every step, including the objects that are already there.
  if (!d.objects_deployed || !d.probe_deployed) {
    p.deploy_objects = p.create_function_group = p.run_mkfm = p.run_setup_class = true;
  } else {
    // Two independent questions: old objects with a working round trip are only updated, current
    // objects with a broken one get only the function group and the two class runs, and both
    // faults together plan everything.
    if (d.objects_outdated) {
      p.deploy_objects = p.update_objects = true;
      p.deployed_version = d.deployed_version;
    }
    if (!d.round_trip_ok) p.create_function_group = p.run_mkfm = p.run_setup_class = true;
  }
  if (p.package == "$TMP") {
    p.human_steps.push_back(
        "$TMP is a local, non-transportable package and some systems reap it. Fine to evaluate "
        "with; use --package ZQUIB_CORE for anything lasting.");
  }
  if (!d.gateway_reachable) {
    p.human_steps.push_back("Make the gateway reachable from this host (" + o.gwhost + ":" +
                            o.gwserv + ") -- nothing can register until then.");
  }
  // This step and the next are in every plan, even when there is nothing to do, because the
  // diagnosis is not asked about them.
  p.human_steps.push_back(
      "Add the reginfo line from quib-rev-basis-handout.md and reload it in SMGW.");
  p.human_steps.push_back(
      "Create the RFC communication user and role from the handout, if this system requires a "
      "dedicated one.");
  // The function group needs no test of its own, as it is only ever planned together with the two
  // class runs.
  p.nothing_to_do = !p.deploy_objects && !p.run_mkfm && !p.run_setup_class;
  return p;
}

std::string render_plan(const ChangePlan& p, const SetupOptions& o) {
  std::string t = "Planned changes\n\n";
  if (p.nothing_to_do) {
    t += "  nothing \xe2\x80\x94 the SAP side is already set up.\n\n";
  } else {
    // Has to be tested before deploy_objects: an update sets both marks and would otherwise be
    // shown as a first deployment.
    if (p.update_objects) {
      t += "  \xc2\xb7 update " + std::to_string(abap_catalog().size()) +  " ABAP objects (deployed " +
           terminal_text(p.deployed_version) + ", this server " + std::string(abap_sources_version()) + ")\n";
    } else if (p.deploy_objects) {
      t += "  \xc2\xb7 deploy " + std::to_string(abap_catalog().size()) + " ABAP objects into " +
           p.package + "\n";
    }
    if (p.create_function_group) t += "  \xc2\xb7 create function group ZQUIB_REV\n";
    if (p.run_setup_class) {
      t += "  \xc2\xb7 run ZCL_QUIB_REV_SETUP  (destination " + o.program_id + ", gateway " +
           gateway_service_name(o.gwserv) + ", registration mode)\n";
    }
    if (p.run_mkfm) t += "  \xc2\xb7 run ZCL_QUIB_REV_MKFM   (the eight Z_DUCKDB_* function modules)\n";
    t += "\n";
  }
  if (!p.human_steps.empty()) {
    t += "Left for a human (setup cannot do these from a client)\n\n";
    for (const std::string& s : p.human_steps) t += "  \xc2\xb7 " + s + "\n";
    t += "\n";
  }
  return t;
}

std::string render_abap_source(const AbapObject& entry, const SetupOptions& o) {
  std::string text(entry.source);
  // The quotes are part of the search, so only the complete ABAP literal is replaced, not the same
  // letters inside a longer text. The value goes between the quotes as it is, which is why
  // run_setup calls check_settings before it gets here.
  replace_all(text, "'sapgw00'", "'" + gateway_service_name(o.gwserv) + "'");
  if (o.program_id != "QUIB_REV") {
    // The search includes the assignment, so other 'QUIB_REV' literals in the source stay as they
    // are. With the default name the source already reads right.
    replace_all(text, "program = 'QUIB_REV'", "program = '" + o.program_id + "'");
  }
  return text;
}

std::string write_abap_source(const AbapObject& entry, const SetupOptions& o,
                              const std::string& folder, std::string& error) {
  error.clear();
  const std::string path = (std::filesystem::path(folder) / std::string(entry.file)).string();
  // O_EXCL makes the call fail when the name exists already, even as a symbolic link, so each file
  // name may be used only once per folder.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "could not create " + path + ": " + std::strerror(errno);
    return std::string();
  }
  bool ok = write_all(fd, render_abap_source(entry, o));
  const int saved = errno;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    error = "could not write " + path + ": " + std::strerror(saved != 0 ? saved : errno);
    ::unlink(path.c_str());
    return std::string();
  }
  return path;
}

// Looks up one entry in a comma-separated list of key=value pairs. In
// "H=%%RFCSERVER%%,g=sapgw00,N=QUIB_REV" the key "g" with the value "sapgw00" gives true. A key
// that is not there gives false.
bool rfc_option_equals(const std::string& options, const std::string& key,
                       const std::string& value) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = options.find(',', start);
    const std::string entry =
        options.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t eq = entry.find('=');
    // The whole key has to match, case included, so "g" is not found under "G" or "gw". Entries
    // without an equals sign are passed over.
    if (eq != std::string::npos && entry.compare(0, eq, key) == 0 && eq == key.size()) {
      // The first entry with the key decides; a later one is not looked at.
      return entry.compare(eq + 1, std::string::npos, value) == 0;
    }
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// Reads the one result line of the run and compares the destination it reports with what was asked
// for. The checks run from the general to the particular, so `message` names the first thing that
// is off; it is empty on success.
bool check_setup_output(const std::string& output, const std::string& program_id,
                        const std::string& gateway_service, std::string& message) {
  message.clear();
  const std::string line = find_line_with_prefix(output, "setup subrc=");
  if (line.empty()) {
    message = "ZCL_QUIB_REV_SETUP printed no result line (short dump?)";
    return false;
  }
  // The blank is the fourteenth character and belongs to the test: without it "setup subrc=04"
  // would pass as zero.
  if (line.compare(0, 14, "setup subrc=0 ") != 0) {
    message = "the QUIB destination is not in RFCDES after the run";
    return false;
  }
  const std::size_t open = line.find("opts=[");
  // The last bracket is taken, so one inside the options does not cut them short.
  const std::size_t close = line.rfind(']');
  // The 6 is the length of "opts=[". A bracket closing before that point would make the length
  // below wrap around. In "setup subrc=0 opts=[H=x]" the marker is at 14 and the bracket at 23,
  // which leaves 23 - 14 - 6 = 3 characters, "H=x".
  if (open == std::string::npos || close == std::string::npos || close < open + 6) {
    message = "could not read the destination options back from RFCDES";
    return false;
  }
  const std::string options = line.substr(open + 6, close - open - 6);
  if (!rfc_option_equals(options, "H", "%%RFCSERVER%%")) {
    message = "destination exists but is not in registration mode (method='R')";
    return false;
  }
  if (!rfc_option_equals(options, "N", program_id)) {
    message = "destination PROGRAM_ID is not " + program_id;
    return false;
  }
  if (!rfc_option_equals(options, "g", gateway_service)) {
    message = "destination gateway service is not " + gateway_service;
    return false;
  }
  return true;
}

bool check_mkfm_output(const std::string& output, const std::vector<std::string>& names,
                       std::string& message) {
  message.clear();
  std::vector<std::string> missing;
  for (const std::string& name : names) {
    // The blank after the name keeps a longer name with the same beginning from matching. The line
    // must report both that the module was found and that its mode is R.
    if (find_line_with_prefix(output, name + " tfdir subrc=0 fmode=R").empty()) {
      missing.push_back(name);
    }
  }
  if (missing.empty()) return true;
  // With one of the eight names missing, the text begins "7 of 8" and ends with that name.
  message = std::to_string(names.size() - missing.size()) + " of " + std::to_string(names.size()) +
            " Z_DUCKDB_* modules are remote-enabled in TFDIR; missing: ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) message += ", ";
    message += missing[i];
  }
  return false;
}

namespace {

// Reports one step: "ok" or "FAIL", what, and on failure the detail.
using StepReport =
    std::function<void(bool ok, const std::string& what, const std::string& detail)>;

// Uploads and activates the catalogue's objects. The objects that stamp the
// ABAP side with this server's version go last, and only onto a side where
// every other object is now active: after a failure the stamp keeps naming
// the version deployed before, so doctor and the next setup see the side as
// outdated instead of current.
void deploy_objects(const ChangePlan& plan, const SetupOptions& o, const AdtConnection& c,
                    const StepReport& report) {
  const std::string folder = make_source_folder();
  // Uploads one object; false when it is not active afterwards.
  const auto deploy = [&](const AbapObject& entry) {
    const std::string name(entry.name);
    if (!entry.embedded) {
      // Counts as a failure like any other, so it also holds back the version stamp.
      report(false, name, "no source for this object is embedded in this build");
      return false;
    }
    if (folder.empty()) {
      report(false, name, std::string("could not create a temporary folder: ") +
                              std::strerror(errno));
      return false;
    }
    std::string error;
    const std::string path = write_abap_source(entry, o, folder, error);
    if (path.empty()) {
      report(false, name, error);
      return false;
    }
    // The result is left aside because the object may exist already, as it does in an update.
    // Whether it is usable shows in the activation after the source is written.
    adt_object_create(c, std::string(entry.adt_type), name, plan.package,
                      std::string(entry.description), "");
    const AdtResult r = adt_source_write(c, name, path, std::string(entry.kind), "");
    const bool active = adt_activation_ok(r);
    report(active, name, first_bytes(r.output, 200));
    return active;
  };
  bool all_active = true;
  for (const AbapObject& entry : abap_catalog()) {
    // deploy stands on the left so that it runs for every object; the other way round, the first
    // failure would skip all that follow.
    if (!carries_sources_version(entry)) all_active = deploy(entry) && all_active;
  }
  for (const AbapObject& entry : abap_catalog()) {
    if (!carries_sources_version(entry)) continue;
    if (all_active) {
      // Should there be several stamping objects, a failure in one holds back those after it.
      all_active = deploy(entry);
    } else {
      report(false, std::string(entry.name),
             "held back after the failures above: it stamps the ABAP side as version " +
                 std::string(abap_sources_version()) + ", which it is not yet");
    }
  }
  if (!folder.empty()) {
    std::error_code ec;
    // With the error code, a folder that cannot be removed neither throws nor counts as a failed
    // step.
    std::filesystem::remove_all(folder, ec);
  }
}

// Runs the planned steps; returns the number of failed steps.
int apply_plan(const ChangePlan& plan, const SetupOptions& o) {
  // Filled by position, so the order here has to follow the members of AdtConnection.
  const AdtConnection c{o.sap_host, o.sap_port, o.sap_client,   o.sap_user,
                        o.password, 600,        o.adt_version};
  int failures = 0;
  // Holds `failures` by reference, so the failures reported inside deploy_objects are counted as
  // well.
  const auto report = [&](bool ok, const std::string& what, const std::string& detail) {
    out(std::string(ok ? "  ok   " : "  FAIL ") + what + "\n");
    if (!ok) {
      out("        " + terminal_text(detail) + "\n");
      ++failures;
    }
    std::fflush(stdout);
  };

  // The steps build on each other: the classes must be on the SAP side before they can be run, and
  // the function group must exist before modules are put into it.
  if (plan.deploy_objects) deploy_objects(plan, o, c, report);

  if (plan.create_function_group) {
    // The group may exist already, so a refused create is fine as long as a
    // search then finds the group.
    const AdtResult r = adt_object_create(c, "FUGR/F", kFunctionGroup, plan.package,
                                          "quib-rev RFC function group", "");
    bool ok = r.exit_code == 0 && !r.failed;
    // Taken from the create and kept even when the search fails too, so the report shows why the
    // group was refused.
    std::string detail = first_bytes(r.output, 200);
    if (!ok) {
      const AdtResult s = run_adt_command(c, {"search", kFunctionGroup, "--max", "5"});
      ok = s.exit_code == 0 && !s.failed && s.output.find(kFunctionGroup) != std::string::npos;
    }
    report(ok, "function group ZQUIB_REV", detail);
  }

  if (plan.run_setup_class) {
    const AdtResult r = adt_object_run(c, "ZCL_QUIB_REV_SETUP");
    std::string message;
    // When the run itself failed, its output is not checked and `message` stays empty; the report
    // then shows the start of the raw output instead of a verdict.
    const bool ok = r.exit_code == 0 && !r.failed &&
                    check_setup_output(r.output, o.program_id, gateway_service_name(o.gwserv),
                                       message);
    report(ok, "ZCL_QUIB_REV_SETUP (destination)",
           message.empty() ? first_bytes(r.output, 300) : message);
  }

  if (plan.run_mkfm) {
    const AdtResult r = adt_object_run(c, "ZCL_QUIB_REV_MKFM");
    std::string message;
    const bool ok =
        r.exit_code == 0 && !r.failed && check_mkfm_output(r.output, rfc_function_names(), message);
    report(ok, "ZCL_QUIB_REV_MKFM (function modules)",
           message.empty() ? first_bytes(r.output, 300) : message);
  }
  return failures;
}

// Writes the handout, replacing the file; false when it was not fully written.
bool write_handout(const std::string& path, const std::string& text, std::string& error) {
  const std::string temp_template = path + ".tmp-XXXXXX";
  std::string temp = temp_template;
  // The temporary file is in the target's folder, so the rename puts the full text in place in one
  // step and a failed write leaves an earlier handout as it was.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  ::fchmod(fd, 0644);
  bool ok = write_all(fd, text);
  if (!ok) error = std::strerror(errno);
  // close runs in every case, and its error counts because a failed write may show up only there.
  // Testing `ok` afterwards keeps the text of an earlier error.
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = std::strerror(errno);
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = std::strerror(errno);
  }
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

int run_setup(SetupOptions o) {
  // Only standard input decides, so the questions are still asked when the output goes to a file.
  const bool interactive = ::isatty(STDIN_FILENO) != 0 && !o.non_interactive;
  resolve_settings(o, interactive);

  if (o.non_interactive && (o.sap_user.empty() || o.password.empty())) {
    std::fputs(
        "quib-rev setup: --non-interactive needs SAP_USER and SAP_PASSWORD in the environment (or "
        "--sap-user).\n",
        stderr);
    return 2;
  }
  // The values end up in ABAP source, the handout, the settings file and
  // quib-adt's command lines.
  if (const std::string refusal = check_settings(o); !refusal.empty()) {
    std::fputs(("quib-rev setup: " + refusal + "\n").c_str(), stderr);
    return 2;
  }

  if (interactive) offer_save_settings(o);
  const std::string host = this_host_name();

  if (o.print_runbook) {
    // An empty diagnosis is passed, so the manual steps can be printed without reaching the SAP
    // system.
    out(render_runbook(Diagnosis{}, o, host));
    std::fflush(stdout);
    return 0;
  }

  out("Diagnosing " + o.sap_host + ":" + o.sap_port + " (client " + o.sap_client +
      ")\xe2\x80\xa6\n");
  std::fflush(stdout);
  const Diagnosis before = diagnose(o);
  print_doctor_text(before);

  const ChangePlan plan = plan_changes(before, o);
  out(render_plan(plan, o));
  std::fflush(stdout);

  // Comes before the reachability test, so a dry run returns 0 even when the system could not be
  // reached.
  if (o.dry_run) {
    out("--dry-run: nothing was changed.\n");
    std::fflush(stdout);
    return 0;
  }
  if (plan.nothing_to_do) {
    out("Nothing to do.\n");
    std::fflush(stdout);
    return 0;
  }
  // Tested before the question, so nobody is asked to approve changes that cannot be made.
  if (!before.adt_available || !before.adt_reachable) {
    out("Cannot deploy automatically (see the failures above).\n"
        "Run `quib-rev setup --print-runbook` for the manual steps.\n");
    std::fflush(stdout);
    return 1;
  }
  if (interactive) {
    // With --yes, confirm returns true without printing the question.
    if (!confirm("Apply these changes to " + o.sap_host + "?", o.yes)) {
      out("Aborted; nothing was changed.\n");
      std::fflush(stdout);
      return 1;
    }
  } else if (!o.yes) {
    // No terminal and no --yes: this returns 2, while a no at the prompt returns 1, so a script
    // can tell the two apart.
    out("Refusing to change " + o.sap_host +
        " without confirmation: there is no\n"
        "terminal to ask on. Re-run with --yes if that is what you meant, or\n"
        "with --dry-run to see the plan only.\n");
    std::fflush(stdout);
    return 2;
  }

  int failures = apply_plan(plan, o);

  // Diagnoses afresh even after failed steps, so the handout and the verdict describe the system
  // as it is now.
  const Diagnosis after = diagnose(o);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  // If the current folder cannot be determined, the bare file name is used and is taken relative
  // to it.
  const std::string handout = ec ? std::string(kHandoutFile) : (cwd / kHandoutFile).string();
  std::string error;
  if (write_handout(handout, render_runbook(after, o, host), error)) {
    out("\nWrote " + handout + " \xe2\x80\x94 the steps that need Basis rights.\n");
  } else {
    out("\nCould not write " + handout + ": " + error + "\n");
    // A handout that could not be written makes the result 1 even when the round trip works.
    ++failures;
  }

  bool verified = false;
  // `verified` stays false when the check is absent from the list as well as when it did not pass.
  for (const DoctorCheck& check : after.checks) {
    if (check.id == "sap.destination" && check.status == CheckStatus::ok) verified = true;
  }
  if (verified) {
    out("\nRound trip verified: ABAP called out through " + o.program_id +
        " and got an answer.\n");
    std::fflush(stdout);
    return failures > 0 ? 1 : 0;
  }
  out("\nDeployed, but the round trip did NOT complete yet.\n"
      "That is expected if the server is not running, or if the gateway has not\n"
      "been told to accept the registration \xe2\x80\x94 see the handout, then start the\n"
      "server and re-run `quib-rev doctor`.\n");
  std::fflush(stdout);
  return 1;
}

}  // namespace quib_rev
