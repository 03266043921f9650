#pragma once
// One process-wide logger set-up: standard error (or what a front end puts in
// its place) and, once write_to_file() is called, a rotated file a person can
// send with a report. Default level info, levels from SPDLOG_LEVEL: "debug"
// for every target, "voxadeo_lib::kairo=debug" for one, or both
// ("info,voxadeo_lib::kairo=trace"). Every line passes through log_redaction
// first: no key nor address password reaches either sink.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "error/result.hpp"

namespace voxadeo::logging {

inline constexpr std::string_view kCoreTarget = "voxadeo_lib";
inline constexpr std::string_view kFfmpegTarget = "voxadeo_lib::ffmpeg";
inline constexpr std::string_view kKairoTarget = "voxadeo_lib::kairo";

// Idempotent; later calls only re-read the environment.
void init();

// Replaces the standard error sink of every logger, present and future; null
// puts it back. For front ends that draw on the terminal. The log file, when
// there is one, keeps every line.
void set_sink(spdlog::sink_ptr sink);

// A few files of at most a few MB: enough for the runs a report is about.
inline constexpr std::size_t kLogFileMaxBytes = 5 * 1024 * 1024;
inline constexpr std::size_t kLogFilesKept = 3;

struct LogFileOptions {
  std::filesystem::path folder;  // created (owner only) when missing
  std::string name;              // the file is FOLDER/NAME.log, then NAME.1.log...
  std::size_t max_bytes = kLogFileMaxBytes;
  std::size_t max_files = kLogFilesKept;  // rotated files kept besides the current one
};

// From now on every line also goes to the file. Fails, leaving standard error
// alone, when the folder or the file cannot be made.
[[nodiscard]] Status write_to_file(const LogFileOptions& options);

// write_to_file() into platform::app_log_dir(), the file named after the
// program ("voxadeo", "voxadeo-cli"); a failure is logged as a warning.
void write_to_app_log(std::string_view program);

// The text never appears in the log from now on (a key given to this process).
void hide_secret(std::string_view secret);

// Logger of one target; creates it (with the configured level) on first use.
std::shared_ptr<spdlog::logger> get(std::string_view target);

inline std::shared_ptr<spdlog::logger> core() { return get(kCoreTarget); }
inline std::shared_ptr<spdlog::logger> ffmpeg() { return get(kFfmpegTarget); }
inline std::shared_ptr<spdlog::logger> kairo() { return get(kKairoTarget); }

}  // namespace voxadeo::logging
