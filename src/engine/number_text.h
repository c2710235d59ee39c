// Internal: numbers written exactly as DuckDB writes them as text, without
// going through DuckDB's Value or string cast.
#pragma once

#include <cstddef>

namespace quib_rev {

// Shortest round-trip digits; fixed notation for decimal exponents -4..15
// (with ".0" when integral), else d.ddde+XX. Only for finite values.
// 'out' needs 32 bytes. Returns the length written.
std::size_t format_double(double v, char* out);

}  // namespace quib_rev
