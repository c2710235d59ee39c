// A stand-in for `uvx quib-adt` in the provisioning tests.
//
// It checks every call against the command contract the server relies on,
// keeps the created and activated objects in a state folder, answers
// `object run` of the setup classes with the lines those classes print, and
// logs every call. Settings come from the environment:
//   FAKE_UVX_STATE         state folder (required)
//   FAKE_UVX_PASSWORD      the password the fake SAP system accepts; a call
//                          whose arguments contain it is a contract violation
//   FAKE_UVX_SERVER=up     the RFC server answers the round-trip probe
//   FAKE_UVX_FAIL_UPLOAD   an object name whose activation fails: as in ADT,
//                          the upload stays an inactive version and the
//                          active version is the one before (none for a new
//                          object)
//   FAKE_UVX_MKFM_MISSING  comma-separated modules that do not come out
//                          remote-enabled
//   FAKE_UVX_NOISE         text written before the output of every
//                          subcommand (terminal sequences, say)
// The first argument is quib-adt, or quib-adt@VERSION for a pinned version,
// which `--version` then reports.
// `object run ZCL_QUIB_REV_DIAG` prints "version=" and the value of the
// constant co_sources_version of the deployed source first, as the class
// does; a source without the constant prints no such line.
// An older deployment: `uvx quib-adt --fake-deployed-version V` (no
// connection options) rewrites the deployed ZCL_QUIB_REV_DIAG as if a server
// of version V had deployed it; V = none removes the constant, as in objects
// deployed before they carried their version. The next upload of the class
// (setup) puts the current version back.
// Files in the state folder: calls.log (one call per line, arguments
// separated by tabs, with \t, \n and \\ escaped), violations.log, objects/,
// sources/ (the active version of each object, which `object run` runs),
// inactive/ (an upload whose activation failed), functions/ and destination.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path g_state;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : v;
}

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

void append(const fs::path& file, const std::string& line) {
  std::ofstream(file, std::ios::app) << line << "\n";
}

[[noreturn]] void violation(const std::string& what) {
  append(g_state / "violations.log", what);
  std::cout << "fake quib-adt: contract violation: " << what << "\n";
  std::exit(64);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool object_exists(const std::string& name) { return fs::exists(g_state / "objects" / name); }
bool object_active(const std::string& name) {
  return read_file(g_state / "objects" / name).find("active=1") != std::string::npos;
}

// The quoted text after `marker` in `source` (e.g. marker "program = '").
std::string quoted_after(const std::string& source, const std::string& marker) {
  const std::size_t at = source.find(marker);
  if (at == std::string::npos) return std::string();
  const std::size_t start = at + marker.size();
  const std::size_t end = source.find('\'', start);
  return end == std::string::npos ? std::string() : source.substr(start, end - start);
}

// Where the deployed probe class holds the version of its sources.
constexpr const char kVersionMarker[] = "co_sources_version TYPE string VALUE '";

// Rewrites the deployed probe class as an older server would have left it.
int age_deployment(const std::string& version) {
  const fs::path source = g_state / "sources" / "ZCL_QUIB_REV_DIAG";
  if (!fs::exists(source)) {
    std::cout << "fake quib-adt: nothing deployed yet (run setup first)\n";
    return 1;
  }
  std::string text = read_file(source);
  const std::size_t at = text.find(kVersionMarker);
  if (at == std::string::npos) {
    std::cout << "fake quib-adt: the deployed ZCL_QUIB_REV_DIAG carries no version\n";
    return 1;
  }
  if (version == "none") {
    const std::size_t line = text.rfind('\n', at);
    const std::size_t start = line == std::string::npos ? 0 : line + 1;
    const std::size_t end = text.find('\n', at);
    text.erase(start, end == std::string::npos ? std::string::npos : end - start + 1);
  } else {
    const std::size_t value = at + std::string(kVersionMarker).size();
    text.replace(value, text.find('\'', value) - value, version);
  }
  std::ofstream(source, std::ios::binary | std::ios::trunc) << text;
  std::cout << "ZCL_QUIB_REV_DIAG now deployed as version " << version << "\n";
  return 0;
}

const char* const kModules[] = {"Z_DUCKDB_QUERY",    "Z_DUCKDB_INGEST", "Z_DUCKDB_SNAPSHOT_MERGE",
                                "Z_DUCKDB_CDC_PLAN", "Z_DUCKDB_CDC_APPLY", "Z_DUCKDB_OPEN",
                                "Z_DUCKDB_FETCH",    "Z_DUCKDB_CLOSE"};

int run_class(const std::string& name) {
  if (!object_exists(name) || !object_active(name)) {
    std::cout << "Class " << name << " does not exist or is not active\n";
    return 1;
  }
  if (name == "ZCL_QUIB_REV_SETUP") {
    const std::string source = read_file(g_state / "sources" / name);
    const std::string program = quoted_after(source, "program = '");
    const std::string gateway = quoted_after(source, "gwservice = '");
    std::ofstream(g_state / "destination") << "H=%%RFCSERVER%%,N=" << program << ",g=" << gateway
                                           << ",";
    std::cout << "setup subrc=0 opts=[" << read_file(g_state / "destination") << "]\n";
    return 0;
  }
  if (name == "ZCL_QUIB_REV_MKFM") {
    const std::string missing = "," + env("FAKE_UVX_MKFM_MISSING") + ",";
    const bool group = object_exists("ZQUIB_REV");
    fs::create_directories(g_state / "functions");
    for (const char* module : kModules) {
      const fs::path f = g_state / "functions" / module;
      int insert = 0;
      if (!group) insert = 5;  // invalid_function_pool
      else if (fs::exists(f)) insert = 3;  // function_already_exists
      else std::ofstream(f) << "R";
      std::cout << module << " insert subrc=" << insert << " [FL/000] \n";
      const bool remote = group && missing.find(std::string(",") + module + ",") == std::string::npos;
      std::cout << module << " tfdir subrc=" << (remote ? "0 fmode=R" : "4 fmode=") << "\n";
    }
    return 0;
  }
  if (name == "ZCL_QUIB_REV_DIAG") {
    const std::string source = read_file(g_state / "sources" / name);
    if (source.find(kVersionMarker) != std::string::npos) {
      std::cout << "version=" << quoted_after(source, kVersionMarker) << "\n";
    }
    if (!fs::exists(g_state / "destination")) {
      std::cout << "subrc=3\nmsg=[destination QUIB_REV is not defined]\nmsgid= msgno=000\n"
                   "v1=[] v2=[]\necho=[] resp=[]\n";
    } else if (env("FAKE_UVX_SERVER") == "up") {
      std::cout << "subrc=0\nmsg=[]\nmsgid= msgno=000\nv1=[] v2=[]\n"
                   "echo=[hi] resp=[PONG from quib-rev: hi]\n";
    } else {
      std::cout << "subrc=2\nmsg=[partner not reached (registered program not connected)]\n"
                   "msgid=SR msgno=053\nv1=[] v2=[]\necho=[] resp=[]\n";
    }
    return 0;
  }
  std::cout << "ran " << name << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string state = env("FAKE_UVX_STATE");
  if (state.empty()) {
    std::cout << "fake quib-adt: FAKE_UVX_STATE is not set\n";
    return 70;
  }
  g_state = state;
  fs::create_directories(g_state / "objects");
  fs::create_directories(g_state / "sources");

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) line += (i ? "\t" : "") + escape(args[i]);
  append(g_state / "calls.log", line);

  const std::string expected_password = env("FAKE_UVX_PASSWORD");
  if (!expected_password.empty()) {
    for (const std::string& a : args) {
      if (a.find(expected_password) != std::string::npos) violation("password in the arguments");
    }
  }

  if (args.empty() || (args[0] != "quib-adt" && args[0].rfind("quib-adt@", 0) != 0)) {
    violation("first argument is not quib-adt");
  }
  const std::string pinned = args[0].size() > 9 ? args[0].substr(9) : std::string();
  if (args[0].size() == 9 && args[0] != "quib-adt") violation("empty version after quib-adt@");
  if (args.size() == 2 && args[1] == "--version") {
    if (std::getenv("QUIB_REV_SAP_PASSWORD") != nullptr || std::getenv("SAP_PASSWORD") != nullptr) {
      violation("password set for --version");
    }
    std::cout << "quib-adt " << (pinned.empty() ? "0.4.2" : pinned) << " (fake)\r\n";
    return 0;
  }

  if (args.size() == 3 && args[1] == "--fake-deployed-version") return age_deployment(args[2]);

  // Connection options, in this order, before every subcommand.
  const char* const kOptions[] = {"--host", "--port", "--user", "--client", "--password-env",
                                  "--timeout"};
  if (args.size() < 13) violation("too few arguments");
  for (std::size_t k = 0; k < 6; ++k) {
    if (args[1 + 2 * k] != kOptions[k]) violation(std::string("expected ") + kOptions[k]);
  }
  if (args[10] != "QUIB_REV_SAP_PASSWORD") violation("--password-env names another variable");
  if (!all_digits(args[12])) violation("--timeout is not a number");
  const char* password = std::getenv("QUIB_REV_SAP_PASSWORD");
  if (password == nullptr) violation("QUIB_REV_SAP_PASSWORD is not set");
  if (std::getenv("SAP_PASSWORD") != nullptr) violation("SAP_PASSWORD reached quib-adt");
  std::cout << env("FAKE_UVX_NOISE");
  if (!expected_password.empty() && expected_password != password) {
    std::cout << "HTTP 401 Unauthorized: logon as " << args[6] << " failed\n";
    return 1;
  }

  const std::vector<std::string> sub(args.begin() + 13, args.end());
  if (sub.empty()) violation("no subcommand");

  if (sub[0] == "search") {
    if (sub.size() != 4 || sub[2] != "--max" || !all_digits(sub[3])) violation("search arguments");
    for (const auto& e : fs::directory_iterator(g_state / "objects")) {
      const std::string name = e.path().filename().string();
      if (name.rfind(sub[1], 0) == 0) std::cout << name << "\n";
    }
    return 0;
  }

  if (sub.size() >= 2 && sub[0] == "object" && sub[1] == "create") {
    if (sub.size() != 10 && sub.size() != 12) violation("object create arguments");
    const char* const kCreate[] = {"--type", "--name", "--package", "--description"};
    for (std::size_t k = 0; k < 4; ++k) {
      if (sub[2 + 2 * k] != kCreate[k]) violation(std::string("object create: expected ") + kCreate[k]);
    }
    if (sub.size() == 12 && (sub[10] != "--transport" || sub[11].empty())) violation("transport");
    const std::string name = sub[5];
    if (object_exists(name)) {
      std::cout << "object " << name << " already exists\n";
      return 1;
    }
    std::ofstream(g_state / "objects" / name) << "type=" << sub[3] << "\npackage=" << sub[7]
                                              << "\nactive=0\n";
    std::cout << "created " << name << "\n";
    return 0;
  }

  if (sub.size() >= 2 && sub[0] == "source" && sub[1] == "write") {
    std::size_t i = 3;
    if (sub.size() < 3) violation("source write arguments");
    const std::string name = sub[2];
    std::string kind;
    if (i < sub.size() && sub[i] == "--type") {
      if (i + 1 >= sub.size() || sub[i + 1].empty()) violation("source write: empty --type");
      kind = sub[i + 1];
      i += 2;
    }
    if (i + 1 >= sub.size() || sub[i] != "--file") violation("source write: expected --file");
    const std::string file = sub[i + 1];
    i += 2;
    if (i >= sub.size() || sub[i] != "--activate") violation("source write: expected --activate");
    ++i;
    if (i < sub.size()) {
      if (sub.size() != i + 2 || sub[i] != "--transport" || sub[i + 1].empty()) {
        violation("source write: trailing arguments");
      }
    }
    if (!object_exists(name)) {
      std::cout << "object " << name << " does not exist\n";
      return 1;
    }
    if (!fs::exists(file)) {
      std::cout << "cannot read " << file << "\n";
      return 1;
    }
    // ADT keeps an upload as the inactive version; only its activation
    // replaces the active one.
    const fs::path inactive = g_state / "inactive" / name;
    fs::create_directories(inactive.parent_path());
    fs::copy_file(file, inactive, fs::copy_options::overwrite_existing);
    if (name == env("FAKE_UVX_FAIL_UPLOAD")) {
      std::cout << "Syntax error in line 1 of " << name << "\n" << name << " was not activated\n";
      return 1;
    }
    fs::rename(inactive, g_state / "sources" / name);
    std::string meta = read_file(g_state / "objects" / name);
    const std::size_t at = meta.find("active=0");
    if (at != std::string::npos) meta.replace(at, 8, "active=1");
    std::ofstream(g_state / "objects" / name) << meta << (kind.empty() ? "" : "kind=" + kind + "\n");
    std::cout << "Activated " << name << "\n";
    return 0;
  }

  if (sub.size() == 3 && sub[0] == "object" && sub[1] == "run") return run_class(sub[2]);

  violation("unknown subcommand " + sub[0]);
}
