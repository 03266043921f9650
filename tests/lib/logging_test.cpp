// SPDLOG_LEVEL as people write it: a bare level, per-target levels, or both.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/logging.hpp"

namespace voxadeo {
namespace {

// Applies SPDLOG_LEVEL for one case, and the previous one again afterwards.
class LevelVariable {
 public:
  explicit LevelVariable(const char* value) {
    if (const char* old = std::getenv("SPDLOG_LEVEL")) old_ = old;
    ::setenv("SPDLOG_LEVEL", value, 1);
    logging::init();
  }
  LevelVariable(const LevelVariable&) = delete;
  LevelVariable& operator=(const LevelVariable&) = delete;
  ~LevelVariable() {
    if (old_) {
      ::setenv("SPDLOG_LEVEL", old_->c_str(), 1);
    } else {
      ::unsetenv("SPDLOG_LEVEL");
    }
    logging::init();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Logging, a_bare_level_is_every_targets_default_and_a_targets_own_level_wins) {
  using spdlog::level::level_enum;
  struct Case {
    const char* value;
    level_enum core;
    level_enum kairo;
  };
  const Case cases[] = {
      {"debug", level_enum::debug, level_enum::debug},
      {" warn ", level_enum::warn, level_enum::warn},
      {"voxadeo_lib::kairo=debug", level_enum::info, level_enum::debug},
      {"error,voxadeo_lib::kairo=trace", level_enum::err, level_enum::trace},
      {"voxadeo_lib=off,debug", level_enum::off, level_enum::debug},
      {"loud", level_enum::info, level_enum::info},
      {"", level_enum::info, level_enum::info},
  };
  for (const auto& c : cases) {
    const LevelVariable set(c.value);
    EXPECT_EQ(logging::core()->level(), c.core) << c.value;
    EXPECT_EQ(logging::kairo()->level(), c.kairo) << c.value;
  }
}

}  // namespace
}  // namespace voxadeo
