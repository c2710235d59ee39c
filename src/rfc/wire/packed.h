// Packed decimal numbers (ABAP type P): 2n-1 digits and a sign nibble.
#pragma once

#include <cstdint>
#include <string>

#include "rfc/wire/abap_type.h"
#include "rfc/wire/bytes.h"
#include "rfc/wire/expected.h"

namespace quib_proto {

// Largest number of decimals bcd_to_text accepts.
inline constexpr std::uint32_t kMaxBcdDecimals = 65534;

// The packed number as text: "-" when the sign nibble is 0xD (zero too),
// digits without leading zeros, and "." before the last `decimals` digits
// (padded with zeros on the left to at least decimals + 1 digits). No bytes,
// or a digit nibble above 9, give the cannot-decode error for Bcd. Decimals
// above kMaxBcdDecimals are treated as kMaxBcdDecimals.
Expected<std::string, ValueError> bcd_to_text(ByteView bytes, std::uint32_t decimals);

}  // namespace quib_proto
