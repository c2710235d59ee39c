// The seven checks and the doctor command.
#include "provisioning/diagnosis.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "provisioning/abap_catalog.h"
#include "provisioning/adt_runner.h"
#include "provisioning/settings.h"
#include "provisioning/value_checks.h"

namespace quib_rev {

namespace {

// Runs the checks from the local tool outwards to the SAP system and the gateway, collects them in
// a Diagnosis and renders that as text or JSON. The ADT checks form a chain: the flag set by one
// decides whether the next runs or is recorded as unknown, and the output of the probe class
// serves both the round trip and the version check. The gateway connection is tested regardless of
// that chain. run_doctor resolves and checks the settings first, then diagnoses, prints and
// derives the exit status from the failed checks.
constexpr const char kIndent[] = "\n        ";
constexpr int kGatewayTimeoutMs = 5000;
// Shown as the deployed version when the probe class prints none: it was
// deployed by a server from before the objects carried their version.
constexpr const char kNoVersion[] = "none";
// The longest deployed version shown; ours has 16 characters.
constexpr std::size_t kVersionShown = 64;

AdtConnection connection_for(const SetupOptions& o) {
  // The initialisation is positional and follows the member order of AdtConnection, with client
  // before user. Nearly all members are strings, so a swapped pair would compile without
  // complaint.
  return AdtConnection{o.sap_host, o.sap_port,  o.sap_client,
                       o.sap_user, o.password, 600,
                       o.adt_version};
}

// Connects `fd` to `address` within `timeout_ms`; the socket is non-blocking.
bool connect_within(int fd, const addrinfo* address, int timeout_ms) {
  if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) return true;
  // An interrupted connect goes on in the background just like one in progress, so both are waited
  // for with poll rather than started again.
  if (errno != EINPROGRESS && errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  // A socket also becomes writable when its connection attempt has failed, so being ready proves
  // nothing yet; SO_ERROR holds the real outcome, 0 for connected.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  return error == 0;
}

}  // namespace

bool tcp_reachable(const std::string& host, const std::string& service, int timeout_ms) {
  addrinfo hints{};
  // AF_UNSPEC asks for IPv4 and IPv6 addresses alike. The limit applies to each address, so two
  // silent ones at 5000 ms take about 10 seconds, and name resolution comes on top of that.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return false;
  bool reached = false;
  for (const addrinfo* a = found; a != nullptr && !reached; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            a->ai_protocol);
    // A family this machine cannot open a socket for is skipped, so a later address can still
    // succeed.
    if (fd < 0) continue;
    reached = connect_within(fd, a, timeout_ms);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return reached;
}

std::string cut_utf8(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Step back over continuation bytes to the start of the cut character: at
  // most 3, the longest a UTF-8 character has after its lead byte. Text that
  // is not UTF-8 is cut at `limit`.
  std::size_t end = limit;
  // text[end] is the first byte left out, and exists because the text is longer than `limit`. With
  // the bytes 61 C3 A9 and a limit of 2, text[2] is a continuation byte, so `end` moves to 1,
  // where the lead byte C3 stops it, and the result is "a".
  while (end > 0 && limit - end < 3 &&
         (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = limit;
  return text.substr(0, end);
}

std::string find_line_with_prefix(const std::string& text, const std::string& prefix) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // The length test matters when `prefix` itself holds a line feed: compare could then match
    // across the line's end.
    if (text.compare(start, prefix.size(), prefix) == 0 && end - start >= prefix.size()) {
      return text.substr(start, end - start);
    }
    // Stopping here covers a last line without a line feed. After a final line feed, `start`
    // equals the text size and one more, empty line is examined.
    if (end == text.size()) break;
    start = end + 1;
  }
  return std::string();
}

std::string deployed_sources_version(const std::string& probe_output) {
  std::string version = find_line_with_prefix(probe_output, "version=");
  if (version.empty()) return version;
  // 8 is the length of "version=". A line with nothing behind the sign gives the empty text, the
  // same as no such line at all.
  version.erase(0, 8);
  while (!version.empty() && (version.back() == '\r' || version.back() == ' ')) version.pop_back();
  return version;
}

std::string gateway_service_name(const std::string& gwserv) {
  // "3342" becomes "sapgw42", while "33000" has five characters and stays. The last two characters
  // are not tested for being digits.
  if (gwserv.size() == 4 && gwserv.compare(0, 2, "33") == 0) return "sapgw" + gwserv.substr(2);
  return gwserv;
}

void add_check_result(Diagnosis& d, const std::string& id, const std::string& title,
                      CheckStatus status, const std::string& detail, const std::string& remedy) {
  // DoctorCheck declares its status last, whereas the parameters have it before the detail; the
  // braces put the values into member order.
  d.checks.push_back(DoctorCheck{id, title, detail, remedy, status});
}

bool any_check_failed(const Diagnosis& d) {
  for (const DoctorCheck& c : d.checks) {
    // Unknown and warn do not count. diagnose records the registration allow-list as unknown in
    // every run, so counting unknown would make a ready result impossible.
    if (c.status == CheckStatus::fail) return true;
  }
  return false;
}

Diagnosis diagnose(const SetupOptions& o) {
  Diagnosis d;

  // The empty text stands for a refused version value as well as for a command that failed, so
  // both end in the same failed check.
  const std::string version = adt_version(o.adt_version);
  if (!version.empty()) {
    d.adt_available = true;
    add_check_result(d, "local.adt", "quib-adt available", CheckStatus::ok, version, "");
  } else {
    add_check_result(d, "local.adt", "quib-adt available", CheckStatus::fail,
                     "uvx quib-adt did not run",
                     std::string("Install uv (") + kUvDocsUrl +
                         ") so setup can deploy the ABAP objects." + kIndent +
                         "Without it, run `quib-rev setup --print-runbook` and do the steps by hand.");
  }

  const AdtConnection connection = connection_for(o);

  const char* adt_title = "ADT reachable, credentials accepted";
  if (!d.adt_available) {
    add_check_result(d, "sap.adt", adt_title, CheckStatus::unknown, "skipped: no quib-adt", "");
  } else {
    // What counts here is that the search succeeds, not that it finds something: a system without
    // the objects still proves that host and credentials work. The next check looks for the name
    // in the output.
    const AdtResult r = run_adt_command(connection, {"search", "ZCL_QUIB_REV_UTIL", "--max", "1"});
    if (r.exit_code == 0 && !r.failed) {
      d.adt_reachable = true;
      add_check_result(d, "sap.adt", adt_title, CheckStatus::ok,
                       o.sap_host + ":" + o.sap_port + " client " + o.sap_client + " as " +
                           o.sap_user,
                       "");
    } else {
      // When run_adt_command refused a connection value, the output is its refusal, so the reason
      // reaches the report through the same detail.
      add_check_result(d, "sap.adt", adt_title, CheckStatus::fail, cut_utf8(r.output, 300),
                       std::string("Check --sap-host/--sap-port/--sap-client and the credentials.") +
                           kIndent + "The ADT service must be active (SICF: /sap/bc/adt).");
    }
  }

  const char* objects_title = "quib-rev ABAP objects deployed";
  if (!d.adt_reachable) {
    add_check_result(d, "sap.objects", objects_title, CheckStatus::unknown,
                     "skipped: ADT not reachable", "");
  } else {
    const AdtResult r = run_adt_command(connection, {"search", "ZCL_QUIB_REV_UTIL", "--max", "5"});
    d.objects_deployed = r.exit_code == 0 && !r.failed &&
                         r.output.find("ZCL_QUIB_REV_UTIL") != std::string::npos;
    if (d.objects_deployed) {
      add_check_result(d, "sap.objects", objects_title, CheckStatus::ok, "ZCL_QUIB_REV_UTIL found",
                       "");
    } else {
      add_check_result(d, "sap.objects", objects_title, CheckStatus::fail,
                       "ZCL_QUIB_REV_UTIL not found", "Run `quib-rev setup` to deploy them.");
    }
  }

  const char* destination_title = "destination QUIB_REV answers (round trip)";
  // Declared outside the branch because the version check further down reads its output again
  // instead of running the class twice.
  AdtResult probe;
  if (!d.objects_deployed) {
    add_check_result(d, "sap.destination", destination_title, CheckStatus::unknown,
                     "skipped: probe class not deployed yet", "");
  } else {
    probe = adt_object_run(connection, "ZCL_QUIB_REV_DIAG");
    const AdtResult& r = probe;
    // The output text decides, not the exit status. A run that fails without saying "does not
    // exist" leaves probe_deployed true and is reported as a failed round trip, while a missing
    // class makes the result unknown.
    d.round_trip_ok = r.output.find("PONG") != std::string::npos;
    d.probe_deployed = r.output.find("does not exist") == std::string::npos;
    if (d.round_trip_ok) {
      add_check_result(d, "sap.destination", destination_title, CheckStatus::ok,
                       "STFC_CONNECTION returned PONG", "");
    } else if (d.probe_deployed) {
      add_check_result(
          d, "sap.destination", destination_title, CheckStatus::fail, cut_utf8(r.output, 300),
          std::string("The destination exists only if ZCL_QUIB_REV_SETUP has run, the server is") +
              kIndent + "running, and the gateway permits the registration. `quib-rev setup`" +
              kIndent + "does the first; the handout covers the third.");
    } else {
      add_check_result(d, "sap.destination", destination_title, CheckStatus::unknown,
                       "probe class ZCL_QUIB_REV_DIAG is not deployed, so the round trip is untested",
                       "`quib-rev setup` deploys it and then proves the round trip.");
    }
  }

  // The probe class names the version of the sources it came with, and setup
  // deploys it last, only once the other thirteen objects are active. Another
  // version means the ABAP side does not match this server: a CDC executor
  // from an older release, say, would stage nothing for log tables this
  // server provisions. Objects without the probe class are a deployment that
  // stopped half way, which matches no version.
  const char* version_title = "quib-rev ABAP objects match this server";
  if (!d.objects_deployed) {
    add_check_result(d, "sap.version", version_title, CheckStatus::unknown,
                     "skipped: probe class not deployed yet", "");
  } else {
    const std::string ours(abap_sources_version());
    const std::string deployed =
        d.probe_deployed ? deployed_sources_version(probe.output) : std::string();
    // Versions are compared for equality, with no notion of older or newer, so a newer deployment
    // is reported as outdated too. An absent version is empty here and is shown as "none".
    if (deployed == ours) {
      add_check_result(d, "sap.version", version_title, CheckStatus::ok, "version " + ours, "");
    } else {
      d.objects_outdated = true;
      d.deployed_version = deployed.empty() ? kNoVersion : cut_utf8(deployed, kVersionShown);
      add_check_result(d, "sap.version", version_title, CheckStatus::fail,
                       "ABAP objects outdated (deployed " + d.deployed_version + ", this server " +
                           ours + ")",
                       "Run `quib-rev setup` to update them.");
    }
  }

  // This needs neither quib-adt nor credentials, so it gives a result even when the checks above
  // were skipped.
  d.gateway_reachable = tcp_reachable(o.gwhost, o.gwserv, kGatewayTimeoutMs);
  add_check_result(
      d, "gateway.reachable", "gateway reachable from this machine",
      d.gateway_reachable ? CheckStatus::ok : CheckStatus::fail, o.gwhost + ":" + o.gwserv,
      d.gateway_reachable
          ? std::string()
          : std::string("Nothing can register until this host can open a TCP connection to the") +
                kIndent + "gateway. Check the host/port (--gwhost/--gwserv), firewalls and routing.");

  add_check_result(d, "gateway.reginfo", "gateway registration allow-list", CheckStatus::unknown,
                   "cannot be read remotely; proven only by an actual registration",
                   std::string("If registration is refused, add the reginfo line from the generated handout") +
                       kIndent + "and reload it in SMGW (no restart needed for a content change).");
  return d;
}

std::string render_doctor_text(const Diagnosis& d) {
  std::string out = "\nquib-rev doctor\n\n";
  for (const DoctorCheck& c : d.checks) {
    // The labels are all six characters wide, so the titles line up. The preset one serves the
    // unknown status.
    const char* label = "  ?   ";
    switch (c.status) {
      case CheckStatus::ok: label = "  ok  "; break;
      case CheckStatus::warn: label = " warn "; break;
      case CheckStatus::fail: label = " FAIL "; break;
      default: break;
    }
    out += std::string("[") + label + "] " + c.title + "\n";
    // Details carry quib-adt's output: no terminal sequence gets through.
    if (!c.detail.empty()) out += "        " + terminal_text(c.detail) + "\n";
    // A remedy is printed for unknown checks too, which is how the advice on the registration
    // allow-list gets into the report.
    if (c.status != CheckStatus::ok && !c.remedy.empty()) {
      out += "        \xe2\x86\x92 " + c.remedy + "\n";
    }
  }
  out += "\n";
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
std::size_t utf8_sequence_length(const std::string& text, std::size_t i) {
  // Bytes are read as unsigned because a plain char may be negative, and the range tests below
  // would then fail. The caller guarantees that `i` is inside the text.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = byte(i);
  std::size_t n;
  unsigned int code;
  if (b < 0x80) return 1;
  // C0 and C1 could only begin overlong forms, and lead bytes above F4 lie past the last code
  // point, so they are left out of the ranges.
  if (b >= 0xC2 && b <= 0xDF) { n = 2; code = b & 0x1F; }
  else if (b >= 0xE0 && b <= 0xEF) { n = 3; code = b & 0x0F; }
  else if (b >= 0xF0 && b <= 0xF4) { n = 4; code = b & 0x07; }
  else return 0;
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // The lead byte gives the top bits and each further byte adds six. For E2 86 92, `code` goes
    // from 2 to 0x86 to 0x2192.
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 3 && code < 0x800) || (n == 4 && code < 0x10000) || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string json_escape_doctor(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(text, i);
      if (n == 0) {
        out += "\xef\xbf\xbd";
        // One byte is skipped, not a presumed sequence length, so valid text right after a broken
        // sequence survives. E2 86 followed by "x" gives two replacement characters and then "x".
        ++i;
      } else {
        out.append(text, i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          // The escape takes six characters and a terminating zero, which fits into eight bytes.
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out;
}

std::string render_doctor_json(const Diagnosis& d) {
  std::string out = "{\"ready\":";
  // Uses the same test as the exit status of run_doctor, so "ready" is true exactly when that
  // status is 0.
  out += any_check_failed(d) ? "false" : "true";
  out += ",\"checks\":[";
  bool first = true;
  for (const DoctorCheck& c : d.checks) {
    if (!first) out += ",";
    first = false;
    const char* status = "unknown";
    switch (c.status) {
      case CheckStatus::ok: status = "ok"; break;
      case CheckStatus::warn: status = "warn"; break;
      case CheckStatus::fail: status = "fail"; break;
      default: break;
    }
    // The status is one of the fixed words above and goes in unescaped. Line feeds inside remedies
    // become \n escapes, which keeps the report on a single line.
    out += "{\"id\":\"" + json_escape_doctor(c.id) + "\",\"status\":\"" + status +
           "\",\"title\":\"" + json_escape_doctor(c.title) + "\",\"detail\":\"" +
           json_escape_doctor(c.detail) + "\",\"remedy\":\"" + json_escape_doctor(c.remedy) +
           "\"}";
  }
  out += "]}\n";
  return out;
}

void print_doctor_text(const Diagnosis& d) {
  const std::string text = render_doctor_text(d);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_doctor_json(const Diagnosis& d) {
  const std::string json = render_doctor_json(d);
  std::fwrite(json.data(), 1, json.size(), stdout);
  std::fflush(stdout);
}

int run_doctor(SetupOptions options) {
  // JSON output switches interaction off even at a terminal, as does the non_interactive option.
  const bool interactive = ::isatty(STDIN_FILENO) != 0 && !options.non_interactive && !options.json;
  resolve_settings(options, interactive);
  if (const std::string refusal = check_settings(options); !refusal.empty()) {
    std::fputs(("quib-rev doctor: " + refusal + "\n").c_str(), stderr);
    // Settings that are refused end with 2, before any check has run and with the message on
    // standard error. 1 is kept for a diagnosis that ran and found a failed check.
    return 2;
  }
  const Diagnosis d = diagnose(options);
  const bool failed = any_check_failed(d);
  if (options.json) {
    print_doctor_json(d);
  } else {
    print_doctor_text(d);
    std::fputs(failed ? "Not ready. Run `quib-rev setup` to fix what can be fixed\n"
                        "automatically, or `quib-rev setup --print-runbook` to do it by hand.\n\n"
                      : "Ready.\n\n",
               stdout);
    std::fflush(stdout);
  }
  return failed ? 1 : 0;
}

}  // namespace quib_rev
