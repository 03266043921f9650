#pragma once
// A loopback HTTP server whose answer never ends: every request gets a 200
// whose body streams until the client gives up or the server goes away.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace voxadeo::testing {

enum class EndlessPace {
  Flood,         // 64 KiB chunks as fast as the client reads
  Trickle,       // one byte every 200 ms
  HugeAnnounced  // announces a 1 TiB Content-Length, then floods
};

class EndlessServer {
 public:
  explicit EndlessServer(EndlessPace pace);
  EndlessServer(const EndlessServer&) = delete;
  EndlessServer& operator=(const EndlessServer&) = delete;
  ~EndlessServer();

  // "http://127.0.0.1:PORT" + path
  [[nodiscard]] std::string url(const std::string& path = "") const;
  // Body bytes written so far, over every connection.
  [[nodiscard]] std::uint64_t bytes_sent() const { return sent_.load(); }

 private:
  void serve(int connection);

  EndlessPace pace_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

}  // namespace voxadeo::testing
