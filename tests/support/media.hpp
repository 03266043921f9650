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

}  // namespace voxadeo::testing
