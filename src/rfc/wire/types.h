// Conversion between the raw bytes of RFC_PRO parameter values and RfcValue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rfc/wire/abap_type.h"
#include "rfc/wire/bytes.h"
#include "rfc/wire/cpic.h"
#include "rfc/wire/expected.h"
#include "rfc/wire/value.h"

namespace quib_proto {

// Decodes the bytes of a request parameter by its ABAP type:
//   Char, Numc, Date, Time     Text, one ISO 8859-1 character per byte, untrimmed
//   String                     Text, UTF-8 with U+FFFD for invalid input, trailing U+0000 removed
//   Bcd                        Text, the packed number with `decimals` decimals
//   Float                      Float from 8 bytes, little-endian
//   Int1 / Int2 / Int4 / Int8  Int from 1 (unsigned) / 2 / 4 / 8 (signed, little-endian) bytes
//   DecFloat16 / DecFloat34    Text from 8 / 16 bytes
//   Utclong                    Text from 8 bytes
//   Byte, XString, Structure, DeepStructure, Table   Bytes, unchanged
// Bytes after those a type uses are ignored; too few bytes, an invalid packed
// number or an unrecognised type give a ValueError. Never reads past `bytes`.
Expected<RfcValue, ValueError> decode_request_value(ByteView bytes, AbapType type,
                                                    std::uint32_t decimals);

// The value to send for an export parameter: a String parameter's Text is
// moved into a make_utf8_reply value (sent as its UTF-8 and one terminating
// zero byte); every other combination is returned unchanged.
RfcValue terminate_string_export(AbapType type, RfcValue value);

// Byte form of a value in a reply field: Text as UTF-16LE, Int as 4 bytes
// little-endian (std::nullopt outside the signed 32-bit range), Float as its
// 8 bytes little-endian, Bytes unchanged, a make_utf8_reply Text as its
// UTF-8 and one zero byte.
std::optional<ByteBuffer> reply_value_bytes(const RfcValue& value);

// True when the value has a reply byte form (an Int must fit INT4).
bool has_reply_form(const RfcValue& value);

// Writes one field whose value is the reply byte form of `value`, without an
// intermediate copy for Bytes. Returns false, writing nothing, when the value
// has no reply form.
bool rfcpro_write_value(RfcProWriter& writer, std::uint16_t tag, const RfcValue& value);

}  // namespace quib_proto
