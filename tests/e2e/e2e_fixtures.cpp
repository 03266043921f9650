/*
 * Makes the test videos on demand and inspects what the runs produce. Each video is built with
 * espeak-ng and FFmpeg under a path carrying the process id, then renamed to its place in the
 * build tree, where later processes find it finished. Function-local statics make each process
 * look or build only once and hand out references that last until exit. The frame comparison and
 * the folder listing keep no state.
 */
#include "e2e/e2e_fixtures.hpp"

#include <unistd.h>

#include <cmath>
#include <stdexcept>

#include "support/media.hpp"

namespace voxadeo::testing {
namespace {

E2eMedia make_media() {
  // An existing file is returned as it is, so a changed recipe below takes effect only under a new
  // folder name.
  const fs::path cache = fs::path(VOXADEO_BINARY_DIR) / "test-media" / "e2e-2";
  E2eMedia media{cache / "speech.mp4", cache / "silent.mp4", cache / "delayed.mp4"};
  // All three must exist; if one is missing, the whole set is made again.
  if (fs::exists(media.speech_mp4) && fs::exists(media.silent_mp4) && fs::exists(media.delayed_mp4)) return media;

  // Built beside the cache and renamed into place, so that tests running in
  // parallel never see a half-written file.
  fs::create_directories(cache.parent_path());
  // The process id keeps parallel builders apart, and the shared parent keeps the renames within
  // one file system.
  const fs::path work = cache.parent_path() / ("e2e-work-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path wav = work / "speech.wav";
  run_ok("espeak-ng", {"-v", "en-us", "-s", "150", "-w", wav.string(),
                       "Hello everyone. Today we talk about subtitles and translation."});
  run_ok("ffmpeg", {"-nostdin", "-loglevel",  "error",     "-y",
                    "-f",       "lavfi",      "-i",        "testsrc=size=320x240:rate=25:duration=4",
                    "-i",       wav.string(), "-c:v",      "libx264",
                    "-preset",  "veryfast",   "-pix_fmt",  "yuv420p",
                    "-c:a",     "aac",        "-shortest", (work / "speech.mp4").string()});
  run_ok("ffmpeg",
         {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2",
          "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", (work / "silent.mp4").string()});
  // The sound starts after the picture, as in many web downloads and screen
  // recordings.
  run_ok("ffmpeg", {"-nostdin",
                    "-loglevel",
                    "error",
                    "-y",
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc=size=320x240:rate=25:duration=6",
                    "-itsoffset",
                    "2",
                    "-i",
                    wav.string(),
                    "-c:v",
                    "libx264",
                    "-preset",
                    "veryfast",
                    "-pix_fmt",
                    "yuv420p",
                    "-c:a",
                    "aac",
                    (work / "delayed.mp4").string()});
  fs::create_directories(cache);
  // The files appear one after another. A process that looks in between finds the set incomplete,
  // builds its own and renames it over this one.
  fs::rename(work / "speech.mp4", media.speech_mp4);
  fs::rename(work / "silent.mp4", media.silent_mp4);
  fs::rename(work / "delayed.mp4", media.delayed_mp4);
  fs::remove_all(work);
  return media;
}

}  // namespace

const E2eMedia& e2e_media() {
  static const E2eMedia media = make_media();
  return media;
}

const fs::path& long_video() {
  // 600 s at 2 frames per second are 1200 frames, and the sound takes 600 x 8000 x 2 bytes, about
  // 9.6 MB.
  static const fs::path video = [] {
    const fs::path cache = fs::path(VOXADEO_BINARY_DIR) / "test-media" / "e2e-long-1" / "long.mkv";
    if (fs::exists(cache)) return cache;
    fs::create_directories(cache.parent_path());
    // Keeps the .mkv ending, because FFmpeg picks the container from the file name.
    const fs::path work = cache.parent_path() / ("long-" + std::to_string(::getpid()) + ".mkv");
    // PCM and a tiny picture keep the making cheap (about a second).
    run_ok("ffmpeg", {"-nostdin",   "-loglevel", "error",   "-y",
                      "-f",         "lavfi",     "-i",      "testsrc=size=64x48:rate=2:duration=600",
                      "-f",         "lavfi",     "-i",      "sine=frequency=440:sample_rate=8000:duration=600",
                      "-c:v",       "libx264",   "-preset", "ultrafast",
                      "-pix_fmt",   "yuv420p",   "-c:a",    "pcm_s16le",
                      work.string()});
    fs::rename(work, cache);
    return cache;
  }();
  return video;
}

// Needs 0 <= from_row < to_row; equal rows would divide 0 by 0. The result lies between 0 for
// identical rows and 255.
double frame_difference(const fs::path& a, const fs::path& b, double at_seconds, int from_row, int to_row) {
  const std::string fa = grey_frame(a, at_seconds);
  const std::string fb = grey_frame(b, at_seconds);
  constexpr int kWidth = 320;
  // One byte per pixel: a to_row of 240 needs at least 320 x 240 = 76800 bytes in each frame.
  if (fa.size() != fb.size() || fa.size() < static_cast<std::size_t>(kWidth * to_row)) {
    throw std::runtime_error("frames of different sizes");
  }
  double sum = 0;
  for (int row = from_row; row < to_row; ++row) {
    for (int col = 0; col < kWidth; ++col) {
      const std::size_t i = static_cast<std::size_t>(row * kWidth + col);
      // Through unsigned char first, as plain char may be signed: a grey of 200 would read as -56,
      // and its distance to 100 would be 156 instead of 100.
      sum += std::abs(static_cast<int>(static_cast<unsigned char>(fa[i])) -
                      static_cast<int>(static_cast<unsigned char>(fb[i])));
    }
  }
  return sum / (kWidth * (to_row - from_row));
}

// The folder must exist, as directory_iterator throws otherwise; the fixtures create it in SetUp.
std::vector<fs::path> run_folders_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("voxadeo-run-")) out.push_back(e.path());
  }
  return out;
}

// The two segments meet at 1.6 s and end at 4.0 s, the length of the speech video's picture.
const nlohmann::ordered_json& speech_segments() {
  static const nlohmann::ordered_json segments = nlohmann::ordered_json::parse(R"([
  {"start": 0.0, "end": 1.6, "text": " Hello everyone."},
  {"start": 1.6, "end": 4.0, "text": " Today we talk about subtitles and translation."}
])");
  return segments;
}

}  // namespace voxadeo::testing
