#pragma once
// Fetching the update document and the archive: HTTPS only, with size and
// time limits, cancellable through a stop token.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "error/result.hpp"

namespace voxadeo::updater {

struct FetchLimits {
  std::uintmax_t max_bytes = 512ull << 20;
  std::chrono::seconds connect_timeout{30};
  // Gives up below `low_speed_bytes` per second for `low_speed_time`.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  std::chrono::seconds total_timeout{0};  // 0: no overall limit
};

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  [[nodiscard]] virtual Result<std::string> fetch_text(const std::string& url, const FetchLimits& limits,
                                                       std::stop_token stop) = 0;
  [[nodiscard]] virtual Status download(const std::string& url, const std::filesystem::path& to,
                                        const FetchLimits& limits, std::stop_token stop) = 0;
};

struct HttpsOptions {
  // Trust only this CA bundle instead of the system's (tests, with their own
  // loopback certificate).
  std::filesystem::path ca_file;
};

[[nodiscard]] std::unique_ptr<Fetcher> make_https_fetcher(HttpsOptions options = {});

}  // namespace voxadeo::updater
