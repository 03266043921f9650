#pragma once
// What the service tests share: a host that records restarts, a launcher
// that records what would have been opened, and a synchronous way to call.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/services/builtin_services.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo::testing {

using shell::Json;
using Answer = std::expected<Json, std::string>;

class RecordingHost final : public shell::BuiltinHost {
 public:
  GtkWindow* parent_window() override { return nullptr; }
  void request_restart() override { ++restarts; }
  int restarts = 0;
};

class RecordingLauncher final : public shell::Launcher {
 public:
  explicit RecordingLauncher(std::vector<std::string>& opened) : opened_(opened) {}
  Status open_uri(const std::string& uri) override {
    opened_.push_back(uri);
    return {};
  }

 private:
  std::vector<std::string>& opened_;
};

// Services over a private application data folder, with the opener recorded.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { services = make_services(); }

  std::unique_ptr<shell::BuiltinServices> make_services() {
    auto created = shell::BuiltinServices::create(app_data, state_dir, std::make_unique<RecordingLauncher>(opened));
    EXPECT_TRUE(created.has_value()) << created.error().message;
    return std::move(*created);
  }

  // For operations that answer at once.
  Answer call(std::string_view service, std::string_view operation, const Json& args = Json::object()) {
    return call_on(*services, service, operation, args);
  }

  Answer call_on(shell::BuiltinServices& target, std::string_view service, std::string_view operation,
                 const Json& args = Json::object()) {
    std::optional<Answer> answer;
    int replies = 0;
    target.call(service, operation, args, host, [&](Answer a) {
      ++replies;
      answer = std::move(a);
    });
    EXPECT_EQ(replies, 1) << service << "|" << operation;
    return answer.value_or(std::unexpected(std::string("no reply")));
  }

  TempDir temp;
  std::filesystem::path app_data = temp / "data" / "com.voxadeo.app";
  std::filesystem::path state_dir = temp / "state" / "com.voxadeo.app";
  std::vector<std::string> opened;
  RecordingHost host;
  std::unique_ptr<shell::BuiltinServices> services;
};

}  // namespace voxadeo::testing
