/*
 * Fetches one catalogue model with libcurl, hashing the bytes as they are written to a .part file,
 * and renames that file into place once the digest matches. download_model_file checks the address
 * and file name, then Downloader::run checks space, locks the .part, hashes the bytes kept there,
 * fetches the rest and installs, in that order. Each try builds a Transfer that the libcurl
 * callbacks update; classify turns its flags and curl's code into an Attempt, on which fetch
 * finishes, retries or gives up. The .part's length, its write position, the running digest and
 * the received count must stay in step.
 */
#include "models/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "base/logging.hpp"
#include "base/unique_fd.hpp"
#include "models/model_files.hpp"

namespace voxadeo::models {
namespace {

using Clock = std::chrono::steady_clock;

// These deleters let unique_ptr release the C handles on every return path; memory from each
// library has to go back through that library's own function.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// OpenSSL's SHA-256 uses the processor's SHA instructions where they exist,
// which keeps hashing well ahead of a fast connection.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) { reset(); }
  void reset() { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
  // Ends the digest, so reset() must come before any further update. Each byte gives two digits,
  // high half first: 0x3f becomes "3f", and the 32 bytes become the 64 lower-case digits that
  // install compares with the catalogue.
  [[nodiscard]] std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      text.push_back(kDigits[digest[i] >> 4]);
      text.push_back(kDigits[digest[i] & 0xf]);
    }
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> context_;
};

// Rounds up to whole millions of bytes, so that a small amount is not shown as nothing: 1 byte
// gives "1 Mo", 1,500,000 give "2 Mo" and 0 gives "0 Mo".
std::string megabytes(std::uint64_t bytes) { return std::to_string((bytes + 999'999) / 1'000'000) + " Mo"; }

std::string quoted(const std::string& name) { return "« " + name + " »"; }

// An IPv6 host comes out of a URL in brackets, hence "[::1]" is stripped to "::1". The "127."
// prefix is not enough alone: "127.0.0.1.example.org" has it too, and inet_pton turns that name
// down because it is not a full dotted address.
bool is_loopback_host(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  in_addr address{};
  return host.starts_with("127.") && ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// A part that is missing or cannot be read gives an empty string, which matches neither a scheme
// nor a loopback host in the callers' tests.
std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return {};
  std::unique_ptr<char, CurlTextDeleter> owned(text);
  return std::string(text);
}

// write() may take fewer bytes than asked or be interrupted by a signal, so the loop goes on from
// where it stopped. On false, some of the bytes may already be in the file.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A rename is recorded in the folder, not in the file, so the folder needs its own fsync for the
// new name to survive a power cut.
Status fsync_folder(const std::filesystem::path& dir) {
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || ::fsync(folder.get()) != 0)
    return fail("Impossible d'enregistrer le modèle dans " + dir.string() + " : " + std::strerror(errno));
  return {};
}

// Progress at most every `interval`, with a speed smoothed over the last few
// seconds so that the time left does not jump with every packet.
class ProgressTicker {
 public:
  // The handler is kept by reference and must outlive the ticker; it may be empty, in which case
  // report() does nothing.
  ProgressTicker(std::uint64_t total, std::chrono::milliseconds interval, const ProgressHandler& handler)
      : total_(total), interval_(interval), handler_(handler) {}

  // Bytes kept from an earlier download become the baseline, so that they do not count as speed in
  // the first measurement.
  void start(std::uint64_t received) {
    last_time_ = Clock::now();
    last_received_ = received;
    report(received);
  }

  void tick(std::uint64_t received, bool force = false) {
    const auto now = Clock::now();
    // The counts are unsigned: without this new baseline, the subtraction below would wrap round
    // to a huge speed after a restart.
    if (received < last_received_) {  // started again from the first byte
      last_received_ = received;
      last_time_ = now;
    }
    const double seconds = std::chrono::duration<double>(now - last_time_).count();
    if (!force && now - last_time_ < interval_) return;
    if (seconds > 0) {
      const double instant = static_cast<double>(received - last_received_) / seconds;
      // The first measurement is taken as it is; later ones weigh 30 %. At 10 MB/s, an instant
      // reading of 20 MB/s moves the speed to 0.7 × 10 + 0.3 × 20 = 13 MB/s.
      speed_ = speed_ == 0 ? instant : 0.7 * speed_ + 0.3 * instant;
    }
    last_time_ = now;
    last_received_ = received;
    report(received);
  }

 private:
  void report(std::uint64_t received) const {
    if (!handler_) return;
    DownloadProgress progress{.received = received, .total = total_, .bytes_per_second = speed_};
    // With 400 MB of 1000 received at 10 MB/s, 60 seconds are left. The min keeps the unsigned
    // subtraction from going below zero.
    if (speed_ > 0) progress.seconds_left = static_cast<double>(total_ - std::min(received, total_)) / speed_;
    handler_(progress);
  }

  std::uint64_t total_;
  std::chrono::milliseconds interval_;
  const ProgressHandler& handler_;
  Clock::time_point last_time_;
  std::uint64_t last_received_ = 0;
  double speed_ = 0;
};

// One HTTP request's worth of the download, resuming at `received`.
struct Transfer {
  CURL* handle = nullptr;
  int fd = -1;
  Sha256* hash = nullptr;
  ProgressTicker* ticker = nullptr;
  std::stop_token stop;
  std::uint64_t size = 0;
  std::uint64_t asked_from = 0;
  // Counted from the file's first byte, not from this request's, so that it compares directly with
  // `size`.
  std::uint64_t received = 0;
  std::optional<std::uint64_t> range_start;  // of the final answer's Content-Range
  bool body_started = false;
  // This flag, `unexpected_answer` and `write_errno` record why on_body stopped the transfer,
  // since curl reports one and the same write error for all three.
  bool reached_size = false;
  bool unexpected_answer = false;
  int write_errno = 0;
};

// curl hands over one header line at a time, without a terminating zero, hence the string_view
// with an explicit length. Returning any other count than the one received would abort the
// transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Every answer of a redirect chain starts with its status line.
  if (line.starts_with("HTTP/")) transfer->range_start.reset();
  constexpr std::string_view kContentRange = "content-range:";
  if (line.size() > kContentRange.size()) {
    std::string name(line.substr(0, kContentRange.size()));
    // Header names are case-insensitive, and HTTP/2 sends them in lower case.
    std::ranges::transform(name, name.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    if (name == kContentRange) {
      const auto bytes = line.find("bytes ");
      if (bytes != std::string_view::npos) {
        std::uint64_t start = 0;
        std::size_t i = bytes + 6;
        bool any = false;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, any = true) start = start * 10 + (line[i] - '0');
        if (any) transfer->range_start = start;
      }
    }
  }
  return size * count;
}

// The first bytes of the body decide where they belong: after the .part's
// bytes when the server honoured the range, from the start when it sent the
// whole file instead.
bool accept_answer(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  // A range starting anywhere else would leave a hole or an overlap in the .part. A missing
  // Content-Range reads as 0, so it is accepted only when nothing had been received yet.
  if (status == 206 && t.range_start.value_or(0) == t.received) return true;
  if (status != 200) return false;
  if (t.received > 0) {
    logging::core()->info("model download: the server ignored the range, starting again from the first byte");
    // File length, write position, digest and count all go back to zero together; leaving one
    // behind would spoil the final digest or the place of later bytes.
    if (::ftruncate(t.fd, 0) != 0 || ::lseek(t.fd, 0, SEEK_SET) != 0) {
      t.write_errno = errno;
      return false;
    }
    t.hash->reset();
    t.received = 0;
  }
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (!t.body_started) {
    t.body_started = true;
    // The status and headers are complete by the first body bytes, so the check is made here, once
    // per request and before anything is written.
    if (!accept_answer(t)) {
      if (t.write_errno == 0) t.unexpected_answer = true;
      return 0;
    }
  }
  // Never a byte past the catalogue's size: a longer answer stops there.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, t.size - t.received));
  // With a size of 1000, 990 received and 16 bytes arriving, 10 are written and hashed, then the
  // transfer is stopped below with reached_size set.
  if (keep > 0) {
    if (!write_all(t.fd, data, keep)) {
      // A write that returns 0 need not set errno, so EIO takes its place: a write_errno of 0
      // would be read as no disk error.
      t.write_errno = errno != 0 ? errno : EIO;
      return 0;
    }
    t.hash->update(data, keep);
    t.received += keep;
    t.ticker->tick(t.received);
  }
  if (keep < bytes) {
    t.reached_size = true;
    return 0;
  }
  return bytes;
}

// curl calls this regularly even while no data arrives, so a cancel also ends a stalled
// connection. A non-zero result aborts the transfer.
int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// `cut` is the one outcome that fetch tries again; `failed` ends the download with its reason.
enum class Outcome { complete, cut, failed, cancelled };

struct Attempt {
  Outcome outcome = Outcome::failed;
  std::string reason;  // for `cut` and `failed`
  // Set when the bytes kept can no longer lead to the model, so that run() deletes them instead of
  // leaving them for a resume.
  bool remove_part = false;
};

// The order of the tests matters: a stop, a disk error and a full file can all make curl return an
// error of its own, so the Transfer's own state is looked at before curl's code. An Attempt built
// with just a reason keeps the default outcome, `failed`.
Attempt classify(Transfer& t, CURLcode code, const std::string& curl_error, const std::string& name) {
  if (t.stop.stop_requested()) return {.outcome = Outcome::cancelled};
  if (t.write_errno != 0) {
    const std::string why = t.write_errno == ENOSPC ? "le disque est plein" : std::strerror(t.write_errno);
    return {.reason = "Impossible d'écrire le modèle " + quoted(name) + " : " + why};
  }
  // Complete whatever curl's code says: stopping at the catalogue's size shows up as a write
  // error, and a connection may break just after the last byte.
  if (t.reached_size || t.received == t.size) return {.outcome = Outcome::complete};
  if (t.unexpected_answer) {
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    return {.reason = "Téléchargement de " + quoted(name) + " impossible : réponse inattendue du serveur (HTTP " +
                      std::to_string(status) + ")"};
  }
  if (code == CURLE_OK) return {.outcome = Outcome::cut, .reason = "la connexion s'est terminée trop tôt"};
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    // Nothing past the .part's end: the file on the server is shorter than
    // the catalogue says, and the bytes kept cannot become the model.
    if (status == 416)
      return {.reason = "Le fichier proposé pour " + quoted(name) + " est plus court que prévu : téléchargement refusé",
              .remove_part = true};
    // A busy or broken server may recover, so 5xx and 429 are tried again; other refusals such as
    // 404 end the download at once.
    if (status >= 500 || status == 429)
      return {.outcome = Outcome::cut, .reason = "le serveur a répondu HTTP " + std::to_string(status)};
    return {.reason = "Téléchargement de " + quoted(name) + " impossible : le serveur a répondu HTTP " +
                      std::to_string(status)};
  }
  // This text belongs to the curl handle and must not be freed. It can be null, and the message
  // then leaves the address out.
  char* redirect = nullptr;
  curl_easy_getinfo(t.handle, CURLINFO_REDIRECT_URL, &redirect);
  if (code == CURLE_UNSUPPORTED_PROTOCOL || (code == CURLE_TOO_MANY_REDIRECTS)) {
    const std::string target = redirect != nullptr ? std::string(" (") + redirect + ")" : std::string();
    return {.reason = "Téléchargement de " + quoted(name) +
                      " refusé : le serveur renvoie vers une adresse qui n'est pas en HTTPS" + target};
  }
  if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_CERTPROBLEM) {
    return {.reason = "Téléchargement de " + quoted(name) + " refusé : certificat du serveur non valide (" +
                      curl_error + ")"};
  }
  // What remains, such as a failed name lookup, a timeout or a reset connection, counts as a
  // passing network fault.
  return {.outcome = Outcome::cut, .reason = curl_error};
}

class Downloader {
 public:
  Downloader(const CatalogueEntry& entry, const DownloadOptions& options, const ProgressHandler& progress,
             std::stop_token stop)
      : entry_(entry), options_(options), ticker_(entry.size, options.progress_interval, progress), stop_(stop) {}

  Status run(const std::filesystem::path& dir) {
    const auto target = dir / entry_.file;
    const auto part = dir / (entry_.file + std::string(kPartSuffix));
    std::error_code error;
    // A target of the right size is taken as installed without reading it again, since install()
    // gives a file this name after its digest has matched. file_size sets `error` before it is
    // tested.
    if (std::filesystem::file_size(target, error) == entry_.size && !error) return {};
    std::filesystem::create_directories(dir, error);
    if (error) return fail("Impossible de créer le dossier des modèles " + dir.string() + " : " + error.message());
    if (auto space = check_space(dir, part); !space) return space;
    if (auto opened = open_part(part); !opened) return opened;
    if (auto hashed = hash_part(); !hashed) return hashed;
    ticker_.start(received_);
    auto fetched = fetch();
    if (!fetched) {
      // Done while the .part is still open and locked, so no other download that honours the lock
      // can be writing to it.
      if (remove_part_) ::unlink(part.c_str());
      return fetched;
    }
    return install(part, target, dir);
  }

 private:
  Status check_space(const std::filesystem::path& dir, const std::filesystem::path& part) const {
    std::error_code error;
    std::uint64_t have = std::filesystem::file_size(part, error);
    // A missing .part has nothing to reuse, and an oversized one is about to be emptied by
    // open_part, so both count as 0 bytes.
    if (error || have > entry_.size) have = 0;
    struct statvfs info {};
    // If the free space cannot be read, the download goes ahead; a full disk is then reported by
    // the write that fails.
    if (::statvfs(dir.c_str(), &info) != 0) return {};
    const std::uint64_t available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    // For a 1,000,000,000-byte model with 400,000,000 already there and the default margin of
    // 67,108,864, 667,108,864 bytes are needed, shown as "668 Mo".
    const std::uint64_t needed = entry_.size - have + options_.space_margin;
    if (available >= needed) return {};
    return fail("Pas assez d'espace libre pour télécharger " + quoted(entry_.name) + " : il faut " +
                megabytes(needed) + ", il reste " + megabytes(available) + " dans " + dir.string());
  }

  Status open_part(const std::filesystem::path& part) {
    // No O_TRUNC here: the bytes of an earlier try are kept, and another process may hold the lock
    // at this point. O_RDWR is needed because hash_part reads what on_body later extends.
    part_ = UniqueFd(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!part_.valid()) return fail("Impossible d'écrire " + part.string() + " : " + std::strerror(errno));
    // The lock is the file's own, so that the window and the command line
    // never write into the same .part at once.
    if (::flock(part_.get(), LOCK_EX | LOCK_NB) != 0) {
      part_.reset();
      return fail(quoted(entry_.name) + " est déjà en cours de téléchargement");
    }
    struct stat info {};
    if (::fstat(part_.get(), &info) != 0) return fail("Impossible de lire " + part.string());
    received_ = static_cast<std::uint64_t>(info.st_size);
    // More bytes than the model has cannot be the start of it, so the download begins again.
    // Exactly the full size is kept, and fetch then makes no request.
    if (received_ > entry_.size) {
      if (::ftruncate(part_.get(), 0) != 0) return fail("Impossible d'écrire " + part.string());
      received_ = 0;
    }
    return {};
  }

  // A resumed download's digest covers the bytes already there.
  Status hash_part() {
    std::vector<char> buffer(1 << 20);
    std::uint64_t left = received_;
    if (::lseek(part_.get(), 0, SEEK_SET) != 0) return fail("Impossible de lire le téléchargement partiel");
    while (left > 0) {
      const ssize_t n = ::read(part_.get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), left));
      if (n < 0 && errno == EINTR) continue;
      // An early end of file is an error too: the digest would otherwise cover fewer bytes than
      // received_ says.
      if (n <= 0) return fail("Impossible de lire le téléchargement partiel");
      hash_.update(buffer.data(), static_cast<std::size_t>(n));
      left -= static_cast<std::uint64_t>(n);
      if (stop_.stop_requested()) return fail(std::string(kDownloadCancelled));
    }
    // on_body writes at the descriptor's current position, so it has to stand right after the last
    // hashed byte.
    if (::lseek(part_.get(), static_cast<off_t>(received_), SEEK_SET) < 0)
      return fail("Impossible de lire le téléchargement partiel");
    return {};
  }

  // Retries until the size is reached. With 6 attempts and a first wait of 2 seconds, a server
  // that sends nothing is tried six times, with waits of 2, 4, 8, 16 and 32 seconds in between.
  Status fetch() {
    std::chrono::milliseconds wait = options_.first_retry_wait;
    int failures = 0;
    while (received_ < entry_.size) {
      const std::uint64_t before = received_;
      Attempt attempt = perform();
      if (attempt.outcome == Outcome::complete) break;
      if (attempt.outcome == Outcome::cancelled) return fail(std::string(kDownloadCancelled));
      if (attempt.outcome == Outcome::failed) {
        remove_part_ = attempt.remove_part;
        return fail(attempt.reason);
      }
      // A connection that brought bytes earns a fresh series of tries.
      if (received_ > before) {
        failures = 0;
        wait = options_.first_retry_wait;
      }
      if (++failures >= options_.attempts) {
        return fail("Téléchargement de " + quoted(entry_.name) + " interrompu : " + attempt.reason +
                    ". La partie reçue est gardée : relancez le téléchargement pour reprendre.");
      }
      logging::core()->info("model download of {} cut at {} bytes ({}), retrying in {} ms", entry_.id, received_,
                            attempt.reason, wait.count());
      if (!sleep_unless_stopped(wait)) return fail(std::string(kDownloadCancelled));
      wait *= 2;
    }
    // Forced, so that the last report shows the final count even when the previous one was less
    // than an interval ago.
    ticker_.tick(received_, /*force=*/true);
    return {};
  }

  bool sleep_unless_stopped(std::chrono::milliseconds wait) const {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // Nothing notifies this condition and its predicate stays false, so the wait ends on the
    // timeout or as soon as a stop is requested.
    woken.wait_for(lock, stop_, wait, [] { return false; });
    return !stop_.stop_requested();
  }

  Attempt perform() {
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return {.reason = "libcurl n'a pas démarré"};
    CURL* h = handle.get();
    // The callbacks keep a pointer to this object, so it must stay in place until
    // curl_easy_perform returns. Its count starts at received_ and is copied back afterwards.
    Transfer transfer{.handle = h,
                      .fd = part_.get(),
                      .hash = &hash_,
                      .ticker = &ticker_,
                      .stop = stop_,
                      .size = entry_.size,
                      .asked_from = received_,
                      .received = received_};
    std::array<char, CURL_ERROR_SIZE> error{};
    const bool plain_allowed = entry_.url.starts_with("http://");
    curl_easy_setopt(h, CURLOPT_URL, entry_.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, plain_allowed ? "http,https" : "https");
    // Redirects must be HTTPS even when the first address is plain HTTP to a loopback host.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // Turns statuses of 400 and above into CURLE_HTTP_RETURNED_ERROR, so that an error page's body
    // is not written into the .part.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a program
    // with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // curl leaves the progress callback uncalled by default; without this line a cancel would not
    // reach the transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.low_speed_time.count()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Voxadeo");
    // An open-ended range: with 400 bytes received, "400-" asks for everything from the byte at
    // offset 400.
    const std::string range = std::to_string(received_) + "-";
    if (received_ > 0) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());

    const CURLcode code = curl_easy_perform(h);
    // Can be lower than before the request, when accept_answer started the file again.
    received_ = transfer.received;
    const std::string detail = error[0] != '\0' ? error.data() : curl_easy_strerror(code);
    return classify(transfer, code, detail, entry_.name);
  }

  Status install(const std::filesystem::path& part, const std::filesystem::path& target,
                 const std::filesystem::path& dir) {
    if (hash_.hex() != entry_.sha256) {
      ::unlink(part.c_str());
      return fail("Le fichier téléchargé pour " + quoted(entry_.name) +
                  " n'a pas l'empreinte SHA-256 attendue : il a été supprimé.");
    }
    // The data is flushed before the rename, so that after a power cut the final name does not
    // stand for a file with missing contents. Both names are in one folder, where rename replaces
    // the target in a single step.
    if (::fsync(part_.get()) != 0 || ::rename(part.c_str(), target.c_str()) != 0)
      return fail("Impossible d'enregistrer le modèle " + quoted(entry_.name) + " : " + std::strerror(errno));
    return fsync_folder(dir);
  }

  const CatalogueEntry& entry_;
  const DownloadOptions& options_;
  ProgressTicker ticker_;
  std::stop_token stop_;
  // Holding this descriptor open also holds the lock, which therefore covers the hashing, the
  // transfers and the rename.
  UniqueFd part_;
  Sha256 hash_;
  std::uint64_t received_ = 0;
  bool remove_part_ = false;
};

}  // namespace

Status check_download_address(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  // The URL is parsed by libcurl, so the host examined here is the one its own parser finds. With
  // no flags set, an address without a scheme is refused rather than completed by a guess.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return fail("Adresse de téléchargement invalide : " + url);
  const std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  if (scheme == "https") return {};
  if (scheme == "http" && is_loopback_host(url_part(parsed.get(), CURLUPART_HOST))) return {};
  return fail("Adresse refusée, seul HTTPS est accepté : " + url);
}

Status download_model_file(const CatalogueEntry& entry, const std::filesystem::path& dir,
                           const DownloadOptions& options, const ProgressHandler& progress, std::stop_token stop) {
  // A static local is initialised once even when several threads arrive together; a failure is
  // remembered for the life of the process.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) return fail("Téléchargement impossible : libcurl n'a pas démarré");
  if (auto address = check_download_address(entry.url); !address) return address;
  // Checked before run() joins the name to the folder and creates or replaces a file there.
  if (!is_catalogue_file_name(entry.file)) return fail("Nom de fichier refusé : " + entry.file);
  Downloader downloader(entry, options, progress, stop);
  return downloader.run(dir);
}

}  // namespace voxadeo::models
