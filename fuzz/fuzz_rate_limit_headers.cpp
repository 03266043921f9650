// The rate-limit headers of a service answer: Retry-After (seconds or an HTTP
// date) and the x-ratelimit-* reset and remaining headers. Input: header
// lines "name: value", as they come off the wire.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kairo/rate_limit.hpp"

using namespace voxadeo::kairo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<HeaderField> headers;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(from, end - from);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    from = end + 1;
  }
  // A fixed moment keeps every run reproducible.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'797'000'000));
  for (const auto& [name, value] : headers) {
    (void)parse_retry_after(value, now);
    (void)parse_reset_duration(value);
  }
  const auto asked = asked_wait(headers, now);
  if (asked && asked->count() < 0) __builtin_trap();
  const auto exhausted = exhausted_for(headers);
  if (exhausted && exhausted->count() < 0) __builtin_trap();
  WaitAllowance allowance;
  if (asked) {
    if (const auto wait = allowance.take(*asked); wait && (*wait < kMinRateLimitWait || *wait > kMaxRateLimitWait)) {
      __builtin_trap();
    }
  }
  return 0;
}
