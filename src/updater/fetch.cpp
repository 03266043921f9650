/*
 * Fetches an HTTPS address with libcurl into a string or a file, under size and time limits and a
 * stop token. Both entry points fill a Transfer with their destination and pass it to one blocking
 * routine, which uses a fresh handle per request and turns failures into French messages.
 * Meanwhile libcurl calls back into that Transfer to store body bytes and to poll for a stop.
 */
#include "updater/fetch.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdio>
#include <fstream>

namespace voxadeo::updater {
namespace {

constexpr long kMaxRedirects = 5;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// Reaches the callbacks as a void pointer, so it must outlive curl_easy_perform. One of `text` and
// `file` must be set: on_body uses `file` whenever `text` is null.
struct Transfer {
  std::stop_token stop;
  std::uintmax_t max_bytes = 0;
  std::uintmax_t received = 0;
  bool too_large = false;
  std::string* text = nullptr;
  std::ofstream* file = nullptr;
  bool write_failed = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  transfer->received += bytes;
  // Checked before storing, so the destination never exceeds the limit: with max_bytes 10 and 8
  // received, a block of 4 makes 12 and is dropped whole. Returning 0 for it makes libcurl abort.
  if (transfer->received > transfer->max_bytes) {
    transfer->too_large = true;
    return 0;
  }
  if (transfer->text != nullptr) {
    transfer->text->append(data, bytes);
  } else if (!transfer->file->write(data, static_cast<std::streamsize>(bytes))) {
    transfer->write_failed = true;
    return 0;
  }
  return bytes;
}

// A non-zero return aborts the transfer; libcurl also calls this while no data arrives, so a
// stalled connection can still be stopped.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// Rounds down: 1572864 bytes give "1 Mio".
std::string mib(std::uintmax_t bytes) { return std::to_string(bytes >> 20) + " Mio"; }

class HttpsFetcher final : public Fetcher {
 public:
  explicit HttpsFetcher(HttpsOptions options) : options_(std::move(options)) {
    // The local static runs libcurl's global set-up once, however many fetchers are made.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)ready;
  }

  Result<std::string> fetch_text(const std::string& url, const FetchLimits& limits, std::stop_token stop) override {
    std::string body;
    Transfer transfer{.stop = stop, .max_bytes = limits.max_bytes, .text = &body};
    if (auto done = perform(url, limits, transfer); !done) return std::unexpected(done.error());
    return body;
  }

  Status download(const std::string& url, const std::filesystem::path& to, const FetchLimits& limits,
                  std::stop_token stop) override {
    std::ofstream file(to, std::ios::binary | std::ios::trunc);
    if (!file) return fail("Impossible d'écrire le téléchargement dans " + to.string());
    Transfer transfer{.stop = stop, .max_bytes = limits.max_bytes, .file = &file};
    if (auto done = perform(url, limits, transfer); !done) return done;
    // Closing flushes the stream's buffer, so a failure on the last bytes shows only in the check
    // after it.
    file.close();
    if (!file) return fail("Impossible d'écrire le téléchargement dans " + to.string());
    return {};
  }

 private:
  Status perform(const std::string& url, const FetchLimits& limits, Transfer& transfer) {
    // Updates are code: they come over an authenticated channel or not at all.
    if (!url.starts_with("https://")) return fail("Adresse refusée, seul HTTPS est accepté : " + url);
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return fail("Téléchargement impossible : libcurl n'a pas démarré");
    CURL* h = handle.get();
    std::array<char, CURL_ERROR_SIZE> error{};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // Holds redirects to HTTPS too; the prefix check saw only the first address.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // libcurl leaves on_progress uncalled unless this is 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // Refuses early when the server announces its size; on_body covers answers that do not.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(limits.total_timeout.count()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Voxadeo updater");
    if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());

    const CURLcode code = curl_easy_perform(h);
    // The causes recorded on our side come before the general code check, because an abort from a
    // callback gives only a generic curl error.
    if (transfer.stop.stop_requested()) return fail("Téléchargement annulé");
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return fail("Téléchargement refusé : plus de " + mib(limits.max_bytes) + " (" + url + ")");
    }
    if (transfer.write_failed) return fail("Impossible d'écrire le téléchargement sur le disque");
    if (code != CURLE_OK) {
      const std::string detail = error[0] != '\0' ? error.data() : curl_easy_strerror(code);
      return fail("Téléchargement impossible (" + url + ") : " + detail);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // An HTTP error such as 404 still ends in CURLE_OK, its body already stored, so the status
    // needs its own check.
    if (status < 200 || status >= 300) {
      return fail("Téléchargement impossible (" + url + ") : le serveur a répondu HTTP " + std::to_string(status));
    }
    return {};
  }

  HttpsOptions options_;
};

}  // namespace

std::unique_ptr<Fetcher> make_https_fetcher(HttpsOptions options) {
  return std::make_unique<HttpsFetcher>(std::move(options));
}

}  // namespace voxadeo::updater
