// The program entry: logger first, then the command line, then one of five
// paths (error exit, help, self-check, setup/doctor, serve).
#include <cstdio>
#include <exception>

#include "log/log.h"
#include "shell/setup_options.h"
#include "shell/shell.h"
#include "shell/telemetry_hooks.h"

namespace quib_rev {

namespace {

int dispatch(const CommandLineOptions& options);

}  // namespace

int shell_main(int argc, const char* const* argv) {
  Logger::instance().configure_from_env();
  const CommandLineOptions options = parse_command_line(argc, argv);
  if (options.parse_error) return 2;
  if (options.help) {
    std::fputs(usage_text().c_str(), stderr);
    std::fflush(stderr);
#if QUIB_HAVE_PROVISIONING
    print_commands_help();
#endif
    std::fflush(stdout);
    return 0;
  }
  if (options.smoke) return run_smoke_test();
  // setup, doctor and the first steps of serve (before the database is
  // opened, where serve's own fatal handler takes over) report an escaping
  // exception here rather than aborting.
  try {
    return dispatch(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quib-rev: unexpected error: %s\n", e.what());
  } catch (...) {
    std::fputs("quib-rev: unexpected error\n", stderr);
  }
  return 1;
}

namespace {

int dispatch(const CommandLineOptions& options) {
  switch (options.command) {
    case Command::doctor:
#if QUIB_HAVE_PROVISIONING
      return run_doctor(options.setup);
#else
      std::fputs("quib-rev: the doctor command is not available in this build\n", stderr);
      return 1;
#endif
    case Command::setup:
#if QUIB_HAVE_PROVISIONING
      return run_setup(options.setup);
#else
      std::fputs("quib-rev: the setup command is not available in this build\n", stderr);
      return 1;
#endif
    case Command::serve:
      break;
  }
  return run_serve(options);
}

}  // namespace

}  // namespace quib_rev
