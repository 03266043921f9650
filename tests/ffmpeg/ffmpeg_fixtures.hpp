#pragma once
// What the FFmpeg tests share: fake FFmpeg programs, captured log lines, an
// event recorder, test media made once per run, and zip archives served on
// loopback.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <nlohmann/json.hpp>

#include "base/events.hpp"
#include "base/process.hpp"
#include "support/media.hpp"

namespace httplib {
class Server;
}

namespace voxadeo::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kFilterListWithSubtitles =
    " ... ass               V->V       Render ASS subtitles onto input video using the libass library.\n"
    " ... subtitles         V->V       Render text subtitles onto input video using the libass library.\n";
inline constexpr std::string_view kFilterListWithout =
    " ... scale             V->V       Scale the input video size and/or convert the image pixel format.\n"
    " ... nosubtitles       V->V       Not the filter.\n";

// A shell script standing in for FFmpeg: appends `name` to `calls_log` (when
// given), prints `out` and `err`, and exits with `exit_code`.
void write_fake_ffmpeg(const fs::path& path, std::string_view out, std::string_view err = {}, int exit_code = 0,
                       std::string_view name = {}, const fs::path& calls_log = {});

// Lines logged to the ffmpeg target while the object lives (message only).
class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();
  [[nodiscard]] std::string text() const { return stream_->str(); }
  [[nodiscard]] bool contains(std::string_view line) const { return text().find(line) != std::string::npos; }

 private:
  std::shared_ptr<std::ostringstream> stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    events.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
};

// Small media made once per test program run, removed at exit.
struct TestMedia {
  fs::path speech_mp4, speech_mov, speech_mkv, speech_avi;
  fs::path silent_mp4;        // no audio stream
  fs::path two_tracks_mkv;    // 2 s tone first, 4 s tone second
  fs::path srt;               // one French cue over the first 3 s
  fs::path hevc10_mp4;        // 10-bit HEVC, as phones record
  fs::path odd444_mp4;        // 321x241 H.264 in 4:4:4, as screen recorders make
  fs::path long_mp4;          // 20 s of small picture and a tone
  fs::path late_sound_mp4;    // the tone starts 1.5 s after the picture
  fs::path late_picture_mp4;  // the picture starts 1 s after the tone
  fs::path sound_only_m4a;
};
const TestMedia& test_media();

struct ZipEntry {
  std::string name;  // a trailing "/" makes a folder
  std::string content;
};
std::string make_zip(const std::vector<ZipEntry>& entries);

// An HTTP server on 127.0.0.1 with an ephemeral port, in this process. GET
// "/ffmpeg/getrelease/ffmpeg/zip" answers `body` with `status`; "/moved"
// redirects there.
class ArchiveServer {
 public:
  ArchiveServer();
  ArchiveServer(const ArchiveServer&) = delete;
  ArchiveServer& operator=(const ArchiveServer&) = delete;
  ~ArchiveServer();

  void serve(std::string body, int status = 200);
  [[nodiscard]] std::string url(std::string_view path = "/ffmpeg/getrelease/ffmpeg/zip") const;
  [[nodiscard]] int hits() const { return hits_.load(); }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> hits_{0};
  std::mutex mutex_;
  std::string body_;
  int status_ = 200;
};

}  // namespace voxadeo::testing
