// RfcSAPUCToUTF8 and RfcUTF8ToSAPUC. They touch no shared state.
#include <cstring>
#include <string>

#include "rfc/api/buffer_copy.h"
#include "rfc/api/error_record.h"
#include "rfc/api/rfc.h"
#include "rfc/api/sapuc_text.h"
#include "rfc/wire/utf.h"

using namespace quib_proto;

RfcRc RfcSAPUCToUTF8(const SAP_UC* text, std::uint32_t length, char* buffer,
                     const std::uint32_t* buffer_size, std::uint32_t* result_length,
                     RfcErrorInfo* error) noexcept {
  if (text == nullptr) return fail(error, RFC_INVALID_PARAMETER, "no input buffer");
  // Sized first, then converted straight into the caller's buffer.
  const std::u16string_view units(text, length);
  const std::uint64_t bytes = utf16_to_utf8_length(units);
  // The extra byte is for the terminator: 3 bytes of text need a buffer of 4. The sum is made in
  // 64 bits so it cannot wrap. A null size counts as too small, and the needed length is not
  // reported through result_length.
  if (buffer_size == nullptr || static_cast<std::uint64_t>(*buffer_size) < bytes + 1) {
    return fail_buffer_too_small(error, "the buffer is too small for the converted text");
  }
  if (buffer == nullptr) return fail(error, RFC_INVALID_PARAMETER, "no buffer");
  utf16_to_utf8_into(units, buffer);
  // The terminator goes at the length counted above, so the sizing and the converting function
  // must agree on every input.
  buffer[bytes] = 0;
  if (result_length != nullptr) *result_length = static_cast<std::uint32_t>(bytes);
  clear_error(error);
  return RFC_OK;
}

RfcRc RfcUTF8ToSAPUC(const char* text, std::uint32_t length, SAP_UC* buffer,
                     const std::uint32_t* buffer_size, std::uint32_t* result_length,
                     RfcErrorInfo* error) noexcept {
  if (text == nullptr) return fail(error, RFC_INVALID_PARAMETER, "no input buffer");
  // A null size becomes 0, which copy_text_out refuses as too small because a terminator is asked
  // for, the same answer RfcSAPUCToUTF8 gives.
  std::uint32_t size = buffer_size == nullptr ? 0 : *buffer_size;
  return copy_text_out(std::string_view(text, length), buffer, size, result_length, true, error);
}
