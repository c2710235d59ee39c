// What the shell uses of the telemetry subsystem (banner, facade, switches),
// behind plain functions so the lifecycle reads without its types.
#pragma once

#include <cstdint>
#include <string>

namespace quib_rev {

// The project's web address and the fatal-error hint without its leading
// line feed.
std::string shell_repo_url();
std::string shell_report_hint();

void shell_show_banner();
// The variable's value, lower-cased, is "1", "true", "yes" or "on".
bool shell_env_truthy(const char* name);

// Enabled flag, sample rate, product and edition, the deployment and account
// groups, as the serve start-up sets them.
void shell_telemetry_start(bool no_telemetry);
void shell_telemetry_server_started(bool quack_enabled, std::int32_t reg_count);
void shell_telemetry_flush();

}  // namespace quib_rev
