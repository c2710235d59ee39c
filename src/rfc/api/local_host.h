// The local host name a server announces at the gateway.
#pragma once

#include <string>

namespace quib_proto {

// HOSTNAME when set and non-empty, else COMPUTERNAME likewise, else the
// trimmed contents of /proc/sys/kernel/hostname when readable as text and
// non-empty, else "quib-proto".
std::string local_host_name();

// Same, with the file to read given (for tests).
std::string local_host_name_from(const char* hostname_file);

}  // namespace quib_proto
