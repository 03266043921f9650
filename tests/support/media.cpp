#include "support/media.hpp"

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

}  // namespace voxadeo::testing
