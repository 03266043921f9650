#include "updater/updater.hpp"

#include "base/logging.hpp"
#include "updater/install.hpp"

namespace voxadeo::updater {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("voxadeo_lib::updater"); }

}  // namespace

Result<std::unique_ptr<Updater>> Updater::create(UpdaterSettings settings) {
  auto fetcher = make_https_fetcher(settings.https);
  return create(std::move(settings), std::move(fetcher));
}

Result<std::unique_ptr<Updater>> Updater::create(UpdaterSettings settings, std::unique_ptr<Fetcher> fetcher) {
  if (settings.manifest_url.empty()) return fail(std::string(kUpdatesNotConfigured));
  auto key = PublicKey::from_encoded_file(settings.public_key);
  if (!key) return std::unexpected(key.error());
  auto running = SemVer::parse(settings.running_version);
  if (!running) return std::unexpected(running.error());
  if (!fetcher) return fail("The updater needs a fetcher");
  // An update cut short (a power cut, a kill) leaves its hidden folder
  // beside the installation; this start is the first chance to remove it.
  if (auto installation = locate_installation(settings.executable)) {
    if (const auto removed = remove_interrupted_updates(*installation); removed > 0) {
      log()->info("Removed {} folder(s) left behind by an interrupted update", removed);
    }
  }
  return std::unique_ptr<Updater>(new Updater(std::move(settings), *key, std::move(*running), std::move(fetcher)));
}

Result<std::optional<Release>> Updater::check(std::stop_token stop) {
  // A package manager's installation is its business: say so before asking
  // the server anything.
  if (auto installation = locate_installation(settings_.executable); !installation) {
    return std::unexpected(installation.error());
  }
  log()->info("🔍 Checking for updates at {}", settings_.manifest_url);
  auto text = fetcher_->fetch_text(settings_.manifest_url, settings_.manifest_limits, stop);
  if (!text) {
    log()->warn("❌ Update check failed: {}", text.error().message);
    return std::unexpected(text.error());
  }
  auto release = newer_release(*text, running_);
  if (!release) {
    log()->warn("❌ Update check failed: {}", release.error().message);
  } else if (const auto& published = *release) {
    log()->info("✅ Version {} is published (running {})", published->version.text(), running_.text());
  } else {
    log()->info("✅ No newer version than {}", running_.text());
  }
  return release;
}

Status Updater::download_and_install(const Release& release, std::stop_token stop) {
  if (installing_.exchange(true)) return fail("Une mise à jour est déjà en cours d'installation");
  struct ClearWhenDone {
    std::atomic<bool>& flag;
    ~ClearWhenDone() { flag = false; }
  } clear_when_done{installing_};
  auto installation = locate_installation(settings_.executable);
  if (!installation) return std::unexpected(installation.error());
  if (!(running_ < release.version)) {
    return fail("La version annoncée " + release.version.text() + " n'est pas plus récente que la version installée " +
                running_.text());
  }
  auto staging = StagingFolder::create(*installation);
  if (!staging) return std::unexpected(staging.error());
  const auto archive = staging->path() / "update.tar.gz";
  log()->info("📥 Downloading version {} from {}", release.version.text(), release.url);
  if (auto done = fetcher_->download(release.url, archive, settings_.archive_limits, stop); !done) {
    log()->error("❌ Update download failed: {}", done.error().message);
    return done;
  }
  // Nothing of the archive is unpacked before its signature holds.
  if (auto verified = verify_file(archive, release.signature, key_); !verified) {
    log()->error("❌ Update refused: {}", verified.error().message);
    return verified;
  }
  // The document is not signed: only the signed comment says which release
  // the archive is, and it must be the one announced. An older release,
  // genuinely signed, announced under a newer number is refused here.
  const std::string announced = "voxadeo-" + release.version.text() + "-" + std::string(kPlatform) + ".tar.gz";
  const auto signature = Signature::parse(release.signature);
  const auto signed_name = signature ? signed_file_name(signature->trusted_comment) : std::nullopt;
  if (!signed_name || *signed_name != announced) {
    log()->error("❌ Update refused: the signature does not name {}", announced);
    return fail("La signature de la mise à jour ne nomme pas l'archive annoncée " + announced);
  }
  if (auto installed = install_archive(archive, *installation, *staging, release.version.text()); !installed) {
    log()->error("❌ Update not installed: {}", installed.error().message);
    return installed;
  }
  log()->info("✅ Version {} installed in {}", release.version.text(), installation->root.string());
  return {};
}

}  // namespace voxadeo::updater
