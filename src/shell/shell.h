// The server shell: program entry, command line, self-check and the serve
// lifecycle around the RFC library, the engine and telemetry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/setup_options.h"

namespace quib_rev {

enum class Command : std::int32_t { serve = 0, setup = 1, doctor = 2 };

// The parsed command line. Every text starts empty, every flag false.
struct CommandLineOptions {
  Command command = Command::serve;
  bool quack = false;
  std::string quack_listen;
  bool quack_listen_given = false;
  std::string quack_token;
  bool quack_token_given = false;
  std::string db_path;
  bool db_path_given = false;
  std::string init_sql;
  bool init_sql_given = false;
  std::string init_file;
  bool init_file_given = false;
  bool help = false;
  bool smoke = false;
  bool no_telemetry = false;
  SetupOptions setup;
  bool parse_error = false;
};

// Parses argv[1..argc-1]. Writes its error messages to standard error itself
// and never throws for a bad command line (parse_error is set instead).
CommandLineOptions parse_command_line(int argc, const char* const* argv);

// The usage part of the help, written to standard error by --help.
std::string usage_text();

// The project's web address and its issue tracker.
std::string repo_url();

// The whole program: logger set-up, parsing and dispatch; returns the exit code.
int shell_main(int argc, const char* const* argv);

// The resolved serve configuration.
struct ServeSettings {
  std::string program_id;
  std::string gwhost;
  std::string gwserv;
  std::string reg_count;  // handed to the RFC library as text
  bool quack_enabled = false;
  std::string quack_listen;
  std::string quack_token;
  std::string db_path;  // empty: in-memory database
  std::string init_sql;
};

// Flags, then environment (set and non-empty), then defaults. init_sql is
// left empty (read_init_sql fills it).
ServeSettings resolve_serve_settings(const CommandLineOptions& options);

// Every occurrence of `token` in `text` replaced by "<redacted>"; an empty
// token leaves the text unchanged.
std::string redact_token(std::string_view text, std::string_view token);

// True when the listen address names none of localhost, 127.0.0.1, [::1].
bool quack_allows_other_host(std::string_view listen);

// The registration count for telemetry: a leading decimal number, 5 when
// there is none or it does not fit a signed 32-bit integer.
std::int32_t reg_count_for_telemetry(std::string_view text);

// Self-check without a gateway: RFC library version and a DuckDB query.
int run_smoke_test();

// The serve command; 0 after an orderly stop, 1 for an unreadable init file
// or a fatal error, 2 for a numeric setting whose value is not accepted.
int run_serve(const CommandLineOptions& options);

}  // namespace quib_rev
