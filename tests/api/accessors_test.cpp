// Field accessors and text conversions of the RFC API: buffer rules, error
// record handling, text forms, and handle invalidation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api_test_util.h"
#include "rfc/api/registries.h"
#include "rfc/api/rfc.h"
#include "rfc/api/rfc_utf8.h"
#include "rfc/wire/utf.h"

namespace {

using namespace quib_proto;
using api_test::dirty_record;
using api_test::is_cleared;
using api_test::key_of;
using api_test::message_of;

ValueRef ref(RfcValue v) { return make_value(std::move(v)); }

// A registered call container holding the given values, released at the end.
class CallFixture : public ::testing::Test {
 protected:
  // The container is filled directly and not through the setters, so its keys must already be in
  // upper case. The getters find them under any case: u"abc" reads ABC in GetStringShowsTextForms.
  void SetUp() override {
    ParameterContainer c;
    // One character outside the 16-bit range: four bytes in UTF-8 but a surrogate pair, so two
    // units, in SAP_UC.
    c.values["SMILE"] = ref(RfcValue::make_text("\xF0\x9F\x98\x80"));  // U+1F600
    c.values["ABC"] = ref(RfcValue::make_text("abc"));
    c.values["RAW"] = ref(RfcValue::make_bytes(ByteBuffer{0x0A, 0xFF, 0x01}));
    c.values["NEG"] = ref(RfcValue::make_int(-42));
    c.values["HALF"] = ref(RfcValue::make_float(0.5));
    // 49 characters in 50 bytes. The two-byte character takes bytes 40 and 41, so a cut after 40
    // bytes would split it; TooSmallTraceCutsAtCharacterBoundary depends on that.
    c.values["LONG"] = ref(RfcValue::make_text(std::string(39, 'x') + "\xC3\xA9" + std::string(9, 'y')));
    handle_ = register_function_handle(std::move(c));
  }
  // Releases whatever handle_ holds at the end, so a test that releases the call itself must put a
  // fresh handle here.
  void TearDown() override { release_function_handle(handle_); }
  RfcFunctionHandle handle_ = 0;
};

// Byte values count bytes, other values count the SAP_UC units of their text form. RAW therefore
// gives 3 although RfcGetString shows it as the 6 units 0AFF01, and NEG gives 3 for "-42".
TEST_F(CallFixture, StringLengthCountsUnitsOrBytes) {
  struct Case {
    const char16_t* name;
    std::uint32_t want;
  } cases[] = {{u"SMILE", 2}, {u"RAW", 3}, {u"ABC", 3}, {u"NEG", 3}, {u"HALF", 3}};
  for (const auto& c : cases) {
    RfcErrorInfo e = dirty_record();
    // Starts at a value no case expects, so a call that returns RFC_OK without writing the length
    // is noticed.
    std::uint32_t n = 999;
    ASSERT_EQ(RfcGetStringLength(handle_, c.name, &n, &e), RFC_OK);
    EXPECT_EQ(n, c.want);
    EXPECT_TRUE(is_cleared(e));
  }
  // A null length pointer is allowed.
  EXPECT_EQ(RfcGetStringLength(handle_, u"ABC", nullptr, nullptr), RFC_OK);
}

// Bytes show as two upper-case hex digits each, numbers as decimal text. The reported length
// leaves out the terminator, which must stand at buf[n].
TEST_F(CallFixture, GetStringShowsTextForms) {
  struct Case {
    const char16_t* name;
    std::u16string want;
  } cases[] = {{u"RAW", u"0AFF01"}, {u"NEG", u"-42"}, {u"HALF", u"0.5"}, {u"abc", u"abc"},
               {u"SMILE", u"\U0001F600"}};
  for (const auto& c : cases) {
    SAP_UC buf[16];
    std::uint32_t n = 0;
    RfcErrorInfo e = dirty_record();
    ASSERT_EQ(RfcGetString(handle_, c.name, buf, 16, &n, &e), RFC_OK);
    EXPECT_EQ(std::u16string(buf, n), c.want);
    EXPECT_EQ(buf[n], 0);
    EXPECT_TRUE(is_cleared(e));
  }
}

TEST_F(CallFixture, GetStringNeedsRoomForTerminator) {
  // Filled with a marker so that a partial write by a failing call would show.
  SAP_UC buf[8];
  std::fill(std::begin(buf), std::end(buf), u'#');
  std::uint32_t n = 77;
  RfcErrorInfo e = dirty_record();
  // RAW shows as 6 units: a 6-unit buffer fails and writes nothing.
  EXPECT_EQ(RfcGetString(handle_, u"RAW", buf, 6, &n, &e), RFC_INVALID_PARAMETER);
  // The size passed in includes the terminator: 6 units leave 5 for text, one short of 0AFF01,
  // while 7 are just enough.
  EXPECT_EQ(key_of(e), "RFC_BUFFER_TOO_SMALL");
  EXPECT_EQ(e.group, RFC_GROUP_CALLER);
  EXPECT_EQ(message_of(e), "the value is 6 characters and the buffer holds 5");
  EXPECT_EQ(buf[0], u'#');
  // A failed call leaves the length alone too, so a caller cannot learn the needed size from it
  // and has to ask RfcGetStringLength.
  EXPECT_EQ(n, 77u);
  EXPECT_EQ(RfcGetString(handle_, u"RAW", buf, 7, &n, &e), RFC_OK);
  EXPECT_EQ(n, 6u);

  // Size 0 gets a message of its own, as it has no room left over for text that could be reported.
  EXPECT_EQ(RfcGetString(handle_, u"RAW", buf, 0, &n, &e), RFC_INVALID_PARAMETER);
  EXPECT_EQ(key_of(e), "RFC_BUFFER_TOO_SMALL");
  EXPECT_EQ(message_of(e), "a terminated value needs room for the terminator");

  // A missing buffer is told apart from a short one by its key, even though the size given would
  // suffice.
  EXPECT_EQ(RfcGetString(handle_, u"RAW", nullptr, 7, &n, &e), RFC_INVALID_PARAMETER);
  EXPECT_EQ(key_of(e), "RFC_INVALID_PARAMETER");
  EXPECT_EQ(message_of(e), "no buffer");
}

TEST_F(CallFixture, GetCharsWritesNoTerminatorAndNoPadding) {
  SAP_UC buf[10];
  std::fill(std::begin(buf), std::end(buf), u'#');
  RfcErrorInfo e = dirty_record();
  ASSERT_EQ(RfcGetChars(handle_, u"ABC", buf, 10, &e), RFC_OK);
  // The seven markers after abc show that neither a terminator nor blanks were added, so the
  // caller must get the length elsewhere.
  EXPECT_EQ(std::u16string(buf, 10), u"abc#######");
  EXPECT_TRUE(is_cleared(e));
  // Without a terminator, exactly n units fit; n - 1 do not.
  EXPECT_EQ(RfcGetChars(handle_, u"ABC", buf, 3, &e), RFC_OK);
  // The message gives the full size of 2 here; RfcGetString would report one less because of its
  // terminator.
  EXPECT_EQ(RfcGetChars(handle_, u"ABC", buf, 2, &e), RFC_INVALID_PARAMETER);
  EXPECT_EQ(message_of(e), "the value is 3 characters and the buffer holds 2");
  // An empty value into a size-0 buffer is fine without terminator.
  EXPECT_EQ(RfcSetChars(handle_, u"EMPTY", u"", 0, &e), RFC_OK);
  EXPECT_EQ(RfcGetChars(handle_, u"EMPTY", buf, 0, &e), RFC_OK);
}

TEST_F(CallFixture, GetXStringBufferRules) {
  SAP_RAW buf[4] = {9, 9, 9, 9};
  std::uint32_t n = 55;
  RfcErrorInfo e = dirty_record();
  // Sizes are bytes of the raw value, not hex digits, and no terminator is counted: 3 bytes need a
  // buffer of 3.
  EXPECT_EQ(RfcGetXString(handle_, u"RAW", buf, 2, &n, &e), RFC_INVALID_PARAMETER);
  EXPECT_EQ(key_of(e), "RFC_BUFFER_TOO_SMALL");
  EXPECT_EQ(message_of(e), "the value is 3 bytes and the buffer holds 2");
  EXPECT_EQ(buf[0], 9);
  EXPECT_EQ(n, 55u);
  EXPECT_EQ(RfcGetXString(handle_, u"RAW", nullptr, 3, &n, &e), RFC_INVALID_PARAMETER);
  EXPECT_EQ(message_of(e), "no buffer");
  ASSERT_EQ(RfcGetXString(handle_, u"RAW", buf, 3, &n, &e), RFC_OK);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(buf[0], 0x0A);
  EXPECT_EQ(buf[1], 0xFF);
  EXPECT_EQ(buf[2], 0x01);
  // The byte behind the value keeps its marker, so nothing is appended.
  EXPECT_EQ(buf[3], 9);
  EXPECT_TRUE(is_cleared(e));
  // A non-byte value gives the UTF-8 bytes of its text form.
  ASSERT_EQ(RfcGetXString(handle_, u"NEG", buf, 4, &n, &e), RFC_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "-42");
}

// The view getter shows the very bytes the call holds, copying nothing, and
// keeps them for as long as the caller holds on: also when the field is set
// again and when the call ends. A number is shown in its text form.
TEST_F(CallFixture, GetXStringViewSeesTheStoredBytesInPlace) {
  RfcErrorInfo e = dirty_record();
  std::shared_ptr<const void> keep;
  std::string_view view;
  // The caller gets two things: the view to read and an owner to hold. The view stays valid only
  // as long as the owner, or the call's own value, does.
  ASSERT_EQ(RfcGetXStringView(handle_, u"raw", &keep, &view, &e), RFC_OK);
  EXPECT_TRUE(is_cleared(e));
  const ByteBuffer& stored = lookup_field(handle_, "RAW")->bytes();
  // Equal addresses rule out a copy; equal contents alone would not.
  EXPECT_EQ(static_cast<const void*>(view.data()), static_cast<const void*>(stored.data()));
  EXPECT_EQ(view, std::string("\x0A\xFF\x01", 3));

  std::shared_ptr<const void> text_keep;
  std::string_view text;
  ASSERT_EQ(RfcGetXStringView(handle_, u"ABC", &text_keep, &text, &e), RFC_OK);
  EXPECT_EQ(text.data(), lookup_field(handle_, "ABC")->text().data());
  std::shared_ptr<const void> number_keep;
  std::string_view number;
  // The stored integer has no text to point into, so only the contents are compared here, not an
  // address.
  ASSERT_EQ(RfcGetXStringView(handle_, u"NEG", &number_keep, &number, &e), RFC_OK);
  EXPECT_EQ(number, "-42");

  const SAP_RAW other[] = {7};
  // Replaces RAW, and the release below ends the call's hold on ABC. From then on keep and
  // text_keep are what holds the old bytes, which must still read 0A FF 01 and abc.
  ASSERT_EQ(RfcSetXString(handle_, u"RAW", other, 1, &e), RFC_OK);
  release_function_handle(handle_);
  EXPECT_EQ(view, std::string("\x0A\xFF\x01", 3));
  EXPECT_EQ(text, "abc");
  // TearDown releases handle_, so it needs a live one. The new container is empty, which also
  // makes RAW unset for the next check.
  handle_ = register_function_handle(ParameterContainer{});

  EXPECT_EQ(RfcGetXStringView(handle_, u"RAW", &keep, &view, &e), RFC_NOT_FOUND);
  ASSERT_EQ(RfcSetXString(handle_, u"RAW", other, 1, &e), RFC_OK);
  // The owner pointer is required: without it the caller would have nothing to keep the bytes
  // alive with. The value is set first, so the failure cannot be a plain miss.
  EXPECT_EQ(RfcGetXStringView(handle_, u"RAW", nullptr, &view, &e), RFC_INVALID_PARAMETER);
  EXPECT_EQ(message_of(e), "no buffer");
}

TEST_F(CallFixture, MissesAndNamesKeepTheCallersCase) {
  ::setenv("SAPRFC_TRACE_ABI", "", 1);
  ::testing::internal::CaptureStderr();
  // The trace variable was set to an empty string above: its presence switches the trace on, not
  // its content.
  RfcErrorInfo e = dirty_record();
  std::uint32_t n = 0;
  EXPECT_EQ(RfcGetStringLength(handle_, u"iv_missing", &n, &e), RFC_NOT_FOUND);
  std::string trace = ::testing::internal::GetCapturedStderr();
  ::unsetenv("SAPRFC_TRACE_ABI");
  // The lookup ignores case, but the trace and the message repeat the name as the caller wrote it.
  EXPECT_EQ(trace, "MISS iv_missing\n");
  EXPECT_EQ(key_of(e), "RFC_NOT_FOUND");
  EXPECT_EQ(e.group, RFC_GROUP_CALLER);
  EXPECT_EQ(message_of(e), "iv_missing is not set");

  // Without the switch nothing is written.
  ::testing::internal::CaptureStderr();
  // The variable was removed within the same process, so this holds only if the switch is not
  // remembered from the first call.
  EXPECT_EQ(RfcGetStringLength(handle_, u"iv_missing", &n, &e), RFC_NOT_FOUND);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // A null name is a caller error and not a miss, for getters and setters alike.
  EXPECT_EQ(RfcGetStringLength(handle_, nullptr, &n, &e), RFC_INVALID_PARAMETER);
  EXPECT_EQ(message_of(e), "no field name");
  EXPECT_EQ(RfcSetString(handle_, nullptr, u"x", 1, &e), RFC_INVALID_PARAMETER);
  EXPECT_EQ(message_of(e), "no field name");
}

TEST_F(CallFixture, TooSmallTraceCutsAtCharacterBoundary) {
  ::setenv("SAPRFC_TRACE_ABI", "1", 1);
  ::testing::internal::CaptureStderr();
  SAP_UC buf[8];
  // Null length and error pointers are accepted on the failing path as well.
  EXPECT_EQ(RfcGetString(handle_, u"LONG", buf, 8, nullptr, nullptr), RFC_INVALID_PARAMETER);
  std::string trace = ::testing::internal::GetCapturedStderr();
  ::unsetenv("SAPRFC_TRACE_ABI");
  // The trace counts 49 characters, not 50 bytes, and room for 7 because one of the 8 units is the
  // terminator. The quoted text stops after 39 bytes, since the next character would not fit whole
  // into 40.
  EXPECT_EQ(trace, "\tTOOSMALL 49 chars into 7: " + std::string(39, 'x') + "\n");
}

// A setter creates the field or replaces it, also with a value of another kind, and writes under
// the upper-case name whatever case it was given.
TEST_F(CallFixture, SettersStoreUnderUpperCaseAndReplace) {
  RfcErrorInfo e = dirty_record();
  std::u16string long_text(275, u'z');
  // Set as resptext and read back as RESPTEXT, with none of the 275 units cut off.
  ASSERT_EQ(RfcSetChars(handle_, u"resptext", long_text.data(), 275, &e), RFC_OK);
  EXPECT_TRUE(is_cleared(e));
  std::uint32_t n = 0;
  ASSERT_EQ(RfcGetStringLength(handle_, u"RESPTEXT", &n, &e), RFC_OK);
  EXPECT_EQ(n, 275u);

  // A null text stores the empty text whatever the length.
  ASSERT_EQ(RfcSetString(handle_, u"RESPTEXT", nullptr, 10, &e), RFC_OK);
  ASSERT_EQ(RfcGetStringLength(handle_, u"RESPTEXT", &n, &e), RFC_OK);
  EXPECT_EQ(n, 0u);

  // Exactly `length` units are taken, embedded 0 units included.
  const SAP_UC with_nul[] = {u'a', 0, u'b', u'c'};
  // Three of the four units are passed, so the final c must not be stored.
  ASSERT_EQ(RfcSetString(handle_, u"NUL", with_nul, 3, &e), RFC_OK);
  SAP_UC buf[8];
  ASSERT_EQ(RfcGetString(handle_, u"NUL", buf, 8, &n, &e), RFC_OK);
  // The expected string is built with an explicit length; otherwise it would end at the 0 unit and
  // hold only a.
  EXPECT_EQ(std::u16string(buf, n), std::u16string(u"a\0b", 3));

  const SAP_RAW raw[] = {1, 2, 3};
  // ABC held text until now. It becomes a byte value, and its length of 2 counts the bytes passed,
  // not the size of the array.
  ASSERT_EQ(RfcSetXString(handle_, u"abc", raw, 2, &e), RFC_OK);
  ASSERT_EQ(RfcGetStringLength(handle_, u"ABC", &n, &e), RFC_OK);
  EXPECT_EQ(n, 2u);
  // As with text, a null pointer stores an empty value and the length of 5 is ignored, so nothing
  // is read through it.
  ASSERT_EQ(RfcSetXString(handle_, u"ABC", nullptr, 5, &e), RFC_OK);
  ASSERT_EQ(RfcGetStringLength(handle_, u"ABC", &n, &e), RFC_OK);
  EXPECT_EQ(n, 0u);
}

// The UTF-8 setter stores what RfcSetString stores for the SAP UC form of
// the same text, and fails the same way.
TEST_F(CallFixture, Utf8SetterStoresWhatTheSapucSetterStores) {
  // Well-formed, empty and ill-formed texts. The ill-formed ones matter most: both paths must
  // replace the same bytes in the same way.
  const std::string texts[] = {
      "",
      "plain ASCII",
      std::string("a\0b", 3),
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
      "ok \xFF bad",                // lone byte
      "cut \xE2\x82",              // truncated at the end
      "\xED\xA0\x80 surrogate",     // encoded surrogate
      std::string(70000, 'x') + "\xF0\x9F",  // long, ill-formed at the end
  };
  for (const std::string& text : texts) {
    // The expected value takes the long way: UTF-8 to units, then RfcSetString, which stores it
    // again in the library's own form.
    const std::u16string units = utf8_to_utf16(text);
    RfcErrorInfo e = dirty_record();
    ASSERT_EQ(RfcSetString(handle_, u"VIA_SAPUC", units.data(), std::uint32_t(units.size()), &e), RFC_OK);
    // The setter takes over the string it is given, so it gets a copy and text stays usable for
    // the failure message.
    std::string moved = text;
    e = dirty_record();
    ASSERT_EQ(RfcSetStringUTF8(handle_, u"via_utf8", std::move(moved), &e), RFC_OK);
    EXPECT_TRUE(is_cleared(e));
    // The argument must be left empty for short and long texts alike; the language alone does not
    // promise that for a moved-from string.
    EXPECT_TRUE(moved.empty());
    // Reads the stored values directly under their upper-case keys, so no getter conversion can
    // hide a difference.
    ValueRef a = lookup_field(handle_, "VIA_SAPUC"), b = lookup_field(handle_, "VIA_UTF8");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b) << text.substr(0, 40);
  }
  // Failures: no name, and a handle that is not registered.
  RfcErrorInfo e = dirty_record();
  EXPECT_EQ(RfcSetStringUTF8(handle_, nullptr, "x", &e), RFC_INVALID_PARAMETER);
  EXPECT_EQ(message_of(e), "no field name");
  // Registered and released at once, giving a number that was once valid but no longer is.
  RfcFunctionHandle gone = register_function_handle(ParameterContainer{});
  release_function_handle(gone);
  RfcErrorInfo via_sapuc = dirty_record(), via_utf8 = dirty_record();
  EXPECT_EQ(RfcSetString(gone, u"X", u"v", 1, &via_sapuc), RFC_INVALID_HANDLE);
  EXPECT_EQ(RfcSetStringUTF8(gone, u"X", "v", &via_utf8), RFC_INVALID_HANDLE);
  EXPECT_EQ(message_of(via_utf8), message_of(via_sapuc));
  EXPECT_EQ(key_of(via_utf8), key_of(via_sapuc));
}

TEST(AccessorHandles, ReleasedHandleFailsDifferentlyForGetAndSet) {
  RfcFunctionHandle h = register_function_handle(ParameterContainer{});
  RfcErrorInfo e = dirty_record();
  ASSERT_EQ(RfcSetString(h, u"X", u"v", 1, &e), RFC_OK);
  release_function_handle(h);
  std::uint32_t n = 0;
  // A getter treats a released handle like a call without the field and reports a miss; a setter
  // has nowhere to store and reports the handle itself. Callers can detect a closed handle only by
  // the setter's code.
  EXPECT_EQ(RfcGetStringLength(h, u"X", &n, &e), RFC_NOT_FOUND);
  EXPECT_EQ(message_of(e), "X is not set");
  EXPECT_EQ(RfcSetString(h, u"X", u"v", 1, &e), RFC_INVALID_HANDLE);
  EXPECT_EQ(key_of(e), "RFC_INVALID_HANDLE");
  EXPECT_EQ(message_of(e), "the handle is not one this library issued, or has been closed");
  // Never issued at all.
  EXPECT_EQ(RfcSetXString(0, u"X", nullptr, 0, &e), RFC_INVALID_HANDLE);
  // Handles are never reused.
  RfcFunctionHandle next = register_function_handle(ParameterContainer{});
  // A new handle is larger than the released one, so a stale number cannot reach a later call.
  EXPECT_GT(next, h);
  EXPECT_GE(h, 4096u);
  release_function_handle(next);
}

TEST(Conversions, SapucToUtf8BufferRules) {
  const SAP_UC text[] = {u'h', u'i'};
  char out[8] = "#######";
  // The size counts bytes including the terminator: hi needs 3, so 2 fails and leaves the buffer
  // untouched.
  std::uint32_t size = 2, n = 99;
  RfcErrorInfo e = dirty_record();
  EXPECT_EQ(RfcSAPUCToUTF8(text, 2, out, &size, &n, &e), RFC_INVALID_PARAMETER);
  EXPECT_EQ(key_of(e), "RFC_BUFFER_TOO_SMALL");
  EXPECT_EQ(message_of(e), "the buffer is too small for the converted text");
  EXPECT_EQ(out[0], '#');
  size = 3;
  ASSERT_EQ(RfcSAPUCToUTF8(text, 2, out, &size, &n, &e), RFC_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(std::string(out, 3), std::string("hi\0", 3));
  EXPECT_EQ(size, 3u);  // read only
  EXPECT_TRUE(is_cleared(e));

  EXPECT_EQ(RfcSAPUCToUTF8(nullptr, 2, out, &size, &n, &e), RFC_INVALID_PARAMETER);
  EXPECT_EQ(message_of(e), "no input buffer");
  // A null size pointer counts as no room, hence the too-small key and not the one for an invalid
  // parameter.
  EXPECT_EQ(RfcSAPUCToUTF8(text, 2, out, nullptr, &n, &e), RFC_INVALID_PARAMETER);
  EXPECT_EQ(key_of(e), "RFC_BUFFER_TOO_SMALL");
  EXPECT_EQ(RfcSAPUCToUTF8(text, 2, nullptr, &size, &n, &e), RFC_INVALID_PARAMETER);
  EXPECT_EQ(message_of(e), "no buffer");

  // A lone surrogate becomes U+FFFD (3 bytes), and the size check counts it.
  const SAP_UC lone[] = {0xD800};
  // Three bytes for the replacement character plus the terminator make 4, so 3 is one short.
  size = 3;
  EXPECT_EQ(RfcSAPUCToUTF8(lone, 1, out, &size, &n, &e), RFC_INVALID_PARAMETER);
  size = 4;
  ASSERT_EQ(RfcSAPUCToUTF8(lone, 1, out, &size, &n, &e), RFC_OK);
  EXPECT_EQ(std::string(out, n), "\xEF\xBF\xBD");
}

TEST(Conversions, Utf8ToSapucBufferRules) {
  SAP_UC out[4] = {u'#', u'#', u'#', u'#'};
  std::uint32_t size = 4, n = 99;
  RfcErrorInfo e = dirty_record();
  // One ill-formed byte becomes one replacement unit and the conversion still succeeds.
  ASSERT_EQ(RfcUTF8ToSAPUC("\xFF", 1, out, &size, &n, &e), RFC_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(out[0], 0xFFFD);
  EXPECT_EQ(out[1], 0);
  EXPECT_TRUE(is_cleared(e));

  // Room for two units and the terminator, so abc fails. This direction names both counts in its
  // message; RfcSAPUCToUTF8 does not.
  size = 3;
  EXPECT_EQ(RfcUTF8ToSAPUC("abc", 3, out, &size, &n, &e), RFC_INVALID_PARAMETER);
  EXPECT_EQ(message_of(e), "the value is 3 characters and the buffer holds 2");
  // A null size pointer acts as size 0 and gives the message RfcGetString has for that size.
  EXPECT_EQ(RfcUTF8ToSAPUC("abc", 3, out, nullptr, &n, &e), RFC_INVALID_PARAMETER);
  EXPECT_EQ(message_of(e), "a terminated value needs room for the terminator");
  EXPECT_EQ(RfcUTF8ToSAPUC(nullptr, 3, out, &size, &n, &e), RFC_INVALID_PARAMETER);
  EXPECT_EQ(message_of(e), "no input buffer");
  // Empty input into a one-unit buffer: just the terminator.
  size = 1;
  ASSERT_EQ(RfcUTF8ToSAPUC("", 0, out, &size, &n, &e), RFC_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(out[0], 0);
}

}  // namespace
