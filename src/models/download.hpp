#pragma once
// Downloading one catalogue model into the models folder: a verified file or
// nothing. The bytes go to <file>.part, which a later call resumes; the file
// takes its name only once its size and SHA-256 are the catalogue's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "error/result.hpp"
#include "models/catalogue.hpp"

namespace voxadeo::models {

struct DownloadProgress {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  double bytes_per_second = 0;
  std::optional<double> seconds_left;  // unknown until bytes arrive
};

using ProgressHandler = std::function<void(const DownloadProgress&)>;

struct DownloadOptions {
  std::chrono::seconds connect_timeout{30};
  // A connection slower than this for `low_speed_time` counts as cut.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  // Tries in all after network failures, each resuming where the last
  // stopped; the wait before a retry doubles from `first_retry_wait`.
  int attempts = 6;
  std::chrono::milliseconds first_retry_wait{2000};
  // Free space asked for beyond what is left to download.
  std::uint64_t space_margin = 64ull << 20;
  std::chrono::milliseconds progress_interval{250};
};

// HTTPS only; plain HTTP to a loopback address is accepted, for tests.
[[nodiscard]] Status check_download_address(const std::string& url);

// Downloads `entry` into `dir` (created when missing), resuming its .part.
// Returns once the model is installed, or with the French reason it is not:
// a digest mismatch removes the .part, a cancel (`stop`) or a network failure
// keeps it. A second download of the same model, from this process or
// another, is refused while one runs.
[[nodiscard]] Status download_model_file(const CatalogueEntry& entry, const std::filesystem::path& dir,
                                         const DownloadOptions& options, const ProgressHandler& progress,
                                         std::stop_token stop);

inline constexpr std::string_view kDownloadCancelled = "Téléchargement annulé";

}  // namespace voxadeo::models
