// voxadeo-cli as a script or a cluster node runs it (real FFmpeg, the
// loopback stand-in): the key from a private file or standard input, the log
// file it leaves without any key in it, and a folder run again with
// --skip-done.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_fixtures.hpp"
#include "support/cli.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::read_file;
using testing::run_cli;
using testing::Standin;
using testing::TempDir;
using testing::write_file;

constexpr const char* kKey = "sk-unattended-7f3a9c";

class UnattendedCli : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Standin::start({"--api-key", kKey, "--segments", testing::speech_segments().dump()});
    ASSERT_TRUE(started) << started.error().message;
    standin_.emplace(std::move(*started));
    fs::create_directories(dir_ / "tmp");
  }

  // No key but the ones a test gives; the log in a state folder of the test's own.
  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    std::vector<std::string> out = {"TMPDIR=" + (dir_ / "tmp").string(), "VOXADEO_API_BASE_URL=" + standin_->base_url(),
                                    "VOXADEO_API_KEY=", "XDG_STATE_HOME=" + (dir_ / "state").string()};
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
  fs::path log_file() const { return dir_ / "state/com.voxadeo.app/logs/voxadeo-cli.log"; }

  fs::path key_file(mode_t mode) const {
    const fs::path file = dir_ / "key";
    fs::remove(file);
    write_file(file, std::string(kKey) + "\n");
    ::chmod(file.c_str(), mode);
    return file;
  }

  std::vector<std::string> videos_in(const fs::path& folder, std::initializer_list<const char*> names) const {
    fs::create_directories(folder);
    std::vector<std::string> out;
    for (const char* name : names) {
      fs::copy_file(testing::e2e_media().speech_mp4, folder / name);
      out.push_back((folder / name).string());
    }
    return out;
  }

  std::size_t transcriptions_received() const {
    auto log = standin_->log();
    if (!log) return 0;
    std::size_t n = 0;
    for (const auto& request : (*log)["requests"]) n += request["path"] == "/v1/audio/transcriptions" ? 1 : 0;
    return n;
  }

  TempDir dir_;
  std::optional<Standin> standin_;
};

TEST_F(UnattendedCli, a_key_file_is_used_only_when_its_owner_alone_may_read_it) {
  const std::string video = testing::e2e_media().speech_mp4.string();
  struct Case {
    std::string what;
    std::optional<mode_t> mode;  // none: the key on standard input
    int exit_code;
    std::string says;
  };
  const Case cases[] = {
      {"mode 600", 0600, 0, ""},
      {"mode 400", 0400, 0, ""},
      {"readable by everyone", 0644, 1, "is open to others (mode 0644): make it private with chmod 600"},
      {"readable by the group", 0640, 1, "is open to others (mode 0640)"},
      {"standard input", std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = c.mode ? key_file(*c.mode).string() : "-";
    const std::string out = (dir_ / "out" / c.what).string();
    const auto run = run_cli({"translate", video, "--out", out, "--api-key-file", source}, env(),
                             c.mode ? "" : std::string(kKey) + "\n");
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.exit_code == 0) {
      ASSERT_FALSE(run.lines.empty()) << run.out << run.err;
      EXPECT_TRUE(fs::is_regular_file(run.lines.back()["srt_path"].get<std::string>()));
    } else {
      EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

TEST_F(UnattendedCli, the_log_file_holds_the_run_and_never_the_key_however_it_was_given) {
  // A service that echoes the key it refuses, as some do in their error text.
  const Json echo = {
      {"responses",
       {{"translation", Json::array({{{"status", 401},
                                      {"times", 0},
                                      {"body", std::string(R"({"error":{"message":"Incorrect API key provided: )") +
                                                   kKey + R"("}})"}}})}}}};
  ASSERT_TRUE(standin_->script(echo));
  const std::string video = testing::e2e_media().speech_mp4.string();
  struct Case {
    std::string what;
    std::vector<std::string> args, env;
    std::string stdin_text;
  };
  const Case cases[] = {
      {"the environment", {}, {std::string("VOXADEO_API_KEY=") + kKey}, ""},
      {"a key file", {"--api-key-file", key_file(0600).string()}, {}, ""},
      {"standard input", {"--api-key-file", "-"}, {}, std::string(kKey) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "state");
    std::vector<std::string> args = {"translate", video, "--out", (dir_ / "out").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());

    const auto run = run_cli(args, env(c.env), c.stdin_text);

    EXPECT_EQ(run.exit_code, 1) << run.err;
    const std::string log = read_file(log_file());
    EXPECT_NE(log.find("Processing video: " + video), std::string::npos) << log;
    EXPECT_NE(log.find("Incorrect API key provided: [hidden]"), std::string::npos) << log;
    EXPECT_EQ(log.find(kKey), std::string::npos) << log;
  }
  // An address with a password, refused, is logged without its user name
  // and password.
  fs::remove_all(dir_ / "state");
  const auto info =
      run_cli({"invoke", "get_service_info"}, env({"VOXADEO_API_BASE_URL=http://ana:s3cret-pass@127.0.0.1:9/v1"}));
  EXPECT_EQ(info.exit_code, 0) << info.err;
  const std::string log = read_file(log_file());
  EXPECT_NE(log.find("VOXADEO_API_BASE_URL is ignored"), std::string::npos) << log;
  EXPECT_NE(log.find(" : http://127.0.0.1:9/v1"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret-pass"), std::string::npos) << log;
  EXPECT_EQ(log.find("ana"), std::string::npos) << log;
}

TEST_F(UnattendedCli, skip_done_translates_again_only_the_failed_and_the_changed_videos) {
  const fs::path folder = dir_ / "videos";
  const auto videos = videos_in(folder, {"a.mp4", "b.mp4", "c.mp4"});
  const fs::path out = dir_ / "subtitles";
  const std::vector<std::string> args = {"translate",   folder.string(),  "--out", out.string(),
                                         "--skip-done", "--api-key-file", "-"};
  const std::string key = std::string(kKey) + "\n";
  const auto by_path = [](const Json& answer) {
    std::map<std::string, Json> items;
    for (const auto& item : answer["videos"]) items[item["videoPath"]] = item;
    return items;
  };

  // First run: the service refuses one transcription.
  ASSERT_TRUE(standin_->script(
      {{"api_key", kKey},
       {"transcription_segments", testing::speech_segments()},
       {"responses",
        {{"transcriptions", Json::array({{{"status", 500}, {"body", R"({"error":{"message":"overloaded"}})"}}})}}}}));
  const auto first = run_cli(args, env(), key);
  ASSERT_EQ(first.exit_code, 1) << first.err;
  ASSERT_FALSE(first.lines.empty()) << first.out << first.err;
  auto items = by_path(first.lines.back());
  std::vector<std::string> done, failed;
  for (const auto& video : videos) (items[video]["status"] == "done" ? done : failed).push_back(video);
  ASSERT_EQ(failed.size(), 1u) << first.lines.back().dump();
  EXPECT_TRUE(fs::is_regular_file(out / ".voxadeo-done.json"));

  // The second done video changes: same size, a later modification time.
  const std::string& unchanged = done[0];
  const std::string& changed = done[1];
  fs::last_write_time(changed, fs::last_write_time(changed) + std::chrono::seconds(30));
  ASSERT_TRUE(standin_->reset());
  ASSERT_TRUE(standin_->script({{"api_key", kKey}, {"transcription_segments", testing::speech_segments()}}));

  const auto second = run_cli(args, env(), key);

  EXPECT_EQ(second.exit_code, 0) << second.err;
  ASSERT_FALSE(second.lines.empty()) << second.out << second.err;
  const Json& answer = second.lines.back();
  std::vector<std::string> order;
  for (const auto& item : answer["videos"]) order.push_back(item["videoPath"]);
  EXPECT_EQ(order, videos);
  items = by_path(answer);
  EXPECT_EQ(items[unchanged]["status"], "skipped");
  EXPECT_EQ(items[unchanged]["srt_path"], by_path(first.lines.back())[unchanged]["srt_path"]);
  EXPECT_EQ(items[changed]["status"], "done");
  EXPECT_EQ(items[failed[0]]["status"], "done");
  EXPECT_EQ(answer["skipped"], 1);
  EXPECT_EQ(answer["succeeded"], 2);
  EXPECT_EQ(transcriptions_received(), 2u);
  EXPECT_NE(second.err.find("3 videos: 2 done, 0 failed, 1 skipped"), std::string::npos) << second.err;

  // Nothing left to do: every video skipped, the service never called.
  ASSERT_TRUE(standin_->reset());
  const auto third = run_cli(args, env(), key);
  EXPECT_EQ(third.exit_code, 0) << third.err;
  ASSERT_FALSE(third.lines.empty()) << third.out << third.err;
  EXPECT_EQ(third.lines.back()["skipped"], 3);
  EXPECT_EQ(transcriptions_received(), 0u);
}

}  // namespace
}  // namespace voxadeo
