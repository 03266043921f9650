// Uploading a 200 MB file for transcription: the file is streamed from disk,
// so the process's peak resident memory stays within 16 MB of its idle figure.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/logging.hpp"
#include "bench_support.hpp"
#include "kairo/client.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace {

// kB of a field of /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const char* field) {
  // Fields are matched from the start of the line with their colon, so a longer field name sharing
  // the same beginning is not taken. For "VmHWM:     5120 kB", stol skips the blanks, reads 5120
  // and stops at the unit.
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  // -1 stands for a field that was not found or a file that could not be read.
  return -1;
}

// Resets the peak (VmHWM) to the current resident size.
bool reset_peak() {
  // This is a Linux interface of the process itself; when it cannot be opened or refuses the byte,
  // main reports the peak as unavailable.
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

}  // namespace

// The order of the steps makes the figure: the file is written and the client warmed up first,
// then the idle size is read, the peak reset, the upload done and the peak read.
int main() {
  using namespace voxadeo;
  // 200 x 1,048,576 = 209,715,200 bytes. It must stay a multiple of the 1 MiB block below, or the
  // file would be longer than this and the completeness check would fail.
  constexpr std::size_t kFileBytes = 200u * 1024 * 1024;
  // In kB, the unit of /proc/self/status: 16 x 1024 = 16,384.
  constexpr long kBudgetKb = 16 * 1024;

  logging::init();
  testing::TempDir dir;
  const auto audio = dir / "audio.flac";
  {
    // The inner scope closes the stream, which flushes the file, and frees the block before the
    // idle size is read.
    std::vector<char> block(1 << 20);
    // A pattern of 251 different values, repeating every 251 bytes, rather than one constant byte.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 % 251);
    std::ofstream out(audio, std::ios::binary);
    for (std::size_t written = 0; written < kFileBytes; written += block.size()) out.write(block.data(), block.size());
  }
  auto standin = testing::Standin::start();
  if (!standin) return 1;
  auto client = KairoClient::create("sk-bench", KairoOptions{.base_url = standin->base_url()});
  if (!client) return 1;
  // Idle: the client built and one small transcription done, so the library's
  // own set-up is counted as idle.
  testing::write_file(dir / "tiny.flac", "tiny");
  if (!client->transcribe_audio(dir / "tiny.flac")) return 1;
  (void)standin->reset();

  // Read just before the reset, so that the idle size and the new peak start from the same state.
  const long idle_kb = status_kb("VmRSS");
  const bool peak_reset = reset_peak();
  auto segments = client->transcribe_audio(audio);
  // Read before the log is fetched, so that the log's own allocations do not count. Without a
  // reset the old peak could date from the set-up, so it is not used.
  const long peak_kb = peak_reset ? status_kb("VmHWM") : -1;
  if (!segments) {
    std::fprintf(stderr, "upload failed: %s\n", segments.error().text().c_str());
    return 1;
  }
  const auto log = standin->log();
  const auto uploaded = log ? (*log)["requests"][0]["form"][0]["size"].get<std::uint64_t>() : 0;

  std::printf("upload of a %zu MB file for transcription\n", kFileBytes >> 20);
  std::printf("  bytes received by the service: %llu (%s)\n", static_cast<unsigned long long>(uploaded),
              uploaded == kFileBytes ? "complete" : "INCOMPLETE");
  if (!peak_reset) {
    std::printf("  peak resident memory: unavailable (/proc/self/clear_refs not writable)\n");
    return 1;
  }
  // Both figures are in kB: an idle size of 20,480 and a peak of 28,672 give 8,192, printed as 8.0
  // MB.
  const long delta_kb = peak_kb - idle_kb;
  std::printf("  idle resident memory: %.1f MB; peak during upload: %.1f MB; difference: %.1f MB\n", idle_kb / 1024.0,
              peak_kb / 1024.0, delta_kb / 1024.0);
  std::printf("  target: difference <= 16 MB %s\n", delta_kb <= kBudgetKb ? "OK" : "OVER");
  voxadeo::bench::summary_row("upload: resident memory added", voxadeo::bench::figure("%.1f MB", delta_kb / 1024.0),
                              "<= 16 MB", delta_kb <= kBudgetKb && uploaded == kFileBytes);
  // Low memory use counts only if the whole file arrived; otherwise an upload cut short would
  // pass.
  return delta_kb <= kBudgetKb && uploaded == kFileBytes ? 0 : 1;
}
