#pragma once
// One process-wide logger set-up: a single sink on standard error, default
// level info, levels from SPDLOG_LEVEL: "debug" for every target,
// "voxadeo_lib::kairo=debug" for one, or both ("info,voxadeo_lib::kairo=trace").

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace voxadeo::logging {

inline constexpr std::string_view kCoreTarget = "voxadeo_lib";
inline constexpr std::string_view kFfmpegTarget = "voxadeo_lib::ffmpeg";
inline constexpr std::string_view kKairoTarget = "voxadeo_lib::kairo";

// Idempotent; later calls only re-read the environment.
void init();

// Replaces the one sink of every logger, present and future; null puts the
// standard error sink back. For front ends that draw on the terminal.
void set_sink(spdlog::sink_ptr sink);

// Logger of one target; creates it (with the configured level) on first use.
std::shared_ptr<spdlog::logger> get(std::string_view target);

inline std::shared_ptr<spdlog::logger> core() { return get(kCoreTarget); }
inline std::shared_ptr<spdlog::logger> ffmpeg() { return get(kFfmpegTarget); }
inline std::shared_ptr<spdlog::logger> kairo() { return get(kKairoTarget); }

}  // namespace voxadeo::logging
