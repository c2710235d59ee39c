/*
 * Gathers the caller's pairs into a map under lower-cased names, then starts from the default
 * configuration and lays the found values or fallbacks over it.
 */
#include "rfc/api/server_params.h"

#include <chrono>
#include <map>
#include <string>

#include "rfc/api/local_host.h"
#include "rfc/api/number_text.h"
#include "rfc/api/sapuc_text.h"

namespace quib_proto {
namespace {

// The pointer leads into the map and holds while the entry stays. Null means an absent key; an
// empty value is still found, so an empty gwhost does not fall back to "localhost".
const std::string* find(const std::map<std::string, std::string>& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<ServerSettings> server_settings_from(const RfcConnectionParameter* params,
                                                   std::uint32_t count) {
  if (params == nullptr || count == 0) return std::nullopt;
  std::map<std::string, std::string> named;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::optional<std::string> name = read_sapuc_text(params[i].name);
    std::optional<std::string> value = read_sapuc_text(params[i].value);
    if (!name || !value) continue;
    named[ascii_lower(*name)] = std::move(*value);
  }
  const std::string* program_id = find(named, "program_id");
  // Only a missing program_id ends here; register_at_gateway turns an empty one down.
  if (program_id == nullptr) return std::nullopt;

  ServerSettings settings;
  settings.config = default_server_config();
  settings.config.program_id = *program_id;
  const std::string* gwhost = find(named, "gwhost");
  settings.config.gateway_host = gwhost ? *gwhost : "localhost";
  const std::string* gwserv = find(named, "gwserv");
  settings.config.gateway_service = gwserv ? *gwserv : "3300";
  settings.config.local_host = local_host_name();
  // Replaces ServerConfig's 60 seconds, which shortens the wait until an idle worker sees a
  // shutdown.
  settings.config.io_timeout = std::chrono::seconds(5);
  settings.reg_count = parse_reg_count(find(named, "reg_count"));
  return settings;
}

}  // namespace quib_proto
