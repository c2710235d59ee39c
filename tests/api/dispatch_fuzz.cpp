// Fuzzes the dispatcher with request values of every parameter type, read
// back through every getter, and the two text conversions.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rfc/api/dispatch.h"
#include "rfc/api/rfc.h"

namespace {

using namespace quib_proto;

// The position in this table fixes each parameter's name and direction. The last entry is cast
// from a bare number, so the dispatcher also meets a type code without a name here.
const RfcType kTypes[] = {RFCTYPE_CHAR,  RFCTYPE_DATE,  RFCTYPE_BCD,       RFCTYPE_TIME,   RFCTYPE_BYTE,
                          RFCTYPE_TABLE, RFCTYPE_NUM,   RFCTYPE_FLOAT,     RFCTYPE_INT,    RFCTYPE_INT2,
                          RFCTYPE_INT1,  RFCTYPE_STRUCTURE, RFCTYPE_DECF16, RFCTYPE_DECF34, RFCTYPE_STRING,
                          RFCTYPE_XSTRING, RFCTYPE_INT8, static_cast<RfcType>(77)};
constexpr std::size_t kCount = sizeof kTypes / sizeof kTypes[0];

// Index 0 gives PA and 17 gives PR; one letter is enough for up to 26 entries.
std::u16string field_name(std::size_t i) { return u"P" + std::u16string(1, static_cast<char16_t>(u'A' + i)); }

// Runs as the installed handler, inside dispatch_call. Getter failures are expected and ignored;
// only crashes and sanitizer reports count.
RfcRc read_all(RfcConnectionHandle, RfcFunctionHandle f, RfcErrorInfo* e) {
  for (std::size_t i = 0; i < kCount; ++i) {
    std::u16string name = field_name(i);
    std::uint32_t n = 0;
    if (RfcGetStringLength(f, name.c_str(), &n, e) != RFC_OK) continue;
    std::vector<SAP_UC> text(4096);
    std::uint32_t got = 0;
    RfcGetString(f, name.c_str(), text.data(), static_cast<std::uint32_t>(text.size()), &got, e);
    // For a byte value n counts bytes while the text has two digits for each, so this also reaches
    // the too-small path.
    RfcGetChars(f, name.c_str(), text.data(), n, e);
    std::vector<SAP_RAW> raw(n + 1);
    RfcGetXString(f, name.c_str(), raw.data(), n, &got, e);
    // Here got is the byte count from RfcGetXString; the check keeps the length inside the text
    // buffer.
    RfcSetChars(f, name.c_str(), text.data(), got < text.size() ? got : 0, e);
  }
  return RFC_OK;
}

// The fuzzer calls the entry point many times in one process, so the static limits the
// installation to the first call.
void install_once() {
  static bool done = [] {
    RfcFunctionDescHandle d = RfcCreateFunctionDesc(u"Z_FUZZ", nullptr);
    for (std::size_t i = 0; i < kCount; ++i) {
      RfcParameterDesc p{};
      std::u16string name = field_name(i);
      // p starts zeroed, so the two copied units stay terminated.
      std::memcpy(p.name, name.data(), name.size() * sizeof(SAP_UC));
      p.type = kTypes[i];
      p.direction = i % 2 ? RFC_EXPORT : RFC_CHANGING;
      RfcAddParameter(d, &p, nullptr);
    }
    RfcInstallServerFunction(nullptr, d, read_all, nullptr);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  install_once();
  // Each value: one byte selecting the parameter, one byte of length, then
  // that many bytes.
  InboundCall call;
  call.function_name = "z_fuzz";
  std::size_t at = 0;
  // For example, 02 05 AA BB selects PC and asks for 5 bytes, which is cut to the 2 that remain. A
  // single leftover byte is ignored here.
  while (at + 2 <= size) {
    std::size_t which = data[at] % kCount;
    std::size_t len = data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    std::u16string name = field_name(which);
    call.parameters.push_back({std::string(name.begin(), name.end()), ByteBuffer(data + at, data + at + len)});
    at += len;
  }
  dispatch_call(call);

  // The conversions on the raw input, in both directions.
  std::vector<SAP_UC> units(size + 1);
  // UTF-8 never yields more units than it has bytes, so size + 1 leaves room for the terminator.
  std::uint32_t cap = static_cast<std::uint32_t>(units.size()), n = 0;
  RfcUTF8ToSAPUC(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size), units.data(), &cap, &n,
                 nullptr);
  std::vector<SAP_UC> raw_units(size / 2);
  // Copied rather than cast, because the input may not be aligned for SAP_UC. An odd last byte is
  // dropped.
  if (!raw_units.empty()) std::memcpy(raw_units.data(), data, raw_units.size() * sizeof(SAP_UC));
  // A unit needs at most three bytes in UTF-8, so four each and a terminator always fit.
  std::vector<char> utf8(4 * raw_units.size() + 1);
  std::uint32_t bytes = static_cast<std::uint32_t>(utf8.size());
  RfcSAPUCToUTF8(raw_units.data(), static_cast<std::uint32_t>(raw_units.size()), utf8.data(), &bytes, &n, nullptr);
  return 0;
}
