// The setup/doctor options and the second half of the help text.
#include <cstdio>

#include "provisioning/provisioning.h"

namespace quib_rev {

namespace {

// Matches command-line names against two tables of pointers to SetupOptions members and holds the
// help text that describes them. parse_setup_option searches the options that carry a value first,
// then the switches; a hit writes straight into the caller's SetupOptions, a miss returns false so
// that the caller can deal with the name. Tables and help text are separate lists, so a new option
// needs both a table entry and a line of text.
constexpr const char kCommandsHelp[] =
    "\n"
    "Commands:\n"
    "  serve (default)          Run the RFC server.\n"
    "  doctor                   Diagnose the SAP-side setup. Never writes.\n"
    "  setup                    Diagnose, show what will change, do it, verify it.\n"
    "\n"
    "setup / doctor options:\n"
    "  --sap-host <h>           ADT host   (env SAP_HOST, default localhost)\n"
    "  --sap-port <p>           ADT port   (env SAP_PORT, default 50000)\n"
    "  --sap-client <nnn>       SAP client (env SAP_CLIENT, default 001)\n"
    "  --sap-user <u>           SAP user   (env SAP_USER; prompted if unset)\n"
    "                           The password comes from SAP_PASSWORD or a prompt --\n"
    "                           never a flag, which the process list would expose.\n"
    "  --package <pkg>          Target ABAP package ($TMP, or e.g. ZQUIB_CORE)\n"
    "  --program-id <id>        Gateway PROGRAM_ID (default QUIB_REV)\n"
    "  --gwhost <h>             Gateway host (default: the SAP host)\n"
    "  --gwserv <p>             Gateway service/port (default 3300)\n"
    "  --adt-version <v>        Run this version of quib-adt (env QUIB_REV_ADT_VERSION;\n"
    "                           default: the newest the package index serves)\n"
    "  --dry-run                Show the change set and stop. Writes nothing.\n"
    "  --non-interactive        Never prompt; fail instead. For CI. This is not\n"
    "                           consent to change the system -- add --yes for that.\n"
    "  --print-runbook          Print the manual steps and the Basis handout, then stop.\n"
    "  --json                   Machine-readable diagnosis (doctor).\n"
    "  --save-password          When offered to save the connection settings, include\n"
    "                           the password. Prefer SAP_PASSWORD.\n"
    "  -y, --yes                Confirm in advance; required to change the system\n"
    "                           when there is no terminal to ask on.\n";

// An option that carries a value. The mark is kept apart from the text because an option given
// with an empty value would otherwise look like one that was absent.
struct TextOption {
  const char* name;
  std::string SetupOptions::*value;
  bool SetupOptions::*given;
};

// The password has no entry, so nothing here ever sets password_given.
constexpr TextOption kTextOptions[] = {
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

struct FlagOption {
  const char* name;
  bool SetupOptions::*flag;
};

// Both spellings of the confirmation point at the same member, so either one or both may be given.
constexpr FlagOption kFlagOptions[] = {
    {"--dry-run", &SetupOptions::dry_run},
    {"--non-interactive", &SetupOptions::non_interactive},
    {"--print-runbook", &SetupOptions::print_runbook},
    {"--json", &SetupOptions::json},
    {"--save-password", &SetupOptions::save_password},
    {"--yes", &SetupOptions::yes},
    {"-y", &SetupOptions::yes},
};

}  // namespace

bool parse_setup_option(const std::string& name, bool /*has_value*/,
                        const std::function<std::string()>& take_value,
                        SetupOptions& options) {
  for (const TextOption& o : kTextOptions) {
    // The value is asked for only after the name has matched, so take_value stays uncalled for
    // switches and unknown names. With `--gwserv` and a value of 3301, gwserv becomes "3301" and
    // gwserv_given true; a repeated option overwrites the earlier text, so the last one wins.
    if (name == o.name) {
      // Calling an empty std::function would throw, so a missing take_value counts as an empty
      // value.
      options.*o.value = take_value ? take_value() : std::string();
      options.*o.given = true;
      return true;
    }
  }
  for (const FlagOption& o : kFlagOptions) {
    if (name == o.name) {
      // A switch can only be turned on here; no option turns one off again.
      options.*o.flag = true;
      return true;
    }
  }
  return false;
}

void print_commands_help() {
  std::fputs(kCommandsHelp, stdout);
  std::fflush(stdout);
}

}  // namespace quib_rev
