// The environment a restarted program starts with.

#include "shell/restart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voxadeo::shell {
namespace {

TEST(Restart, the_new_program_gets_this_environment_and_the_id_of_the_one_that_restarted_it) {
  struct Case {
    std::vector<const char*> current;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"PATH=/usr/bin", "HOME=/home/a"}, {"PATH=/usr/bin", "HOME=/home/a", "VOXADEO_RESTARTED_FROM=42"}},
      // An earlier restart's mark is replaced, never doubled.
      {{"VOXADEO_RESTARTED_FROM=7", "LANG=fr_FR.UTF-8"}, {"LANG=fr_FR.UTF-8", "VOXADEO_RESTARTED_FROM=42"}},
      // A name that merely starts the same is someone else's.
      {{"VOXADEO_RESTARTED_FROM_X=1"}, {"VOXADEO_RESTARTED_FROM_X=1", "VOXADEO_RESTARTED_FROM=42"}},
      {{}, {"VOXADEO_RESTARTED_FROM=42"}},
  };
  for (const auto& c : cases) {
    std::vector<const char*> environ_like = c.current;
    environ_like.push_back(nullptr);
    EXPECT_EQ(restart_environment(environ_like.data(), 42), c.want);
  }
  EXPECT_EQ(restart_environment(nullptr, 42), std::vector<std::string>{"VOXADEO_RESTARTED_FROM=42"});
}

}  // namespace
}  // namespace voxadeo::shell
