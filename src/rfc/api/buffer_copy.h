// Copying a value out into a caller's buffer, with the buffer rules the
// getters and conversions share. Each function clears the record on success
// and fills it on failure; a failure writes nothing into the buffer or length.
#pragma once

#include <cstdint>
#include <string_view>

#include "rfc/api/rfc.h"

namespace quib_proto {

// Converts the UTF-8 `text` to SAP UC and copies it into `buffer` of `size`
// units, with a 0 unit after it when `terminate`. Writes the unit count
// (without terminator) through `length` when not null.
RfcRc copy_text_out(std::string_view text, SAP_UC* buffer, std::uint32_t size,
                    std::uint32_t* length, bool terminate, RfcErrorInfo* error) noexcept;

// Copies `bytes` into `buffer` of `size` bytes, no terminator.
RfcRc copy_bytes_out(std::string_view bytes, SAP_RAW* buffer, std::uint32_t size,
                     std::uint32_t* length, RfcErrorInfo* error) noexcept;

}  // namespace quib_proto
