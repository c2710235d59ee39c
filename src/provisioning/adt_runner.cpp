// The quib-adt runner over posix_spawnp.
#include "provisioning/adt_runner.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

// Turns connection values and a subcommand into a uvx argument vector, starts it with posix_spawnp
// and returns the merged output with an exit code. Object creation, source upload and object runs
// all go through run_adt_command, which checks the connection values and puts the connection
// options in front; adt_version calls run_command directly. A refused value comes back in the same
// form as a failed run, an AdtResult with `failed` set, so callers test one flag.
// adt_activation_ok is applied afterwards, to the output text of an upload.
extern char** environ;

namespace quib_rev {

namespace {

// Reads `fd` to its end (retrying EINTR) and appends to `out`.
void read_all(int fd, std::string& out) {
  char buffer[4096];
  for (;;) {
    // A return of 0 means that no write end of the pipe is open any more, which ends the loop; an
    // error other than EINTR ends it too, keeping what was read so far.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// Variables that may hold the SAP password; the child gets the password only
// through what `extra` sets.
constexpr const char* kSecretVariables[] = {"SAP_PASSWORD", kPasswordVariable};

// This process's environment without the password variables, with `extra`
// laid over it; names compared up to their "=".
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const char* secret : kSecretVariables) {
      if (name == secret) replaced = true;
    }
    for (const std::string& x : extra) {
      if (x.substr(0, x.find('=')) == name) replaced = true;
    }
    // Inherited entries that `extra` redefines are left out, not just followed by the new ones,
    // because two entries of one name would leave the choice to the child's lookup. PATH=/bin and
    // SAP_PASSWORD=a with an extra B=c give PATH=/bin, B=c.
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Overwrites a text holding a secret before it is released.
void wipe(std::string& s) {
  // Writing through a volatile pointer keeps the compiler from dropping the zeroing as dead
  // stores, which it could do since the text is cleared right after.
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace

AdtResult run_command(const std::vector<std::string>& argv,
                      const std::vector<std::string>& extra_env) {
  AdtResult result;
  if (argv.empty()) {
    result.failed = true;
    return result;
  }
  int fds[2];
  // Both ends close on exec, while the dup2 copies made below stay open. The child therefore holds
  // the pipe only as its standard output and error, and the read end does not leak into it.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.failed = true;
    return result;
  }

  std::vector<char*> args;
  // posix_spawnp wants non-const pointers but does not write through them. They point into `argv`,
  // which outlives the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = child_environment(extra_env);
  std::vector<char*> envp;
  // These pointers refer to the strings in `env`, so `env` must not grow or be wiped until the
  // spawn has returned.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copy of the environment by now, so the copies here, one of which may
  // hold the password, can go whether or not the spawn worked. The parent's write end must close
  // next, or read_all would wait for an end that cannot come.
  for (std::string& e : env) wipe(e);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    result.failed = true;
    return result;
  }

  // The output is drained before waitpid: a child that fills the pipe blocks until someone reads,
  // so waiting first could hang both processes.
  read_all(fds[0], result.output);
  ::close(fds[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.failed = true;
      return result;
    }
  }
  // An ordinary non-zero status is reported in exit_code without setting `failed`; 127 is the
  // exception, the customary status for a command that could not be run. A child killed by signal
  // 9 gives 128 + 9 = 137.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    if (result.exit_code == 127) result.failed = true;
  } else {
    // Ended by a signal: no exit status to report.
    result.exit_code = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    result.failed = true;
  }
  return result;
}

std::string adt_package(const std::string& pinned_version) {
  return pinned_version.empty() ? std::string("quib-adt") : "quib-adt@" + pinned_version;
}

namespace {

// The refusal of a value that follows an option of quib-adt, or empty.
std::string refuse_value(const char* what, const std::string& value) {
  if (!value.empty() && value[0] == '-') {
    return std::string("refused: the ") + what + " '" + value +
           "' starts with '-' and would be read as an option";
  }
  if (value.find_first_of("\r\n") != std::string::npos) {
    return std::string("refused: the ") + what + " holds a line break";
  }
  return std::string();
}

// exit_code stays at -1, which tells a refusal from a command that ran.
AdtResult refused(std::string message) {
  AdtResult r;
  r.failed = true;
  r.output = std::move(message);
  return r;
}

}  // namespace

AdtResult run_adt_command(const AdtConnection& c, const std::vector<std::string>& subcommand) {
  // The password is not in this table because it is not an option value: the command line names
  // just the variable that holds it, so it does not show in a process listing.
  const std::pair<const char*, const std::string*> values[] = {
      {"host", &c.host}, {"port", &c.port}, {"user", &c.user}, {"client", &c.client},
      {"quib-adt version", &c.adt_version}};
  for (const auto& [what, value] : values) {
    if (std::string refusal = refuse_value(what, *value); !refusal.empty()) {
      return refused(std::move(refusal));
    }
  }
  std::vector<std::string> argv = {"uvx",      adt_package(c.adt_version), "--host",
                                   c.host,     "--port",    c.port,
                                   "--user",   c.user,      "--client",
                                   c.client,   "--password-env", kPasswordVariable,
                                   "--timeout", std::to_string(c.timeout_seconds)};
  argv.insert(argv.end(), subcommand.begin(), subcommand.end());
  std::vector<std::string> env = {std::string(kPasswordVariable) + "=" + c.password};
  AdtResult result = run_command(argv, env);
  // run_command wipes its own copies; this one belongs to the caller and is cleared separately.
  wipe(env[0]);
  return result;
}

std::string adt_version(const std::string& pinned_version) {
  if (!refuse_value("quib-adt version", pinned_version).empty()) return std::string();
  const AdtResult r = run_command({"uvx", adt_package(pinned_version), "--version"});
  if (r.exit_code != 0 || r.failed) return std::string();
  std::string line = r.output.substr(0, r.output.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

AdtResult adt_object_create(const AdtConnection& c, const std::string& adt_type,
                            const std::string& name, const std::string& package,
                            const std::string& description, const std::string& transport) {
  for (const auto& [what, value] : {std::pair<const char*, const std::string*>{"package", &package},
                                    {"transport", &transport}, {"object name", &name}}) {
    if (std::string refusal = refuse_value(what, *value); !refusal.empty()) {
      return refused(std::move(refusal));
    }
  }
  std::vector<std::string> sub = {"object", "create", "--type", adt_type,  "--name",
                                  name,     "--package", package, "--description",
                                  description};
  // An empty transport leaves the option out altogether, since a bare --transport would take the
  // next argument as its value or fail.
  if (!transport.empty()) {
    sub.push_back("--transport");
    sub.push_back(transport);
  }
  return run_adt_command(c, sub);
}

AdtResult adt_source_write(const AdtConnection& c, const std::string& name,
                           const std::string& path, const std::string& kind,
                           const std::string& transport) {
  if (std::string refusal = refuse_value("transport", transport); !refusal.empty()) {
    return refused(std::move(refusal));
  }
  std::vector<std::string> sub = {"source", "write", name};
  if (!kind.empty()) {
    sub.push_back("--type");
    sub.push_back(kind);
  }
  sub.push_back("--file");
  sub.push_back(path);
  // Upload and activation happen in one command, which is why its output is what adt_activation_ok
  // examines.
  sub.push_back("--activate");
  if (!transport.empty()) {
    sub.push_back("--transport");
    sub.push_back(transport);
  }
  return run_adt_command(c, sub);
}

AdtResult adt_object_run(const AdtConnection& c, const std::string& class_name) {
  return run_adt_command(c, {"object", "run", class_name});
}

bool adt_activation_ok(const AdtResult& result) {
  if (result.failed) return false;
  std::string lower = result.output;
  for (char& ch : lower) {
    // Lowering ASCII letters by hand is independent of the locale. The lowered copy serves the
    // negative test alone; the positive tests below match the exact capitals. "Activated A"
    // followed by "B Not Activated" therefore yields false.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  // A report that something was not activated never counts as activation,
  // whatever else the output holds.
  if (lower.find("not activated") != std::string::npos) return false;
  return result.output.find("Activated") != std::string::npos ||
         result.output.find("Nothing to activate") != std::string::npos;
}

}  // namespace quib_rev
