// Closing the window while commands still work: a key check the service
// holds for a minute and a video run in progress are both stopped, so the
// process ends at once (here through a restart, which happens only after a
// clean shutdown) and the run leaves nothing behind.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "window_support.hpp"

namespace voxadeo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool have_display() {
  const char* display = std::getenv("DISPLAY");
  // The null test has to come first, since an unset variable gives a null pointer. A variable that
  // is set but empty, as in "DISPLAY=", counts as no display too.
  return display != nullptr && *display != '\0';
}

class CloseDuringWork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The three shared pointers stay null here. SetUp then skips before it uses them, and deleting
    // a null pointer in TearDownTestSuite does nothing.
    if (!have_display()) return;
    scratch_ = new TempDir();
    fs::create_directories(*scratch_ / "tmp");
    auto started = Standin::start();
    if (!started) throw std::runtime_error(started.error().message);
    standin_ = new Standin(std::move(*started));
    driver_ = new WebDriver({"VOXADEO_TEST_ASSETS_DIR=" + std::string(VOXADEO_SOURCE_DIR) + "/tests/window/page",
                             "VOXADEO_TEST_RESTART_MARKER=" + marker().string(),
                             "VOXADEO_API_BASE_URL=" + standin_->base_url(), "TMPDIR=" + (*scratch_ / "tmp").string()});
  }
  static void TearDownTestSuite() {
    delete driver_;
    driver_ = nullptr;
    delete standin_;
    standin_ = nullptr;
    delete scratch_;
    scratch_ = nullptr;
  }
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "needs an X display (scripts/with-test-services.sh)";
    // A marker left by the test before would make restart_and_wait succeed at once. Removing a
    // file that is not there is no error.
    fs::remove(marker());
    ASSERT_TRUE(standin_->reset());
    session_ = driver_->start_session();
  }
  void TearDown() override {
    if (!session_.empty()) driver_->end_session(session_);
  }

  static fs::path marker() { return *scratch_ / "restart.json"; }

  // The stand-in's record of the requests for `path` since the last reset.
  static std::vector<nlohmann::ordered_json> requests_for(const std::string& path) {
    std::vector<nlohmann::ordered_json> out;
    // A log that cannot be read gives an empty list, so a caller that polls tries again instead of
    // failing.
    if (auto log = standin_->log()) {
      for (const auto& r : (*log)["requests"]) {
        if (r["path"] == path) out.push_back(r);
      }
    }
    return out;
  }

  // Asks for a restart (the window closes first, every worker is joined, then
  // the program starts again) and answers how long until the new process ran.
  std::chrono::steady_clock::duration restart_and_wait() {
    const auto asked = std::chrono::steady_clock::now();
    // The 100 ms timer lets the script return before the shutdown begins; without it run() could
    // lose its answer and throw. The measured time includes this delay.
    driver_->run(session_,
                 R"(setTimeout(() => window.__VOXADEO__.invoke("shell:process.restart", {}), 100); return null;)");
    EXPECT_TRUE(wait_until([] { return fs::exists(marker()) && fs::file_size(marker()) > 0; }, 30s))
        << "the program did not restart";
    return std::chrono::steady_clock::now() - asked;
  }

  static inline TempDir* scratch_ = nullptr;
  static inline Standin* standin_ = nullptr;
  static inline WebDriver* driver_ = nullptr;
  std::string session_;
};

TEST_F(CloseDuringWork, a_key_check_the_service_holds_does_not_delay_closing_or_the_restart) {
  // The 60 s delay is well above the 15 s limit below, so a shutdown that waited for the answer
  // would fail the test.
  ASSERT_TRUE(standin_->script({{"responses", {{"models", {{{"delay_ms", 60000}, {"action", "default"}}}}}}}));
  driver_->run(
      session_,
      R"(setTimeout(() => window.__VOXADEO__.invoke("validate_api_key", {apiKey: "sk-test"}), 0); return null;)");
  ASSERT_TRUE(wait_until([] { return requests_for("/v1/models").size() == 1; }));
  const auto took = restart_and_wait();
  // The shutdown watchdog would have ended the process after 20 s, without
  // a restart at all.
  EXPECT_LT(took, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(CloseDuringWork, a_run_in_progress_is_cancelled_and_leaves_nothing_behind) {
  const fs::path video = *scratch_ / "clip.mp4";
  if (!fs::exists(video)) {
    run_tool({"ffmpeg",
              "-nostdin",
              "-loglevel",
              "error",
              "-y",
              "-f",
              "lavfi",
              "-i",
              "testsrc=size=64x48:rate=10:duration=2",
              "-f",
              "lavfi",
              "-i",
              "sine=duration=2",
              "-c:v",
              "libx264",
              "-preset",
              "ultrafast",
              "-pix_fmt",
              "yuv420p",
              "-c:a",
              "aac",
              "-shortest",
              video.string()});
  }
  ASSERT_TRUE(fs::exists(video));
  ASSERT_TRUE(standin_->script({{"responses", {{"transcriptions", {{{"action", "hang"}}}}}}}));
  // Neither "out" nor "new folder" is created by the test, so the run has to make them itself.
  const fs::path out = *scratch_ / "out" / "new folder";
  const nlohmann::json args = {{"videoPath", video.string()}, {"outputDir", out.string()}, {"apiKey", "sk-test"},
                               {"generateSrt", true},         {"generateVtt", true},       {"enableBurnIn", true}};
  // The dumped JSON is pasted in as a JavaScript object literal, with the paths already quoted and
  // escaped. process_video starts after get_ffmpeg_status has resolved.
  driver_->run(session_,
               "const bridge = window.__VOXADEO__;"
               "setTimeout(() => bridge.invoke('get_ffmpeg_status', {})"
               "  .then(() => bridge.invoke('process_video', " +
                   args.dump() +
                   ")), 0);"
                   "return null;");
  ASSERT_TRUE(wait_until([] { return requests_for("/v1/audio/transcriptions").size() == 1; }, 30s))
      << "the run never reached the transcription";
  // Without this check, the absence of the folder at the end could also mean that it was never
  // made.
  ASSERT_TRUE(fs::is_directory(out));

  const auto took = restart_and_wait();
  EXPECT_LT(took, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(wait_until(
      [] {
        const auto held = requests_for("/v1/audio/transcriptions");
        return !held.empty() && held.front().value("outcome", "") == "client_gone";
      },
      5s))
      << "the held request was not dropped";
  for (const auto& e : fs::directory_iterator(*scratch_ / "tmp")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("voxadeo-run-")) << e.path();
  }
  EXPECT_FALSE(fs::exists(out)) << "the folder the run created is still there";
}

}  // namespace
}  // namespace voxadeo::testing
