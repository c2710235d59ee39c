// Reading RfcCreateServer's connection parameters into a server's settings.
#pragma once

#include <cstdint>
#include <optional>

#include "rfc/api/rfc.h"
#include "rfc/server/config.h"

namespace quib_proto {

struct ServerSettings {
  ServerConfig config;
  std::uint64_t reg_count = 1;  // number of parallel gateway registrations
};

// Names are matched case-insensitively (ASCII); a later pair replaces an
// earlier one of the same name; a pair with a null name or value is skipped;
// unknown names are ignored. Recognised: program_id (required; an empty value
// is accepted), gwhost ("localhost"), gwserv ("3300"), reg_count (1). The
// local host name is filled in and the I/O time-out is 5 seconds. Returns
// none when the array is null, the count is 0 or no program_id is given.
std::optional<ServerSettings> server_settings_from(const RfcConnectionParameter* params,
                                                   std::uint32_t count);

}  // namespace quib_proto
