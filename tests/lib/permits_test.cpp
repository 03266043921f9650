// The permits a batch's videos share: a stop ends a wait, and a waiter of the
// first rank goes before one of the later rank.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/permits.hpp"

namespace voxadeo {
namespace {

using namespace std::chrono_literals;

TEST(Permits, a_stop_ends_the_wait_and_a_returned_permit_serves_the_next) {
  Permits permits(1);
  auto held = permits.acquire({});
  ASSERT_TRUE(held);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE(permits.acquire(stop.get_token()));
  *held = Permits::Held();  // given back
  EXPECT_TRUE(permits.acquire({}));
}

TEST(Permits, a_first_rank_waiter_goes_before_a_later_one_that_waited_longer) {
  Permits permits(1);
  std::optional<Permits::Held> held = permits.acquire({});
  std::mutex mutex;
  std::vector<std::string> order;
  const auto take = [&](Permits::Rank rank, std::string name) {
    auto permit = permits.acquire({}, rank);
    std::lock_guard lock(mutex);
    order.push_back(std::move(name));
  };
  // Generous pauses: each waiter must be waiting before the next step.
  std::jthread burn(take, Permits::Rank::later, "burn-in");
  std::this_thread::sleep_for(200ms);
  std::jthread extraction(take, Permits::Rank::first, "extraction");
  std::this_thread::sleep_for(200ms);
  held.reset();
  burn.join();
  extraction.join();
  EXPECT_EQ(order, (std::vector<std::string>{"extraction", "burn-in"}));
}

}  // namespace
}  // namespace voxadeo
