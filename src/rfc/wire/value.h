// RfcValue: the value of one function parameter inside the protocol library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

#include "rfc/wire/bytes.h"

namespace quib_proto {

// One of: Text (UTF-8), Int (signed 64-bit), Float (binary64), Bytes.
// A default-constructed value is the empty Text. A Text made by
// make_utf8_reply is sent in a reply as its UTF-8 bytes and one terminating
// zero byte (a STRING export): the zero std::string keeps after its last
// byte, so a large text goes to the socket from where it is.
class RfcValue {
  using Storage = std::variant<std::string, std::int64_t, double, ByteBuffer>;
  template <std::size_t I>
  using Alt = std::variant_alternative_t<I, Storage>;

 public:
  enum class Kind : std::uint8_t { Text, Int, Float, Bytes };

  RfcValue() = default;
  static RfcValue make_text(std::string text) { return RfcValue(std::move(text)); }
  static RfcValue make_int(std::int64_t value) { return RfcValue(value); }
  static RfcValue make_float(double value) { return RfcValue(value); }
  static RfcValue make_bytes(ByteBuffer bytes) { return RfcValue(std::move(bytes)); }
  static RfcValue make_bytes(ByteView bytes) { return RfcValue(ByteBuffer(bytes.begin(), bytes.end())); }
  static RfcValue make_utf8_reply(std::string text) {
    RfcValue v(std::move(text));
    v.utf8_reply_ = true;
    return v;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_bytes() const { return kind() == Kind::Bytes; }
  bool is_utf8_reply() const { return utf8_reply_; }
  // The reply bytes of a make_utf8_reply value: the text and its zero byte.
  ByteView utf8_reply_bytes() const {
    const std::string& t = at<0>();
    return ByteView(reinterpret_cast<const std::uint8_t*>(t.c_str()), t.size() + 1);
  }

  // Accessors for the held kind; asking for another kind aborts.
  const std::string& text() const { return at<0>(); }
  std::int64_t int_value() const { return at<1>(); }
  double float_value() const { return at<2>(); }
  const ByteBuffer& bytes() const { return at<3>(); }
  std::string& text() { return at<0>(); }
  ByteBuffer& bytes() { return at<3>(); }

  friend bool operator==(const RfcValue& a, const RfcValue& b) = default;

 private:
  explicit RfcValue(std::string t) : v_(std::in_place_index<0>, std::move(t)) {}
  explicit RfcValue(std::int64_t i) : v_(std::in_place_index<1>, i) {}
  explicit RfcValue(double f) : v_(std::in_place_index<2>, f) {}
  explicit RfcValue(ByteBuffer b) : v_(std::in_place_index<3>, std::move(b)) {}

  template <std::size_t I>
  const Alt<I>& at() const {
    auto* p = std::get_if<I>(&v_);
    if (p == nullptr) std::abort();
    return *p;
  }
  template <std::size_t I>
  Alt<I>& at() {
    auto* p = std::get_if<I>(&v_);
    if (p == nullptr) std::abort();
    return *p;
  }

  Storage v_;
  bool utf8_reply_ = false;  // only with Text
};

}  // namespace quib_proto
