// Writing the caller's error record. The library writes it in two ways only:
// fill (every failing call) and clear (success of the accessors and
// conversions). A null record pointer is allowed everywhere.
#pragma once

#include <string_view>

#include "rfc/api/rfc.h"

namespace quib_proto {

// Zeroes the record, sets code and group, and writes key and message
// converted to UTF-16, cut after 127 and 511 units so both stay terminated.
void fill_error(RfcErrorInfo* error, RfcRc code, RfcErrorGroup group, std::string_view key,
                std::string_view message) noexcept;

// Zeroes the whole record.
void clear_error(RfcErrorInfo* error) noexcept;

// Fills the record with `code`, the code's own key and group, and `message`;
// returns `code`.
RfcRc fail(RfcErrorInfo* error, RfcRc code, std::string_view message) noexcept;

// Code 20 with the key "RFC_BUFFER_TOO_SMALL"; returns RFC_INVALID_PARAMETER.
RfcRc fail_buffer_too_small(RfcErrorInfo* error, std::string_view message) noexcept;

// The key the library writes for a code ("RFC_INVALID_HANDLE", ...).
std::string_view error_key(RfcRc code) noexcept;

}  // namespace quib_proto
