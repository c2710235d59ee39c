// ABAP Utclong timestamps: a little-endian 64-bit count v; 0 means no
// timestamp, otherwise v - 1 counts 100 ns intervals since 0001-01-01
// 00:00:00 (Julian calendar before 1582-10-15, Gregorian from then on).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quib_proto {

// "YYYY-MM-DD hh:mm:ss.fffffff" (the year at least 4 digits), or "" for 0.
// Every 64-bit value has a text.
std::string format_utclong(std::uint64_t v);
std::string format_utclong(std::span<const std::uint8_t, 8> bytes);

}  // namespace quib_proto
