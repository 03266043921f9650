/*
 * Runs external programs for the tests and turns their captured standard output into values a test
 * can compare. Everything goes through run_ok, which throws when a program does not start or does
 * not succeed, so the FFmpeg helpers read output from successful runs only. They have FFmpeg write
 * to "-", its standard output, and leave no file behind.
 */
#include "support/media.hpp"

#include <sstream>
#include <stdexcept>

namespace voxadeo::testing {

ProcessOutput run_ok(const std::filesystem::path& program, const std::vector<std::string>& args) {
  auto run = Process::run({.program = program, .args = args});
  if (!run) throw std::runtime_error("cannot start " + program.string() + ": " + run.error().message);
  if (!run->success()) throw std::runtime_error(program.string() + " failed: " + run->err);
  return *run;
}

std::string grey_frame(const std::filesystem::path& video, double at_seconds) {
  auto run = run_ok("/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-ss", std::to_string(at_seconds), "-i",
                                        video.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  return run.out;
}

std::string subtitle_track_as_srt(const std::filesystem::path& file) {
  const std::string srt =
      run_ok("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-i", file.string(), "-map", "0:s:0", "-f", "srt", "-"})
          .out;
  std::string out;
  out.reserve(srt.size());
  for (std::size_t i = 0; i < srt.size(); ++i) {
    // Looks one character ahead, so a '\r' goes only when '\n' follows: "a\r\nb" becomes "a\nb",
    // while a lone '\r' stays.
    if (srt[i] == '\r' && i + 1 < srt.size() && srt[i + 1] == '\n') continue;
    out += srt[i];
  }
  return out;
}

std::vector<std::string> picture_packets(const std::filesystem::path& file) {
  const std::string sums = run_ok("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0",
                                                      "-c", "copy", "-f", "framemd5", "-"})
                               .out;
  std::vector<std::string> packets;
  std::istringstream lines(sums);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with("#")) continue;
    // stream, dts, pts, duration, size, checksum: the times may change with
    // the container, the last two may not.
    std::size_t at = 0;
    // Each search starts one past the comma before, so four rounds stop at the comma ahead of the
    // size. "0, 5, 5, 1, 900, ab12" is kept as " 900, ab12".
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(',', at + 1);
    packets.push_back(at == std::string::npos ? line : line.substr(at + 1));
  }
  return packets;
}

}  // namespace voxadeo::testing
