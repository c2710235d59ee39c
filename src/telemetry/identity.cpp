/*
 * Derives a stable anonymous id for the machine and a random id for the process. ComputeIdentity
 * gathers the session id, the hardware address and the machine id, and DeriveDistinctId hashes the
 * best usable one. Failed lookups come back as blank text instead of errors, which moves the
 * choice on to the next source. GetIdentity and GetSessionId keep their results in function
 * statics, so later calls do no system access.
 */
#include "telemetry/identity.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

namespace quib_rev {
namespace {

// Part of every hashed text: changing it gives every machine a new id.
constexpr const char* kIdPrefix = "corvane-telemetry-v1";

// A null separator joins the digits directly. The bytes 0x0a 0xff with "-" give "0a-ff".
std::string HexBytes(const unsigned char* data, size_t n, const char* sep) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && sep) out += sep;
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0f];
  }
  return out;
}

// Releases the getifaddrs list on every path out.
struct IfAddrsList {
  ifaddrs* head = nullptr;
  ~IfAddrsList() {
    if (head) freeifaddrs(head);
  }
};

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest returns 1 on success; the length check guarantees callers exactly 64 characters.
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    throw std::runtime_error("SHA-256 failed");
  }
  return HexBytes(digest, len, nullptr);
}

// Also matches the all-zero address that GetPrimaryMacAddress returns on failure, so that
// placeholder is never hashed as if it were a real address.
bool IsBlankId(std::string_view id) {
  return id.find_first_not_of("0:-") == std::string_view::npos;
}

TelemetryIdentity DeriveDistinctId(const std::string& machine_guid, const std::string& mac_address,
                                   const std::string& session_id) {
  std::string prefix = kIdPrefix;
  if (!IsBlankId(machine_guid)) {
    // The source name is hashed too, so the same text used as a machine id and as an address gives
    // different ids.
    return {Sha256Hex(prefix + ":machine_id:" + machine_guid), "machine_id"};
  }
  if (!IsBlankId(mac_address)) {
    return {Sha256Hex(prefix + ":mac:" + mac_address), "mac"};
  }
  return {Sha256Hex(prefix + ":ephemeral:" + session_id), "ephemeral"};
}

std::string PickPrimaryMacAddress(const std::vector<std::vector<std::uint8_t>>& addresses) {
  std::vector<std::string> usable;
  for (const auto& bytes : addresses) {
    std::string text = HexBytes(bytes.data(), bytes.size(), "-");
    if (text.find_first_not_of("0-") == std::string::npos) continue;  // empty or all zero
    usable.push_back(std::move(text));
  }
  if (usable.empty()) return "";
  // Taking the lowest makes the result independent of the order in which the system lists the
  // interfaces. Lower-case hex with fixed width sorts like the bytes: "00-1b-.." comes before
  // "02-42-..".
  return *std::min_element(usable.begin(), usable.end());
}

std::string QueryPrimaryMacAddress() {
  IfAddrsList list;
  if (getifaddrs(&list.head) != 0) return "";
  std::vector<std::vector<std::uint8_t>> addresses;
  for (ifaddrs* it = list.head; it != nullptr; it = it->ifa_next) {
    // An interface may have no address at all, and only its AF_PACKET entry carries the hardware
    // address; the others hold IP addresses.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    // sll_addr has room for 8 bytes but the stated length can be larger (InfiniBand uses 20), so
    // only the first 8 are read.
    size_t len = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
    addresses.emplace_back(ll->sll_addr, ll->sll_addr + len);
  }
  return PickPrimaryMacAddress(addresses);
}

std::string GetPrimaryMacAddress() {
  try {
    return QueryPrimaryMacAddress();
  } catch (const std::exception&) {
    return "00:00:00:00:00:00";
  }
}

std::string ReadMachineGuid(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string line;
    std::getline(in, line);
    // getline removes only '\n'. A line holding just '\r' becomes empty here and the next path is
    // tried.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 255) line.resize(255);
    if (!line.empty()) return line;
  }
  return "";
}

std::string ReadSystemMachineGuid() {
  return ReadMachineGuid({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

std::string FormatSessionId(std::uint64_t a, std::uint64_t b) {
  // The text takes 36 characters and the terminator. For a = 0x0123456789abcdef and b =
  // 0xfedcba9876543210 it is "01234567-89ab-cdef-fedc-ba9876543210".
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                static_cast<unsigned>(b >> 48),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

std::string GetSessionId() {
  // Never destroyed: events may still be built while the process exits.
  static const std::string* session = [] {
    std::random_device device;
    std::mt19937_64 rng(static_cast<std::uint32_t>(device()));
    // Separate statements fix the order of the draws; as function arguments their order would be
    // unspecified.
    std::uint64_t a = rng();
    std::uint64_t b = rng();
    return new std::string(FormatSessionId(a, b));
  }();
  return *session;
}

TelemetryIdentity ComputeIdentity() {
  std::string session = GetSessionId();
  std::string mac = GetPrimaryMacAddress();
  std::string guid = ReadSystemMachineGuid();
  return DeriveDistinctId(guid, mac, session);
}

const TelemetryIdentity& GetIdentity() {
  // If the computation throws, the static stays unset and the next call tries again.
  static const TelemetryIdentity* identity = new TelemetryIdentity(ComputeIdentity());
  return *identity;
}

std::string GetDistinctId() { return GetIdentity().distinct_id; }

}  // namespace quib_rev
