/*
 * Shows a boxed notice on standard error, normally at most once a day and only to a user at a
 * terminal, and supplies the environment tests and address texts used around it. ShowBanner runs
 * through its reasons to stay silent, then asks for a state file whose modification time records
 * the last showing. If no state path can be had, a process-wide flag limits the notice to once per
 * process. The state file is rewritten and the event reported only after the box is printed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <ostream>

#include "telemetry/client.h"
#include "telemetry/telemetry.h"

#ifndef QUIB_REV_REPO_URL
#define QUIB_REV_REPO_URL "https://github.com/corvane/quib-rev"
#endif

namespace quib_rev {

const BannerInfo kBannerInfo = {"quib-rev", "2026.08.31", QUIB_REV_REPO_URL};

namespace {

constexpr long kSecondsPerDay = 86400;

// Set when the banner was shown without a state file to remember it by.
bool g_banner_shown_without_state = false;

bool EnvNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// mkdir that accepts an existing folder.
bool EnsureFolder(const std::string& path) {
  // mkdir creates only the last part of the path, so a parent folder has to be made by an earlier
  // call.
  return ::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}

std::size_t CodePoints(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) {
    // UTF-8 continuation bytes have the bit form 10xxxxxx; skipping them counts characters, so the
    // two bytes 0xc3 0xa9 count as one.
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  }
  return n;
}

// Whether a banner last shown at `path`'s modification time is due again.
bool BannerDue(const std::string& path) {
  struct stat st {};
  // A file that cannot be examined, as before the first showing, makes the banner due.
  if (::stat(path.c_str(), &st) != 0) return true;
  long long age = static_cast<long long>(std::time(nullptr)) - static_cast<long long>(st.st_mtime);
  // An age of 86399 seconds is too recent and 86400 is due. A negative age, from a file time in
  // the future, also counts as due, so a clock set back does not silence the banner.
  return !(age >= 0 && age < kSecondsPerDay);
}

}  // namespace

bool EnvTruthy(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return false;
  std::string value = v;
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

bool EnvNotFalse(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return false;
  std::string value = v;
  // Unlike EnvTruthy, this accepts any non-empty value outside the list, so "1" and "please" both
  // count. The comparison is case-sensitive.
  return value != "0" && value != "false" && value != "FALSE" && value != "no";
}

std::string IssuesUrl(const BannerInfo& info) { return std::string(info.repo_url) + "/issues"; }

std::string ReportHint(const BannerInfo& info) {
  return "\n-> Unexpected? Please report it: " + IssuesUrl(info);
}

std::string BannerStatePath(const std::string& name) {
  std::string base;
  if (EnvNonEmpty("USERPROFILE")) {
    base = std::getenv("USERPROFILE");
  } else if (const char* appdata = std::getenv("APPDATA")) {
    base = appdata;
  } else if (const char* home = std::getenv("HOME")) {
    base = home;
  }
  if (base.empty()) return "";
  std::string folder = base + "/.duckdb";
  // The outer folder must exist before the inner one can be made. Failure at either step gives an
  // empty path, which ShowBanner takes as having no state file.
  if (!EnsureFolder(folder)) return "";
  folder += "/corvane_banner";
  if (!EnsureFolder(folder)) return "";
  return folder + "/" + name;
}

std::vector<std::string> BannerLines(const BannerInfo& info) {
  std::string repo = info.repo_url;
  return {
      std::string(info.name) + " " + info.version,
      "",
      "Hit a bug or something unexpected? Please tell us --",
      "every issue makes the next release better:",
      "  " + IssuesUrl(info),
      "* If it saved you time, a star helps others find it:",
      "  " + repo,
      "",
      "(silence this: CORVANE_NO_BANNER=1)",
  };
}

void PrintBox(const std::vector<std::string>& lines, std::ostream& out) {
  std::size_t width = 0;
  // Width is measured in characters, since byte lengths would misalign the right border on
  // non-ASCII lines.
  for (const auto& line : lines) width = std::max(width, CodePoints(line));
  std::string border = "+" + std::string(width + 2, '-') + "+\n";
  out << border;
  for (const auto& line : lines) {
    // The subtraction cannot wrap because width is the maximum over these same lines. With width
    // 5, "abc" gets two padding spaces and the border has seven dashes.
    out << "| " << line << std::string(width - CodePoints(line), ' ') << " |\n";
  }
  out << border;
  out.flush();
}

void TrackBannerShown(const BannerInfo& info, const std::string& surface) {
  TelemetryClient& client = TelemetryClient::Instance();
  if (!client.GetEnabled()) return;
  TelemetryProperties props;
  props.emplace("extension", TelemetryValue(info.name));
  props.emplace("extension_version", TelemetryValue(info.version));
  props.emplace("repo", TelemetryValue(info.repo_url));
  props.emplace("surface", TelemetryValue(surface));
  client.Capture("banner_shown", std::move(props));
}

void ShowBanner(const BannerInfo& info, bool quiet) {
  if (quiet) return;
  if (!::isatty(STDOUT_FILENO)) return;
  if (EnvNotFalse("CORVANE_NO_BANNER") || EnvNotFalse("NO_BANNER")) return;
  static const char* const kCiVars[] = {"CI",          "GITHUB_ACTIONS",   "GITLAB_CI",
                                        "BUILDKITE",   "JENKINS_URL",      "TEAMCITY_VERSION",
                                        "DUCKDB_TEST_RUNNER", "CORVANE_TEST"};
  for (const char* name : kCiVars) {
    // Any non-empty value suppresses the banner here, so even CI=false does.
    if (EnvNonEmpty(name)) return;
  }
  // The box goes to standard error, so that stream must be a terminal as well as standard output.
  if (!::isatty(STDERR_FILENO)) return;

  std::string path = BannerStatePath(info.name);
  if (!path.empty()) {
    if (!BannerDue(path)) return;
  } else {
    if (g_banner_shown_without_state) return;
    g_banner_shown_without_state = true;
  }

  PrintBox(BannerLines(info), std::cerr);
  if (!path.empty()) {
    // Rewriting the file renews the modification time that BannerDue reads. If it cannot be
    // opened, nothing is reported and the showing goes unrecorded.
    std::ofstream state(path, std::ios::out | std::ios::trunc);
    if (state) state << "1\n";
  }
  TrackBannerShown(info, "process_start");
}

}  // namespace quib_rev
