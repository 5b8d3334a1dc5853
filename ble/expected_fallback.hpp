// SPDX-License-Identifier: MIT
#pragma once
// The part of std::expected<T, ble::Error> that our code uses, for compilers
// whose standard library lacks it. Included only through ble/error.hpp.
#include <type_traits>
#include <utility>
#include <variant>

namespace ble {

// fail() wraps an Error in Unexpected, which names no value type and so converts to whichever
// Result<T> the calling function returns. Result keeps either the value or that Error in one
// variant, and callers test it before reading a side.
struct Unexpected {
  Error error;
};

template <class T>
class Result {
 public:
  // Without the two exclusions this template could win over the copy constructor for a non-const
  // Result, or take an Unexpected as a value when T can be built from one.
  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                  !std::is_same_v<std::decay_t<U>, Result> &&
                                                  !std::is_same_v<std::decay_t<U>, Unexpected>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // Reading the side that is not held throws std::bad_variant_access, here and in the accessors
  // below.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  template <class U>
  T value_or(U&& other) const& { return has_value() ? value() : static_cast<T>(std::forward<U>(other)); }

 private:
  // Index 0 is the value, 1 the error; access goes by index, so T may itself be Error.
  std::variant<T, Error> v_;
};

inline Unexpected fail(Error e) { return Unexpected{std::move(e)}; }
inline Unexpected fail(std::string text) { return Unexpected{Error{std::move(text)}}; }

}  // namespace ble
