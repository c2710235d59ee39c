// A value-or-error result for the protocol library, which reports failures
// as values and never throws across its interfaces.
#pragma once

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace quib_proto {

// Wraps an error so that it is never mistaken for a value, even when the
// value and error types convert into each other.
template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T>
struct IsUnexpected : std::false_type {};
template <class E>
struct IsUnexpected<Unexpected<E>> : std::true_type {};

// Holds either a T or an E. Reading the side that is not held aborts the
// process (a broken invariant of the caller, never outside input).
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !IsUnexpected<std::remove_cvref_t<U>>::value &&
             !std::is_same_v<std::remove_cvref_t<U>, Expected>)
  Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <class G>
    requires std::is_constructible_v<E, G &&>
  Expected(Unexpected<G> error) : v_(std::in_place_index<1>, std::move(error.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { check(true); return *std::get_if<0>(&v_); }
  const T& value() const& { check(true); return *std::get_if<0>(&v_); }
  T&& value() && { check(true); return std::move(*std::get_if<0>(&v_)); }
  E& error() & { check(false); return *std::get_if<1>(&v_); }
  const E& error() const& { check(false); return *std::get_if<1>(&v_); }
  E&& error() && { check(false); return std::move(*std::get_if<1>(&v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  void check(bool want_value) const {
    if (has_value() != want_value) std::abort();
  }
  std::variant<T, E> v_;
};

}  // namespace quib_proto
