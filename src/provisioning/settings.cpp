// Settings resolution, the settings file and the console dialogues.
#include "provisioning/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <csignal>
#include <iterator>
#include <termios.h>
#include <unistd.h>

#include "provisioning/credential_store.h"
#include "provisioning/value_checks.h"

namespace quib_rev {

namespace {

// Settles each setup and doctor setting from flag, environment, settings file and default, asks on
// the terminal for a missing user or password, and offers to store the result. resolve_settings
// reads the file and sends the texts through resolve_setting, while the password takes its own
// path past the credential store; offer_save_settings expects the resolved values and writes them
// back. The prompts share read_input_line. The saved terminal mode and its mark are the only
// global state, shared by prompt_password and its signal handler. env_text turns an unset variable
// into an empty text, so callers need to test only for empty.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string trim(const std::string& s) {
  constexpr const char* kSpace = " \t\r\n\v\f";
  // A text of blanks alone has no first character to keep and must return early, since substr
  // would throw on npos. "  50000 \r" becomes "50000", which also takes care of files with CRLF
  // line ends.
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string::npos) return std::string();
  const std::size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// Flag when given and not empty, else environment when set and not empty,
// else the stored value when present and not empty, else the default.
std::string resolve_setting(bool given, const std::string& flag, const char* env_name,
                            const StoredSettings& stored, const char* key,
                            const std::string& fallback) {
  // An option given with an empty value falls through: `--sap-port` with nothing in it and
  // SAP_PORT=44300 gives 44300.
  if (given && !flag.empty()) return flag;
  const std::string env = env_text(env_name);
  if (!env.empty()) return env;
  const auto it = stored.find(key);
  if (it != stored.end() && !it->second.empty()) return it->second;
  return fallback;
}

}  // namespace

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted call wrote nothing, so the same offset is tried again.
    if (n < 0 && errno == EINTR) continue;
    // A result of zero counts as failure too, otherwise the loop could spin without progress.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string config_file_path() {
  std::filesystem::path base;
  const std::string appdata = env_text("APPDATA");
  const std::string xdg = env_text("XDG_CONFIG_HOME");
  const std::string home = env_text("HOME");
  if (!appdata.empty()) {
    base = appdata;
  } else if (!xdg.empty()) {
    base = xdg;
  } else if (!home.empty()) {
    base = std::filesystem::path(home) / ".config";
  }
  return (base / "quib-rev" / "config").string();
}

StoredSettings read_config_file(const std::string& path) {
  StoredSettings settings;
  if (path.empty()) return settings;
  std::ifstream in(path, std::ios::binary);
  if (!in) return settings;
  std::string line;
  while (std::getline(in, line)) {
    // The comment is cut before the equals sign is looked for, so a commented-out `# host = x` is
    // left without one and skipped.
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    // Only the first equals sign splits the line: `a = b=c` stores "b=c" under "a". When a key
    // appears twice, the later line wins.
    settings[key] = trim(line.substr(eq + 1));
  }
  return settings;
}

bool write_config_file(const std::string& path, const StoredSettings& settings) {
  if (path.empty()) return false;
  const std::filesystem::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) {
    // The error code is not looked at here, because a folder that could not be made shows up as a
    // failed mkstemp below.
    std::filesystem::create_directories(target.parent_path(), ec);
    ::chmod(target.parent_path().c_str(), 0700);
  }

  std::string text =
      "# quib-rev setup. Written by `quib-rev setup`; safe to edit by hand.\n"
      "# Precedence: command-line flags > environment > this file.\n";
  for (const auto& [key, value] : settings) {
    if (key == "password") continue;  // never stored in the clear
    // A line break would plant a line of its own (a `password`, a second
    // `program_id`): such a file is not written at all.
    if (has_line_break(key) || has_line_break(value)) return false;
    text += key + " = " + value + "\n";
  }

  // Written beside the target and renamed over it, so a failed write leaves
  // the previous file intact; readable by the owner only.
  std::string temp = path + ".tmp-XXXXXX";
  // mkstemp fills in the X characters in place, so `temp` holds the real name afterwards. The file
  // must be in the target's folder because rename works only within one file system.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  bool ok = write_all(fd, text);
  // The calls stand left of `&&` so that they run even after an earlier failure; the descriptor
  // has to be closed in every case. The sync comes before the rename so that the target's name is
  // not given to data still on its way to the disk.
  ok = (::fsync(fd) == 0) && ok;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool read_input_line(std::string& line) {
  line.clear();
  char buffer[1024];
  bool any = false;
  // fgets delivers at most 1023 characters at a time, so longer lines are put together from
  // pieces: a line of 1500 characters arrives as 1023 and then 477 plus the line end.
  while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
    any = true;
    line += buffer;
    if (!line.empty() && line.back() == '\n') break;
  }
  // False means that nothing at all was read. An empty line still returns true, and so does a last
  // line without a line end.
  if (!any) return false;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

std::string prompt_value(const std::string& label, const std::string& fallback) {
  std::string prompt = label;
  if (!fallback.empty()) prompt += " [" + fallback + "]";
  prompt += ": ";
  std::fputs(prompt.c_str(), stdout);
  std::fflush(stdout);
  std::string line;
  // Pressing Enter and the end of input both choose the fallback. The answer is not trimmed.
  if (!read_input_line(line) || line.empty()) return fallback;
  return line;
}

bool confirm(const std::string& question, bool assume_yes) {
  if (assume_yes) return true;
  std::fputs((question + " [y/N]: ").c_str(), stdout);
  std::fflush(stdout);
  std::string line;
  if (!read_input_line(line)) return false;
  // Anything but these three exact answers is a no, "YES" included, and so is the end of input.
  return line == "y" || line == "Y" || line == "yes";
}

namespace {

// The terminal mode before the password prompt, for the signal handler.
termios g_prompt_saved{};
// Set only after g_prompt_saved is filled, so the handler never puts back a mode that was not
// read. This is the type the language lets a handler share with the code it interrupts.
volatile sig_atomic_t g_prompt_active = 0;

// Signals that end the process by default and would otherwise leave the user's shell without echo.
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Restores the terminal, then lets the signal do what it would have done.
void restore_terminal_on_signal(int sig) {
  // The signal is blocked while its handler runs, so the one raised below arrives on return, now
  // with the default action, and the parent process sees a death by that signal.
  if (g_prompt_active != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_prompt_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

std::string prompt_password() {
  // The mode changes without flushing (TCSANOW), so what was typed ahead of
  // the prompt is kept; the echo comes back on every way out, a signal
  // included.
  termios saved{};
  // This fails when input is a pipe or a file; then neither handlers nor mode are touched and the
  // password is read as a plain line.
  const bool is_terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  struct sigaction previous[std::size(kPromptSignals)];
  if (is_terminal) {
    // The order matters: mode saved, mark set, handlers in place, and only then the echo off, so
    // that there is no moment without echo in which a signal would not restore it.
    g_prompt_saved = saved;
    g_prompt_active = 1;
    struct sigaction restore {};
    restore.sa_handler = restore_terminal_on_signal;
    sigemptyset(&restore.sa_mask);
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
      ::sigaction(kPromptSignals[i], &restore, &previous[i]);
    }
    termios quiet = saved;
    // Only the echo goes; line editing stays on, so backspace still works and input still arrives
    // by the line.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::fputs("SAP password (not echoed): ", stdout);
  std::fflush(stdout);
  std::string line;
  const bool got = read_input_line(line);
  if (is_terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // Dropped once the mode is back and before the former handlers return.
    g_prompt_active = 0;
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
      ::sigaction(kPromptSignals[i], &previous[i], nullptr);
    }
  }
  // The user's Enter was not echoed, so the line has to be ended here.
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return got ? line : std::string();
}

void resolve_settings(SetupOptions& o, bool interactive) {
  const StoredSettings stored = read_config_file(config_file_path());
  o.sap_host = resolve_setting(o.sap_host_given, o.sap_host, "SAP_HOST", stored, "host", "localhost");
  o.sap_port = resolve_setting(o.sap_port_given, o.sap_port, "SAP_PORT", stored, "port", "50000");
  o.sap_client =
      resolve_setting(o.sap_client_given, o.sap_client, "SAP_CLIENT", stored, "client", "001");
  o.sap_user = resolve_setting(o.sap_user_given, o.sap_user, "SAP_USER", stored, "user", "");

  // No flag carries the password; the stored one is the credential store's
  // when there is one, else a `password` line of an older settings file.
  if (o.password_given && !o.password.empty()) {
    // kept as given
  } else if (const std::string env = env_text("SAP_PASSWORD"); !env.empty()) {
    o.password = env;
  } else if (std::optional<std::string> saved = load_stored_password();
             saved && !saved->empty()) {
    o.password = *saved;
  } else if (const auto it = stored.find("password"); it != stored.end()) {
    o.password = it->second;
  } else {
    o.password.clear();
  }

  // Stays empty by default so that offer_save_settings can tell that no package was chosen;
  // plan_changes puts in $TMP.
  o.package = resolve_setting(o.package_given, o.package, "QUIB_REV_PACKAGE", stored, "package", "");
  o.program_id = resolve_setting(o.program_id_given, o.program_id, "QUIB_REV_PROGRAM_ID", stored,
                                 "program_id", "QUIB_REV");
  // Has to come after sap_host is resolved, as that is the fallback: `--sap-host erp1` with no
  // gateway host set anywhere gives erp1.
  o.gwhost =
      resolve_setting(o.gwhost_given, o.gwhost, "QUIB_REV_GWHOST", stored, "gwhost", o.sap_host);
  o.gwserv = resolve_setting(o.gwserv_given, o.gwserv, "QUIB_REV_GWSERV", stored, "gwserv", "3300");
  o.adt_version = resolve_setting(o.adt_version_given, o.adt_version, "QUIB_REV_ADT_VERSION",
                                  stored, "adt_version", "");

  // Without a terminal the user and password may stay empty; the caller has to check for that, as
  // run_setup does.
  if (!interactive) return;
  // DEVELOPER is only a suggestion in the prompt, never a silent default.
  if (o.sap_user.empty()) o.sap_user = prompt_value("SAP user", "DEVELOPER");
  if (o.password.empty()) o.password = prompt_password();
}

void offer_save_settings(const SetupOptions& o) {
  const std::string path = config_file_path();
  StoredSettings stored = read_config_file(path);

  // A key the file does not hold counts as different, so a first run leads to the offer.
  const auto same = [&](const char* key, const std::string& value) {
    const auto it = stored.find(key);
    return it != stored.end() && it->second == value;
  };
  const bool password_stored = load_stored_password().has_value() || stored.count("password") != 0;
  const bool unchanged = same("host", o.sap_host) && same("client", o.sap_client) &&
                         same("user", o.sap_user) && password_stored == o.save_password;
  if (unchanged || path.empty()) return;
  // The false means that --yes does not answer this question; it is consent to change the SAP
  // system, not to store settings.
  if (!confirm("Save these connection settings to " + path + "?", false)) return;

  stored["host"] = o.sap_host;
  stored["port"] = o.sap_port;
  stored["client"] = o.sap_client;
  stored["user"] = o.sap_user;
  stored["gwhost"] = o.gwhost;
  stored["gwserv"] = o.gwserv;
  stored["program_id"] = o.program_id;
  // An empty text here means that the file had no value either, or resolve_settings would have
  // used it, so no empty entry is added.
  if (!o.package.empty()) stored["package"] = o.package;
  if (!o.adt_version.empty()) stored["adt_version"] = o.adt_version;
  stored.erase("password");

  if (o.save_password) {
    if (!store_password(o.password)) {
      std::fputs("  No credential store answered; the password was not saved.\n", stdout);
    }
  } else {
    // Accepting the offer without --save-password also drops a password stored earlier.
    forget_stored_password();
  }

  // A failed write is reported but does not stop the setup.
  if (write_config_file(path, stored)) {
    std::fputs(("  Saved " + path + "\n").c_str(), stdout);
  } else {
    std::fputs(("  Could not write " + path + " \xe2\x80\x94 carrying on.\n").c_str(), stdout);
  }
  std::fflush(stdout);
}

}  // namespace quib_rev
