#pragma once
// The error value of the service client and the subtitle writers: a message,
// optionally wrapping the lower-level cause it was made from. Shown as text it
// gives its outermost message only; the cause is kept for logs at debug level.

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace voxadeo {

class ServiceError {
 public:
  explicit ServiceError(std::string message) : message_(std::move(message)) {}

  // A context message that hides `cause` when shown.
  ServiceError(std::string message, ServiceError cause)
      : message_(std::move(message)), cause_(std::make_shared<ServiceError>(std::move(cause))) {}

  [[nodiscard]] const std::string& text() const { return message_; }
  [[nodiscard]] const ServiceError* cause() const { return cause_.get(); }

  // The whole chain, outermost first, joined by ": "; for debug logs only.
  [[nodiscard]] std::string chain() const {
    std::string out = message_;
    for (const ServiceError* c = cause(); c != nullptr; c = c->cause()) out += ": " + c->text();
    return out;
  }

 private:
  std::string message_;
  std::shared_ptr<const ServiceError> cause_;
};

template <class T>
using ServiceResult = std::expected<T, ServiceError>;

}  // namespace voxadeo
