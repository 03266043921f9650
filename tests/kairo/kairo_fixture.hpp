#pragma once
// Shared pieces of the service client's tests: a stand-in per test, the
// client's retry waits recorded instead of slept, and the kairo log captured.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "base/logging.hpp"
#include "kairo/client.hpp"
#include "support/standin.hpp"

namespace voxadeo::testing {

using Json = nlohmann::ordered_json;

// Records the waits the client asks for and returns at once.
class WaitRecorder {
 public:
  RetryWait seam() {
    return [this](std::chrono::milliseconds delay, std::stop_token) {
      // The client's workers can ask for waits at the same time.
      std::lock_guard lock(mutex_);
      waits_.push_back(delay.count());
    };
  }
  std::vector<long long> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  std::mutex mutex_;
  std::vector<long long> waits_;
};

// Everything logged under voxadeo_lib::kairo, at every level, while alive.
class LogCapture {
 public:
  LogCapture() : logger_(logging::kairo()), level_(logger_->level()) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    // Level name, then message, so tests can search for text such as "warning QA rate limit hit".
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    // The sink writes into stream_, which dies with this object; left in the shared logger it
    // would write to a dead stream.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    logger_->flush();
    return stream_.str();
  }
  std::size_t count(std::string_view needle) {
    const std::string all = text();
    std::size_t n = 0;
    // Moving on by one character counts overlapping matches too.
    for (auto pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  // Declared before level_, whose initializer reads through it.
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum level_;
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

class KairoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Standin::start();
    ASSERT_TRUE(started) << started.error().message;
    standin_.emplace(std::move(*started));
  }

  Standin& standin() { return *standin_; }

  void script(const Json& s) {
    auto ok = standin().script(s);
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(ok) << ok.error().message;
  }

  Json requests() {
    auto log = standin().log();
    EXPECT_TRUE(log) << log.error().message;
    return log ? (*log)["requests"] : Json::array();
  }

  KairoClient client(std::string key = "sk-test", std::chrono::seconds timeout = std::chrono::seconds(60)) {
    KairoOptions options{.base_url = standin().base_url(), .timeout = timeout, .retry_wait = waits.seam()};
    auto created = KairoClient::create(std::move(key), std::move(options));
    EXPECT_TRUE(created);
    return std::move(*created);
  }

  WaitRecorder waits;
  std::optional<Standin> standin_;
};

}  // namespace voxadeo::testing
