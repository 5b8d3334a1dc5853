// SPDX-License-Identifier: MIT
#pragma once
// The one error value of the stack: a line of text saying what failed and why.
//
// Write results as ble::Result<T> and failures as ble::fail(...), never
// std::expected or std::unexpected by name: the fuzzing compiler (clang 14 on
// libstdc++ 12) has no std::expected, and gets a small stand-in instead.
#include <optional>
#include <string>
#include <utility>
#include <version>

namespace ble {

struct Error {
  std::string text;
};

// For operations that yield nothing but success or an error.
using Status = std::optional<Error>;

}  // namespace ble

#if defined(__cpp_lib_expected)
#include <expected>
namespace ble {
template <class T>
using Result = std::expected<T, Error>;
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }
}  // namespace ble
#else
#include "ble/expected_fallback.hpp"
#endif
