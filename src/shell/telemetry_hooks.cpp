/*
 * Forwards the shell's banner, switch and usage-report calls to the telemetry subsystem, or, in a
 * build without it, answers them with a local address, hint and truth test and with empty
 * functions. Both branches define the same functions, so callers need no conditional code. With
 * telemetry built in, the start, server-started and flush calls share the one ServerTelemetry
 * instance, which start configures first.
 */
#include "shell/telemetry_hooks.h"

#include "shell/shell.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "config/numeric_settings.h"

#if QUIB_HAVE_TELEMETRY
#include "telemetry/telemetry.h"
#endif

namespace quib_rev {

namespace {

// Set means present with a non-empty value.
const char* env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

std::string repo_url() { return shell_repo_url(); }

#if QUIB_HAVE_TELEMETRY

std::string shell_repo_url() { return kBannerInfo.repo_url; }

std::string shell_report_hint() {
  std::string hint = ReportHint(kBannerInfo);
  // ReportHint begins with a line feed; dropping it makes this text match the form the other
  // branch returns.
  if (!hint.empty() && hint.front() == '\n') hint.erase(0, 1);
  return hint;
}

void shell_show_banner() { ShowBanner(kBannerInfo, false); }

bool shell_env_truthy(const char* name) { return EnvTruthy(name); }

void shell_telemetry_start(bool no_telemetry) {
  ServerTelemetry& t = ServerTelemetry::Instance();
  // The switch comes first, so a run with no_telemetry is already off when Init and the identify
  // calls follow.
  t.SetEnabled(!no_telemetry);
  // Checked at start with the other numeric settings: a rate that is set
  // here is one the table accepts.
  if (env_set("QUIB_REV_TELEMETRY_SAMPLE_RATE") != nullptr) {
    t.SetSampleRate(numeric_setting_share("QUIB_REV_TELEMETRY_SAMPLE_RATE"));
  }
  const char* edition = env_set("QUIB_REV_EDITION");
  t.Init("2026.08.31", edition != nullptr ? edition : "oss");
  t.IdentifyDeployment();
  // Without a non-empty license variable no account group is set, and the deployment stands alone.
  if (const char* license = env_set("QUIB_REV_LICENSE_ID")) t.IdentifyAccount(license);
}

void shell_telemetry_server_started(bool quack_enabled, std::int32_t reg_count) {
  ServerTelemetry::Instance().TrackServerStarted(quack_enabled, reg_count);
}

void shell_telemetry_flush() { ServerTelemetry::Instance().Flush(); }

#else  // a build without the telemetry subsystem

std::string shell_repo_url() { return QUIB_REV_REPO_URL; }
std::string shell_report_hint() {
  return std::string("-> Unexpected? Please report it: ") + QUIB_REV_REPO_URL + "/issues";
}
void shell_show_banner() {}
bool shell_env_truthy(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  std::string s(v);
  // tolower is undefined for negative values other than EOF, which a plain char above 0x7f can be,
  // hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "1" || s == "true" || s == "yes" || s == "on";
}
// The otherwise pointless mention of env_set counts as a use, which avoids an unused-function
// warning in this branch.
void shell_telemetry_start(bool) { (void)env_set; }
void shell_telemetry_server_started(bool, std::int32_t) {}
void shell_telemetry_flush() {}

#endif

}  // namespace quib_rev
