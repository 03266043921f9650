#pragma once
// The error value of the service client and the subtitle writers: a message,
// optionally wrapping the lower-level cause it was made from. Shown as text it
// gives its outermost message only; the cause is kept for logs at debug level.

#include <expected>
#include <memory>
#include <optional>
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

  // The HTTP status of the answer the error was made from, if any: callers
  // that react to one status (413, say) need not read it out of the text.
  [[nodiscard]] std::optional<long> http_status() const { return status_; }
  [[nodiscard]] ServiceError with_http_status(long status) && {
    status_ = status;
    return std::move(*this);
  }

  // The whole chain, outermost first, joined by ": "; for debug logs only.
  [[nodiscard]] std::string chain() const {
    std::string out = message_;
    for (const ServiceError* c = cause(); c != nullptr; c = c->cause()) out += ": " + c->text();
    return out;
  }

 private:
  std::string message_;
  std::shared_ptr<const ServiceError> cause_;
  std::optional<long> status_;
};

template <class T>
using ServiceResult = std::expected<T, ServiceError>;

}  // namespace voxadeo
