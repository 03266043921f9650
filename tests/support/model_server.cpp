/*
 * Answers HTTP over plain loopback sockets so that a test can shape a download. One accept thread
 * starts a thread per connection, which reads one request, looks its path up and sends a header
 * and perhaps a body. mutex_ guards the resources, the request records and the pause state, while
 * switches such as the cut are atomics read as an answer goes out. changed_ signals both ways
 * during a pause, from the sending thread to a waiting test and back. On destruction stopping_ is
 * set, the waiters are woken, and the accept thread joins its connections before it ends.
 */
#include "support/model_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <string_view>

namespace voxadeo::testing {
namespace {

constexpr std::size_t kChunk = 16 * 1024;

// send may take only part of the data, so the loop drops what was taken and goes on. MSG_NOSIGNAL
// turns a client that hung up into an error here; without it SIGPIPE could end the test program.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::optional<std::uint64_t> range_start(const std::string& head) {
  const std::string text = lower(head);
  const auto at = text.find("\r\nrange: bytes=");
  if (at == std::string::npos) return std::nullopt;
  // 15 is the length of the text searched for, whose "\r\n" ties the match to the start of a
  // header line. For "Range: bytes=500-" stoull stops at the dash and gives 500.
  return std::stoull(text.substr(at + 15));
}

}  // namespace

ModelServer::ModelServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 16);
  // The address was bound with port 0, which lets the system choose a free port; reading it back
  // is what gives url() a port to name.
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    std::vector<std::thread> connections;
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms limit brings the loop back to stopping_ even when no client connects; a plain
      // accept would block and the destructor's join with it.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) connections.emplace_back([this, connection] { serve_connection(connection); });
    }
    for (auto& c : connections) c.join();
  });
}

ModelServer::~ModelServer() {
  {
    // stopping_ is atomic, yet it is set under the mutex: a waiter that has just tested its
    // condition and is about to sleep would otherwise miss the notification, and the join could
    // hang.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
  ::close(listener_);
}

void ModelServer::serve(const std::string& path, std::string content) {
  std::lock_guard lock(mutex_);
  // The length is taken first because the initialiser moves content away before it reaches size.
  const auto size = content.size();
  resources_[path] = Resource{.content = std::move(content), .size = size};
}

void ModelServer::serve_file(const std::string& path, const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  resources_[path] = Resource{.file = file, .size = std::filesystem::file_size(file)};
}

void ModelServer::redirect(const std::string& path, const std::string& location) {
  std::lock_guard lock(mutex_);
  resources_[path] = Resource{.location = location};
}

void ModelServer::pause_at(std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  pause_at_ = offset;
}

void ModelServer::resume() {
  {
    std::lock_guard lock(mutex_);
    pause_at_.reset();
  }
  changed_.notify_all();
}

void ModelServer::wait_until_paused() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return paused_ || stopping_; });
}

std::string ModelServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ModelServerRequest> ModelServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ModelServer::hold_at_pause() {
  std::unique_lock lock(mutex_);
  // Setting paused_ releases wait_until_paused; the wait after it ends on resume() or on shutdown.
  // The result is false on shutdown, which tells send_body to give up.
  paused_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !pause_at_ || stopping_; });
  paused_ = false;
  return !stopping_;
}

void ModelServer::serve_connection(int connection) {
  // A receive that gets nothing for 5 seconds fails. This ends both the header loop and the final
  // drain, so a silent client does not hold up the joins for good.
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  const auto first_space = head.find(' ');
  // In "GET /model.bin HTTP/1.1" the spaces are at 3 and 14, so 14 - 3 - 1 = 10 characters give
  // "/model.bin".
  const std::string path =
      first_space == std::string::npos ? "" : head.substr(first_space + 1, head.find(' ', first_space + 1) - first_space - 1);
  Resource resource;
  bool found = false;
  std::size_t record = 0;
  {
    std::lock_guard lock(mutex_);
    if (auto it = resources_.find(path); it != resources_.end()) {
      // Copied under the lock, so the body can be sent without holding it and a later serve() does
      // not disturb this answer.
      resource = it->second;
      found = true;
    }
    requests_.push_back({.path = path, .range_start = range_start(head)});
    // An index rather than a reference, since another connection's push_back may move the vector's
    // elements. Records are only ever appended, so it stays valid.
    record = requests_.size() - 1;
  }
  const auto set_status = [&](int status) {
    std::lock_guard lock(mutex_);
    requests_[record].status = status;
  };
  if (!found) {
    set_status(404);
    send_all(connection, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  } else if (!resource.location.empty()) {
    set_status(302);
    send_all(connection, "HTTP/1.1 302 Found\r\nLocation: " + resource.location +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  } else {
    // Read once, so that header and body agree. With 1000 bytes and 10 trailing ones total is
    // 1010, and a range from 1005 is still answered with 206.
    const std::uint64_t total = resource.size + trailing_.load();
    std::uint64_t from = 0;
    std::string status_line = "HTTP/1.1 200 OK\r\n";
    std::string extra;
    if (auto start = range_start(head); start && !ignore_ranges_) {
      if (*start >= total) {
        set_status(416);
        send_all(connection, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ::close(connection);
        return;
      }
      from = *start;
      status_line = "HTTP/1.1 206 Partial Content\r\n";
      extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(total - 1) + "/" +
              std::to_string(total) + "\r\n";
    }
    set_status(extra.empty() ? 200 : 206);
    const std::string reply = status_line + "Content-Type: application/octet-stream\r\nContent-Length: " +
                              std::to_string(total - from) + "\r\n" + extra + "Connection: close\r\n\r\n";
    if (send_all(connection, reply)) send_body(connection, resource, from, total, record);
  }
  ::shutdown(connection, SHUT_WR);
  // Lets the client read everything before the socket goes away.
  while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(connection);
}

bool ModelServer::send_body(int connection, const Resource& resource, std::uint64_t from, std::uint64_t to,
                            std::size_t record) {
  // exchange returns the old value, so a single body claims the cut. While cut_after_ is 0 the
  // claim is not even tried and stays available.
  const bool cut_this = cut_after_ > 0 && !cut_done_.exchange(true);
  std::uint64_t sent_here = 0;
  int file = -1;
  if (!resource.file.empty()) file = ::open(resource.file.c_str(), O_RDONLY | O_CLOEXEC);
  bool open = true;
  bool held = false;
  std::uint64_t at = from;
  while (open && at < to && !stopping_) {
    if (cut_this && at >= from + cut_after_) break;
    std::uint64_t end = std::min<std::uint64_t>(to, at + (file >= 0 ? (1u << 20) : kChunk));
    std::optional<std::uint64_t> pause;
    {
      std::lock_guard lock(mutex_);
      pause = pause_at_;
    }
    // Tested before sending, so a body that starts past the offset holds at once. With a pause at
    // 20000, content from memory goes out as 0 to 16384, then 16384 to 20000, then holds; held
    // keeps this answer from pausing twice.
    if (pause && !held && at >= *pause) {
      held = true;
      if (!hold_at_pause()) break;
      continue;
    }
    if (pause && !held && at < *pause) end = std::min(end, *pause);
    // The cut counts from where this body starts: from 500 with a cut of 100, it ends at 600.
    if (cut_this) end = std::min(end, from + cut_after_.load());
    std::uint64_t done = 0;
    if (at >= resource.size) {
      const std::string filler(static_cast<std::size_t>(end - at), 'x');
      open = send_all(connection, filler);
      done = open ? end - at : 0;
    } else if (file >= 0) {
      off_t offset = static_cast<off_t>(at);
      // sendfile may send less than asked; done takes what really went out, and the next round
      // goes on from there.
      const ssize_t n = ::sendfile(connection, file, &offset, static_cast<std::size_t>(std::min(end, resource.size) - at));
      open = n > 0;
      done = open ? static_cast<std::uint64_t>(n) : 0;
    } else {
      // Stops at the end of the real content, so the filler bytes begin in a round of their own.
      const std::uint64_t stop = std::min(end, resource.size);
      open = send_all(connection, std::string_view(resource.content).substr(at, stop - at));
      done = open ? stop - at : 0;
    }
    at += done;
    sent_here += done;
    sent_ += done;
    {
      std::lock_guard lock(mutex_);
      requests_[record].body_bytes = sent_here;
    }
    if (cut_this && sent_here >= cut_after_) break;
  }
  if (file >= 0) ::close(file);
  return open;
}

}  // namespace voxadeo::testing
