#pragma once
// A loopback HTTP server for model downloads: files by path, with the ways
// real servers misbehave on demand (a connection cut half-way, ranges
// ignored, a body longer than announced, a redirect, a pause), and a record
// of every request and the body bytes it was sent.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace voxadeo::testing {

struct ModelServerRequest {
  std::string path;
  std::optional<std::uint64_t> range_start;
  int status = 0;
  std::uint64_t body_bytes = 0;
};

class ModelServer {
 public:
  ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;
  ~ModelServer();

  void serve(const std::string& path, std::string content);
  // Sent from disk (sendfile): for files too large to hold in memory.
  void serve_file(const std::string& path, const std::filesystem::path& file);
  void redirect(const std::string& path, const std::string& location);

  // The first answer for any path stops after this many body bytes and
  // closes the connection.
  void cut_first_answer_after(std::uint64_t bytes) { cut_after_ = bytes; }
  // Every answer is a 200 with the whole file, whatever the Range.
  void ignore_ranges() { ignore_ranges_ = true; }
  // This many bytes more than the file, announced in Content-Length.
  void add_trailing_bytes(std::uint64_t bytes) { trailing_ = bytes; }
  // Every answer holds after this offset of the file until resume().
  void pause_at(std::uint64_t offset);
  void resume();

  [[nodiscard]] std::string url(const std::string& path) const;
  [[nodiscard]] std::vector<ModelServerRequest> requests() const;
  [[nodiscard]] std::uint64_t body_bytes_sent() const { return sent_.load(); }
  // Blocks until an answer is waiting at the pause offset.
  void wait_until_paused();

 private:
  struct Resource {
    std::string content;
    std::filesystem::path file;
    std::uint64_t size = 0;
    std::string location;
  };
  void serve_connection(int connection);
  bool send_body(int connection, const Resource& resource, std::uint64_t from, std::uint64_t to, std::size_t record);
  bool hold_at_pause();

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> cut_after_{0};
  std::atomic<bool> cut_done_{false};
  std::atomic<bool> ignore_ranges_{false};
  std::atomic<std::uint64_t> trailing_{0};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::uint64_t> pause_at_;
  bool paused_ = false;
  std::map<std::string, Resource> resources_;
  std::vector<ModelServerRequest> requests_;
  std::thread thread_;
};

}  // namespace voxadeo::testing
