// The anonymous identity of this machine and the per-process session id.
//
// distinct_id is SHA-256("corvane-telemetry-v1:<source>:<input>") of the
// first usable input: the machine id, else the lowest network hardware
// address, else the random session id (then it changes with every run).
// Both are computed once per process, on first use, and never stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quib_rev {

struct TelemetryIdentity {
  std::string distinct_id;      // 64 lower-case hex characters
  std::string identity_source;  // "machine_id", "mac" or "ephemeral"
};

// The process's identity, computed by the first call (thread-safe).
const TelemetryIdentity& GetIdentity();
std::string GetDistinctId();
TelemetryIdentity ComputeIdentity();
TelemetryIdentity DeriveDistinctId(const std::string& machine_guid, const std::string& mac_address,
                                   const std::string& session_id);

// True when the text is empty or made only of '0', ':' and '-'.
bool IsBlankId(std::string_view id);

// QueryPrimaryMacAddress, or "00:00:00:00:00:00" when that throws.
std::string GetPrimaryMacAddress();
// The lowest non-blank hardware address of the network interfaces, or empty.
std::string QueryPrimaryMacAddress();
// Formats each address as lower-case hex bytes joined by '-', drops blank
// ones and returns the lowest in byte order (empty when none is left).
std::string PickPrimaryMacAddress(const std::vector<std::vector<std::uint8_t>>& addresses);

// The first line of the first of `paths` that has a non-empty one, at most
// 255 bytes; empty when none has.
std::string ReadMachineGuid(const std::vector<std::string>& paths);
// ReadMachineGuid of /etc/machine-id, then /var/lib/dbus/machine-id.
std::string ReadSystemMachineGuid();

// The process's random id, "%08x-%04x-%04x-%04x-%012llx" (thread-safe).
std::string GetSessionId();
// The session id text for the two 64-bit draws a and b.
std::string FormatSessionId(std::uint64_t a, std::uint64_t b);

// SHA-256 of the bytes as 64 lower-case hex characters.
std::string Sha256Hex(std::string_view data);

}  // namespace quib_rev
