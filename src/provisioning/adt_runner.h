// The quib-adt runner: starts `uvx quib-adt ...` without a shell, merges its
// standard output and error, and hands the SAP password over only through
// the child's own environment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quib_rev {

// Where and as whom quib-adt connects; lives for one diagnosis or setup run.
struct AdtConnection {
  std::string host;
  std::string port;
  std::string client;
  std::string user;
  std::string password;
  std::int32_t timeout_seconds = 600;
  std::string adt_version;  // not empty: `uvx quib-adt@<version>`
};

// The outcome of one command.
struct AdtResult {
  std::int32_t exit_code = -1;  // -1 until a command has run to its end
  std::string output;           // standard output and error, merged
  bool failed = false;          // could not start, killed, or exit status 127
};

// The environment variable that carries the password into quib-adt.
inline constexpr const char kPasswordVariable[] = "QUIB_REV_SAP_PASSWORD";

// Runs argv[0] (looked up on PATH) with argv as its argument vector, no shell.
// Standard input is /dev/null; standard output and error share one pipe that
// is read to its end. `extra_env` entries ("NAME=value") are added to a copy
// of this process's environment for the child only (replacing a variable of
// the same name); this process's environment is never changed.
AdtResult run_command(const std::vector<std::string>& argv,
                      const std::vector<std::string>& extra_env = {});

// The package argument of uvx: "quib-adt", or "quib-adt@<version>" when a
// version is pinned.
std::string adt_package(const std::string& pinned_version);

// uvx quib-adt with the connection options, then `subcommand`. The password
// travels only in the child's QUIB_REV_SAP_PASSWORD. A connection value or
// a package or transport that starts with '-' (it would be read as an
// option of its own) or holds a line break starts nothing: `failed` is set
// and `output` holds the refusal.
AdtResult run_adt_command(const AdtConnection& connection,
                          const std::vector<std::string>& subcommand);

// The first output line of `uvx quib-adt[@pinned] --version` without
// trailing carriage returns and spaces, or the empty text when it failed.
std::string adt_version(const std::string& pinned_version = std::string());

AdtResult adt_object_create(const AdtConnection& connection, const std::string& adt_type,
                            const std::string& name, const std::string& package,
                            const std::string& description, const std::string& transport);
AdtResult adt_source_write(const AdtConnection& connection, const std::string& name,
                           const std::string& path, const std::string& kind,
                           const std::string& transport);
AdtResult adt_object_run(const AdtConnection& connection, const std::string& class_name);

// True when the upload activated the source. The exit status is not
// consulted; a line saying the object was *not* activated does not count.
bool adt_activation_ok(const AdtResult& result);

}  // namespace quib_rev
