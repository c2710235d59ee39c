// The pieces of the setup command: the change plan, the written sources, the
// checks of what the setup classes print, and the administrator handout.
#pragma once

#include <string>
#include <vector>

#include "provisioning/abap_catalog.h"
#include "provisioning/diagnosis.h"
#include "provisioning/provisioning.h"
#include "provisioning/value_checks.h"

namespace quib_rev {

struct ChangePlan {
  bool deploy_objects = false;
  bool create_function_group = false;
  bool run_mkfm = false;
  bool run_setup_class = false;
  std::string package;
  std::vector<std::string> human_steps;
  bool nothing_to_do = false;
  // The deployed objects are an older version: deploy_objects updates them.
  bool update_objects = false;
  std::string deployed_version;  // of the objects to update, as the diagnosis saw it
};

// The eight remote-enabled modules the server answers, in setup's order.
const std::vector<std::string>& rfc_function_names();

ChangePlan plan_changes(const Diagnosis& diagnosis, const SetupOptions& options);
std::string render_plan(const ChangePlan& plan, const SetupOptions& options);

// The entry's source with the two placeholders replaced.
std::string render_abap_source(const AbapObject& entry, const SetupOptions& options);

// Writes the rendered source to the entry's file in `folder` (created
// exclusively, mode 0600). Returns the path, or the empty text with `error`
// set when the file could not be written completely.
std::string write_abap_source(const AbapObject& entry, const SetupOptions& options,
                              const std::string& folder, std::string& error);

bool rfc_option_equals(const std::string& options, const std::string& key,
                       const std::string& value);
bool check_setup_output(const std::string& output, const std::string& program_id,
                        const std::string& gateway_service, std::string& message);
bool check_mkfm_output(const std::string& output, const std::vector<std::string>& names,
                       std::string& message);

// The local host name, or "<this-host>".
std::string this_host_name();

// The administrator handout for `diagnosis` (empty for --print-runbook).
std::string render_runbook(const Diagnosis& diagnosis, const SetupOptions& options,
                           const std::string& this_host);

}  // namespace quib_rev
