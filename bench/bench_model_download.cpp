// A model download from a loopback server against curl fetching the same
// file from the same server in the same run (the digest, written to disk,
// included on our side; curl alone and curl followed by sha256sum printed
// beside it), then the resident memory while a 1 GiB model downloads,
// against the same process idle.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/process.hpp"
#include "base/temp_folder.hpp"
#include "bench_support.hpp"
#include "models/download.hpp"
#include "support/model_server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Each round yields one time for our download, one for curl and one for curl plus sha256sum, so
// this is also the length of the three lists the medians are taken from.
constexpr int kRounds = 3;

// The steady clock never jumps backwards, so a change of the system time during a round can't
// distort a result.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A sparse file with a little data at its start: reading it costs no disk.
void make_model(const fs::path& path, std::uint64_t size) {
  // O_TRUNC empties a leftover file, the 16-byte head is written at offset 0, and ftruncate then
  // stretches the file to its full size. The stretched part is a hole that reads back as zeroes.
  // The size must be at least 16, or ftruncate would cut the head.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string head = "GGUF bench model";
  (void)::write(fd, head.data(), head.size());
  (void)::ftruncate(fd, static_cast<off_t>(size));
  ::close(fd);
}

// Returns the digest as lowercase hex, 64 characters for SHA-256. The file is hashed in pieces of
// 1 MiB, so the memory needed doesn't grow with the model's size.
std::string sha256_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  // A final read shorter than the buffer puts the stream in a failed state although it did deliver
  // bytes, so gcount() has to be tested as well, or the tail would be left out of the digest. The
  // read after that delivers nothing and ends the loop.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
    EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(in.gcount()));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest.data(), &length);
  EVP_MD_CTX_free(context);
  std::string hex;
  // Two digits per byte keep leading zeroes: 0x0a must become "0a", not "a", or the string would
  // come out short and match no expected digest.
  for (unsigned int i = 0; i < length; ++i) hex += voxadeo::bench::figure("%02x", digest[i]);
  return hex;
}

// Linux reports VmRSS in kB, with padding before the number and the unit after it. strtod skips
// the padding and stops at the unit, so a line holding 204800 kB gives 200.0. Without such a line
// the result is 0.
double rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0.0;
}

// Only the address, the size and the digest vary. The size and the digest must be those of the
// file behind the address, so callers compute them from the very file they serve.
voxadeo::models::CatalogueEntry entry_for(const std::string& url, std::uint64_t size, const std::string& sha256) {
  return {.id = "bench",
          .kind = voxadeo::models::ModelKind::translation,
          .name = "bench",
          .description = "bench",
          .file = "bench.gguf",
          .url = url,
          .size = size,
          .sha256 = sha256,
          .licence = "MIT",
          .memory_mb = 0};
}

// Child mode: downloads once, printing the idle and the highest resident
// memory seen while the bytes arrive.
int measure_memory(const std::string& url, std::uint64_t size, const std::string& sha256, const fs::path& dir) {
  // The parent parses this process's standard output, which should therefore carry nothing but the
  // two figures, not routine log lines.
  spdlog::set_level(spdlog::level::warn);
  // libcurl and OpenSSL set up, as in the application before a download.
  (void)voxadeo::models::check_download_address(url);
  (void)sha256_of("/proc/self/status");
  // Taken only after the two warm-up calls, so that what the libraries allocate once counts as
  // idle memory and not as growth caused by the download.
  const double idle = rss_mb();
  // Starting from the idle figure keeps the reported growth from ever being negative, even if no
  // progress call arrives.
  double highest = idle;
  const auto entry = entry_for(url, size, sha256);
  voxadeo::models::DownloadOptions options;
  // The progress callback doubles as the sampling clock for the resident memory, so this interval
  // sets how closely a short peak can be seen.
  options.progress_interval = std::chrono::milliseconds(50);
  auto done = voxadeo::models::download_model_file(
      entry, dir, options, [&](const voxadeo::models::DownloadProgress&) { highest = std::max(highest, rss_mb()); },
      {});
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().message.c_str());
    return 1;
  }
  // The parent reads this line back with sscanf, so the order (idle, then highest) and the space
  // between them must match there.
  std::printf("%.1f %.1f\n", idle, highest);
  return 0;
}

// The folder is emptied before the clock starts: each round then downloads from nothing, and the
// deletion isn't charged to it. A failed download throws, so its time never reaches the medians.
double time_ours(const voxadeo::models::CatalogueEntry& entry, const fs::path& dir) {
  fs::remove_all(dir);
  const auto start = Clock::now();
  auto done = voxadeo::models::download_model_file(entry, dir, {}, nullptr, {});
  const double took = seconds_since(start);
  if (!done) throw std::runtime_error(done.error().message);
  return took;
}

// The time covers starting the process and waiting for it to end as well as its work. A program
// that can't be started or that reports failure throws instead of returning a short, misleading
// time.
double time_program(const std::string& program, std::vector<std::string> args) {
  const auto start = Clock::now();
  auto r = voxadeo::Process::run({.program = program, .args = std::move(args)});
  if (!r || !r->success()) throw std::runtime_error(program + " failed");
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmark starts itself again for the memory figure, with the address, size, digest and
  // folder after the flag, which makes six arguments with the program name. This has to come
  // first, or the child would run the whole throughput part too.
  if (argc == 6 && std::string(argv[1]) == "--memory")
    return measure_memory(argv[2], std::stoull(argv[3]), argv[4], argv[5]);
  spdlog::set_level(spdlog::level::warn);
  using voxadeo::bench::figure;
  using voxadeo::bench::median;
  using voxadeo::bench::summary_row;

  // Both sides write into memory (/dev/shm when there is one), so that the
  // comparison is of the transfer, the digest and the writes, not of a disk.
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  auto scratch = voxadeo::TempFolder::create("voxadeo-bench-models-");
  auto memory_scratch = voxadeo::TempFolder::create("voxadeo-bench-models-");
  if (!scratch || !memory_scratch) return 1;
  // The process id keeps two simultaneous runs apart. This is a plain folder, not a TempFolder,
  // hence the explicit remove_all calls on the way out.
  const fs::path out = base / ("voxadeo-bench-models-" + std::to_string(::getpid()));
  fs::create_directories(out);

  // 512 MiB is 536,870,912 bytes, printed below as 537 MB because the report divides by 1e6.
  constexpr std::uint64_t kThroughputSize = 512ull << 20;
  const fs::path small = scratch->path() / "throughput.gguf";
  make_model(small, kThroughputSize);
  const std::string small_sha = sha256_of(small);
  voxadeo::testing::ModelServer server;
  server.serve_file("/throughput.gguf", small);
  const auto entry = entry_for(server.url("/throughput.gguf"), kThroughputSize, small_sha);

  std::vector<double> ours, curl, curl_and_sum;
  try {
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(time_ours(entry, out / "ours"));
      // Frees our copy before curl writes its own, so that the two never occupy memory together
      // when the folder lies in /dev/shm.
      fs::remove_all(out / "ours");
      const std::string copy = (out / "curl.gguf").string();
      curl.push_back(time_program("curl", {"-s", "-f", "-o", copy, server.url("/throughput.gguf")}));
      // Adds the digest time to the curl time just measured instead of downloading again: 0.40 s
      // and 0.30 s are recorded as 0.70 s.
      curl_and_sum.push_back(curl.back() + time_program("sha256sum", {copy}));
      fs::remove(copy);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    fs::remove_all(out);
    return 1;
  }
  fs::remove_all(out);
  const double mb = static_cast<double>(kThroughputSize) / 1e6;
  // Both sides move the same number of bytes, so the ratio of throughputs is the inverse ratio of
  // times. With curl at 0.45 s and ours at 0.50 s it is 0.90, right on the target.
  const double ratio = median(curl) / median(ours);
  std::printf("download of %.0f MB from loopback (median of %d)\n", mb, kRounds);
  std::printf("  ours (SHA-256, fsync, rename)  %.2f s  %.0f MB/s\n", median(ours), mb / median(ours));
  std::printf("  curl -o                        %.2f s  %.0f MB/s\n", median(curl), mb / median(curl));
  std::printf("  curl -o, then sha256sum        %.2f s  %.0f MB/s\n", median(curl_and_sum),
              mb / median(curl_and_sum));
  std::printf("  throughput ours / curl         %.2f (target >= 0.90)\n", ratio);
  std::printf("  throughput ours / curl+sha256  %.2f\n", median(curl_and_sum) / median(ours));
  summary_row("model download throughput / curl", figure("%.2f", ratio), ">= 0.90", ratio >= 0.9);

  constexpr std::uint64_t kMemorySize = 1ull << 30;
  const fs::path large = scratch->path() / "memory.gguf";
  make_model(large, kMemorySize);
  server.serve_file("/memory.gguf", large);
  // A fresh process is measured because this one has already run the throughput rounds, and
  // whatever they left resident would blur the idle figure.
  auto child = voxadeo::Process::run(
      {.program = argv[0],
       .args = {"--memory", server.url("/memory.gguf"), std::to_string(kMemorySize), sha256_of(large),
                (memory_scratch->path() / "models").string()}});
  if (!child || !child->success()) {
    std::fprintf(stderr, "the memory child failed: %s\n", child ? child->err.c_str() : "");
    return 1;
  }
  double idle = 0, highest = 0;
  std::sscanf(child->out.c_str(), "%lf %lf", &idle, &highest);
  std::printf("resident memory downloading 1 GiB: idle %.1f MB, highest %.1f MB, growth %.1f MB (target <= 10)\n",
              idle, highest, highest - idle);
  summary_row("model download memory growth, 1 GiB", figure("%.1f MB", highest - idle), "<= 10 MB",
              highest - idle <= 10);
  return 0;
}
