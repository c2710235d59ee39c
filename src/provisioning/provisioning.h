// SAP-side provisioning: the `setup` and `doctor` commands, their options and
// the second half of the help text.
//
// The command line hands every option it does not know to parse_setup_option;
// `main` then gives run_doctor or run_setup its own copy of the options and
// ends the process with the code they return. Everything here runs on the
// main thread and writes its dialogue to standard output.
#pragma once

#include <functional>
#include <string>

namespace quib_rev {

// The setup and doctor settings as given on the command line, filled in place
// by the commands when they resolve them (flag, environment, settings file,
// default). Texts start empty, flags false.
struct SetupOptions {
  std::string sap_host;
  std::string sap_port;
  std::string sap_client;
  std::string sap_user;
  std::string password;
  std::string package;  // empty: setup uses "$TMP"
  std::string program_id;
  std::string gwhost;
  std::string gwserv;
  std::string adt_version;  // empty: whatever version uvx finds

  // One per text above: the option was on the command line. No option sets
  // password_given.
  bool sap_host_given = false;
  bool sap_port_given = false;
  bool sap_client_given = false;
  bool sap_user_given = false;
  bool password_given = false;
  bool package_given = false;
  bool program_id_given = false;
  bool gwhost_given = false;
  bool gwserv_given = false;
  bool adt_version_given = false;

  bool dry_run = false;
  bool non_interactive = false;
  bool print_runbook = false;
  bool json = false;
  bool save_password = false;
  bool yes = false;
};

// Recognises one setup/doctor option. `name` is the option without its
// attached value; `take_value` yields the option's value by the command
// line's rule (has_value is not consulted). Returns false when `name` is not
// a setup or doctor option, leaving `options` untouched.
bool parse_setup_option(const std::string& name, bool has_value,
                        const std::function<std::string()>& take_value,
                        SetupOptions& options);

// Writes the command list and the setup/doctor options to standard output.
void print_commands_help();

// The `doctor` command: diagnoses the SAP side, prints the report as text or
// JSON, changes nothing. Returns 1 when a check failed, else 0.
int run_doctor(SetupOptions options);

// The `setup` command: resolves the settings, diagnoses, plans, deploys and
// verifies. Returns 0, 1 or 2 (see setup_command.cpp).
int run_setup(SetupOptions options);

}  // namespace quib_rev
