#pragma once
// Replacing a file so that a crash at any moment leaves either the old content
// or the new one, never a mix.

#include <filesystem>
#include <string_view>

#include "error/result.hpp"

namespace voxadeo {

// Writes `content` to a fresh temporary file beside `target`, flushes it to
// disk, renames it over `target` and flushes the folder so the rename itself
// survives a power cut. Creates the folder when missing.
[[nodiscard]] Status write_file_atomically(const std::filesystem::path& target, std::string_view content);

}  // namespace voxadeo
