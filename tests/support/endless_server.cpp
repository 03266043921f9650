/*
 * Listens on a loopback port and answers each connection with a body that goes on until the client
 * leaves or the server is destroyed. One thread accepts, and each connection gets a thread of its
 * own running serve. They share stopping_, which ends their loops, and sent_, the count of body
 * bytes. Waits are bounded, by 100 ms in poll and 1 s on the connections, so that the flag is
 * noticed soon.
 */
#include "support/endless_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

namespace voxadeo::testing {
namespace {

bool write_all(int fd, std::string_view data, const std::atomic<bool>& stopping) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // With the 1 s send timeout set in serve, EAGAIN means a client that isn't reading at the
    // moment. The send is retried until stopping is set; other failures end the connection.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !stopping) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

EndlessServer::EndlessServer(EndlessPace pace) : pace_(pace) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 8);
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  // The address asked for port 0, so the system chose a free port, known only after bind.
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    std::vector<std::thread> connections;
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      connections.emplace_back([this, connection] { serve(connection); });
    }
    for (auto& c : connections) c.join();
  });
}

EndlessServer::~EndlessServer() {
  // The order matters: the flag lets the accepting thread leave its loop and join the connection
  // threads, and the listener is closed once nothing polls it any more.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::string EndlessServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void EndlessServer::serve(int connection) {
  // A client that stops reading without closing must not hold the server's end.
  timeval limit{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string head;
  char buffer[4096];
  // Waits for the blank line that ends the request head. What was asked isn't looked at, and a
  // client that stays silent for 1 s is answered all the same.
  while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  const bool chunked = pace_ != EndlessPace::HugeAnnounced;
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
  reply += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: 1099511627776\r\n\r\n";
  bool open = write_all(connection, reply, stopping_);
  const std::string block(64 * 1024, 'x');
  while (open && !stopping_) {
    std::string_view body = pace_ == EndlessPace::Trickle ? std::string_view("x") : std::string_view(block);
    if (chunked) {
      char size[32];
      // Chunk sizes are hexadecimal: 65536 gives 10000, a single byte gives 1. The zero-length
      // chunk that would end the body is never sent.
      std::snprintf(size, sizeof size, "%zx\r\n", body.size());
      open = write_all(connection, size, stopping_) && write_all(connection, body, stopping_) &&
             write_all(connection, "\r\n", stopping_);
    } else {
      open = write_all(connection, body, stopping_);
    }
    // Counts whole blocks that were sent, without the chunk framing around them.
    if (open) sent_ += body.size();
    if (pace_ == EndlessPace::Trickle) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ::close(connection);
}

}  // namespace voxadeo::testing
