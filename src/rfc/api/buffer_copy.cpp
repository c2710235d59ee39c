/*
 * Copies text, converted from UTF-8 to SAP UC units, or raw bytes into a buffer the caller owns.
 * Both functions measure the value against the room first, then test the buffer pointer, and only
 * then write. A value that does not fit is therefore reported as too small even when the buffer is
 * null.
 */
#include "rfc/api/buffer_copy.h"

#include <algorithm>
#include <string>

#include "rfc/api/error_record.h"
#include "rfc/api/sapuc_text.h"
#include "rfc/api/trace.h"
#include "rfc/wire/utf.h"

namespace quib_proto {

RfcRc copy_text_out(std::string_view text, SAP_UC* buffer, std::uint32_t size,
                    std::uint32_t* length, bool terminate, RfcErrorInfo* error) noexcept {
  std::uint64_t room = size;
  if (terminate) {
    if (size == 0) return fail_buffer_too_small(error, "a terminated value needs room for the terminator");
    // Size 0 was refused above because the unsigned subtraction would wrap to a huge room.
    room = size - 1;
  }
  // A text never needs more units than it has bytes, so counting is needed
  // only when the room is smaller than that.
  if (text.size() > room) {
    // Longer in bytes can still fit in units: six two-byte letters are 12 bytes but 6 units, so a
    // room of 8 takes them.
    const std::uint64_t n = utf8_to_utf16_length(text);
    if (n > room) {
      if (trace_enabled()) {
        std::string line = "\tTOOSMALL " + std::to_string(n) + " chars into " + std::to_string(room) +
                           ": " + std::string(utf8_prefix(text, 40));
        trace_line(line);
      }
      return fail_buffer_too_small(error, "the value is " + std::to_string(n) +
                                              " characters and the buffer holds " + std::to_string(room));
    }
  }
  if (buffer == nullptr) return fail(error, RFC_INVALID_PARAMETER, "no buffer");
  const std::size_t n = utf8_to_utf16_into(text, buffer);
  if (terminate) buffer[n] = 0;
  // The cast loses nothing, since n is at most the 32-bit size.
  if (length != nullptr) *length = static_cast<std::uint32_t>(n);
  clear_error(error);
  return RFC_OK;
}

RfcRc copy_bytes_out(std::string_view bytes, SAP_RAW* buffer, std::uint32_t size,
                     std::uint32_t* length, RfcErrorInfo* error) noexcept {
  const std::uint64_t n = bytes.size();
  // Compared in 64 bits, so a length beyond 32 bits is refused rather than cut.
  if (n > size) {
    return fail_buffer_too_small(error, "the value is " + std::to_string(n) +
                                            " bytes and the buffer holds " + std::to_string(size));
  }
  if (buffer == nullptr) return fail(error, RFC_INVALID_PARAMETER, "no buffer");
  std::copy_n(reinterpret_cast<const SAP_RAW*>(bytes.data()), n, buffer);
  if (length != nullptr) *length = static_cast<std::uint32_t>(n);
  clear_error(error);
  return RFC_OK;
}

}  // namespace quib_proto
