// A small stand-in for the program's command line, used by the end-to-end
// tests when quib_rev_server does not (yet) route `setup` and `doctor`:
// <command> [options], options parsed by parse_setup_option with the same
// value rule (attached value, else the next argument).
#include <cstdio>
#include <string>

#include "provisioning/provisioning.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: provisioning_cli setup|doctor [options]\n");
    return 2;
  }
  const std::string command = argv[1];
  quib_rev::SetupOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    const bool has_value = eq != std::string::npos;
    const std::string name = has_value ? arg.substr(0, eq) : arg;
    const std::function<std::string()> take = [&]() -> std::string {
      if (has_value) return arg.substr(eq + 1);
      if (i + 1 < argc) return argv[++i];
      return std::string();
    };
    if (!quib_rev::parse_setup_option(name, has_value, take, options)) {
      std::fprintf(stderr, "quib-rev: unknown option '%s'. Try --help.\n", arg.c_str());
      return 2;
    }
  }
  if (command == "doctor") return quib_rev::run_doctor(options);
  if (command == "setup") return quib_rev::run_setup(options);
  std::fprintf(stderr, "unknown command %s\n", command.c_str());
  return 2;
}
