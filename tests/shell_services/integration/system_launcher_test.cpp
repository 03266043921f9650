// The real launcher, GIO's default application for a URI, with a handler of
// the test's own registered for folders and web addresses.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo::testing {
namespace {

using Json = nlohmann::ordered_json;

class SystemLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
    ::chmod(handler.c_str(), 0755);
    write_file(temp / "data" / "applications" / "voxadeo-test-handler.desktop",
               "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" + handler.string() +
                   " %u\nMimeType=inode/directory;x-scheme-handler/https;\nNoDisplay=true\n");
    write_file(temp / "config" / "mimeapps.list",
               "[Default Applications]\ninode/directory=voxadeo-test-handler.desktop\n"
               "x-scheme-handler/https=voxadeo-test-handler.desktop\n");
    std::filesystem::create_directories(output);
    write_file(app_data / "settings.json", Json({{"output_dir", output.string()}}).dump());
  }

  // The answer of one opener call made in a process of its own.
  Json open(std::string_view operation, const Json& args) {
    std::vector<std::string> env;
    for (char** item = environ; *item != nullptr; ++item) {
      const std::string_view entry(*item);
      if (!entry.starts_with("XDG_DATA_HOME=") && !entry.starts_with("XDG_CONFIG_HOME=") &&
          !entry.starts_with("XDG_DATA_DIRS=")) {
        env.emplace_back(entry);
      }
    }
    env.push_back("XDG_DATA_HOME=" + (temp / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (temp / "config").string());
    env.push_back("XDG_DATA_DIRS=" + (temp / "none").string());  // no system handler can win
    auto run = Process::run({.program = VOXADEO_OPEN_WITH_SYSTEM,
                             .args = {app_data.string(), std::string(operation), args.dump()},
                             .env = env});
    EXPECT_TRUE(run.has_value() && run->success()) << (run ? run->err : run.error().message);
    return run ? Json::parse(run->out, nullptr, false) : Json();
  }

  // The handler runs detached from the launcher; wait until it has written.
  std::string recorded_lines(std::size_t count) {
    for (int i = 0; i < 1000; ++i) {
      const std::string text = std::filesystem::exists(record) ? read_file(record) : "";
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::filesystem::exists(record) ? read_file(record) : "";
  }

  TempDir temp;
  std::filesystem::path handler = temp / "handler.sh";
  std::filesystem::path record = temp / "opened.txt";
  std::filesystem::path app_data = temp / "app";
  std::filesystem::path output = temp / "Mes sorties";
};

TEST_F(SystemLauncher, the_destination_folder_and_a_web_address_reach_the_default_handler) {
  EXPECT_EQ(open("open_path", {{"path", output.string()}}), Json({{"ok", nullptr}}));
  // GIO hands a local folder to a "%u" handler as a path.
  EXPECT_EQ(recorded_lines(1), output.string() + "\n");

  EXPECT_EQ(open("open_url", {{"url", "https://example.com/aide"}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(recorded_lines(2), output.string() + "\nhttps://example.com/aide\n");
}

TEST_F(SystemLauncher, a_refused_path_never_reaches_the_handler) {
  const Json refused = open("open_path", {{"path", temp.path().string()}});
  ASSERT_TRUE(refused.contains("error")) << refused;
  // Something that is launched lands after the refusal: open an allowed
  // folder next and see that it is the only line.
  ASSERT_EQ(open("open_path", {{"path", output.string()}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(recorded_lines(1), output.string() + "\n");
}

}  // namespace
}  // namespace voxadeo::testing
