#pragma once

#include <filesystem>

namespace voxadeo {

// The FFmpeg executable to run and whether it belongs to the system (found on
// a fixed candidate path or the PATH) rather than being the application's own.
struct FFmpegManager {
  std::filesystem::path path;
  bool is_system = false;

  bool operator==(const FFmpegManager&) const = default;
};

}  // namespace voxadeo
