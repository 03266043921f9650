#pragma once
// The self-update: ask the download server whether a newer version is
// published, then download it, check its signature against the key built
// into this version and swap it in for the running installation.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "error/result.hpp"
#include "updater/fetch.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/semver.hpp"

namespace voxadeo::updater {

inline constexpr std::string_view kUpdatesNotConfigured =
    "Les mises à jour ne sont pas configurées dans cette version.";

struct UpdaterSettings {
  std::string manifest_url;          // empty: this build has no updater
  std::string public_key;            // Base64 of a minisign public key file
  std::string running_version;       // "1.4.0"
  std::filesystem::path executable;  // the running program, read at start-up
  HttpsOptions https;
  FetchLimits manifest_limits{.max_bytes = 1 << 20, .total_timeout = std::chrono::seconds(60)};
  FetchLimits archive_limits{};
};

class Updater {
 public:
  // Fails with kUpdatesNotConfigured without a manifest address, or with the
  // reason the built-in key or version cannot be read.
  [[nodiscard]] static Result<std::unique_ptr<Updater>> create(UpdaterSettings settings);
  // With the network replaced (tests).
  [[nodiscard]] static Result<std::unique_ptr<Updater>> create(UpdaterSettings settings,
                                                               std::unique_ptr<Fetcher> fetcher);

  // The published release when it is newer than the running version.
  [[nodiscard]] Result<std::optional<Release>> check(std::stop_token stop = {});
  // Downloads `release`, verifies it, then replaces the installation. One
  // at a time: a call while another runs fails at once.
  [[nodiscard]] Status download_and_install(const Release& release, std::stop_token stop = {});

  [[nodiscard]] const SemVer& running_version() const { return running_; }

 private:
  Updater(UpdaterSettings settings, PublicKey key, SemVer running, std::unique_ptr<Fetcher> fetcher)
      : settings_(std::move(settings)), key_(key), running_(std::move(running)), fetcher_(std::move(fetcher)) {}

  UpdaterSettings settings_;
  PublicKey key_;
  SemVer running_;
  std::unique_ptr<Fetcher> fetcher_;
  std::atomic<bool> installing_{false};
};

}  // namespace voxadeo::updater
