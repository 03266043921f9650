#pragma once
// What the end-to-end runs share: an English test video made with espeak-ng
// and FFmpeg (once per build tree), frames read back with FFmpeg, and a
// session of voxadeo-cli against the loopback stand-in.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace voxadeo::testing {

namespace fs = std::filesystem;

struct E2eMedia {
  fs::path speech_mp4;   // 320x240, about 4 s of English speech over a test pattern
  fs::path silent_mp4;   // the same picture without an audio stream
  fs::path delayed_mp4;  // 6 s of picture; the same speech starts about 2 s in
};
const E2eMedia& e2e_media();

// The transcription the stand-in answers for the speech video.
const nlohmann::ordered_json& speech_segments();

// A ten-minute MKV (a small picture at 2 frames per second, a PCM tone), whose
// extraction and burn-in last long enough to be cancelled midway.
const fs::path& long_video();

// Mean absolute difference of the grey pixels of two frames, over the rows
// [from_row, to_row) of a 320x240 picture.
double frame_difference(const fs::path& a, const fs::path& b, double at_seconds, int from_row, int to_row);

// Folders whose names start with "voxadeo-run-" directly under `dir`.
std::vector<fs::path> run_folders_in(const fs::path& dir);

}  // namespace voxadeo::testing
