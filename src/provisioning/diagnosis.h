// The diagnosis of the SAP side: seven checks in a fixed order, each with a
// status, a detail and a remedy, and the doctor's text and JSON reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "provisioning/provisioning.h"

namespace quib_rev {

enum class CheckStatus : std::int32_t { ok = 0, warn = 1, fail = 2, unknown = 3 };

struct DoctorCheck {
  std::string id;
  std::string title;
  std::string detail;
  std::string remedy;
  CheckStatus status = CheckStatus::unknown;
};

struct Diagnosis {
  std::vector<DoctorCheck> checks;  // in the order the checks ran
  bool adt_available = false;
  bool adt_reachable = false;
  bool objects_deployed = false;
  bool probe_deployed = false;
  bool round_trip_ok = false;
  bool gateway_reachable = false;
  // The probe class carries another version of the ABAP sources than this
  // program, or none (deployed before the objects carried one).
  bool objects_outdated = false;
  std::string deployed_version;  // as the probe printed it; "none" when it printed none
};

// The web address named in the remedy when quib-adt cannot run.
inline constexpr const char kUvDocsUrl[] = "https://docs.astral.sh/uv/";

// Runs the seven checks against the resolved settings. Never fails itself.
Diagnosis diagnose(const SetupOptions& options);

void add_check_result(Diagnosis& diagnosis, const std::string& id, const std::string& title,
                      CheckStatus status, const std::string& detail, const std::string& remedy);

// True when any check has status fail.
bool any_check_failed(const Diagnosis& diagnosis);

std::string render_doctor_text(const Diagnosis& diagnosis);
// One line of JSON that stays valid for any bytes in the texts.
std::string render_doctor_json(const Diagnosis& diagnosis);
void print_doctor_text(const Diagnosis& diagnosis);
void print_doctor_json(const Diagnosis& diagnosis);

// Escapes one text for the JSON report: \t \n \" \\ as two characters, a
// carriage return dropped, every other byte below 0x20 as \u00XX, and bytes
// that are not UTF-8 replaced by U+FFFD.
std::string json_escape_doctor(const std::string& text);

// The first `limit` bytes of `text`, shortened so no UTF-8 character is cut.
std::string cut_utf8(const std::string& text, std::size_t limit);

// The first line of `text` that begins with `prefix`, without its line feed
// (a carriage return at its end stays); the empty text when none does.
std::string find_line_with_prefix(const std::string& text, const std::string& prefix);

// The version of the ABAP sources that the output of the probe class
// ZCL_QUIB_REV_DIAG names on its "version=" line, trailing blanks and
// carriage returns removed; the empty text when there is no such line.
std::string deployed_sources_version(const std::string& probe_output);

// "33nn" becomes "sapgwnn"; every other text is returned unchanged.
std::string gateway_service_name(const std::string& gwserv);

// Opens and closes a TCP connection to host:service, trying each resolved
// address with a time-out of `timeout_ms` per address.
bool tcp_reachable(const std::string& host, const std::string& service, int timeout_ms);

}  // namespace quib_rev
