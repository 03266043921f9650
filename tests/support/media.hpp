#pragma once
// Running the media tools from tests: a program that must succeed, and video
// frames read back with FFmpeg.

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace voxadeo::testing {

// Runs a program that must succeed (throws otherwise); its captured output.
ProcessOutput run_ok(const std::filesystem::path& program, const std::vector<std::string>& args);

// One video frame as 8-bit grey, `width * height` bytes.
std::string grey_frame(const std::filesystem::path& video, double at_seconds);

// The first subtitle track of a file as FFmpeg reads it back into SubRip,
// with the "\r\n" its SubRip encoder puts inside every cue made "\n" again.
std::string subtitle_track_as_srt(const std::filesystem::path& file);

// Size and checksum of every packet of the first picture stream, in order:
// equal lists mean the picture was copied bit for bit.
std::vector<std::string> picture_packets(const std::filesystem::path& file);

}  // namespace voxadeo::testing
