#pragma once
// How long the service asks us to wait, read from its answer headers, and the
// gate that makes every request of one client honour it.
//
// A 429 (or 503) answer may say when to come back: `Retry-After` (seconds or an
// HTTP date) and `x-ratelimit-reset-requests` / `x-ratelimit-reset-tokens`
// ("1s", "6m0s", "250ms"); the longest of them applies. Any answer may carry
// `x-ratelimit-remaining-requests: 0` with a reset time: the next request then
// waits for that reset instead of collecting a 429 first.

#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace voxadeo::kairo {

using HeaderField = std::pair<std::string, std::string>;

// One wait at most this long, whatever the service asks.
inline constexpr std::chrono::milliseconds kMaxRateLimitWait = std::chrono::seconds(60);
// The waits of one request add up to at most this much; then it fails.
inline constexpr std::chrono::milliseconds kRateLimitAllowance = std::chrono::minutes(10);
// A service answering "wait 0" again and again would otherwise be asked in a
// tight loop; each such retry still costs this much of the allowance.
inline constexpr std::chrono::milliseconds kMinRateLimitWait{100};
inline constexpr std::chrono::milliseconds kMinAllowanceCharge = std::chrono::seconds(1);

// The last value of header `name` (case-insensitive), if present.
[[nodiscard]] std::optional<std::string_view> find_header(std::span<const HeaderField> headers, std::string_view name);

// `Retry-After`: non-negative seconds (a fraction is accepted) or an HTTP date,
// measured from `now`; a date in the past is a zero wait.
[[nodiscard]] std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value,
                                                                         std::chrono::system_clock::time_point now);

// A duration as the x-ratelimit-reset-* headers give it: numbers with units
// h, m, s, ms, us/µs, ns ("6m0s", "1.5s", "250ms"); a bare number is seconds.
[[nodiscard]] std::optional<std::chrono::milliseconds> parse_reset_duration(std::string_view value);

// The wait a 429 or 503 answer asks for: the longest of Retry-After and the
// two reset headers that are present and readable; none when none is.
[[nodiscard]] std::optional<std::chrono::milliseconds> asked_wait(std::span<const HeaderField> headers,
                                                                  std::chrono::system_clock::time_point now);

// When the answer says no request is left in the current window
// (x-ratelimit-remaining-requests: 0), the time until x-ratelimit-reset-requests.
[[nodiscard]] std::optional<std::chrono::milliseconds> exhausted_for(std::span<const HeaderField> headers);

// The waits of one request against its allowance.
class WaitAllowance {
 public:
  // The wait to take for an asked wait (capped at a minute, at least 100 ms),
  // or none when it would carry the request's waits past the allowance.
  [[nodiscard]] std::optional<std::chrono::milliseconds> take(std::chrono::milliseconds asked);
  [[nodiscard]] std::chrono::milliseconds spent() const { return spent_; }

 private:
  std::chrono::milliseconds spent_{0};
};

// Shared by every copy of one service client: when the service tells one
// request to wait, the others hold their next request until the same moment.
class RateGate {
 public:
  using Clock = std::chrono::steady_clock;

  // No request leaves before `moment` (a later hold wins).
  void hold_until(Clock::time_point moment);
  // The moment requests may go again; in the past when the gate is open.
  [[nodiscard]] Clock::time_point open_at() const;

 private:
  mutable std::mutex mutex_;
  Clock::time_point open_at_{};
};

// "1.5 s": a wait as the log lines show it.
[[nodiscard]] std::string seconds_text(std::chrono::milliseconds wait);

}  // namespace voxadeo::kairo
