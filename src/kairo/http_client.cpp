/*
 * Runs one HTTP exchange per call on the calling thread and blocks until it ends, fails or is
 * stopped. The three public request methods only fill a RequestSetup; perform() then borrows a
 * Transfer from the Pool, sets its options, drives it, copies out status and headers, and gives it
 * back. Curl holds bare pointers to perform()'s locals meanwhile, so the handle must be detached
 * and reset before they go. Threads meet only in the Pool: the idle list under its own mutex, and
 * curl's shared caches under one mutex per kind of data.
 */
#include "kairo/http_client.hpp"

#include <curl/curl.h>
#include <curl/header.h>

#include <array>
#include <mutex>
#include <utility>

#include "base/logging.hpp"
#include "kairo/service_url.hpp"

namespace voxadeo::kairo {
namespace {

// Limits the transfers kept, not those in use: with 20 requests at once all 20 run, and if none is
// taken meanwhile, 16 are kept and 4 destroyed along with their connections.
constexpr std::size_t kMaxIdleTransfers = 16;
// Upper bound of one poll. Network activity, curl's own timers and a stop request end it sooner.
constexpr int kPollMillis = 1000;
constexpr long kMaxRedirects = 10;

struct CurlGlobal {
  CURLcode code = CURLE_OK;
  CurlGlobal() { code = curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The static is initialized once, even when several threads get here together. Its result is kept,
// so after a failure each later create() fails with the same code.
CURLcode curl_global() {
  static CurlGlobal global;  // never cleaned up: other threads may still use curl at exit
  return global.code;
}

// A multi handle with its one easy handle. The multi owns the connection cache,
// so keeping the pair together lets the next request reuse its connections.
struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Transfer() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // The easy handle goes first, as libcurl asks: the multi is cleaned up only once no easy handle
  // depends on it.
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  [[nodiscard]] bool valid() const { return multi != nullptr && easy != nullptr; }
};

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

// On failure the list keeps its earlier lines and its owner. On success curl returns the head,
// which for a non-empty list is the pointer already owned; without the release, reset() would free
// the list it is about to keep.
bool append_header(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// CR, LF or NUL in a header value would end the header early and let the rest
// be read as further headers.
bool is_sendable_header_value(const std::string& value) {
  // The explicit length 3 keeps the NUL in the set; measured as a C string, the literal would end
  // after CR and LF.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// Catches bodies whose length was not announced, which the size option set in perform() cannot
// refuse up front. The flag tells this stop apart from other write errors.
struct BodySink {
  std::string* body;
  std::size_t limit;
  bool too_large = false;
};

// A body of exactly the limit passes: with limit 100 and 90 bytes held, 10 more are taken, while
// 11 are refused as a whole.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (sink->body->size() + size * count > sink->limit) {
    sink->too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  sink->body->append(data, size * count);
  return size * count;
}

size_t read_file(char* buffer, size_t size, size_t count, void* user) {
  auto* file = static_cast<std::FILE*>(user);
  // An item size of 1 makes the result a byte count, as curl expects. When an error follows some
  // bytes, those are delivered first; the stream's error flag stays set, so the next call reads 0
  // and aborts. A plain 0 is the end of the file.
  const size_t got = std::fread(buffer, 1, size * count, file);
  if (got == 0 && std::ferror(file) != 0) return CURL_READFUNC_ABORT;
  return got;
}

// Curl calls this to rewind the upload when the body must be sent again, for example after a
// redirect that keeps the POST. CANTSEEK tells it that seeking did not work, without itself
// failing the transfer.
int seek_file(void* user, curl_off_t offset, int origin) {
  return ::fseeko(static_cast<std::FILE*>(user), offset, origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

// Called once the connection stands and before anything is written to it: a
// key in clear text goes only to an address of this machine, whatever the
// name resolved to (a redirect included).
struct PeerCheck {
  std::string refused_address;  // set when the transfer was stopped here
};

int check_peer(void* user, char* peer_ip, char* /*local_ip*/, int /*peer_port*/, int /*local_port*/) {
  auto* check = static_cast<PeerCheck*>(user);
  if (peer_ip != nullptr && is_loopback_address(peer_ip)) return CURL_PREREQFUNC_OK;
  // This must never stay empty on refusal, since perform() recognizes the refusal by a non-empty
  // address; hence "?" when curl gives none.
  check->refused_address = peer_ip != nullptr ? peer_ip : "?";
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace

// State shared by the requests of one client. Its address is handed to curl as lock user data, so
// it has to stay at one place on the heap; moving the owning unique_ptr does not move it.
struct HttpClient::Pool {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex idle_mutex;
  std::vector<std::unique_ptr<Transfer>> idle;

  curl_slist* resolve = nullptr;  // handed to every transfer

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    // Idle handles stay attached to the share even after a reset, and curl refuses to clean up a
    // share still in use, so they must go first.
    idle.clear();
    if (share != nullptr) curl_share_cleanup(share);
    curl_slist_free_all(resolve);
  }

  // Curl names the kind of data it is about to touch, which picks the mutex. The access mode is
  // ignored, so readers exclude each other too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->share_locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->share_locks.at(static_cast<std::size_t>(data)).unlock();
  }

  // Takes the transfer given back last, whose connections are the likeliest to be still open. With
  // none idle it makes a new one instead of waiting, outside the lock. Null means that curl could
  // not create a handle.
  std::unique_ptr<Transfer> take() {
    {
      std::lock_guard guard(idle_mutex);
      if (!idle.empty()) {
        auto transfer = std::move(idle.back());
        idle.pop_back();
        return transfer;
      }
    }
    auto transfer = std::make_unique<Transfer>();
    return transfer->valid() ? std::move(transfer) : nullptr;
  }

  void give_back(std::unique_ptr<Transfer> transfer) {
    // The reset also drops the pointers to the finished request's locals, so it has to come before
    // another thread can take the transfer.
    curl_easy_reset(transfer->easy);  // keeps the multi's live connections
    std::lock_guard guard(idle_mutex);
    if (idle.size() < kMaxIdleTransfers) idle.push_back(std::move(transfer));
  }
};

namespace {

// Holds references only, which is enough because perform() returns after the transfer has ended.
// At most one of the two bodies is set; with neither, the request is a GET.
struct RequestSetup {
  const std::string& url;
  const std::string& authorization;
  const std::string* json_body = nullptr;
  const std::vector<FormPart>* form = nullptr;
};

ServiceResult<HttpResponse> perform(HttpClient::Pool& pool, std::chrono::milliseconds timeout,
                                    std::size_t max_body_bytes, const RequestSetup& setup, std::stop_token stop) {
  if (!is_sendable_header_value(setup.authorization)) {
    return std::unexpected(ServiceError("Invalid header value"));
  }
  auto transfer = pool.take();
  if (!transfer) return std::unexpected(ServiceError("Failed to initialize"));
  CURL* easy = transfer->easy;

  Slist headers;
  // A server that needs no key gets no Authorization header at all.
  bool headers_ok = setup.authorization.empty() || append_header(headers, "Authorization: " + setup.authorization);
  Mime mime;
  // Replaces the form-encoded content type that curl would otherwise send with a POST body.
  if (setup.json_body != nullptr) {
    headers_ok = headers_ok && append_header(headers, "Content-Type: application/json");
  }
  if (setup.form != nullptr) {
    // curl would otherwise wait up to a second for a "100 Continue" before
    // streaming an upload of unknown length.
    headers_ok = headers_ok && append_header(headers, "Expect:");
    mime.reset(curl_mime_init(easy));
    if (!mime) return std::unexpected(ServiceError("Out of memory"));
    for (const auto& part : *setup.form) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      if (p == nullptr) return std::unexpected(ServiceError("Out of memory"));
      curl_mime_name(p, part.name.c_str());
      if (part.file != nullptr) {
        // Size -1 means unknown: curl reads until the callback returns 0. The null is the free
        // callback, so the file stays open for its owner.
        curl_mime_data_cb(p, -1, read_file, seek_file, nullptr, part.file);
        curl_mime_filename(p, part.filename.c_str());
        if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
      } else {
        // Curl copies the value here, and the explicit size lets it contain NUL bytes.
        curl_mime_data(p, part.value.data(), part.value.size());
      }
    }
  }
  if (!headers_ok) return std::unexpected(ServiceError("Out of memory"));

  HttpResponse response;
  BodySink sink{.body = &response.body, .limit = max_body_bytes};
  std::array<char, CURL_ERROR_SIZE> detail{};
  const auto target = parse_service_url(setup.url);
  PeerCheck peer;
  if (target && is_loopback_host(target->host)) {
    // An empty proxy is libcurl's "none", over any proxy variable.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }
  if (!setup.authorization.empty() && (!target || target->scheme != "https")) {
    // Callers hold the key back from such hosts already; a slip there must
    // still not send it.
    if (!target || !is_loopback_host(target->host)) {
      pool.give_back(std::move(transfer));
      return std::unexpected(ServiceError("Not sending the API key over plain HTTP outside this machine"));
    }
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, check_peer);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &peer);
  }
  if (pool.resolve != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, pool.resolve);
  curl_easy_setopt(easy, CURLOPT_URL, setup.url.c_str());
  // A server on this machine (the engines of this computer among them) is
  // reached directly: a proxy from the environment would carry the request
  // off the machine, or fail it.
  if (kairo::is_loopback_host(kairo::url_host(setup.url))) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_SHARE, pool.share);
  // Keeps curl from using signals for its timeouts, which would not work in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps other schemes that curl knows, such as file, out of reach of both the configured address
  // and a redirect.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  // An announced length over the limit fails before the body is read.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body_bytes));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail.data());
  if (setup.json_body != nullptr) {
    // Curl does not copy this body; the caller's string must stay unchanged until the transfer
    // ends. The size is given separately, so curl need not look for a terminating NUL.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, setup.json_body->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(setup.json_body->size()));
  } else if (mime) {
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime.get());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }

  CURLM* multi = transfer->multi;
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    return std::unexpected(ServiceError(curl_multi_strerror(mc)));
  }
  bool cancelled = false;
  CURLMcode multi_code = CURLM_OK;
  {
    // Wakes the poll below at once, so a stop never waits for network activity.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    int running = 0;
    for (;;) {
      multi_code = curl_multi_perform(multi, &running);
      // Completion is tested before the stop request, so an answer that is already whole is
      // returned even when a stop arrives at the same moment.
      if (multi_code != CURLM_OK || running == 0) break;
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      multi_code = curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
      if (multi_code != CURLM_OK) break;
    }
  }
  CURLcode result = CURLE_OK;
  int queued = 0;
  // The multi holds one easy handle, so at most one completion is found. A cancelled transfer
  // leaves none and the result stays CURLE_OK, which is why cancellation is tested separately
  // below.
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  // The rate-limit headers tell how long to wait; read before the handle is reset.
  for (curl_header* h = nullptr; (h = curl_easy_nextheader(easy, CURLH_HEADER, -1, h)) != nullptr;) {
    // Copies the strings, which belong to the handle. Request -1 selects the last answer of a
    // redirect chain.
    response.headers.emplace_back(h->name, h->value);
  }
  curl_multi_remove_handle(multi, easy);  // closes the connection of an unfinished transfer
  pool.give_back(std::move(transfer));

  // The order matters: a refused peer and an oversized body also end as curl errors, whose general
  // messages would hide the real reason if they were tested first.
  if (cancelled) return std::unexpected(ServiceError("Request was cancelled"));
  if (!peer.refused_address.empty()) {
    logging::kairo()->warn("⚠️ Not sending the API key to {}: plain HTTP outside this machine",
                           peer.refused_address);
    return std::unexpected(
        ServiceError("Not sending the API key over plain HTTP to " + peer.refused_address + ", outside this machine"));
  }
  if (sink.too_large || result == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(ServiceError(too_large_text(max_body_bytes)));
  }
  if (multi_code != CURLM_OK) return std::unexpected(ServiceError(curl_multi_strerror(multi_code)));
  if (result != CURLE_OK) {
    // The detail names the host and port, never a header.
    logging::kairo()->debug("HTTP transfer failed: {}", detail.data());
    // Status 0 means that no status line arrived. If a timeout strikes halfway through the body of
    // a 200 answer, the caller instead gets status 200, the bytes received so far and "Timeout was
    // reached" in body_error.
    if (response.status == 0) return std::unexpected(ServiceError(curl_easy_strerror(result)));
    response.body_error = curl_easy_strerror(result);
  }
  return response;
}

}  // namespace

HttpClient::HttpClient(std::unique_ptr<Pool> pool, std::chrono::milliseconds total_timeout, std::size_t max_body_bytes)
    : pool_(std::move(pool)), total_timeout_(total_timeout), max_body_bytes_(max_body_bytes) {}

// Defined here because destroying the unique_ptr needs the complete Pool, which the header only
// declares.
HttpClient::~HttpClient() = default;

std::string too_large_text(std::size_t limit) {
  const std::size_t mib = 1024 * 1024;
  // Only whole multiples are given in MiB: 1572864, one and a half MiB, reads "1572864 bytes".
  const std::string size = limit % mib == 0 ? std::to_string(limit / mib) + " MiB" : std::to_string(limit) + " bytes";
  return "Response body larger than " + size;
}

ServiceResult<std::shared_ptr<HttpClient>> HttpClient::create(std::chrono::milliseconds total_timeout,
                                                              std::size_t max_body_bytes,
                                                              std::vector<std::string> resolve) {
  if (CURLcode code = curl_global(); code != CURLE_OK) {
    return std::unexpected(ServiceError(curl_easy_strerror(code)));
  }
  // From here the Pool owns the share and the resolve list, so the early returns below free
  // whatever was set up so far.
  auto pool = std::make_unique<Pool>();
  pool->share = curl_share_init();
  if (pool->share == nullptr) return std::unexpected(ServiceError("Failed to initialize"));
  // The lock functions and their user data are in place before any data is marked as shared.
  // Connections are not shared; they stay with each transfer's multi.
  CURLSHcode code = curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, &Pool::lock);
  if (code == CURLSHE_OK) code = curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
  if (code == CURLSHE_OK) code = curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
  if (code == CURLSHE_OK) code = curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (code == CURLSHE_OK) code = curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (code != CURLSHE_OK) return std::unexpected(ServiceError(curl_share_strerror(code)));
  for (const auto& entry : resolve) {
    curl_slist* next = curl_slist_append(pool->resolve, entry.c_str());
    if (next == nullptr) return std::unexpected(ServiceError("Out of memory"));
    // Stored after each append, so that a later failure still frees the entries added before it.
    pool->resolve = next;
  }
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(pool), total_timeout, max_body_bytes));
}

ServiceResult<HttpResponse> HttpClient::get(const std::string& url, const std::string& authorization,
                                            std::stop_token stop) const {
  return perform(*pool_, total_timeout_, max_body_bytes_, RequestSetup{.url = url, .authorization = authorization},
                 std::move(stop));
}

ServiceResult<HttpResponse> HttpClient::post_json(const std::string& url, const std::string& authorization,
                                                  const std::string& body, std::stop_token stop) const {
  return perform(*pool_, total_timeout_, max_body_bytes_,
                 RequestSetup{.url = url, .authorization = authorization, .json_body = &body}, std::move(stop));
}

ServiceResult<HttpResponse> HttpClient::post_multipart(const std::string& url, const std::string& authorization,
                                                       const std::vector<FormPart>& parts, std::stop_token stop) const {
  return perform(*pool_, total_timeout_, max_body_bytes_,
                 RequestSetup{.url = url, .authorization = authorization, .form = &parts}, std::move(stop));
}

std::string status_text(long status) {
  struct Phrase {
    long code;
    const char* text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& phrase : kPhrases) {
    if (phrase.code == status) return std::to_string(status) + " " + phrase.text;
  }
  // Codes outside the table keep their number: 299 gives "299 <unknown status code>".
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace voxadeo::kairo
