// rfc_example: the RFC API round trip in one program.
//
//   rfc_example                    starts the gateway simulator (gwsim, next
//                                  to this program) with the calls in
//                                  calls.jsonl, serves them, prints gwsim's
//                                  answer lines and shuts down.
//   rfc_example --gwserv PORT      registers at a running gateway on
//                                  127.0.0.1:PORT and serves until Ctrl-C.
//
// Options: --gwhost HOST (127.0.0.1), --program-id ID (QUIB_EXAMPLE),
// --reg-count N (2), --calls FILE (the calls.jsonl beside the sources),
// --gwsim PATH.
//
// The one server function, Z_RFC_EXAMPLE, takes IV_TEXT (STRING) and answers
// EV_TEXT (STRING, the text upper-cased in ASCII) and EV_LENGTH (CHAR, the
// text's length in UTF-16 units as digits).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rfc/api/rfc.h"

// Handed to posix_spawnp so that gwsim inherits this process's environment.
extern char** environ;

namespace {

// A signal handler may safely write little more than this type; the waiting loop in run polls it.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// UTF-8 <-> SAP UC through the API's own conversions.
std::u16string to_sapuc(const std::string& text) {
  // UTF-8 never yields more UTF-16 units than it has bytes, so this is large enough with one unit
  // to spare. The result is then cut to the n units reported.
  std::u16string units(text.size() + 1, u'\0');
  std::uint32_t size = static_cast<std::uint32_t>(units.size()), n = 0;
  RfcUTF8ToSAPUC(text.data(), static_cast<std::uint32_t>(text.size()), units.data(), &size, &n, nullptr);
  units.resize(n);
  return units;
}

std::string to_utf8(const std::u16string& units) {
  // One UTF-16 unit needs at most three UTF-8 bytes, so four per unit is ample.
  std::string out(4 * units.size() + 1, '\0');
  std::uint32_t size = static_cast<std::uint32_t>(out.size()), n = 0;
  RfcSAPUCToUTF8(units.data(), static_cast<std::uint32_t>(units.size()), out.data(), &size, &n, nullptr);
  out.resize(n);
  return out;
}

std::string error_text(const RfcErrorInfo& e) {
  std::u16string message;
  // Stops at the terminator or at the end of the array, whichever comes first, so a message that
  // fills the array is still read within bounds.
  for (std::size_t i = 0; i < std::size(e.message) && e.message[i] != 0; ++i) message.push_back(e.message[i]);
  return "code " + std::to_string(e.code) + ": " + to_utf8(message);
}

// The server function: reads IV_TEXT, writes EV_TEXT and EV_LENGTH.
RfcRc example_handler(RfcConnectionHandle, RfcFunctionHandle call, RfcErrorInfo* error) {
  std::uint32_t length = 0;
  if (RfcGetStringLength(call, u"IV_TEXT", &length, error) != RFC_OK) return RFC_EXTERNAL_FAILURE;
  // The length is asked for first so the buffer can be sized to fit, with one extra unit for a
  // terminator: "abc" gets four units.
  std::u16string text(length + 1, u'\0');
  std::uint32_t got = 0;
  if (RfcGetString(call, u"IV_TEXT", text.data(), length + 1, &got, error) != RFC_OK) return RFC_EXTERNAL_FAILURE;
  text.resize(got);
  // Maps one unit to one unit and leaves non-ASCII letters alone, so the length stays the same and
  // got serves for both results.
  for (char16_t& c : text) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  if (RfcSetString(call, u"EV_TEXT", text.data(), got, error) != RFC_OK) return RFC_EXTERNAL_FAILURE;
  // Counts UTF-16 units, not characters: "a" followed by U+1F600 is reported as 3.
  std::u16string digits = to_sapuc(std::to_string(got));
  if (RfcSetChars(call, u"EV_LENGTH", digits.data(), static_cast<std::uint32_t>(digits.size()), error) != RFC_OK) {
    return RFC_EXTERNAL_FAILURE;
  }
  return RFC_OK;
}

// The description is completed, parameter by parameter, before it is installed with its handler.
// The first failing step ends it with false.
bool install_example(RfcErrorInfo& e) {
  RfcFunctionDescHandle desc = RfcCreateFunctionDesc(u"Z_RFC_EXAMPLE", &e);
  if (desc == 0) return false;
  struct {
    const char16_t* name;
    RfcType type;
    // Directions are seen from the function: it imports what the caller sends and exports its
    // answers.
    RfcDirection direction;
  } params[] = {{u"IV_TEXT", RFCTYPE_STRING, RFC_IMPORT},
                {u"EV_TEXT", RFCTYPE_STRING, RFC_EXPORT},
                {u"EV_LENGTH", RFCTYPE_CHAR, RFC_EXPORT}};
  for (const auto& p : params) {
    RfcParameterDesc d{};
    // Copies the characters without their terminator, which the zeroed d supplies. A name must
    // therefore be shorter than d.name.
    std::memcpy(d.name, p.name, std::char_traits<char16_t>::length(p.name) * sizeof(SAP_UC));
    d.type = p.type;
    d.direction = p.direction;
    if (RfcAddParameter(desc, &d, &e) != RFC_OK) return false;
  }
  return RfcInstallServerFunction(nullptr, desc, example_handler, &e) == RFC_OK;
}

// Values stay text as given on the command line, since they are passed on as strings both to gwsim
// and to the RFC parameters.
struct Options {
  std::string gwhost = "127.0.0.1";
  std::string gwserv;  // empty: start gwsim
  std::string program_id = "QUIB_EXAMPLE";
  std::string reg_count = "2";
  std::string calls;
  std::string gwsim;
};

// Follows the Linux /proc link to the running program, so gwsim is found whatever the working
// directory is; "." is the fallback.
std::string self_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

// Starts gwsim on an ephemeral port with the calls file; returns its pid and
// fills `port` once it listens, or returns -1.
pid_t start_gwsim(const Options& o, const std::string& port_file, std::string& port) {
  std::vector<std::string> args = {o.gwsim,       "--listen",         "127.0.0.1:0",     "--port-file",
                                   port_file,     "--registrations",  o.reg_count,       "--calls",
                                   o.calls,       "--timeout",        "30"};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay alive and unchanged until the
  // spawn. The list ends with a null pointer, as exec requires.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, o.gwsim.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  // Polls for the port file, 1000 times 10 ms or about ten seconds. While the file is missing or
  // empty the extraction fails and the loop goes on.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(port_file);
    if (in >> port) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Without a port the child is of no use, so it is stopped and then reaped to leave no zombie
  // behind.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return -1;
}

// The function is installed before the server launches, so the handler is in place when the first
// call arrives. Returns the exit code: 0 for success, 1 for failure.
int run(const Options& o) {
  RfcErrorInfo e{};
  std::uint32_t major = 0, minor = 0, patch = 0;
  const SAP_UC* version = RfcGetVersion(&major, &minor, &patch);
  std::fprintf(stderr, "rfc_example: library %s\n", to_utf8(version).c_str());
  if (!install_example(e)) {
    std::fprintf(stderr, "rfc_example: installing Z_RFC_EXAMPLE failed, %s\n", error_text(e).c_str());
    return 1;
  }

  std::string port = o.gwserv;
  pid_t gwsim = -1;
  std::string port_file;
  if (port.empty()) {
    // The process ID in the name keeps simultaneous runs from sharing a port file.
    port_file = (std::filesystem::temp_directory_path() / ("rfc_example." + std::to_string(getpid()))).string();
    gwsim = start_gwsim(o, port_file, port);
    if (gwsim < 0) {
      std::fprintf(stderr, "rfc_example: cannot start %s\n", o.gwsim.c_str());
      return 1;
    }
  }

  std::u16string names[] = {u"program_id", u"gwhost", u"gwserv", u"reg_count"};
  // The parameters hold bare pointers into names and values, so both arrays must outlive the
  // RfcCreateServer call.
  std::u16string values[] = {to_sapuc(o.program_id), to_sapuc(o.gwhost), to_sapuc(port), to_sapuc(o.reg_count)};
  RfcConnectionParameter params[4];
  for (int i = 0; i < 4; ++i) params[i] = {names[i].c_str(), values[i].c_str()};
  RfcServerHandle server = RfcCreateServer(params, 4, &e);
  int rc = 0;
  if (server == 0) {
    std::fprintf(stderr, "rfc_example: RfcCreateServer failed, %s\n", error_text(e).c_str());
    rc = 1;
  } else if (RfcLaunchServer(server, &e) != RFC_OK) {
    std::fprintf(stderr, "rfc_example: RfcLaunchServer failed, %s\n", error_text(e).c_str());
    rc = 1;
  } else {
    std::fprintf(stderr, "rfc_example: registered %s times as %s at %s:%s\n", o.reg_count.c_str(),
                 o.program_id.c_str(), o.gwhost.c_str(), port.c_str());
    if (gwsim > 0) {
      int status = 0;
      waitpid(gwsim, &status, 0);  // gwsim prints one answer line per call and exits
      // The process is reaped by now and its ID may be reused, so the cleanup below must not
      // signal it.
      gwsim = -1;
      // A nonzero exit code from gwsim, or its death by a signal, makes the whole run fail.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
    } else {
      while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    RfcShutdownServer(server, 0, &e);
  }
  // Also reached when launching failed, since the server handle exists by then.
  if (server != 0) RfcDestroyServer(server, &e);
  // Still positive only if creating or launching the server failed, which leaves gwsim running
  // with nobody to wait for it.
  if (gwsim > 0) {
    kill(gwsim, SIGTERM);
    waitpid(gwsim, nullptr, 0);
  }
  if (!port_file.empty()) std::remove(port_file.c_str());
  std::fprintf(stderr, "rfc_example: %s\n", rc == 0 ? "done" : "failed");
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Defaults are set before the arguments are read, so a given option replaces them.
  o.gwsim = self_dir() + "/gwsim";
  o.calls = std::string(QUIB_EXAMPLE_CALLS);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every option takes a value, so this test comes before the name is looked at; even an unknown
    // option in last place is reported as lacking one.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "rfc_example: %s needs a value\n", a.c_str());
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--gwhost") o.gwhost = v;
    else if (a == "--gwserv") o.gwserv = v;
    else if (a == "--program-id") o.program_id = v;
    else if (a == "--reg-count") o.reg_count = v;
    else if (a == "--calls") o.calls = v;
    else if (a == "--gwsim") o.gwsim = v;
    else {
      std::fprintf(stderr, "rfc_example: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  // Both signals only raise the flag instead of ending the process, so with --gwserv the waiting
  // loop ends and the server is shut down and destroyed in order.
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return run(o);
}
