// Reads arbitrary bytes as an RFC_PRO message, decodes every field value as
// each ABAP type, and checks that a re-written message reads back the same.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rfc/wire/wire.h"

using namespace quib_proto;

namespace {

const AbapType kTypes[] = {
    AbapType::Char,       AbapType::Numc,       AbapType::Date,      AbapType::Time,
    AbapType::Bcd,        AbapType::Float,      AbapType::Int1,      AbapType::Int2,
    AbapType::Int4,       AbapType::Int8,       AbapType::Byte,      AbapType::String,
    AbapType::XString,    AbapType::DecFloat16, AbapType::DecFloat34, AbapType::Utclong,
    AbapType::Structure,  AbapType::DeepStructure, AbapType::Table,  AbapType::unknown(0x78)};

void check_value(ByteView value, std::uint32_t decimals) {
  // The value decoders are loops over bytes; a long value adds time but no
  // new paths, so only its start is decoded.
  value = value.first(std::min<std::size_t>(value.size(), 4096));
  for (AbapType type : kTypes) {
    auto v = decode_request_value(value, type, decimals);
    if (!v) {
      (void)v.error().message();
      continue;
    }
    RfcValue exported = terminate_string_export(type, *v);
    RfcProWriter writer = rfcpro_writer_new();
    (void)rfcpro_write_value(writer, TAG_PARAM_VALUE, exported);
  }
  // Lossy UTF-8 is valid: converting it again changes nothing.
  std::string lossy = utf8_lossy(value);
  if (utf16_to_utf8(utf8_to_utf16(lossy)) != lossy) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView message(data, size);
  auto reader = rfcpro_reader_new(message);
  if (!reader) return 0;
  auto fields = rfcpro_read_fields(*reader);
  if (!fields) {
    (void)fields.error().message();
    return 0;
  }
  const std::uint32_t decimals = size > 0 ? data[0] % 40 : 0;
  RfcProWriter writer = rfcpro_writer_new();
  for (const RfcProField& f : *fields) {
    if (f.value.data() < data || f.value.data() + f.value.size() > data + size) std::abort();
    check_value(f.value, decimals);
    rfcpro_write_field(writer, f.tag, f.value);
  }
  auto rewritten = rfcpro_finish(std::move(writer));
  if (!rewritten) std::abort();
  // A first tag of D9 C6 with a length of C3xx reads as the optional header;
  // this program never writes such a tag, so that message is not compared.
  if (rewritten->size() >= 3 && (*rewritten)[0] == 0xD9 && (*rewritten)[1] == 0xC6 &&
      (*rewritten)[2] == 0xC3)
    return 0;
  auto again = rfcpro_reader_new(*rewritten);
  if (!again) std::abort();
  auto fields2 = rfcpro_read_fields(*again);
  if (!fields2 || fields2->size() != fields->size()) std::abort();
  for (std::size_t i = 0; i < fields->size(); ++i) {
    const auto& a = (*fields)[i];
    const auto& b = (*fields2)[i];
    if (a.tag != b.tag || a.value.size() != b.value.size()) std::abort();
    if (!a.value.empty() && std::memcmp(a.value.data(), b.value.data(), a.value.size()) != 0)
      std::abort();
  }
  return 0;
}
