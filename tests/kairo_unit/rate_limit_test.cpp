#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kairo/rate_limit.hpp"

namespace voxadeo::kairo {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Sun, 06 Nov 1994 08:49:37 GMT
const auto kNow = std::chrono::system_clock::from_time_t(784111777);

TEST(RateLimitTest, reset_durations_are_read_in_every_form_services_send) {
  struct Case {
    const char* text;
    std::optional<milliseconds> want;
  };
  const Case cases[] = {
      {"1s", 1000ms},         {"6m0s", 360000ms},    {"250ms", 250ms},
      {"1h2m3s", 3723000ms},  {"59.178s", 59178ms},  {"2m59.56s", 179560ms},
      {"0.5s", 500ms},        {"17ms", 17ms},        {"1500us", 2ms},  // rounded up: never back too early
      {"1500\xC2\xB5s", 2ms}, {"999ns", 1ms},        {"0s", 0ms},
      {"7", 7000ms},  // a bare number is seconds
      {" 2s ", 2000ms},       {"", std::nullopt},    {"soon", std::nullopt},
      {"5x", std::nullopt},   {"-1s", std::nullopt}, {"s", std::nullopt},
      {"1s2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_reset_duration(c.text), c.want) << c.text;
}

TEST(RateLimitTest, retry_after_is_seconds_or_an_http_date) {
  struct Case {
    const char* text;
    std::optional<milliseconds> want;
  };
  const Case cases[] = {
      {"1", 1000ms},
      {"120", 120000ms},
      {"0", 0ms},
      {"1.5", 1500ms},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30000ms},   // IMF-fixdate
      {"Sunday, 06-Nov-94 08:49:47 GMT", 10000ms},  // RFC 850
      {"Sun Nov  6 08:49:42 1994", 5000ms},         // asctime
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0ms},       // already past
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"later", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.text, kNow), c.want) << c.text;
}

// Numbers past what a double holds, or waits of more than a year, are no
// answer a service means: they count as if the header were absent.
TEST(RateLimitTest, absurd_waits_count_as_absent_and_never_throw) {
  const std::string huge = "1" + std::string(400, '0');
  const std::string cases[] = {huge + "s",   huge,       huge + "ms",      "0." + std::string(400, '0') + "1e999s",
                               "400000000s", "9999999h", "1s" + huge + "h"};
  for (const auto& text : cases) {
    EXPECT_EQ(parse_reset_duration(text), std::nullopt) << text.substr(0, 40);
    EXPECT_EQ(parse_retry_after(text, kNow), std::nullopt) << text.substr(0, 40);
  }
  EXPECT_EQ(parse_retry_after(huge, kNow), std::nullopt);
  // Dates past a year away, up to those the clock cannot count in
  // nanoseconds.
  for (const char* date :
       {"Wed, 16 Dec 3790 10:00:00 GMT", "Mon, 06 Nov 1995 08:49:38 GMT", "Fri, 31 Dec 9999 23:59:59 GMT"}) {
    EXPECT_EQ(parse_retry_after(date, kNow), std::nullopt) << date;
  }
  const std::vector<HeaderField> headers = {
      {"x-ratelimit-reset-requests", huge + "s"}, {"x-ratelimit-remaining-requests", "0"}, {"Retry-After", huge}};
  EXPECT_EQ(asked_wait(headers, kNow), std::nullopt);
  EXPECT_EQ(exhausted_for(headers), std::nullopt);
  // A sane header beside an absurd one still counts.
  const std::vector<HeaderField> mixed = {{"x-ratelimit-reset-tokens", huge + "s"}, {"Retry-After", "3"}};
  EXPECT_EQ(asked_wait(mixed, kNow), 3000ms);
}

TEST(RateLimitTest, the_longest_wait_named_applies_and_names_are_case_insensitive) {
  const std::vector<HeaderField> all = {
      {"Retry-After", "2"}, {"X-RateLimit-Reset-Requests", "6m0s"}, {"x-ratelimit-reset-tokens", "250ms"}};
  EXPECT_EQ(asked_wait(all, kNow), 360000ms);
  const std::vector<HeaderField> tokens_longer = {{"x-ratelimit-reset-requests", "1s"},
                                                  {"x-ratelimit-reset-tokens", "3s"}};
  EXPECT_EQ(asked_wait(tokens_longer, kNow), 3000ms);
  const std::vector<HeaderField> unreadable_beside = {{"retry-after", "whenever"}, {"x-ratelimit-reset-tokens", "3s"}};
  EXPECT_EQ(asked_wait(unreadable_beside, kNow), 3000ms);
  const std::vector<HeaderField> none = {{"content-type", "application/json"}, {"x-ratelimit-remaining-requests", "0"}};
  EXPECT_EQ(asked_wait(none, kNow), std::nullopt);
}

TEST(RateLimitTest, only_an_exhausted_window_with_a_reset_holds_the_next_request) {
  EXPECT_EQ(exhausted_for(std::vector<HeaderField>{{"x-ratelimit-remaining-requests", "0"},
                                                   {"x-ratelimit-reset-requests", "1.5s"}}),
            1500ms);
  EXPECT_EQ(exhausted_for(std::vector<HeaderField>{{"x-ratelimit-remaining-requests", "3"},
                                                   {"x-ratelimit-reset-requests", "1.5s"}}),
            std::nullopt);
  EXPECT_EQ(exhausted_for(std::vector<HeaderField>{{"x-ratelimit-remaining-requests", "0"}}), std::nullopt);
}

TEST(RateLimitTest, waits_are_capped_at_a_minute_and_end_after_ten_minutes_in_all) {
  WaitAllowance capped;
  EXPECT_EQ(capped.take(std::chrono::minutes(6)), 60000ms);
  EXPECT_EQ(capped.take(0ms), 100ms) << "a zero wait is not a tight loop";

  WaitAllowance allowance;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(allowance.take(120s), 60000ms) << i;
  EXPECT_EQ(allowance.spent(), 600000ms);
  EXPECT_EQ(allowance.take(1ms), std::nullopt);

  WaitAllowance almost;
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(almost.take(60s));
  ASSERT_TRUE(almost.take(59s));
  EXPECT_EQ(almost.take(2s), std::nullopt) << "599 s + 2 s would pass ten minutes";
  EXPECT_EQ(almost.take(1s), 1000ms);
}

TEST(RateLimitTest, the_gate_keeps_the_latest_hold) {
  RateGate gate;
  const auto now = RateGate::Clock::now();
  EXPECT_LE(gate.open_at(), now);
  gate.hold_until(now + 2s);
  gate.hold_until(now + 1s);
  EXPECT_EQ(gate.open_at(), now + 2s);
  EXPECT_EQ(seconds_text(1500ms), "1.5 s");
}

}  // namespace
}  // namespace voxadeo::kairo
