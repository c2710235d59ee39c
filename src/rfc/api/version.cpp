// RfcGetVersion: the library's version text and numbers.
#include <charconv>
#include <string>
#include <string_view>

#include "rfc/api/rfc.h"

namespace {

constexpr std::string_view kVersionNumber = "0.0.1";

// Built on first use and kept for the life of the process, so every call
// returns the same pointer.
const std::u16string& version_text() {
  static const std::u16string* text = new std::u16string(u"quib-proto 0.0.1");
  return *text;
}

// The i-th "."-separated part of the version number as an unsigned 32-bit
// decimal; a missing part or one that does not read gives 0.
std::uint32_t version_part(std::size_t index) {
  std::string_view rest = kVersionNumber;
  for (std::size_t i = 0; i < index; ++i) {
    std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return 0;
    rest.remove_prefix(dot + 1);
  }
  std::string_view part = rest.substr(0, rest.find('.'));
  std::uint32_t value = 0;
  auto res = std::from_chars(part.data(), part.data() + part.size(), value);
  if (res.ec != std::errc() || res.ptr != part.data() + part.size()) return 0;
  return value;
}

}  // namespace

const SAP_UC* RfcGetVersion(std::uint32_t* major, std::uint32_t* minor,
                            std::uint32_t* patch) noexcept {
  if (major != nullptr) *major = version_part(0);
  if (minor != nullptr) *minor = version_part(1);
  if (patch != nullptr) *patch = version_part(2);
  return version_text().c_str();
}
