#pragma once
// The service's HTTP client on libcurl. One HttpClient is one connection pool:
// every KairoClient clone holds the same one, and it may be used from several
// threads at once. Each request takes an idle transfer (a curl multi handle
// with its easy handle, so the multi's live connections are reused by the next
// request on it) and puts it back afterwards; DNS answers and TLS sessions are
// shared among all transfers.
//
// Outcomes follow the usual split of HTTP clients: a failure before the status
// line arrived is a transport error; once the status is known the answer is a
// response, and a failure while reading its body is reported beside it.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "error/service_error.hpp"

namespace voxadeo::kairo {

struct HttpResponse {
  long status = 0;
  std::string body;
  // Set when the body could not be read to its end (the transfer failed after
  // the headers); `body` then holds what arrived.
  std::optional<std::string> body_error;
  // The answer's header fields in order, as received (after any redirect, the
  // last answer's only).
  std::vector<std::pair<std::string, std::string>> headers;
};

// One text field or one file streamed from an open file of unknown length.
struct FormPart {
  std::string name;
  std::string value;          // text fields
  std::FILE* file = nullptr;  // file parts; read from its current position, not closed here
  std::string filename;
  std::string content_type;
};

// "401 Unauthorized": the code, a space and the standard reason phrase.
[[nodiscard]] std::string status_text(long status);

// Far above any real answer (a transcription of hours is a few megabytes),
// yet a wrong or hostile server cannot stream without end into memory.
inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024 * 1024;

// The failure of an answer larger than `limit`: "Response body larger than 64 MiB".
[[nodiscard]] std::string too_large_text(std::size_t limit);

class HttpClient {
 public:
  // Fails with curl's message when the library or the shared state cannot be
  // set up. An answer whose body passes `max_body_bytes` fails the request.
  // `resolve`: "HOST:PORT:ADDRESS" entries answered in place of the system's
  // resolver (libcurl's own form), so that a name can be made to point where
  // a caller needs.
  //
  // A request to this machine (localhost or a loopback address) never goes
  // through a proxy, whatever the proxy variables say: a key sent there in
  // clear text must not reach a proxy. Other hosts honour them as usual. A
  // request that carries a key over plain HTTP is sent only once the
  // connection is known to reach a loopback address.
  [[nodiscard]] static ServiceResult<std::shared_ptr<HttpClient>> create(std::chrono::milliseconds total_timeout,
                                                                         std::size_t max_body_bytes = kMaxAnswerBytes,
                                                                         std::vector<std::string> resolve = {});

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // `authorization` is the whole header value ("Bearer KEY"); empty, no such
  // header. A stop request
  // aborts the transfer at once; it then fails with "Request was cancelled".
  [[nodiscard]] ServiceResult<HttpResponse> get(const std::string& url, const std::string& authorization,
                                                std::stop_token stop = {}) const;
  [[nodiscard]] ServiceResult<HttpResponse> post_json(const std::string& url, const std::string& authorization,
                                                      const std::string& body, std::stop_token stop = {}) const;
  [[nodiscard]] ServiceResult<HttpResponse> post_multipart(const std::string& url, const std::string& authorization,
                                                           const std::vector<FormPart>& parts,
                                                           std::stop_token stop = {}) const;

  struct Pool;

 private:
  explicit HttpClient(std::unique_ptr<Pool> pool, std::chrono::milliseconds total_timeout, std::size_t max_body_bytes);

  std::unique_ptr<Pool> pool_;
  std::chrono::milliseconds total_timeout_;
  std::size_t max_body_bytes_;
};

}  // namespace voxadeo::kairo
