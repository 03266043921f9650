/*
 * Obtains a working FFmpeg for the application and removes its private copy again.
 * install_ffmpeg() lets new_manager() choose between the local copy, a system one and a download,
 * then puts the choice in the application state's slot. A download flows from download_source()
 * through http_get(), which holds the archive in memory, to a digest comparison and then
 * unpack_ffmpeg(); the target file is not opened before the digest has matched. Failures travel
 * back as messages, which the two outer functions prefix for the user.
 */
#include "ffmpeg/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <curl/curl.h>
#include <sodium.h>
#include <zip.h>

#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "base/unique_fd.hpp"
#include "config/ffmpeg_download.hpp"
#include "error/app_error.hpp"

namespace voxadeo {
namespace ffmpeg {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUrlVariable = "VOXADEO_FFMPEG_URL";
constexpr std::string_view kDigestVariable = "VOXADEO_FFMPEG_SHA256";
constexpr long kMaxRedirects = 10;
constexpr std::size_t kCopyBufferSize = 64 * 1024;

// An unset variable and one set to nothing both give an empty string, so download_source() treats
// them alike.
std::string env_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string{} : std::string(value);
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

bool is_loopback_http(std::string_view url) {
  constexpr std::string_view host = "http://127.0.0.1";
  if (!starts_with_ascii_ci(url, host)) return false;
  return url.size() == host.size() || url[host.size()] == ':' || url[host.size()] == '/';
}

// Both the environment pair and the build-time pair pass through here. The limits are not named in
// the result, so they keep their defaults.
Result<DownloadSource> checked_source(std::string url, std::string digest) {
  if (digest.size() != 64 ||
      !std::all_of(digest.begin(), digest.end(), [](unsigned char c) { return std::isxdigit(c); })) {
    return fail("The FFmpeg archive digest must be a SHA-256 value of 64 hexadecimal digits");
  }
  // download_ffmpeg() compares digests as plain strings and sha256_hex() writes lower-case, so a
  // digest given in capitals would never match without this.
  std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!starts_with_ascii_ci(url, "https://") && !is_loopback_http(url)) {
    return fail("The FFmpeg download address must start with https://");
  }
  return DownloadSource{std::move(url), std::move(digest)};
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// libcurl wants its global set-up done once before any handle exists.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by the two curl callbacks during one http_get(). `too_large` remembers why
// append_body() refused data, since curl itself only reports a write error.
struct Transfer {
  std::string body;
  std::stop_token stop;
  std::size_t limit = 0;
  bool too_large = false;
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // Checked before appending, so the body can reach the limit exactly but never pass it. This also
  // covers a server that does not announce a size.
  if (transfer->body.size() + size * count > transfer->limit) {
    transfer->too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  transfer->body.append(data, size * count);
  return size * count;
}

std::string too_large_text(std::size_t limit) {
  return "The FFmpeg archive is larger than " + std::to_string(limit / (1024 * 1024)) + " MiB";
}

int watch_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero answer makes curl stop with CURLE_ABORTED_BY_CALLBACK, which http_get() reports as
  // a cancellation.
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

Result<std::string> http_get(const std::string& url, const DownloadLimits& limits, std::stop_token stop) {
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("Failed to create HTTP client");

  // Plain HTTP only ever reaches a loopback test server.
  const char* protocols = is_loopback_http(url) ? "http,https" : "https";
  Transfer transfer{.body = {}, .stop = stop, .limit = limits.max_archive_bytes};
  std::array<char, CURL_ERROR_SIZE> error{};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Keeps libcurl from using signals for its timeouts, which would be a hazard in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Curl leaves the progress callback uncalled by default; without this line watch_stop() would
  // not run and a stop request would go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watch_stop);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  // Refuses an archive by its announced size, before the body is received.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_archive_bytes));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
  // No limit is set on the total time: a slow download may go on as long as it stays above this
  // rate.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes_per_second);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));

  const CURLcode rc = curl_easy_perform(h);
  // Cancellation and size are tested before the general case because each has its own wording.
  // Curl may leave the error buffer empty, hence the fallback to its standard text for the code.
  if (rc == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) return fail("Download was cancelled");
  if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) return fail(too_large_text(limits.max_archive_bytes));
  if (rc != CURLE_OK) return fail(error[0] != '\0' ? std::string(error.data()) : curl_easy_strerror(rc));
  // The status code is not looked at: whatever came must match the digest.
  return std::move(transfer.body);
}

std::string zip_message(zip_error_t* error) { return zip_error_strerror(error); }

struct ZipArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

Result<DownloadSource> download_source() {
  std::string url = env_value(kUrlVariable);
  std::string digest = env_value(kDigestVariable);
  if (!url.empty() || !digest.empty()) {
    // Half a pair is refused instead of being completed from the build-time values, whose digest
    // or address would belong to another archive.
    if (url.empty() || digest.empty()) {
      return fail("VOXADEO_FFMPEG_URL and VOXADEO_FFMPEG_SHA256 must be set together");
    }
    return checked_source(std::move(url), std::move(digest));
  }
  if (config::kFfmpegDownload.url.empty() || config::kFfmpegDownload.sha256.empty()) {
    return fail(std::string(config::kFfmpegDownload.how_to_install));
  }
  return checked_source(std::string(config::kFfmpegDownload.url), std::string(config::kFfmpegDownload.sha256));
}

std::string sha256_hex(std::string_view data) {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // 32 digest bytes make 64 hexadecimal digits, plus one place for the closing NUL that
  // sodium_bin2hex writes.
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return std::string(hex.data());
}

Status unpack_ffmpeg(std::string_view archive, const fs::path& target) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer: it reads straight from `archive`, which must stay
  // alive until the zip handle is gone.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr) {
    std::string message = zip_message(&error);
    zip_error_fini(&error);
    return fail(std::move(message));
  }
  std::unique_ptr<zip_t, ZipArchiveCloser> zip(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!zip) {
    zip_source_free(source);  // a failed open leaves the source to us
    std::string message = zip_message(&error);
    zip_error_fini(&error);
    return fail(std::move(message));
  }
  zip_error_fini(&error);

  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  std::optional<zip_uint64_t> executable;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0) {
      return fail(zip_strerror(zip.get()));
    }
    // The first match in archive order wins. "build/bin/FFmpeg" matches; "ffmpeg.exe" and a folder
    // entry "ffmpeg/" do not. The name may only be read when its valid flag is set.
    if ((stat.valid & ZIP_STAT_NAME) != 0 && lower_ascii(stat.name).ends_with("ffmpeg")) {
      executable = static_cast<zip_uint64_t>(i);
      break;
    }
  }
  if (!executable) return fail("FFmpeg executable not found in downloaded archive");

  // Declared after `zip`, so it is destroyed first, while the archive it reads from is still open.
  std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(zip.get(), *executable, 0));
  if (!entry) return fail(zip_strerror(zip.get()));

  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) return fail(std::strerror(errno));
  std::array<char, kCopyBufferSize> buffer{};
  for (;;) {
    const zip_int64_t got = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (got < 0) return fail(zip_file_strerror(entry.get()));
    if (got == 0) break;
    std::size_t written = 0;
    // write() may take less than it was given: if 40000 of 65536 bytes go out, the next turn
    // starts at offset 40000 with 25536 left. An interrupted call is repeated from the same place.
    while (written < static_cast<std::size_t>(got)) {
      const ssize_t n = ::write(out.get(), buffer.data() + written, static_cast<std::size_t>(got) - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(std::strerror(errno));
      }
      written += static_cast<std::size_t>(n);
    }
  }
  // Closed by hand because some write errors only show up here; release() keeps UniqueFd from
  // closing the descriptor a second time.
  if (::close(out.release()) != 0) return fail(std::strerror(errno));
  // The mode passed to open() is narrowed by the umask and ignored for a file that already exists,
  // so the execute permission has to be set separately.
  if (::chmod(target.c_str(), 0755) != 0) return fail(std::strerror(errno));
  return {};
}

Status download_ffmpeg(const DownloadSource& source, const fs::path& target, std::stop_token stop) {
  auto log = logging::ffmpeg();
#ifdef __APPLE__
  log->info("📥 Downloading FFmpeg for macOS (universal build)...");
#else
  log->info("📥 Downloading FFmpeg...");
#endif
  auto body = http_get(source.url, source.limits, stop);
  if (!body) return std::unexpected(body.error());
  // A mismatch returns before unpacking and leaves any file at `target` untouched. The comparison
  // is exact, so a DownloadSource built by hand needs its digest in lower-case.
  if (sha256_hex(*body) != source.sha256) return fail(AppError::checksum_mismatch().text());
  if (auto unpacked = unpack_ffmpeg(*body, target); !unpacked) return unpacked;
  log->info("✅ FFmpeg installed at {}", text::debug_quoted(target.native()));
  return {};
}

Status download_and_install(const DownloadSource& source, const fs::path& target, std::stop_token stop) {
  // A bare "ffmpeg" has no parent and is refused; "bin/ffmpeg" has one. A folder that already
  // exists is not an error for create_directories.
  if (!target.has_parent_path()) return fail("Invalid FFmpeg path");
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail("Failed to create bin directory");
  return download_ffmpeg(source, target, stop);
}

Result<FFmpegManager> new_manager(const DiscoveryOptions& options, std::stop_token stop) {
  auto log = logging::ffmpeg();
  if (!options.local_path) return fail("Failed to get config directory");
  auto local = options.local_path();
  // Unlike in discover(), a missing configuration folder ends the search even if a system FFmpeg
  // exists, because this path is also where a download would go.
  if (!local) return fail("Failed to get config directory");

  if (entry_exists(*local)) {
    if (check_capabilities(*local, stop)) return FFmpegManager{.path = *local, .is_system = false};
    log->warn("⚠️ Local FFmpeg found but missing capabilities. Re-installing...");
    std::error_code ignored;
    // The result can be ignored: the system search does not depend on it, and unpack_ffmpeg()
    // truncates a file that is still there.
    fs::remove(*local, ignored);
  }

  if (auto system = find_in_path(options, stop)) return FFmpegManager{.path = *system, .is_system = true};

  auto source = download_source();
  if (!source) return std::unexpected(source.error());
  if (auto installed = download_and_install(*source, *local, stop); !installed) {
    return std::unexpected(installed.error());
  }
  // A failed check is logged but does not change the result: the manager is returned either way.
  if (!check_capabilities(*local, stop)) log->error("❌ Downloaded FFmpeg lacks required capabilities!");
  return FFmpegManager{.path = *local, .is_system = false};
}

Status uninstall(const DiscoveryOptions& options) {
  if (!options.local_path) return fail("Failed to get config directory");
  auto local = options.local_path();
  if (!local) return fail("Failed to get config directory");
  // Having nothing to remove counts as success, so uninstalling twice is harmless.
  if (!entry_exists(*local)) return {};
  std::error_code ec;
  if (!fs::remove(*local, ec) || ec) return fail("Failed to remove FFmpeg binary");
  logging::ffmpeg()->info("✅ FFmpeg uninstalled");
  return {};
}

}  // namespace ffmpeg

Result<FFmpegStatus> install_ffmpeg(AppState& state, EventSink& events, const ffmpeg::DiscoveryOptions& options,
                                    std::stop_token stop) {
  auto manager = ffmpeg::new_manager(options, stop);
  if (!manager) return fail("FFmpeg install failed: " + manager.error().message);
  state.with_ffmpeg_slot([&](std::optional<FFmpegManager>& slot) {
    // The slot is filled before the event goes out, so a listener that reacts to it finds the new
    // manager. A failed install has already returned above.
    slot = *manager;
    events.emit("ffmpeg-installed", nullptr);
  });
  return FFmpegStatus::of(*manager);
}

Status uninstall_ffmpeg(AppState& state, const ffmpeg::DiscoveryOptions& options) {
  // Both refusals come before anything is changed. An empty slot is not refused: a local copy on
  // disk is still removed.
  if (state.runs().running() > 0) return fail(std::string(kUninstallDuringRun));
  const auto held = state.ffmpeg();
  if (held && held->is_system) return fail("System FFmpeg cannot be uninstalled from Voxadeo");
  // Emptied before the file is deleted, so the state stops offering this FFmpeg first; if the
  // deletion then fails, the slot stays empty.
  state.clear_ffmpeg();
  if (auto removed = ffmpeg::uninstall(options); !removed) {
    return fail("FFmpeg uninstall failed: " + removed.error().message);
  }
  return {};
}

}  // namespace voxadeo
