/*
 * Turns rate-limit headers into waits and keeps account of them. Header text is looked up, trimmed
 * and parsed into milliseconds, with an unreadable value treated as no value instead of an error.
 * An asked wait can then be charged to a request's own allowance, while the gate holds a moment
 * shared between threads. Nothing here sleeps: the functions only say how long or until when.
 */
#include "kairo/rate_limit.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace voxadeo::kairo {
namespace {

using std::chrono::milliseconds;

// Far beyond any cap. A wait longer than this is no sane answer: it counts
// as if the header were absent, like any other text we cannot read.
constexpr double kLongestReadableSeconds = 365.0 * 24 * 3600;

// Sets no lower bound; take_number accepts no sign, so parsed numbers are not negative.
bool readable_seconds(double seconds) { return std::isfinite(seconds) && seconds <= kLongestReadableSeconds; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.remove_suffix(1);
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads "12" or "1.25" at the front of `text`; nothing when no digit is there.
std::optional<double> take_number(std::string_view& text) {
  // Digits are counted apart from the position so that a lone "." is refused while ".5" passes.
  // The view is shortened only on success, which lets the caller go on with what follows the
  // number.
  std::size_t pos = 0;
  std::size_t digits = 0;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) != 0) ++pos, ++digits;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) != 0) ++pos, ++digits;
  }
  if (digits == 0) return std::nullopt;
  double value = 0.0;
  // Out of range ("1" and 400 zeros) is an error code here, never a throw.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + pos, value);
  if (ec != std::errc() || end != text.data() + pos || !readable_seconds(value)) return std::nullopt;
  text.remove_prefix(pos);
  return value;
}

// Rounded up: coming back a fraction of a millisecond early would be too early.
milliseconds to_millis(double seconds) {
  // The tiny subtraction absorbs floating-point error, which could otherwise push an exact value
  // up by one millisecond. 1.0005 s is 1000.5 ms and becomes 1001.
  return milliseconds(static_cast<long long>(std::ceil(std::min(seconds, kLongestReadableSeconds) * 1000.0 - 1e-6)));
}

// "Whole" refers to the text, not the number: "1.25" passes, "1.25s" does not because something is
// left over.
std::optional<double> whole_number_of_seconds(std::string_view value) {
  std::string_view rest = value;
  auto number = take_number(rest);
  if (!number || !rest.empty()) return std::nullopt;
  return number;
}

}  // namespace

std::optional<std::string_view> find_header(std::span<const HeaderField> headers, std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& [key, value] : headers) {
    // No early exit, so a repeated header yields its last value. The view points into the caller's
    // headers and must not outlive them.
    if (iequals(key, name)) found = trim(value);
  }
  return found;
}

std::optional<milliseconds> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now) {
  value = trim(value);
  if (value.empty()) return std::nullopt;
  if (auto seconds = whole_number_of_seconds(value)) return to_millis(*seconds);
  // Text that starts like a number but is not one, such as "12abc" or "-5", must not reach the
  // lenient date parser.
  if (std::isdigit(static_cast<unsigned char>(value.front())) != 0 || value.front() == '-') return std::nullopt;
  // HTTP dates in all three forms HTTP allows (IMF-fixdate, RFC 850, asctime).
  const std::string text(value);
  const std::time_t when = curl_getdate(text.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  // Compared in seconds first: the clock's nanoseconds overflow for a date
  // some centuries away.
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (when <= now_seconds) return milliseconds(0);
  if (!readable_seconds(static_cast<double>(when) - static_cast<double>(now_seconds))) return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(when);
  if (at <= now) return milliseconds(0);
  // With a date 10 s past the minute and now at 7.25 s, the wait is 2750 ms; rounding up avoids
  // returning early.
  return std::chrono::ceil<milliseconds>(at - now);
}

std::optional<milliseconds> parse_reset_duration(std::string_view value) {
  value = trim(value);
  if (value.empty()) return std::nullopt;
  if (auto seconds = whole_number_of_seconds(value)) return to_millis(*seconds);
  struct Unit {
    std::string_view name;
    double seconds;
  };
  // Longer names first, so "ms" is not read as "m" followed by "s".
  static constexpr Unit kUnits[] = {{"ns", 1e-9}, {"us", 1e-6},  {"\xC2\xB5s", 1e-6}, {"\xCE\xBCs", 1e-6},
                                    {"ms", 1e-3}, {"h", 3600.0}, {"m", 60.0},         {"s", 1.0}};
  // "6m0s" adds 6 * 60 and 0 to give 360000 ms. Each number needs a unit in this loop, so "1m30"
  // is refused as a whole.
  double total = 0.0;
  std::string_view rest = value;
  while (!rest.empty()) {
    auto number = take_number(rest);
    if (!number) return std::nullopt;
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (rest.starts_with(u.name)) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return std::nullopt;
    rest.remove_prefix(unit->name.size());
    total += *number * unit->seconds;
    if (!readable_seconds(total)) return std::nullopt;
  }
  return to_millis(total);
}

std::optional<milliseconds> asked_wait(std::span<const HeaderField> headers,
                                       std::chrono::system_clock::time_point now) {
  std::optional<milliseconds> longest;
  // An unreadable header is passed over without discarding the others. A zero wait still counts as
  // an answer, distinct from none.
  auto consider = [&longest](std::optional<milliseconds> wait) {
    if (wait && (!longest || *wait > *longest)) longest = wait;
  };
  if (auto value = find_header(headers, "retry-after")) consider(parse_retry_after(*value, now));
  if (auto value = find_header(headers, "x-ratelimit-reset-requests")) consider(parse_reset_duration(*value));
  if (auto value = find_header(headers, "x-ratelimit-reset-tokens")) consider(parse_reset_duration(*value));
  return longest;
}

std::optional<milliseconds> exhausted_for(std::span<const HeaderField> headers) {
  const auto remaining = find_header(headers, "x-ratelimit-remaining-requests");
  // Compared as text after trimming, so only a plain "0" counts as exhausted.
  if (!remaining || *remaining != "0") return std::nullopt;
  const auto reset = find_header(headers, "x-ratelimit-reset-requests");
  if (!reset) return std::nullopt;
  return parse_reset_duration(*reset);
}

// The charge can exceed the wait: an asked 0 ms gives a 100 ms wait but costs 1 s, so 600 such
// retries use up the ten minutes. An asked 90 s is cut to 60 s, which fits ten times. A refusal
// leaves spent_ unchanged.
std::optional<milliseconds> WaitAllowance::take(milliseconds asked) {
  const milliseconds wait = std::clamp(asked, kMinRateLimitWait, kMaxRateLimitWait);
  const milliseconds charge = std::max(wait, kMinAllowanceCharge);
  if (spent_ + charge > kRateLimitAllowance) return std::nullopt;
  spent_ += charge;
  return wait;
}

void RateGate::hold_until(Clock::time_point moment) {
  std::lock_guard lock(mutex_);
  // Taking the maximum means a shorter hold arriving late from another thread cannot open the gate
  // early.
  open_at_ = std::max(open_at_, moment);
}

RateGate::Clock::time_point RateGate::open_at() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock; another thread may move the moment on right afterwards,
  // so a caller that has slept until it should ask again.
  return open_at_;
}

std::string seconds_text(milliseconds wait) {
  char out[32];
  // One decimal is kept, so 1500 ms reads "1.5 s".
  std::snprintf(out, sizeof out, "%.1f s", static_cast<double>(wait.count()) / 1000.0);
  return out;
}

}  // namespace voxadeo::kairo
