// kairo-standin: a loopback stand-in for the remote speech and chat service,
// for tests, benchmarks and demonstrations. It speaks real HTTP on 127.0.0.1,
// answers like an OpenAI-compatible server, can be scripted per test and
// records what it received. Interface: tests/standin/README.md.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Chat requests are sorted by these exact texts, so the client's prompts must contain them byte
// for byte, accents and line breaks included. The singular heading does not occur inside the
// plural one, because an S follows SEGMENT there, so the two can be searched for independently.
constexpr std::string_view kSegmentMarker = "SEGMENT À TRADUIRE :\n";
constexpr std::string_view kGroupMarker = "SEGMENTS À TRADUIRE :\n";
constexpr std::string_view kAfterMarker = "\n\nCONTEXTE APRÈS :\n";
constexpr std::string_view kReviewMarker = "Tu es réviseur QA";
// Compared before a chunk is appended, so a recorded value can exceed it by part of its last
// chunk.
constexpr std::size_t kMaxRecordedValue = 64 * 1024;
constexpr std::size_t kBigChunk = 64 * 1024;

// One scripted answer, taken from its queue by the next request it matches.
struct Entry {
  std::string action = "answer";  // answer | default | truncate | reset | hang | big
  int status = 200;
  // Wins over content when both are set. With neither, or with content on a route other than chat,
  // the answer has an empty body.
  std::optional<std::string> body;
  std::optional<std::string> content;  // chat routes: wrapped into a chat answer
  std::string content_type = "application/json";
  int delay_ms = 0;
  int times = 1;  // 0: every matching request from now on
  // Text to be found in the request body. Only the chat route passes its body to take(); the other
  // routes pass an empty one, so a non-empty match never fits there.
  std::optional<std::string> match;
  // Number of body bytes sent before the connection is dropped; read only for "truncate".
  std::size_t truncate_at = 0;
  // Length of the generated body; read only for "big", together with fill.
  std::size_t size = 0;
  char fill = 'x';
  std::vector<std::pair<std::string, std::string>> headers;  // added to the answer
};

// Two digits make one byte, so "4a0A" gives 'J' and a line feed. This lets a script send bytes
// that a JSON string cannot hold. A pair such as "zz" makes std::stoi throw, which rejects the
// script.
std::optional<std::string> from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Keys that are absent keep the defaults of Entry. A value of the wrong JSON type throws, and
// set_script lets that exception through to its caller. An unknown action is not rejected;
// answer() treats it like "answer".
Entry parse_entry(const Json& j) {
  Entry e;
  e.action = j.value("action", e.action);
  e.status = j.value("status", e.status);
  if (j.contains("body")) e.body = j["body"].get<std::string>();
  // Read after "body", so it replaces the plain text when both are given.
  if (j.contains("body_hex")) e.body = from_hex(j["body_hex"].get<std::string>());
  if (j.contains("content")) e.content = j["content"].get<std::string>();
  e.content_type = j.value("content_type", e.content_type);
  e.delay_ms = j.value("delay_ms", e.delay_ms);
  e.times = j.value("times", e.times);
  if (j.contains("match")) e.match = j["match"].get<std::string>();
  e.truncate_at = j.value("truncate_at", e.truncate_at);
  e.size = j.value("size", e.size);
  const std::string fill = j.value("fill", std::string("x"));
  e.fill = fill.empty() ? 'x' : fill[0];
  if (j.contains("headers")) {
    for (const auto& [name, value] : j["headers"].items()) e.headers.emplace_back(name, value.get<std::string>());
  }
  return e;
}

// The smallest chat completion with one finished choice; content goes in as the assistant's
// message.
Json chat_answer(const std::string& content) {
  Json message{{"role", "assistant"}, {"content", content}};
  Json choice{{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
  return Json{{"id", "chatcmpl-standin"},
              {"object", "chat.completion"},
              {"model", "voxa-text"},
              {"choices", Json::array({choice})}};
}

// Invalid UTF-8 is replaced instead of making dump() throw. The log holds raw request bodies,
// which may contain any bytes.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The socket of a request, found by its peer port, for answers that must act
// on the connection itself (reset, noticing that the client went away).
int find_socket(int local_port, int remote_port) {
  // The server library gives a handler the port numbers but not the descriptor, so the process's
  // own open descriptors are searched. Where /proc is missing the result is -1, and callers have
  // to cope with that.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // Skips the standard streams, and also "." and "..", which atoi turns into 0.
    if (fd <= 2) continue;
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    // Fails for descriptors that are not sockets, such as files and pipes.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    len = sizeof peer;
    // A listening socket has no peer and drops out here.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // Ports are stored in network byte order. The local port is the same for every client, so the
    // peer port tells the connections apart.
    if (ntohs(local.sin_port) == local_port && ntohs(peer.sin_port) == remote_port) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// 1500 ms becomes "1.500s" and 20 ms becomes "0.020s".
std::string go_duration(std::chrono::milliseconds wait) {
  char out[32];
  std::snprintf(out, sizeof out, "%.3fs", static_cast<double>(wait.count()) / 1000.0);
  return out;
}

// State shared by all worker threads: the script, the rate window and the log. mutex_ guards it,
// except for the two atomics and port. Accessors return copies, so no reference to guarded data
// leaves the lock.
class Standin {
 public:
  // Set by main after binding and before the server starts to accept, so handlers can read it
  // without the lock.
  int port = 0;
  using Clock = std::chrono::steady_clock;

  // Fixed windows: the first request while none is open starts one of
  // `window_ms`; within it `requests` are served, the rest answered 429.
  struct RateLimit {
    int requests = 0;
    int window_ms = 0;
    std::string headers = "retry_after";  // retry_after | ratelimit | none
  };

  // Replaces the whole script rather than merging: whatever the new one does not mention is
  // switched off. Clearing comes first, so a script that throws partway has already removed the
  // previous one. The log is left alone.
  void set_script(const Json& script) {
    std::lock_guard lock(mutex_);
    queues_.clear();
    api_key_.reset();
    segments_.reset();
    limit_.reset();
    upload_limit_.reset();
    audio_segment_seconds_.reset();
    window_count_ = 0;
    // The clock's epoch lies in the past, so the next request opens a new window.
    window_end_ = {};
    if (script.contains("rate_limit")) {
      const auto& r = script["rate_limit"];
      RateLimit limit;
      // at() throws when the key is missing, so both numbers are required; "headers" is optional.
      limit.requests = r.at("requests").get<int>();
      limit.window_ms = r.at("window_ms").get<int>();
      limit.headers = r.value("headers", limit.headers);
      if (limit.headers != "retry_after" && limit.headers != "ratelimit" && limit.headers != "none")
        throw std::runtime_error("unknown rate_limit.headers");
      limit_ = limit;
    }
    if (script.contains("upload_limit_bytes")) upload_limit_ = script["upload_limit_bytes"].get<std::uint64_t>();
    if (script.contains("segments_from_audio")) {
      const double every = script["segments_from_audio"].get<double>();
      // segments_over steps by this value, and with zero or a negative step its loop would not
      // end.
      if (!(every > 0.0)) throw std::runtime_error("segments_from_audio must be positive");
      audio_segment_seconds_ = every;
    }
    // A null or other non-string key leaves the check off, and every request is accepted.
    if (script.contains("api_key") && script["api_key"].is_string()) api_key_ = script["api_key"].get<std::string>();
    if (script.contains("transcription_segments")) segments_ = script["transcription_segments"];
    if (script.contains("responses")) {
      for (const auto& [route, entries] : script["responses"].items()) {
        // Entries are served in script order. The route has to be a name that handlers pass to
        // take(): models, transcriptions, chat, review, translation or grouped.
        for (const auto& e : entries) queues_[route].push_back(parse_entry(e));
      }
    }
  }

  void reset_log() {
    std::lock_guard lock(mutex_);
    log_ = Json::array();
    // Requests still running stay in flight, so the new peak starts from their number instead of
    // zero.
    peak_ = in_flight_.load();
    ports_.clear();
  }

  Json log() {
    std::lock_guard lock(mutex_);
    // "connections" is the number of distinct client ports, so several requests over one
    // kept-alive connection count once.
    return Json{{"requests", log_},
                {"peak_concurrency", peak_},
                {"in_flight", in_flight_.load()},
                {"connections", ports_.size()}};
  }

  // Counts a request in flight for its whole handler.
  struct InFlight {
    Standin& s;
    explicit InFlight(Standin& standin) : s(standin) {
      // Each thread keeps the count its own increment produced. Taking the maximum under the lock
      // then gives the right peak in whatever order the threads arrive.
      const int now = ++s.in_flight_;
      std::lock_guard lock(s.mutex_);
      s.peak_ = std::max(s.peak_, now);
    }
    // Runs on each way out of a handler, early returns included.
    ~InFlight() { --s.in_flight_; }
  };

  // Appends one log entry and returns its index, which the handler later passes to limited() and
  // note() to add to the same entry. Keys in extra overwrite those set here.
  std::size_t record(const httplib::Request& req, Json extra) {
    Json headers = Json::object();
    for (const auto& [name, value] : req.headers) {
      // The server library adds these four itself; the client did not send them.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      headers[name] = value;
    }
    // arrived_ms is taken when this runs. The transcription route calls it after reading the whole
    // upload, so there it marks the end of the body.
    Json entry{{"method", req.method},
               {"path", req.path},
               {"remote_port", req.remote_port},
               {"headers", headers},
               {"arrived_ms", ms_since_start(Clock::now())}};
    for (auto& [k, v] : extra.items()) entry[k] = v;
    std::lock_guard lock(mutex_);
    ports_.insert(req.remote_port);
    log_.push_back(std::move(entry));
    return log_.size() - 1;
  }

  void note(std::size_t index, const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    // reset_log can empty the log while a request is running. An index that is now past the end is
    // dropped.
    if (index < log_.size()) log_[index][key] = std::move(value);
  }

  // Counts the request against the rate limit, if any. Beyond it, answers 429
  // and returns true; within it, adds the x-ratelimit-* headers when asked to.
  bool limited(std::size_t index, httplib::Response& res) {
    // Held for the whole decision, so two requests cannot both take the last place in a window.
    std::lock_guard lock(mutex_);
    if (!limit_) return false;
    const auto now = Clock::now();
    // A window opens with the first request after the previous one ended, not on a fixed grid.
    if (now >= window_end_) {
      window_end_ = now + std::chrono::milliseconds(limit_->window_ms);
      window_count_ = 0;
    }
    // Rounded up, so a client that waits exactly this long does not come back before the window
    // ends: 1200.4 ms left is announced as 1201 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(window_end_ - now);
    const bool over = window_count_ >= limit_->requests;
    // Refused requests are not counted, so the remainder does not fall below zero. With a limit of
    // 2, the first request leaves 1, the second leaves 0, and the third is refused with 0
    // remaining.
    if (!over) ++window_count_;
    const int remaining = limit_->requests - window_count_;
    std::optional<std::chrono::milliseconds> announced;
    if (limit_->headers == "ratelimit") {
      res.set_header("x-ratelimit-limit-requests", std::to_string(limit_->requests));
      res.set_header("x-ratelimit-remaining-requests", std::to_string(remaining));
      res.set_header("x-ratelimit-reset-requests", go_duration(left));
      // The last request served already tells the client when to come back, not only the refused
      // ones.
      if (remaining == 0) announced = left;
    } else if (over && limit_->headers == "retry_after") {
      // Retry-After carries whole seconds here, again rounded up: 1201 ms becomes 2. The rounded
      // value is what gets logged, since it is what the client was told.
      const auto seconds = std::chrono::ceil<std::chrono::seconds>(left);
      res.set_header("Retry-After", std::to_string(seconds.count()));
      announced = seconds;
    }
    if (index < log_.size()) {
      // On the same scale as arrived_ms, so a test can compare it directly with the arrival of the
      // client's next request.
      if (announced) log_[index]["announced_ms"] = ms_since_start(now + *announced);
      if (over) log_[index]["limited"] = true;
    }
    if (!over) return false;
    res.status = 429;
    res.set_content(
        R"({"error":{"message":"Rate limit reached for requests","type":"requests","code":"rate_limit_exceeded"}})",
        "application/json");
    return true;
  }

  // Finds the scripted entry for a request. Routes are tried in the order given, and within a
  // queue the first entry that fits wins. An entry whose match text is not in the body is passed
  // over and stays for a later request.
  std::optional<Entry> take(const std::vector<std::string>& routes, const std::string& body) {
    std::lock_guard lock(mutex_);
    for (const auto& route : routes) {
      auto it = queues_.find(route);
      if (it == queues_.end()) continue;
      auto& queue = it->second;
      for (auto e = queue.begin(); e != queue.end(); ++e) {
        if (e->match && body.find(*e->match) == std::string::npos) continue;
        // Copied before the erase below destroys the original; the caller also uses it after the
        // lock is released.
        Entry taken = *e;
        // An entry with times 2 drops to 1 and stays, then drops to 0 and is removed. With times 0
        // the first test fails, so it is neither counted down nor removed.
        if (e->times > 0 && --e->times == 0) queue.erase(e);
        return taken;
      }
    }
    return std::nullopt;
  }

  bool key_accepted(const httplib::Request& req) {
    // With no key scripted everything passes; otherwise the header must be exactly "Bearer " and
    // the key.
    std::lock_guard lock(mutex_);
    return !api_key_ || req.get_header_value("Authorization") == "Bearer " + *api_key_;
  }

  std::optional<Json> scripted_segments() {
    std::lock_guard lock(mutex_);
    return segments_;
  }

  std::optional<std::uint64_t> upload_limit() {
    std::lock_guard lock(mutex_);
    return upload_limit_;
  }

  std::optional<double> audio_segment_seconds() {
    std::lock_guard lock(mutex_);
    return audio_segment_seconds_;
  }

  void shut_down() {
    // Set before the notification, so a woken waiter sees it. A waiter that misses the
    // notification notices the flag within its 20 ms poll.
    stopping_ = true;
    stop_cv_.notify_all();
  }

  // Waits until the client closes the connection (true) or the stand-in stops.
  bool wait_for_client_to_leave(const httplib::Request& req) {
    // Without a descriptor the departure cannot be seen, and only shut_down() ends the wait.
    const int fd = find_socket(port, req.remote_port);
    // Each waiter locks a mutex of its own. That is allowed because stop_cv_ is a
    // condition_variable_any; a plain condition_variable needs all waiters to share one.
    std::mutex m;
    std::unique_lock lock(m);
    while (!stopping_) {
      if (fd >= 0) {
        char byte = 0;
        // MSG_PEEK leaves any data in place for the server, and MSG_DONTWAIT returns at once. A
        // result of 0 means the client closed its side; EAGAIN means the connection is open but
        // quiet.
        const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
      }
      stop_cv_.wait_for(lock, 20ms);
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::deque<Entry>> queues_;
  std::optional<std::string> api_key_;
  std::optional<Json> segments_;
  std::optional<RateLimit> limit_;
  std::optional<std::uint64_t> upload_limit_;
  std::optional<double> audio_segment_seconds_;
  Clock::time_point window_end_{};
  int window_count_ = 0;
  // Zero point of the times in the log. A steady clock does not jump when the system time is
  // changed.
  const Clock::time_point started_ = Clock::now();
  double ms_since_start(Clock::time_point at) const {
    return std::chrono::duration<double, std::milli>(at - started_).count();
  }
  Json log_ = Json::array();
  std::atomic<int> in_flight_{0};
  int peak_ = 0;
  // Client ports seen since the last reset_log; a set, so each counts once.
  std::set<int> ports_;
  std::atomic<bool> stopping_{false};
  std::condition_variable_any stop_cv_;
};

// Resets the connection: no answer, the client sees a reset.
void reset_connection(Standin& s, const httplib::Request& req) {
  const int fd = find_socket(s.port, req.remote_port);
  // With no descriptor the connection stays intact and the client receives the 500 that answer()
  // sets.
  if (fd < 0) return;
  // Lingering switched on with a time of zero makes the close send a reset instead of the normal
  // end of the connection.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  // Replacing the descriptor closes the socket under the server, which then
  // writes its answer into /dev/null and closes that instead.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // dup2 closes the socket and reuses its number in one step. A plain close() would free the
  // number, and a new connection could get it before the server closes it a second time.
  if (null_fd >= 0) {
    ::dup2(null_fd, fd);
    ::close(null_fd);
  }
}

// Answers `entry` (already taken) or, for "default", calls `fallback`.
void answer(Standin& s, const httplib::Request& req, httplib::Response& res, std::size_t log_index, const Entry& entry,
            bool chat, const std::function<void()>& fallback) {
  // Sleeps on the worker thread, so the request stays in flight during the delay.
  if (entry.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(entry.delay_ms));
  s.note(log_index, "scripted", entry.action);
  // Set before the actions branch, so "default" answers carry these headers too.
  for (const auto& [name, value] : entry.headers) res.set_header(name, value);
  // Gives the normal answer while still applying the entry's delay and headers and using up one of
  // its times.
  if (entry.action == "default") {
    fallback();
    return;
  }
  if (entry.action == "reset") {
    reset_connection(s, req);
    res.status = 500;
    return;
  }
  if (entry.action == "hang") {
    const bool left = s.wait_for_client_to_leave(req);
    s.note(log_index, "outcome", left ? "client_gone" : "stand-in stopped");
    res.status = 500;
    return;
  }
  res.status = entry.status;
  std::string body;
  if (entry.body) {
    body = *entry.body;
  } else if (entry.content && chat) {
    body = dump(chat_answer(*entry.content));
  }
  if (entry.action == "big") {
    const std::size_t size = entry.size;
    const char fill = entry.fill;
    // The body is produced block by block while it is being sent, so a very large answer needs no
    // more memory than one block.
    res.set_content_provider(size, entry.content_type,
                             [size, fill](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The last block is shorter: with size 150000 and offset 131072,
                               // 18928 bytes are left.
                               const std::string block(std::min(kBigChunk, size - offset), fill);
                               return sink.write(block.data(), block.size());
                             });
    return;
  }
  if (entry.action == "truncate") {
    const std::size_t cut = std::min(entry.truncate_at, body.size());
    // The full length is announced but only cut bytes are sent. A body of 10 with truncate_at 4
    // promises ten bytes, delivers four and drops the connection. A cut at or beyond the body's
    // size sends all of it.
    res.set_content_provider(body.size(), entry.content_type,
                             [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset >= cut) return false;  // drops the connection mid-answer
                               return sink.write(body.data() + offset, cut - offset);
                             });
    return;
  }
  res.set_content(body, entry.content_type);
}

void unauthorized(httplib::Response& res) {
  res.status = 401;
  res.set_content(R"({"error":{"message":"Invalid API Key","type":"invalid_request_error","code":"invalid_api_key"}})",
                  "application/json");
}

// Takes the text between the segment heading and the context that follows, or up to the end when
// there is no such context. Without the heading the whole message is used, so plain chat gets "FR:
// " and its own text back.
std::string translation_of(const std::string& user) {
  const auto start = user.find(kSegmentMarker);
  if (start == std::string::npos) return "FR: " + user;
  const auto from = start + kSegmentMarker.size();
  const auto end = user.find(kAfterMarker, from);
  return "FR: " + user.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// {"segments":[{"index":k,"text_fr":"FR: " + text}]} for the group's lines
// "[k] text": the same French the chunks' own requests would get.
std::string group_translation_of(const std::string& user) {
  // The caller must have found the marker already; the result of find() is not checked here.
  const auto start = user.find(kGroupMarker) + kGroupMarker.size();
  const auto end = user.find(kAfterMarker, start);
  const std::string lines = user.substr(start, end == std::string::npos ? std::string::npos : end - start);
  Json segments = Json::array();
  std::size_t pos = 0;
  while (pos < lines.size()) {
    auto nl = lines.find('\n', pos);
    // The last line may have no line feed.
    if (nl == std::string::npos) nl = lines.size();
    const std::string line = lines.substr(pos, nl - pos);
    // Moved on before the checks below, so that a skipped line cannot be read again forever.
    pos = nl + 1;
    const auto close = line.find("] ");
    std::uint64_t index = 0;
    // The number has to fill everything between the brackets. "[12] Hello" gives index 12 and "FR:
    // Hello"; blank lines and "[a] Hello" are skipped.
    if (!line.starts_with('[') || close == std::string::npos ||
        std::from_chars(line.data() + 1, line.data() + close, index).ptr != line.data() + close) {
      continue;
    }
    segments.push_back(Json{{"index", index}, {"text_fr", "FR: " + line.substr(close + 2)}});
  }
  return dump(Json{{"segments", std::move(segments)}});
}

// The byte count goes into the text, so a client's transcript shows how much of its upload
// arrived.
Json default_segments(std::uint64_t file_bytes) {
  return Json::array(
      {Json{{"start", 0.0}, {"end", 2.0}, {"text", " Received " + std::to_string(file_bytes) + " bytes."}}});
}

// Wraps bare segments into a verbose transcription. The overall text is the segments' texts joined
// with nothing between them, so each should bring its own leading space. The duration is the
// largest end time, whatever the order of the segments.
Json transcription_answer(const Json& segments) {
  Json out{{"task", "transcribe"}, {"language", "english"}};
  Json list = Json::array();
  std::string text;
  double duration = 0.0;
  int id = 0;
  for (const auto& s : segments) {
    Json seg{{"id", id++}, {"seek", 0}};
    // Copied after id and seek, so a script can override those two; tokens is set afterwards and
    // stays empty.
    for (auto& [k, v] : s.items()) seg[k] = v;
    seg["tokens"] = Json::array();
    if (seg.contains("text") && seg["text"].is_string()) text += seg["text"].get<std::string>();
    if (seg.contains("end") && seg["end"].is_number()) duration = std::max(duration, seg["end"].get<double>());
    list.push_back(std::move(seg));
  }
  out["duration"] = duration;
  out["text"] = text;
  out["segments"] = std::move(list);
  return out;
}

// The duration of a FLAC file from its STREAMINFO block ("fLaC", a block
// header, then 34 bytes whose bits 80..99 are the sample rate and 108..143
// the total samples); nothing when the bytes are not FLAC.
std::optional<double> flac_seconds(const std::string& head) {
  // 42 is 4 for the signature, 4 for the block header and 34 for the block. The mask removes the
  // last-block flag, leaving the block type, which must be 0.
  if (head.size() < 42 || head.compare(0, 4, "fLaC") != 0 || (head[4] & 0x7F) != 0) return std::nullopt;
  // Counts from the start of the block, after the first 8 bytes. The cast through unsigned char
  // keeps bytes above 127 from turning negative.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(head[8 + i])); };
  // Twenty bits: two whole bytes and the upper half of a third. For 44100 Hz the bytes 0x0A, 0xC4
  // and 0x4 in the upper half give 0xAC44.
  const std::uint64_t rate = (byte(10) << 12) | (byte(11) << 4) | (byte(12) >> 4);
  const std::uint64_t samples =
      ((byte(13) & 0x0F) << 32) | (byte(14) << 24) | (byte(15) << 16) | (byte(16) << 8) | byte(17);
  if (rate == 0) return std::nullopt;
  return static_cast<double>(samples) / static_cast<double>(rate);
}

// Segments of `every` seconds over the whole `duration`, the last one cut
// short: times that follow the uploaded audio itself.
Json segments_over(double duration, double every) {
  Json list = Json::array();
  // Each start is computed from k rather than added up, so rounding errors do not accumulate. A
  // duration of 5 with steps of 2 gives 0 to 2, 2 to 4 and 4 to 5.
  for (int k = 0; k * every < duration; ++k) {
    const double start = k * every;
    const double end = std::min(duration, start + every);
    char text[96];
    std::snprintf(text, sizeof text, " Part %d of %.3f seconds.", k + 1, duration);
    list.push_back(Json{{"start", start}, {"end", end}, {"text", text}});
  }
  return list;
}

// Takes the hash so far and returns the new one, so hashing an upload chunk by chunk gives the
// same result as hashing it whole.
std::uint64_t fnv1a(std::uint64_t hash, const char* data, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The handlers keep a reference to s, so it has to outlive the server. They run on many threads at
// once and share state only through its methods.
void install_routes(httplib::Server& server, Standin& s) {
  // Requests no route will take (a doubled slash, say) are recorded before
  // the 404, so tests see what was asked for.
  server.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response&) {
    // Must name the same paths as the routes below. One that is missing here would be logged
    // twice, first as unrouted and then by its handler.
    static const std::set<std::string> kRoutes = {"/v1/models", "/v1/audio/transcriptions", "/v1/chat/completions"};
    if (!kRoutes.contains(req.path) && !req.path.starts_with("/control/")) s.record(req, Json{{"unrouted", true}});
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get("/v1/models", [&s](const httplib::Request& req, httplib::Response& res) {
    Standin::InFlight counted(s);
    const auto index = s.record(req, Json::object());
    // Checked before take(), so a request refused by the rate limit does not use up a scripted
    // entry.
    if (s.limited(index, res)) return;
    auto fallback = [&] {
      // The key is checked only in the default answer; other scripted entries are sent whatever
      // key the request carries.
      if (!s.key_accepted(req)) return unauthorized(res);
      Json data = Json::array(
          {Json{{"id", "voxa-audio"}, {"object", "model"}}, Json{{"id", "voxa-text"}, {"object", "model"}}});
      res.set_content(dump(Json{{"object", "list"}, {"data", data}}), "application/json");
    };
    if (auto entry = s.take({"models"}, "")) return answer(s, req, res, index, *entry, false, fallback);
    fallback();
  });

  server.Post("/v1/audio/transcriptions", [&s](const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader& reader) {
    // The handler reads the upload itself, so the request counts as in flight while its body is
    // still arriving.
    Standin::InFlight counted(s);
    struct Field {
      std::string name, filename, content_type, value, head;
      std::uint64_t size = 0;
      std::uint64_t hash = 0xcbf29ce484222325ULL;
    };
    std::vector<Field> fields;
    std::uint64_t raw_size = 0;
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& part) {
            // Called when a part begins. The data callback has no part name, so its chunks belong
            // to the part added last.
            fields.push_back(Field{part.name, part.filename, part.content_type, {}, {}, 0});
            return true;
          },
          [&](const char* data, std::size_t len) {
            Field& f = fields.back();
            f.size += len;
            f.hash = fnv1a(f.hash, data, len);
            // Only parts without a filename keep their content; a file is counted and hashed but
            // not stored.
            if (f.filename.empty() && f.value.size() < kMaxRecordedValue) f.value.append(data, len);
            // The first 42 bytes may arrive in several chunks; this is just what flac_seconds
            // needs.
            if (f.head.size() < 42) f.head.append(data, std::min(len, 42 - f.head.size()));
            return true;
          });
    } else {
      // A body that is not multipart still has to be read; only its length is recorded.
      reader([&](const char*, std::size_t len) {
        raw_size += len;
        return true;
      });
    }
    Json form = Json::array();
    std::uint64_t file_bytes = 0;
    std::optional<double> audio_seconds;
    for (const auto& f : fields) {
      Json part{{"name", f.name}};
      if (!f.filename.empty() || f.name == "file") {
        part["filename"] = f.filename;
        part["content_type"] = f.content_type;
        part["size"] = f.size;
        // Sixteen hex digits and the closing zero.
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(f.hash));
        part["fnv1a64"] = hex;
        file_bytes += f.size;
        if (const auto seconds = flac_seconds(f.head)) {
          part["audio_seconds"] = *seconds;
          audio_seconds = seconds;
        }
      } else {
        part["value"] = f.value;
      }
      form.push_back(std::move(part));
    }
    const auto index = s.record(req, Json{{"form", form},
                                          {"raw_size", raw_size},
                                          {"chunked", req.get_header_value("Transfer-Encoding") == "chunked"}});
    if (s.limited(index, res)) return;
    // Only file bytes count, not the other fields, and an upload of exactly the limit passes. The
    // request is already in the log, with its form, when it is refused.
    if (const auto most = s.upload_limit(); most && file_bytes > *most) {
      s.note(index, "too_large", true);
      res.status = 413;
      res.set_content(
          dump(Json{{"error", Json{{"message", "Maximum content size limit (" + std::to_string(*most) + ") exceeded (" +
                                                   std::to_string(file_bytes) + " bytes read)"},
                                   {"type", "invalid_request_error"}}}}),
          "application/json");
      return;
    }
    auto fallback = [&] {
      if (!s.key_accepted(req)) return unauthorized(res);
      std::optional<Json> from_audio;
      // Needs both the script setting and a readable FLAC header. Otherwise the scripted segments
      // are used, and failing those, the single default one.
      if (const auto every = s.audio_segment_seconds(); every && audio_seconds) {
        from_audio = segments_over(*audio_seconds, *every);
      }
      const Json segments = from_audio ? *from_audio : s.scripted_segments().value_or(default_segments(file_bytes));
      res.set_content(dump(transcription_answer(segments)), "application/json");
    };
    if (auto entry = s.take({"transcriptions"}, "")) return answer(s, req, res, index, *entry, false, fallback);
    fallback();
  });

  server.Post("/v1/chat/completions", [&s](const httplib::Request& req, httplib::Response& res) {
    Standin::InFlight counted(s);
    // Parsed without exceptions: a body that is not JSON is still logged as text and goes on as
    // plain chat with an empty message.
    Json body = Json::parse(req.body, nullptr, false);
    std::string system, user;
    if (!body.is_discarded() && body.contains("messages") && body["messages"].is_array()) {
      // Each role other than system counts as user, and a later message replaces an earlier one,
      // so the last of each kind decides. Content that is not a string is skipped.
      for (const auto& m : body["messages"]) {
        if (!m.is_object() || !m.contains("content") || !m["content"].is_string()) continue;
        (m.value("role", "") == "system" ? system : user) = m["content"].get<std::string>();
      }
    }
    // True only when the system prompt begins with the marker.
    const bool review = system.rfind(kReviewMarker, 0) == 0;
    const bool translation = user.find(kSegmentMarker) != std::string::npos;
    const bool grouped = !review && user.find(kGroupMarker) != std::string::npos;
    // Review wins over the other markers, and a single segment wins over a group. The result goes
    // into the log and also names the script queue.
    const std::string kind = review ? "review" : translation ? "translation" : grouped ? "grouped" : "chat";
    Json extra{{"kind", kind}, {"body", req.body}};
    if (!body.is_discarded()) extra["json"] = body;
    const auto index = s.record(req, extra);
    if (s.limited(index, res)) return;
    auto fallback = [&] {
      if (!s.key_accepted(req)) return unauthorized(res);
      // A review answers with an empty list, meaning nothing to correct.
      const std::string content = review    ? std::string(R"({"segments":[]})")
                                  : grouped ? group_translation_of(user)
                                            : translation_of(user);
      res.set_content(dump(chat_answer(content)), "application/json");
    };
    // Entries for the specific kind come first; those under "chat" serve whatever kind is left.
    if (auto entry = s.take({kind, "chat"}, req.body)) {
      answer(s, req, res, index, *entry, true, fallback);
    } else {
      fallback();
    }
    // Bodies sent through a content provider are not stored in res.body, so "big" and "truncate"
    // are logged as 0.
    s.note(index, "answer_bytes", res.body.size());
  });

  server.Post("/control/script", [&s](const httplib::Request& req, httplib::Response& res) {
    Json script = Json::parse(req.body, nullptr, false);
    if (script.is_discarded() || !script.is_object()) {
      res.status = 400;
      res.set_content(R"({"error":"script must be a JSON object"})", "application/json");
      return;
    }
    try {
      // Wrong types and bad values surface as exceptions and become a 400 with the reason.
      s.set_script(script);
    } catch (const std::exception& e) {
      res.status = 400;
      res.set_content(dump(Json{{"error", e.what()}}), "application/json");
      return;
    }
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.Post("/control/reset", [&s](const httplib::Request&, httplib::Response& res) {
    s.set_script(Json::object());
    s.reset_log();
    res.set_content(R"({"ok":true})", "application/json");
  });
  // The control routes neither log nor count themselves, so reading the log does not change it.
  server.Get("/control/log", [&s](const httplib::Request&, httplib::Response& res) {
    res.set_content(dump(s.log()), "application/json");
  });
}

}  // namespace

// Gathers the options into one script, binds a free port, prints it and serves until the server
// stops. Exit code 2 means bad arguments or a bad script; 1 means that listening failed.
int main(int argc, char** argv) {
#ifdef __linux__
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test that started us
#endif
  // Clients drop connections on purpose in these tests. Writing to a closed socket would otherwise
  // kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  Standin standin;
  Json script = Json::object();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option without its value falls through to the usage message.
    if ((arg == "--script" || arg == "--api-key" || arg == "--segments") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--api-key") {
        script["api_key"] = value;
      } else {
        Json parsed = Json::parse(value, nullptr, false);
        if (parsed.is_discarded()) {
          std::fprintf(stderr, "kairo-standin: %s is not JSON\n", arg.c_str());
          return 2;
        }
        if (arg == "--segments") {
          script["transcription_segments"] = parsed;
        } else {
          // Merged key by key at the top level, so --api-key and --script can be combined. When
          // both set the same key, the later argument wins.
          for (auto& [k, v] : parsed.items()) script[k] = v;
        }
      }
    } else {
      std::fprintf(stderr, "usage: kairo-standin [--api-key KEY] [--segments JSON] [--script JSON]\n");
      return 2;
    }
  }
  try {
    standin.set_script(script);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kairo-standin: bad script: %s\n", e.what());
    return 2;
  }

  httplib::Server server;
  // Every connection holds a worker for its keep-alive life; hanging answers
  // hold one too. Plenty, so none starves another.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // High enough that long runs do not lose a connection merely because of the number of requests
  // on it.
  server.set_keep_alive_max_count(1000000);
  // Headers and body leave in separate writes; without this, Nagle and the
  // client's delayed ACK add 40 ms to every answer.
  server.set_tcp_nodelay(true);
  server.set_read_timeout(60, 0);
  server.set_write_timeout(60, 0);
  install_routes(server, standin);

  standin.port = server.bind_to_any_port("127.0.0.1");
  if (standin.port <= 0) {
    std::fprintf(stderr, "kairo-standin: cannot listen on 127.0.0.1\n");
    return 1;
  }
  // One JSON line tells the parent process the port; the socket is already bound at this point.
  std::printf("{\"port\":%d}\n", standin.port);
  // Output to a pipe is buffered, and the next call blocks. Without the flush the parent would
  // wait for the port in vain.
  std::fflush(stdout);
  const bool ok = server.listen_after_bind();
  standin.shut_down();
  return ok ? 0 : 1;
}
