#pragma once
// The cheap check run on every chosen video and again before each run:
// exists, is a regular file, has a supported extension, is at most 2 GiB and
// starts with the signature its extension announces.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace voxadeo {

inline constexpr std::uint64_t kMaxVideoBytes = 2'147'483'648ULL;

[[nodiscard]] bool has_supported_video_signature(std::string_view lowercase_extension,
                                                 std::span<const std::uint8_t> header, std::size_t bytes_read);

// Success, or the French message the user reads.
[[nodiscard]] Status validate_video_file_path(const std::string& path);

}  // namespace voxadeo
