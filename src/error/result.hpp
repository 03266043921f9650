#pragma once
// Failures are values: every fallible operation returns Result<T>, whose error
// carries the exact text a user or caller will read.

#include <expected>
#include <string>
#include <utility>

namespace voxadeo {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace voxadeo
