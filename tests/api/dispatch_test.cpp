// The inbound call dispatcher, driven in-process with decoded calls: values
// and defaults, the return-code mapping, handle lifetime, and failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "api_test_util.h"
#include "rfc/api/dispatch.h"
#include "rfc/api/rfc.h"
#include "rfc/api/rfc_utf8.h"

namespace {

using namespace quib_proto;

// What the handlers saw; tests here run on one thread.
struct Seen {
  RfcFunctionHandle handle = 0;
  std::vector<std::string> strings;  // IV_TEXT, IV_INT, IV_RAW as read
  bool record_was_clear = false;
  RfcConnectionHandle connection = 99;
} seen;

std::string get_text(RfcFunctionHandle f, const char16_t* name) {
  std::u16string buf(256, u'\0');
  std::uint32_t got = 0;
  if (RfcGetString(f, name, buf.data(), 256, &got, nullptr) != RFC_OK) return "<missing>";
  std::string out;
  for (std::uint32_t i = 0; i < got; ++i) out.push_back(buf[i] < 0x80 ? char(buf[i]) : '?');
  return out;
}

// Reads three imports, sets EV_TEXT; EV_STRING stays unset.
RfcRc reading_handler(RfcConnectionHandle c, RfcFunctionHandle f, RfcErrorInfo* e) {
  seen.handle = f;
  seen.connection = c;
  seen.record_was_clear = api_test::is_cleared(*e);
  seen.strings = {get_text(f, u"IV_TEXT"), get_text(f, u"iv_int"), get_text(f, u"IV_RAW"),
                  get_text(f, u"IV_FLOAT")};
  std::uint32_t n = 99;
  RfcGetStringLength(f, u"IV_RAW", &n, nullptr);
  seen.strings.push_back(std::to_string(n));
  RfcSetChars(f, u"ev_text", u"out", 3, nullptr);
  RfcSetChars(f, u"EV_UNDESCRIBED", u"x", 1, nullptr);
  return RFC_OK;
}

// Returns the code found in IV_RC with message, key and ABAP fields set as
// the code asks.
RfcRc code_handler(RfcConnectionHandle, RfcFunctionHandle f, RfcErrorInfo* e) {
  std::string rc_text = get_text(f, u"IV_RC");
  std::string mode = get_text(f, u"IV_MODE");
  int rc = std::atoi(rc_text.c_str());
  auto put = [](SAP_UC* field, const char16_t* text) { std::memcpy(field, text, std::char_traits<char16_t>::length(text) * 2); };
  if (mode == "full") {
    put(e->message, u"ping failed: boom");
    put(e->key, u"NOT_FOUND");
    put(e->abap_msg_class, u"ZC");
    put(e->abap_msg_number, u"042");
    put(e->abap_msg_v1, u"one");
    put(e->abap_msg_v3, u"three");
  }
  if (mode == "typed") put(e->abap_msg_type, u"W");
  return static_cast<RfcRc>(rc);
}

// Sets EV_BIG from IV_N units of 'r' through the UTF-8 setter; the
// description names EV_BIG twice, as export and as changing parameter.
RfcRc big_handler(RfcConnectionHandle, RfcFunctionHandle f, RfcErrorInfo*) {
  const std::size_t n = std::strtoul(get_text(f, u"IV_N").c_str(), nullptr, 10);
  return RfcSetStringUTF8(f, u"EV_BIG", std::string(n, 'r'), nullptr);
}

// Reads IV_RAW, IV_B and IV_TEXT (byte values as hex).
RfcRc bytes_handler(RfcConnectionHandle, RfcFunctionHandle f, RfcErrorInfo*) {
  seen.strings = {get_text(f, u"IV_RAW"), get_text(f, u"IV_B"), get_text(f, u"IV_TEXT")};
  return RFC_OK;
}

// Views IV_RAW where the call holds it and notes where its bytes are.
const void* viewed_at = nullptr;
RfcRc viewing_handler(RfcConnectionHandle, RfcFunctionHandle f, RfcErrorInfo*) {
  std::shared_ptr<const void> keep;
  std::string_view bytes;
  if (RfcGetXStringView(f, u"IV_RAW", &keep, &bytes, nullptr) != RFC_OK) return RFC_EXTERNAL_FAILURE;
  viewed_at = bytes.data();
  seen.strings = {std::to_string(bytes.size())};
  return RFC_OK;
}

RfcRc throwing_handler(RfcConnectionHandle, RfcFunctionHandle f, RfcErrorInfo*) {
  seen.handle = f;
  if (get_text(f, u"IV_MODE") == "std") throw std::runtime_error("engine exploded");
  throw 42;
}

RfcParameterDesc param(const char16_t* name, RfcType type, RfcDirection dir) {
  RfcParameterDesc p{};
  std::memcpy(p.name, name, std::char_traits<char16_t>::length(name) * 2);
  p.type = type;
  p.direction = dir;
  return p;
}

RfcFunctionDescHandle describe(const char16_t* name, std::vector<RfcParameterDesc> params) {
  RfcFunctionDescHandle d = RfcCreateFunctionDesc(name, nullptr);
  for (const auto& p : params) EXPECT_EQ(RfcAddParameter(d, &p, nullptr), RFC_OK);
  return d;
}

ByteBuffer bytes(std::string_view s) { return ByteBuffer(s.begin(), s.end()); }

InboundCall call_of(std::string fm, std::vector<RequestParameter> params, std::vector<std::string> requested = {}) {
  InboundCall c;
  c.function_name = std::move(fm);
  c.parameters = std::move(params);
  c.requested = std::move(requested);
  return c;
}

class Dispatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RfcFunctionDescHandle reading =
        describe(u"Z_READ", {param(u"IV_TEXT", RFCTYPE_STRING, RFC_IMPORT), param(u"IV_INT", RFCTYPE_INT, RFC_IMPORT),
                             param(u"IV_RAW", RFCTYPE_XSTRING, RFC_IMPORT),
                             param(u"IV_FLOAT", RFCTYPE_FLOAT, RFC_IMPORT),
                             param(u"EV_STRING", RFCTYPE_STRING, RFC_EXPORT),
                             param(u"EV_TEXT", RFCTYPE_CHAR, RFC_EXPORT),
                             param(u"CV_KEEP", RFCTYPE_CHAR, RFC_CHANGING),
                             param(u"TV_ROWS", RFCTYPE_TABLE, RFC_TABLES),
                             param(u"XV_ODD", RFCTYPE_CHAR, static_cast<RfcDirection>(9))});
    ASSERT_EQ(RfcInstallServerFunction(nullptr, reading, reading_handler, nullptr), RFC_OK);
    RfcFunctionDescHandle codes =
        describe(u"Z_CODE", {param(u"IV_RC", RFCTYPE_CHAR, RFC_IMPORT), param(u"IV_MODE", RFCTYPE_CHAR, RFC_IMPORT)});
    ASSERT_EQ(RfcInstallServerFunction(nullptr, codes, code_handler, nullptr), RFC_OK);
    RfcFunctionDescHandle big =
        describe(u"Z_BIG", {param(u"IV_N", RFCTYPE_CHAR, RFC_IMPORT), param(u"EV_BIG", RFCTYPE_STRING, RFC_EXPORT),
                            param(u"EV_TAIL", RFCTYPE_CHAR, RFC_EXPORT),
                            param(u"EV_BIG", RFCTYPE_STRING, RFC_CHANGING)});
    ASSERT_EQ(RfcInstallServerFunction(nullptr, big, big_handler, nullptr), RFC_OK);
    RfcFunctionDescHandle raw =
        describe(u"Z_BYTES", {param(u"IV_RAW", RFCTYPE_XSTRING, RFC_IMPORT), param(u"IV_B", RFCTYPE_BYTE, RFC_IMPORT),
                              param(u"IV_TEXT", RFCTYPE_STRING, RFC_IMPORT)});
    ASSERT_EQ(RfcInstallServerFunction(nullptr, raw, bytes_handler, nullptr), RFC_OK);
    RfcFunctionDescHandle twice =
        describe(u"Z_BYTES_TWICE", {param(u"IV_RAW", RFCTYPE_XSTRING, RFC_IMPORT),
                                    param(u"IV_RAW", RFCTYPE_XSTRING, RFC_CHANGING)});
    ASSERT_EQ(RfcInstallServerFunction(nullptr, twice, bytes_handler, nullptr), RFC_OK);
    RfcFunctionDescHandle viewing = describe(u"Z_VIEW", {param(u"IV_RAW", RFCTYPE_XSTRING, RFC_IMPORT)});
    ASSERT_EQ(RfcInstallServerFunction(nullptr, viewing, viewing_handler, nullptr), RFC_OK);
    RfcFunctionDescHandle throwing = describe(u"Z_THROW", {param(u"IV_MODE", RFCTYPE_CHAR, RFC_IMPORT)});
    ASSERT_EQ(RfcInstallServerFunction(nullptr, throwing, throwing_handler, nullptr), RFC_OK);
  }
};

const AbapMessage& message_of(const CallOutcome& o) {
  EXPECT_TRUE(std::holds_alternative<AbapMessage>(o));
  static AbapMessage none;
  return std::holds_alternative<AbapMessage>(o) ? std::get<AbapMessage>(o) : none;
}

TEST_F(Dispatch, ValuesDefaultsAndExports) {
  // Lower-case function name matches; the lower-case iv_int does not match
  // IV_INT, so the handler sees the default; IV_FLOAT does not decode.
  CallOutcome o = dispatch_call(call_of("z_read",
                                        {{"IV_TEXT", bytes("hi\0\0")},
                                         {"iv_int", ByteBuffer{5, 0, 0, 0}},
                                         {"IV_FLOAT", ByteBuffer{1, 2, 3, 4}},
                                         {"CV_KEEP", bytes("AB")},
                                         {"IV_TEXT", bytes("second")},
                                         {"UNKNOWN", bytes("x")}}));
  EXPECT_EQ(seen.connection, 0u);
  EXPECT_TRUE(seen.record_was_clear);
  EXPECT_EQ(seen.strings, (std::vector<std::string>{"hi", "0", "", "0", "0"}));
  ASSERT_TRUE(std::holds_alternative<CallReply>(o));
  const CallReply& reply = std::get<CallReply>(o);
  EXPECT_TRUE(reply.tables.empty());
  // Export and changing parameters in description order; the unset STRING
  // export goes out as its default plus the terminator; nothing undescribed.
  ASSERT_EQ(reply.exports.size(), 3u);
  EXPECT_EQ(reply.exports[0].first, "EV_STRING");
  EXPECT_EQ(reply_value_bytes(reply.exports[0].second), ByteBuffer{0});
  EXPECT_EQ(reply.exports[1].first, "EV_TEXT");
  EXPECT_EQ(reply.exports[1].second, RfcValue::make_text("out"));
  EXPECT_EQ(reply.exports[2].first, "CV_KEEP");
  EXPECT_EQ(reply.exports[2].second, RfcValue::make_text("AB"));

  // After the call its handle is gone.
  std::uint32_t n = 0;
  EXPECT_EQ(RfcGetStringLength(seen.handle, u"IV_TEXT", &n, nullptr), RFC_NOT_FOUND);
  EXPECT_EQ(RfcSetString(seen.handle, u"IV_TEXT", u"x", 1, nullptr), RFC_INVALID_HANDLE);
  RfcFunctionHandle first = seen.handle;
  dispatch_call(call_of("Z_READ", {{"IV_INT", ByteBuffer{0xFE, 0xFF, 0xFF, 0xFF}}, {"IV_RAW", ByteBuffer{1, 2}}}));
  EXPECT_GT(seen.handle, first);
  EXPECT_EQ(seen.strings[1], "-2");
  EXPECT_EQ(seen.strings[2], "0102");
  EXPECT_EQ(seen.strings[4], "2");
}

// Exports are taken out of the released call rather than copied; a name the
// description holds twice still goes out twice, with the same value.
TEST_F(Dispatch, ExportsNamedTwiceAndLargeExports) {
  for (std::size_t n : {std::size_t{3}, std::size_t{300000}}) {
    const std::string count = std::to_string(n);
    CallOutcome o = dispatch_call(call_of("Z_BIG", {{"IV_N", bytes(count)}, {"EV_TAIL", bytes("t")}}));
    ASSERT_TRUE(std::holds_alternative<CallReply>(o));
    const auto& exports = std::get<CallReply>(o).exports;
    ByteBuffer want(n, 'r');
    want.push_back(0);
    ASSERT_EQ(exports.size(), 3u);
    EXPECT_EQ(exports[0].first, "EV_BIG");
    EXPECT_EQ(reply_value_bytes(exports[0].second), want);
    EXPECT_EQ(exports[1].first, "EV_TAIL");
    EXPECT_EQ(exports[1].second, RfcValue::make_text("t"));
    EXPECT_EQ(exports[2].first, "EV_BIG");
    EXPECT_EQ(reply_value_bytes(exports[2].second), want);
  }
}

// The server's dispatch moves the bytes of Byte and XString parameters out
// of the call instead of copying them (a package reaches the handler without
// another copy); texts are decoded as always, and their request bytes are let
// go once decoded (a large text is not held twice while the handler runs); a
// second request parameter of the same name is left alone, and a description
// naming the parameter twice still hands it its value. The dispatch of a
// const call leaves it as it is.
TEST_F(Dispatch, ByteParametersAreMovedOutOfTheServersCall) {
  const std::vector<RequestParameter> params = {{"IV_RAW", ByteBuffer{1, 2}},
                                                {"IV_B", ByteBuffer{0x12}},
                                                {"IV_TEXT", bytes("hi")},
                                                {"IV_RAW", ByteBuffer{3, 3}}};
  InboundCall call = call_of("Z_BYTES", params);
  dispatch_call_moving(call);
  EXPECT_EQ(seen.strings, (std::vector<std::string>{"0102", "12", "hi"}));
  EXPECT_TRUE(call.parameters[0].value.empty());
  EXPECT_TRUE(call.parameters[1].value.empty());
  EXPECT_TRUE(call.parameters[2].value.empty());
  EXPECT_EQ(call.parameters[3].value, (ByteBuffer{3, 3}));

  InboundCall twice = call_of("Z_BYTES_TWICE", params);
  seen.strings.clear();
  dispatch_call_moving(twice);
  EXPECT_EQ(seen.strings.at(0), "0102");

  const InboundCall kept = call_of("Z_BYTES", params);
  dispatch_call(kept);
  EXPECT_EQ(seen.strings, (std::vector<std::string>{"0102", "12", "hi"}));
  EXPECT_EQ(kept.parameters[0].value, (ByteBuffer{1, 2}));
  EXPECT_EQ(kept.parameters[2].value, bytes("hi"));
}

// A handler that views an XString parameter sees the bytes the server's
// call held: the package is not copied between the request and the handler.
TEST_F(Dispatch, HandlerViewsTheBytesTheRequestHeld) {
  InboundCall call = call_of("Z_VIEW", {{"IV_RAW", ByteBuffer(100000, 0x5A)}});
  const void* request_bytes = call.parameters[0].value.data();
  viewed_at = nullptr;
  dispatch_call_moving(call);
  EXPECT_EQ(seen.strings, std::vector<std::string>{"100000"});
  EXPECT_EQ(viewed_at, request_bytes);
}

TEST_F(Dispatch, ReturnCodesBecomeOutcomes) {
  struct Case {
    const char* rc;
    const char* mode;
    const char* want_variable;  // for SR/023/E
  } failures[] = {
      {"15", "full", "ping failed: boom"},
      {"15", "", "the handler returned rc=15"},
      {"-1", "", "the handler returned rc=-1"},
      {"1", "", "the handler returned rc=1"},
      {"20", "full", "ping failed: boom"},
  };
  for (const auto& c : failures) {
    CallOutcome o = dispatch_call(call_of("Z_CODE", {{"IV_RC", bytes(c.rc)}, {"IV_MODE", bytes(c.mode)}}));
    const AbapMessage& m = message_of(o);
    EXPECT_EQ(m.message_class, "SR");
    EXPECT_EQ(m.number, "023");
    EXPECT_EQ(m.type, "E");
    EXPECT_EQ(m.variables, std::vector<std::string>{c.want_variable}) << c.rc;
  }

  CallOutcome msg = dispatch_call(call_of("Z_CODE", {{"IV_RC", bytes("4")}, {"IV_MODE", bytes("full")}}));
  const AbapMessage& m = message_of(msg);
  EXPECT_EQ(m.message_class, "ZC");
  EXPECT_EQ(m.number, "042");
  EXPECT_EQ(m.type, "E");  // empty type becomes E
  EXPECT_EQ(m.variables, (std::vector<std::string>{"one", "", "three", ""}));
  CallOutcome typed = dispatch_call(call_of("Z_CODE", {{"IV_RC", bytes("4")}, {"IV_MODE", bytes("typed")}}));
  EXPECT_EQ(message_of(typed).type, "W");

  CallOutcome ex = dispatch_call(call_of("Z_CODE", {{"IV_RC", bytes("5")}, {"IV_MODE", bytes("full")}}));
  ASSERT_TRUE(std::holds_alternative<AbapException>(ex));
  EXPECT_EQ(std::get<AbapException>(ex).name, "NOT_FOUND");
}

TEST_F(Dispatch, NotInstalledAndThrowingHandlers) {
  CallOutcome outcome = dispatch_call(call_of("z_nowhere", {}));
  const AbapMessage& missing = message_of(outcome);
  EXPECT_EQ(missing.message_class, "SR");
  EXPECT_EQ(missing.number, "023");
  EXPECT_EQ(missing.type, "E");
  EXPECT_EQ(missing.variables, std::vector<std::string>{"Z_NOWHERE is not installed on this server"});

  // A throwing handler does not end the process; its handle is released.
  CallOutcome std_ex = dispatch_call(call_of("Z_THROW", {{"IV_MODE", bytes("std")}}));
  EXPECT_EQ(message_of(std_ex).variables, std::vector<std::string>{"engine exploded"});
  EXPECT_EQ(message_of(std_ex).message_class, "SR");
  std::uint32_t n = 0;
  EXPECT_EQ(RfcGetStringLength(seen.handle, u"IV_MODE", &n, nullptr), RFC_NOT_FOUND);
  CallOutcome other = dispatch_call(call_of("Z_THROW", {{"IV_MODE", bytes("int")}}));
  EXPECT_EQ(message_of(other).variables,
            std::vector<std::string>{"the handler threw an exception that is not a standard exception"});
}

TEST_F(Dispatch, InstalledCopyIsFrozenAndReplaceable) {
  RfcFunctionDescHandle d = describe(u"Z_FROZEN", {param(u"EV_A", RFCTYPE_CHAR, RFC_EXPORT)});
  ASSERT_EQ(RfcInstallServerFunction(nullptr, d, reading_handler, nullptr), RFC_OK);
  RfcParameterDesc late = param(u"EV_TEXT", RFCTYPE_CHAR, RFC_EXPORT);
  ASSERT_EQ(RfcAddParameter(d, &late, nullptr), RFC_OK);
  CallOutcome o = dispatch_call(call_of("Z_FROZEN", {}));
  ASSERT_TRUE(std::holds_alternative<CallReply>(o));
  ASSERT_EQ(std::get<CallReply>(o).exports.size(), 1u);  // EV_TEXT set but not described then
  EXPECT_EQ(std::get<CallReply>(o).exports[0].first, "EV_A");
  EXPECT_EQ(std::get<CallReply>(o).exports[0].second, RfcValue::make_text(""));

  // A new installation under the same name replaces it for later calls.
  ASSERT_EQ(RfcInstallServerFunction(nullptr, d, throwing_handler, nullptr), RFC_OK);
  CallOutcome now = dispatch_call(call_of("Z_FROZEN", {}));
  EXPECT_EQ(message_of(now).variables,
            std::vector<std::string>{"the handler threw an exception that is not a standard exception"});
}

TEST(DispatchDefaults, EveryTypeHasOne) {
  struct Case {
    AbapType type;
    RfcValue want;
  } cases[] = {
      {AbapType::Float, RfcValue::make_float(0.0)},  {AbapType::Int1, RfcValue::make_int(0)},
      {AbapType::Int2, RfcValue::make_int(0)},       {AbapType::Int4, RfcValue::make_int(0)},
      {AbapType::Int8, RfcValue::make_int(0)},       {AbapType::Byte, RfcValue::make_bytes(ByteBuffer{})},
      {AbapType::XString, RfcValue::make_bytes(ByteBuffer{})}, {AbapType::Char, RfcValue::make_text("")},
      {AbapType::Bcd, RfcValue::make_text("")},      {AbapType::Table, RfcValue::make_text("")},
      {AbapType::unknown(77), RfcValue::make_text("")},
  };
  for (const auto& c : cases) EXPECT_EQ(default_value(c.type), c.want) << c.type.text();
}

TEST(DispatchTrace, LineNamesFunctionAndRequestedExports) {
  ::setenv("SAPRFC_TRACE_ABI", "", 1);
  ::testing::internal::CaptureStderr();
  dispatch_call(call_of("z_untraced", {}, {"EV_A", "EV\"B"}));
  std::string trace = ::testing::internal::GetCapturedStderr();
  ::unsetenv("SAPRFC_TRACE_ABI");
  EXPECT_EQ(trace, "ABI DISPATCH: Z_UNTRACED requested=[\"EV_A\", \"EV\\\"B\"]\n");
}

}  // namespace
