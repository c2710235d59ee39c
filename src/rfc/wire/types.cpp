/*
 * Converts call parameter values in both directions: raw request bytes become an RfcValue chosen
 * by the ABAP type, and an RfcValue becomes the bytes of a reply field. Decoding checks the length
 * before it reads a fixed-width number and reports failure as a ValueError. Writing follows the
 * kind held in the value, not the ABAP type. A String export therefore has to go through
 * terminate_string_export before it is written, or its text leaves as UTF-16LE.
 */
#include "rfc/wire/types.h"

#include <bit>
#include <cstring>

#include "rfc/wire/decfloat.h"
#include "rfc/wire/packed.h"
#include "rfc/wire/utclong.h"
#include "rfc/wire/utf.h"

namespace quib_proto {
namespace {

std::int64_t load_le_signed(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  // Sign-extend from n bytes.
  const int shift = 64 - 8 * n;
  // The left shift puts the value's sign bit into bit 63 and the arithmetic right shift copies it
  // down. Bytes FE FF with n = 2 load as 0xFFFE, shift by 48 and come back as -2. n must be 1 to
  // 8, because a shift by 64 is undefined.
  return static_cast<std::int64_t>(v << shift) >> shift;
}

void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool fits_int4(std::int64_t v) { return v >= -2147483648LL && v <= 2147483647LL; }

}  // namespace

Expected<RfcValue, ValueError> decode_request_value(ByteView bytes, AbapType type,
                                                    std::uint32_t decimals) {
  const std::size_t n = bytes.size();
  auto cannot = [&] { return unexpected(ValueError::cannot_decode(type, n)); };
  auto integer = [&](std::size_t width) -> Expected<RfcValue, ValueError> {
    if (n < width) return cannot();
    return RfcValue::make_int(load_le_signed(bytes.data(), static_cast<int>(width)));
  };

  switch (type.kind()) {
    case AbapTypeKind::Char:
    case AbapTypeKind::Numc:
    case AbapTypeKind::Date:
    case AbapTypeKind::Time:
      return RfcValue::make_text(latin1_to_utf8(bytes));
    case AbapTypeKind::String: {
      std::string text = utf8_lossy(bytes);
      // Only zeros at the end go; one inside the text stays, and a text of nothing but zeros
      // becomes empty.
      std::size_t end = text.find_last_not_of('\0');
      text.resize(end == std::string::npos ? 0 : end + 1);
      return RfcValue::make_text(std::move(text));
    }
    case AbapTypeKind::Bcd: {
      auto text = bcd_to_text(bytes, decimals);
      if (!text) return unexpected(std::move(text).error());
      return RfcValue::make_text(std::move(*text));
    }
    case AbapTypeKind::Float: {
      if (n < 8) return cannot();
      return RfcValue::make_float(std::bit_cast<double>(load_le64(bytes.data())));
    }
    case AbapTypeKind::Int1:
      if (n < 1) return cannot();
      // Read directly because Int1 is unsigned: 0xFF gives 255, where the integer helper would
      // sign-extend it to -1.
      return RfcValue::make_int(bytes[0]);
    case AbapTypeKind::Int2:
      return integer(2);
    case AbapTypeKind::Int4:
      return integer(4);
    case AbapTypeKind::Int8:
      return integer(8);
    case AbapTypeKind::DecFloat16: {
      if (n < 8) return unexpected(ValueError::decfloat_length(8, n));
      // The length check has to come first, since first(8) requires at least 8 bytes.
      auto v = decode_decfloat16(bytes.first(8));
      if (!v) return unexpected(std::move(v).error());
      return RfcValue::make_text(format_decfloat(*v));
    }
    case AbapTypeKind::DecFloat34: {
      if (n < 16) return unexpected(ValueError::decfloat_length(16, n));
      auto v = decode_decfloat34(bytes.first(16));
      if (!v) return unexpected(std::move(v).error());
      return RfcValue::make_text(format_decfloat(*v));
    }
    case AbapTypeKind::Utclong:
      if (n < 8) return cannot();
      return RfcValue::make_text(format_utclong(bytes.first<8>()));
    case AbapTypeKind::Byte:
    case AbapTypeKind::XString:
    case AbapTypeKind::Structure:
    case AbapTypeKind::DeepStructure:
    case AbapTypeKind::Table:
      return RfcValue::make_bytes(bytes);
    case AbapTypeKind::Unknown:
      break;
  }
  return cannot();
}

RfcValue terminate_string_export(AbapType type, RfcValue value) {
  if (type != AbapType::String || !value.is_text()) return value;
  // Moved, not copied: the terminating zero is the one the text keeps.
  return RfcValue::make_utf8_reply(std::move(value.text()));
}

bool has_reply_form(const RfcValue& value) {
  // An Int outside this range is also what makes reply_value_bytes return std::nullopt, so the two
  // tests must change together.
  return !value.is_int() || fits_int4(value.int_value());
}

std::optional<ByteBuffer> reply_value_bytes(const RfcValue& value) {
  switch (value.kind()) {
    case RfcValue::Kind::Text: {
      if (!value.is_utf8_reply()) return encode_utf16le(value.text());
      const ByteView bytes = value.utf8_reply_bytes();
      return ByteBuffer(bytes.begin(), bytes.end());
    }
    case RfcValue::Kind::Int: {
      if (!fits_int4(value.int_value())) return std::nullopt;
      ByteBuffer out(4);
      // The range check makes this narrowing lossless: -2 becomes 0xFFFFFFFE and goes out as FE FF
      // FF FF.
      store_le32(out.data(), static_cast<std::uint32_t>(value.int_value()));
      return out;
    }
    case RfcValue::Kind::Float: {
      ByteBuffer out(8);
      store_le64(out.data(), std::bit_cast<std::uint64_t>(value.float_value()));
      return out;
    }
    case RfcValue::Kind::Bytes:
      return value.bytes();
  }
  return std::nullopt;
}

bool rfcpro_write_value(RfcProWriter& writer, std::uint16_t tag, const RfcValue& value) {
  if (value.is_bytes()) {
    rfcpro_write_field(writer, tag, value.bytes());
    return true;
  }
  if (value.is_utf8_reply()) {
    rfcpro_write_field(writer, tag, value.utf8_reply_bytes());
    return true;
  }
  // What remains here is UTF-16LE text, Int and Float, which need a converted buffer. Failure
  // returns before the writer is touched, so no partial field is left behind.
  auto bytes = reply_value_bytes(value);
  if (!bytes) return false;
  rfcpro_write_field(writer, tag, *bytes);
  return true;
}

}  // namespace quib_proto
