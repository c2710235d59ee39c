// The field accessors a server function uses during a call: RfcGetChars,
// RfcGetString, RfcGetStringLength, RfcGetXString, RfcSetChars, RfcSetString,
// RfcSetXString. Each takes the `function_handles` lock for one lookup or one
// store only; conversion and copying happen outside it.
#include <memory>
#include <optional>
#include <string>

#include "rfc/api/buffer_copy.h"
#include "rfc/api/error_record.h"
#include "rfc/api/number_text.h"
#include "rfc/api/registries.h"
#include "rfc/api/rfc.h"
#include "rfc/api/rfc_utf8.h"
#include "rfc/api/sapuc_text.h"
#include "rfc/api/trace.h"
#include "rfc/wire/utf.h"

using namespace quib_proto;

namespace {

// The text form of a value as the SAP UC getters show it. A Text value is
// viewed in place; other kinds are rendered into `scratch`.
std::string_view text_form(const RfcValue& value, std::string& scratch) {
  switch (value.kind()) {
    case RfcValue::Kind::Text: return value.text();
    case RfcValue::Kind::Int: scratch = int_to_text(value.int_value()); break;
    case RfcValue::Kind::Float: scratch = float_to_text(value.float_value()); break;
    case RfcValue::Kind::Bytes: scratch = bytes_to_hex(value.bytes().data(), value.bytes().size()); break;
  }
  return scratch;
}

// Number of SAP UC units of a UTF-8 text, counted without converting.
std::uint64_t sapuc_length(std::string_view text) { return utf8_to_utf16_length(text); }

// The start of every getter. On success `value` holds the stored value; on
// failure the record is filled and the code is returned.
RfcRc get_field(RfcFunctionHandle function, const SAP_UC* name, ValueRef& value,
                RfcErrorInfo* error) {
  std::optional<std::string> field = read_sapuc_text(name);
  if (!field) return fail(error, RFC_INVALID_PARAMETER, "no field name");
  value = lookup_field(function, ascii_upper(*field));
  if (value == nullptr) {
    if (trace_enabled()) trace_line("MISS " + *field);
    return fail(error, RFC_NOT_FOUND, *field + " is not set");
  }
  return RFC_OK;
}

// The body of every setter, after the value was built.
RfcRc set_field(RfcFunctionHandle function, const SAP_UC* name, ValueRef value,
                RfcErrorInfo* error) {
  std::optional<std::string> field = read_sapuc_text(name);
  if (!field) return fail(error, RFC_INVALID_PARAMETER, "no field name");
  if (!store_field(function, ascii_upper(*field), std::move(value))) {
    return fail(error, RFC_INVALID_HANDLE,
                "the handle is not one this library issued, or has been closed");
  }
  clear_error(error);
  return RFC_OK;
}

RfcRc set_text(RfcFunctionHandle function, const SAP_UC* name, const SAP_UC* text,
               std::uint32_t length, RfcErrorInfo* error) {
  std::string utf8 = text == nullptr ? std::string() : sapuc_to_utf8(std::u16string_view(text, length));
  return set_field(function, name, make_value(RfcValue::make_text(std::move(utf8))), error);
}

}  // namespace

RfcRc RfcGetChars(RfcFunctionHandle function, const SAP_UC* name, SAP_UC* buffer,
                  std::uint32_t buffer_length, RfcErrorInfo* error) noexcept {
  ValueRef value;
  if (RfcRc rc = get_field(function, name, value, error); rc != RFC_OK) return rc;
  std::string scratch;
  return copy_text_out(text_form(*value, scratch), buffer, buffer_length, nullptr, false, error);
}

RfcRc RfcGetString(RfcFunctionHandle function, const SAP_UC* name, SAP_UC* buffer,
                   std::uint32_t buffer_length, std::uint32_t* string_length,
                   RfcErrorInfo* error) noexcept {
  ValueRef value;
  if (RfcRc rc = get_field(function, name, value, error); rc != RFC_OK) return rc;
  std::string scratch;
  return copy_text_out(text_form(*value, scratch), buffer, buffer_length, string_length, true, error);
}

RfcRc RfcGetStringLength(RfcFunctionHandle function, const SAP_UC* name,
                         std::uint32_t* string_length, RfcErrorInfo* error) noexcept {
  ValueRef value;
  if (RfcRc rc = get_field(function, name, value, error); rc != RFC_OK) return rc;
  std::string scratch;
  std::uint64_t n = value->is_bytes() ? value->bytes().size() : sapuc_length(text_form(*value, scratch));
  if (string_length != nullptr) *string_length = static_cast<std::uint32_t>(n);
  clear_error(error);
  return RFC_OK;
}

RfcRc RfcGetXString(RfcFunctionHandle function, const SAP_UC* name, SAP_RAW* buffer,
                    std::uint32_t buffer_length, std::uint32_t* xstring_length,
                    RfcErrorInfo* error) noexcept {
  ValueRef value;
  if (RfcRc rc = get_field(function, name, value, error); rc != RFC_OK) return rc;
  if (value->is_bytes()) {
    const ByteBuffer& bytes = value->bytes();
    return copy_bytes_out(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                          buffer, buffer_length, xstring_length, error);
  }
  std::string scratch;
  return copy_bytes_out(text_form(*value, scratch), buffer, buffer_length, xstring_length, error);
}

RfcRc RfcGetXStringView(RfcFunctionHandle function, const SAP_UC* name,
                        std::shared_ptr<const void>* keep, std::string_view* bytes,
                        RfcErrorInfo* error) noexcept {
  ValueRef value;
  if (RfcRc rc = get_field(function, name, value, error); rc != RFC_OK) return rc;
  if (keep == nullptr || bytes == nullptr) return fail(error, RFC_INVALID_PARAMETER, "no buffer");
  if (value->is_bytes()) {
    const ByteBuffer& b = value->bytes();
    *bytes = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    *keep = std::move(value);
  } else if (value->is_text()) {
    *bytes = value->text();
    *keep = std::move(value);
  } else {
    // A number has no bytes to view: its text form is made and held instead.
    auto rendered = std::make_shared<std::string>();
    *bytes = text_form(*value, *rendered);
    *keep = std::move(rendered);
  }
  clear_error(error);
  return RFC_OK;
}

RfcRc RfcSetChars(RfcFunctionHandle function, const SAP_UC* name, const SAP_UC* chars,
                  std::uint32_t length, RfcErrorInfo* error) noexcept {
  return set_text(function, name, chars, length, error);
}

RfcRc RfcSetString(RfcFunctionHandle function, const SAP_UC* name, const SAP_UC* text,
                   std::uint32_t length, RfcErrorInfo* error) noexcept {
  return set_text(function, name, text, length, error);
}

RfcRc RfcSetXString(RfcFunctionHandle function, const SAP_UC* name, const SAP_RAW* bytes,
                    std::uint32_t length, RfcErrorInfo* error) noexcept {
  ByteBuffer copy;
  if (bytes != nullptr) copy.assign(bytes, bytes + length);
  return set_field(function, name, make_value(RfcValue::make_bytes(std::move(copy))), error);
}

RfcRc RfcSetStringUTF8(RfcFunctionHandle function, const SAP_UC* name, std::string&& text,
                       RfcErrorInfo* error) noexcept {
  // Converting to SAP UC and back changes nothing in well-formed UTF-8 and
  // replaces ill-formed sequences as utf8_lossy does.
  std::string value = utf8_is_valid(text) ? std::move(text) : utf8_lossy(text);
  std::string().swap(text);
  return set_field(function, name, make_value(RfcValue::make_text(std::move(value))), error);
}
