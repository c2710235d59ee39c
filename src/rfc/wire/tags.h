// RFC_PRO field tags used by the call exchange.
#pragma once

#include <cstdint>

namespace quib_proto {

inline constexpr std::uint16_t TAG_END = 0xFFFF;              // end marker
inline constexpr std::uint16_t TAG_FUNCTION_NAME = 0x0130;    // request: function; reply: program ID
inline constexpr std::uint16_t TAG_PARAM_NAME = 0x0201;       // a parameter's name
inline constexpr std::uint16_t TAG_PARAM_VALUE = 0x0203;      // value of the named parameter
inline constexpr std::uint16_t TAG_REQUESTED_PARAM = 0x0205;  // an export the caller wants back
inline constexpr std::uint16_t TAG_TABLE_NAME = 0x0301;
inline constexpr std::uint16_t TAG_TABLE_NUMBER = 0x0330;  // from 1, big-endian u32
inline constexpr std::uint16_t TAG_TABLE_HEADER = 0x0302;  // row width, row count: big-endian u32 each
inline constexpr std::uint16_t TAG_TABLE_ROW = 0x0303;
inline constexpr std::uint16_t TAG_EXCEPTION_KEY = 0x0401;
inline constexpr std::uint16_t TAG_MESSAGE_END = 0x0402;
inline constexpr std::uint16_t TAG_MESSAGE_V1 = 0x0411;  // V2..V4 follow at 0x0412..0x0414
inline constexpr std::uint16_t TAG_MESSAGE_V2 = 0x0412;
inline constexpr std::uint16_t TAG_MESSAGE_V3 = 0x0413;
inline constexpr std::uint16_t TAG_MESSAGE_V4 = 0x0414;
inline constexpr std::uint16_t TAG_MESSAGE_CLASS = 0x0415;
inline constexpr std::uint16_t TAG_MESSAGE_TYPE = 0x0416;
inline constexpr std::uint16_t TAG_MESSAGE_NUMBER = 0x0417;
inline constexpr std::uint16_t TAG_REPLY_TRAILER = 0x0667;  // 8 zero bytes

}  // namespace quib_proto
