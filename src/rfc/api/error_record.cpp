/*
 * Fills and clears the caller's error record. The two fail functions only choose the group and
 * key; both end in fill_error, which zeroes the record before it converts and cuts the texts. That
 * order matters, because the copy itself writes no 0 unit.
 */
#include "rfc/api/error_record.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "rfc/api/sapuc_text.h"

namespace quib_proto {
namespace {

// Copies at most capacity - 1 units of the converted text; the array was
// zeroed before, so the copy stays terminated. A surrogate pair straddling
// the cut loses its second half.
void write_cut(SAP_UC* field, std::size_t capacity, std::string_view utf8) {
  std::u16string units = utf8_to_sapuc(utf8);
  // A capacity of 0 would wrap round here and lift the limit; the callers pass the sizes of the
  // record's own arrays, 128 and 512.
  std::size_t n = std::min(units.size(), capacity - 1);
  std::copy_n(units.data(), n, field);
}

}  // namespace

void fill_error(RfcErrorInfo* error, RfcRc code, RfcErrorGroup group, std::string_view key,
                std::string_view message) noexcept {
  if (error == nullptr) return;
  // This also wipes the abap_msg_* fields, so nothing from an earlier failure stays beside the new
  // code.
  std::memset(error, 0, sizeof *error);
  error->code = code;
  error->group = group;
  write_cut(error->key, std::size(error->key), key);
  write_cut(error->message, std::size(error->message), message);
}

void clear_error(RfcErrorInfo* error) noexcept {
  if (error != nullptr) std::memset(error, 0, sizeof *error);
}

std::string_view error_key(RfcRc code) noexcept {
  switch (code) {
    case RFC_COMMUNICATION_FAILURE: return "RFC_COMMUNICATION_FAILURE";
    case RFC_INVALID_HANDLE: return "RFC_INVALID_HANDLE";
    case RFC_NOT_FOUND: return "RFC_NOT_FOUND";
    case RFC_ILLEGAL_STATE: return "RFC_ILLEGAL_STATE";
    case RFC_INVALID_PARAMETER: return "RFC_INVALID_PARAMETER";
    // A code without a key of its own, such as RFC_EXTERNAL_FAILURE (15), leaves the record's key
    // empty.
    default: return "";
  }
}

RfcRc fail(RfcErrorInfo* error, RfcRc code, std::string_view message) noexcept {
  RfcErrorGroup group = code == RFC_COMMUNICATION_FAILURE ? RFC_GROUP_COMMUNICATION : RFC_GROUP_CALLER;
  fill_error(error, code, group, error_key(code), message);
  return code;
}

RfcRc fail_buffer_too_small(RfcErrorInfo* error, std::string_view message) noexcept {
  // The code is the same as for other bad parameters, so only the key tells the caller that the
  // buffer was too short.
  fill_error(error, RFC_INVALID_PARAMETER, RFC_GROUP_CALLER, "RFC_BUFFER_TOO_SMALL", message);
  return RFC_INVALID_PARAMETER;
}

}  // namespace quib_proto
