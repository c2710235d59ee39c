// ServerConfig: what one server's registrations need to reach the gateway,
// and the time limits of its connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "rfc/wire/ni.h"

namespace quib_proto {

using Duration = std::chrono::nanoseconds;

struct ServerConfig {
  std::string gateway_host = "localhost";
  std::string gateway_service = "3300";  // a port, or "sapgw" and a number
  std::string program_id;
  std::string local_host = "localhost";
  Duration connect_timeout = std::chrono::seconds(30);
  // Read and write time-out of the socket; the longest an idle worker takes
  // to see a shutdown.
  Duration io_timeout = std::chrono::seconds(60);
  // How long the gateway may stay silent after the registration records
  // before the registration counts as accepted.
  Duration refusal_wait = std::chrono::seconds(2);
  // Inside a call (between its records) a read time-out is not idleness: the
  // worker keeps reading and gives the call up only after this long without
  // a byte.
  Duration call_stall_limit = std::chrono::seconds(60);
  // Pause after a failed registration attempt, and before registering again
  // when a connection ended less than this long after its registration.
  Duration retry_pause = std::chrono::seconds(1);
  // The largest request message a call may have (256 MiB, the largest NI
  // frame). A larger one is read to its end and answered with an ABAP
  // message naming the limit; the connection stays.
  std::uint64_t max_request_bytes = kNiPayloadLimit;
};

// The configuration with the defaults above.
ServerConfig default_server_config();

}  // namespace quib_proto
