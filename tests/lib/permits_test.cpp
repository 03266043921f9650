// The permits a batch's videos share: a stop ends a wait, and a free permit
// goes to the waiter of the lowest precedence.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

TEST(Permits, a_free_permit_goes_to_the_lowest_precedence_waiting_whoever_waited_longer) {
  Permits permits(1);
  std::optional<Permits::Held> held = permits.acquire({});
  std::mutex mutex;
  std::vector<std::string> order;
  const auto take = [&](std::size_t precedence, std::string name) {
    auto permit = permits.acquire({}, precedence);
    std::lock_guard lock(mutex);
    order.push_back(std::move(name));
  };
  // Generous pauses: each waiter must be waiting before the next step.
  std::vector<std::jthread> waiters;
  for (const auto& [precedence, name] :
       {std::pair<std::size_t, std::string>{7, "third video"}, {2, "second video"}, {1, "first video"}}) {
    waiters.emplace_back(take, precedence, name);
    std::this_thread::sleep_for(200ms);
  }
  held.reset();
  waiters.clear();  // joins
  EXPECT_EQ(order, (std::vector<std::string>{"first video", "second video", "third video"}));
}

}  // namespace
}  // namespace voxadeo
