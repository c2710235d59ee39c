// Typed reading and writing of function parameters over the RFC API, text
// conversion between UTF-8 and SAP UC, and RFC errors as exceptions.
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "functions/functions.h"
#include "rfc/api/rfc_utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quib_rev {

namespace {

constexpr std::size_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::string with_name(const char* call, const char* name) {
  std::string s = call;
  s += '(';
  s += name;
  s += ')';
  return s;
}

// Lengths handed to the RFC API are 32-bit; a longer text would be cut
// silently, so it is refused instead.
std::uint32_t checked_u32(std::size_t n, const char* what) {
  if (n > kMaxU32) throw std::runtime_error(std::string(what) + ": value too long");
  return static_cast<std::uint32_t>(n);
}

std::size_t sapuc_length(const SAP_UC* units, std::size_t max) {
  std::size_t n = 0;
  while (n < max && units[n] != 0) ++n;
  return n;
}

// Converts in pieces of about this many bytes, so the library's working copy
// stays small however long the text is.
constexpr std::size_t kConvertPiece = 1 << 20;

// The end of the piece that starts at `begin`: at most kConvertPiece bytes,
// moved back so that it ends before a byte that can start a character (not
// a continuation byte 10xxxxxx). An ill-formed sequence never extends past
// such a byte, so converting piece by piece replaces exactly what a whole
// conversion replaces.
std::size_t piece_end(std::string_view text, std::size_t begin) {
  std::size_t end = begin + kConvertPiece;
  if (end >= text.size()) return text.size();
  for (int back = 0; back < 4 && end > begin + 1; ++back) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) break;
    --end;
  }
  return end;
}

// Widens `n` bytes to UTF-16 units when all of them are ASCII (below 0x80)
// and returns true; returns false at the first other byte, leaving `dst`
// partly written.
bool widen_ascii(const char* src, std::size_t n, SAP_UC* dst) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    if (_mm_movemask_epi8(bytes) != 0) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_unpacklo_epi8(bytes, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 8), _mm_unpackhi_epi8(bytes, zero));
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(src[i]);
    if (c >= 0x80) return false;
    dst[i] = c;
  }
  return true;
}

}  // namespace

// Converts `text` into `out`, which has room for text.size() units (a UTF-8
// text never needs more), without a terminator; returns the unit count.
// Pure-ASCII pieces are widened here, the rest goes through the library
// piece by piece.
static std::size_t append_sapuc(std::string_view text, SAP_UC* out) {
  std::size_t units = 0;
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = piece_end(text, begin);
    if (widen_ascii(text.data() + begin, end - begin, out + units)) {
      // ASCII is its own UTF-16: no library round trip needed.
      units += end - begin;
      begin = end;
      continue;
    }
    const std::uint32_t capacity = static_cast<std::uint32_t>(text.size() + 1 - units);
    std::uint32_t result = 0;
    RfcErrorInfo info{};
    if (RfcUTF8ToSAPUC(text.data() + begin, static_cast<std::uint32_t>(end - begin), out + units,
                       &capacity, &result, &info) != RFC_OK) {
      throw_rfc_error("RfcUTF8ToSAPUC", info);
    }
    units += result;
    begin = end;
  }
  return units;
}

// Converts `text` into `out` (room for text.size() + 1 units) and
// terminates it; returns the unit count.
std::size_t convert_to_sapuc(std::string_view text, SAP_UC* out) {
  checked_u32(text.size() + 1, "RfcUTF8ToSAPUC");
  const std::size_t units = append_sapuc(text, out);
  out[units] = 0;
  return units;
}

std::vector<SAP_UC> to_sapuc(std::string_view text) {
  // A UTF-8 text never needs more units than it has bytes.
  std::vector<SAP_UC> out(text.size() + 1, 0);
  out.resize(convert_to_sapuc(text, out.data()) + 1);
  return out;
}

std::string sapuc_to_utf8(const SAP_UC* units, std::size_t count) {
  if (units == nullptr || count == 0) return std::string();
  // At most three bytes per unit, four per surrogate pair.
  const std::uint32_t n = checked_u32(count, "RfcSAPUCToUTF8");
  const std::uint32_t size = checked_u32(4 * count + 1, "RfcSAPUCToUTF8");
  std::string buffer(size, '\0');
  std::uint32_t result = 0;
  RfcErrorInfo info{};
  if (RfcSAPUCToUTF8(units, n, buffer.data(), &size, &result, &info) != RFC_OK) {
    throw_rfc_error("RfcSAPUCToUTF8", info);
  }
  buffer.resize(result);
  return buffer;
}

std::string from_sapuc(const SAP_UC* units) {
  if (units == nullptr) return std::string();
  std::size_t n = 0;
  while (units[n] != 0) ++n;
  return sapuc_to_utf8(units, n);
}

void copy_sapuc_bounded(SAP_UC* destination, const SAP_UC* source, std::size_t capacity) {
  if (destination == nullptr || capacity == 0) return;
  std::size_t i = 0;
  if (source != nullptr) {
    for (; i + 1 < capacity && source[i] != 0; ++i) destination[i] = source[i];
  }
  destination[i] = 0;
}

std::string format_rfc_error(const RfcErrorInfo& info) {
  std::string s = "code=" + std::to_string(static_cast<std::int32_t>(info.code)) +
                  " group=" + std::to_string(static_cast<std::int32_t>(info.group));
  const std::size_t key_len = sapuc_length(info.key, std::size(info.key));
  if (key_len > 0) s += " key=" + sapuc_to_utf8(info.key, key_len);
  const std::size_t msg_len = sapuc_length(info.message, std::size(info.message));
  if (msg_len > 0) s += " message=" + sapuc_to_utf8(info.message, msg_len);
  return s;
}

void throw_rfc_error(std::string_view context, const RfcErrorInfo& info) {
  std::string text(context);
  text += ": ";
  text += format_rfc_error(info);
  throw std::runtime_error(text);
}

std::string get_chars_field(RfcFunctionHandle function, const char* name, std::uint32_t length) {
  const std::vector<SAP_UC> uname = to_sapuc(name);
  std::vector<SAP_UC> buffer(static_cast<std::size_t>(length) + 1, 0);
  RfcErrorInfo info{};
  if (RfcGetChars(function, uname.data(), buffer.data(), length, &info) != RFC_OK) {
    throw_rfc_error(with_name("RfcGetChars", name), info);
  }
  if (length == 0) return std::string();
  // All `length` units are converted: untouched zero units become 0 bytes.
  std::string text = sapuc_to_utf8(buffer.data(), length);
  const std::size_t last = text.find_last_not_of(' ');
  if (last == std::string::npos) return std::string();
  text.resize(last + 1);
  return text;
}

std::string get_string_field(RfcFunctionHandle function, const char* name) {
  const std::vector<SAP_UC> uname = to_sapuc(name);
  RfcErrorInfo info{};
  std::uint32_t length = 0;
  if (RfcGetStringLength(function, uname.data(), &length, &info) != RFC_OK) {
    throw_rfc_error(with_name("RfcGetStringLength", name), info);
  }
  const std::uint32_t capacity = checked_u32(static_cast<std::size_t>(length) + 1, "RfcGetString");
  std::vector<SAP_UC> buffer(capacity, 0);
  std::uint32_t result = 0;
  if (RfcGetString(function, uname.data(), buffer.data(), capacity, &result, &info) != RFC_OK) {
    throw_rfc_error(with_name("RfcGetString", name), info);
  }
  if (result == 0) return std::string();
  return sapuc_to_utf8(buffer.data(), result);
}

std::string get_xstring_field(RfcFunctionHandle function, const char* name) {
  const std::vector<SAP_UC> uname = to_sapuc(name);
  RfcErrorInfo info{};
  std::uint32_t length = 0;
  if (RfcGetStringLength(function, uname.data(), &length, &info) != RFC_OK) {
    throw_rfc_error(with_name("RfcGetStringLength", name), info);
  }
  // Never hand the library a null buffer, also for an empty value.
  std::string bytes(length == 0 ? 1 : length, '\0');
  std::uint32_t result = 0;
  if (RfcGetXString(function, uname.data(), reinterpret_cast<SAP_RAW*>(bytes.data()), length,
                    &result, &info) != RFC_OK) {
    throw_rfc_error(with_name("RfcGetXString", name), info);
  }
  bytes.resize(result);
  return bytes;
}

XStringView get_xstring_view(RfcFunctionHandle function, const char* name) {
  const std::vector<SAP_UC> uname = to_sapuc(name);
  RfcErrorInfo info{};
  XStringView view;
  if (RfcGetXStringView(function, uname.data(), &view.keep, &view.bytes, &info) != RFC_OK) {
    throw_rfc_error(with_name("RfcGetXStringView", name), info);
  }
  return view;
}

XStringView get_string_view(RfcFunctionHandle function, const char* name) {
  // The library keeps a text value as UTF-8, which is what it views.
  return get_xstring_view(function, name);
}

void set_chars_field(RfcFunctionHandle function, const char* name, std::string_view text) {
  const std::vector<SAP_UC> uname = to_sapuc(name);
  const std::vector<SAP_UC> value = to_sapuc(text);
  RfcErrorInfo info{};
  if (RfcSetChars(function, uname.data(), value.data(),
                  static_cast<std::uint32_t>(value.size() - 1), &info) != RFC_OK) {
    throw_rfc_error(with_name("RfcSetChars", name), info);
  }
}

void set_string_field(RfcFunctionHandle function, const char* name, std::string_view text) {
  const std::vector<SAP_UC> uname = to_sapuc(name);
  const std::vector<SAP_UC> value = to_sapuc(text);
  RfcErrorInfo info{};
  if (RfcSetString(function, uname.data(), value.data(),
                   static_cast<std::uint32_t>(value.size() - 1), &info) != RFC_OK) {
    throw_rfc_error(with_name("RfcSetString", name), info);
  }
}

void set_string_field_moved(RfcFunctionHandle function, const char* name, std::string&& text) {
  const std::vector<SAP_UC> uname = to_sapuc(name);
  // The same limit as the SAP UC route of set_string_field.
  checked_u32(text.size() + 1, "RfcUTF8ToSAPUC");
  // Stored as RfcSetString stores its SAP UC form, without building that
  // form: the text is moved into the call's values, not copied.
  RfcErrorInfo info{};
  if (RfcSetStringUTF8(function, uname.data(), std::move(text), &info) != RFC_OK) {
    throw_rfc_error(with_name("RfcSetString", name), info);
  }
}

void set_xstring_field(RfcFunctionHandle function, const char* name, std::string_view bytes) {
  const std::vector<SAP_UC> uname = to_sapuc(name);
  RfcErrorInfo info{};
  const std::uint32_t n = checked_u32(bytes.size(), with_name("RfcSetXString", name).c_str());
  if (RfcSetXString(function, uname.data(), reinterpret_cast<const SAP_RAW*>(bytes.data()), n,
                    &info) != RFC_OK) {
    throw_rfc_error(with_name("RfcSetXString", name), info);
  }
}

void add_parameter(RfcFunctionDescHandle description, const char* name, std::int32_t type,
                   std::uint32_t direction, std::uint32_t nuc_length, std::uint32_t uc_length,
                   bool optional) {
  RfcParameterDesc p;
  std::memset(&p, 0, sizeof p);
  const std::vector<SAP_UC> uname = to_sapuc(name);
  copy_sapuc_bounded(p.name, uname.data(), std::size(p.name));
  p.type = static_cast<RfcType>(type);
  p.direction = static_cast<RfcDirection>(direction);
  p.nuc_length = nuc_length;
  p.uc_length = uc_length;
  p.optional = optional ? 1 : 0;
  RfcErrorInfo info{};
  if (RfcAddParameter(description, &p, &info) != RFC_OK) {
    throw_rfc_error(with_name("RfcAddParameter", name), info);
  }
}

}  // namespace quib_rev
