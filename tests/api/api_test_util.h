// Helpers shared by the RFC API tests.
#pragma once

#include <cstring>
#include <string>

#include "rfc/api/rfc.h"

namespace api_test {

// A record pre-filled with garbage, so clearing and filling are observable.
inline RfcErrorInfo dirty_record() {
  RfcErrorInfo info;
  std::memset(&info, 0x41, sizeof info);
  return info;
}

inline bool is_cleared(const RfcErrorInfo& info) {
  RfcErrorInfo zero;
  std::memset(&zero, 0, sizeof zero);
  return std::memcmp(&info, &zero, sizeof info) == 0;
}

// A record field's text (up to its first 0 unit or its end) as UTF-8 (ASCII
// suffices for the library's keys and messages).
template <std::size_t N>
std::string text_of(const SAP_UC (&field)[N]) {
  std::string out;
  for (std::size_t i = 0; i < N && field[i] != 0; ++i) {
    out.push_back(field[i] < 0x80 ? static_cast<char>(field[i]) : '?');
  }
  return out;
}

inline std::string key_of(const RfcErrorInfo& info) { return text_of(info.key); }
inline std::string message_of(const RfcErrorInfo& info) { return text_of(info.message); }

}  // namespace api_test
