// The FLAC frame reader and the cutter: the audio file FFmpeg wrote is read
// frame by frame, planned into pieces, halved, and cut into FLAC files of
// their own; every piece written reads back with the samples of its span.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg/audio_pieces.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& work_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("voxadeo-fuzz-flac-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit([] { fs::remove_all(work_dir()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace voxadeo;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto layout = read_flac_frames(bytes);
  if (!layout) return 0;
  if (layout->frames.empty()) __builtin_trap();
  for (std::size_t i = 0; i < layout->frames.size(); ++i) {
    const auto& frame = layout->frames[i];
    if (frame.offset + frame.bytes > size) __builtin_trap();
    if (i > 0 && frame.sample <= layout->frames[i - 1].sample) __builtin_trap();
  }

  // A few silences and a budget of about a third of the frames, from the
  // input's own bytes, so that the plan has real choices to make.
  const std::int64_t end = std::max(layout->samples, layout->frames.back().sample + 1);
  for (std::size_t i = 0; i + 1 < std::min<std::size_t>(size, 8); i += 2) {
    const std::int64_t a = end * data[i] / 256;
    const std::int64_t b = std::min(end, a + 1 + end * data[i + 1] / 512);
    if (layout->silences.empty() || layout->silences.back().end <= a) layout->silences.push_back({a, b});
  }
  const std::uint64_t total = frame_bytes(*layout, 0, end);
  const auto spans = plan_pieces(*layout, 0, end, std::max<std::uint64_t>(1, total / 3));
  if (spans.empty() || spans.front().start != 0 || spans.back().end != end) __builtin_trap();
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].start != spans[i - 1].end || spans[i].start >= spans[i].end) __builtin_trap();
  }
  for (const auto& span : spans) {
    const auto halves = halve_piece(*layout, span);
    if (halves.empty() || halves.front().start != span.start || halves.back().end != span.end) __builtin_trap();
  }
  if (spans.size() > 64) return 0;

  const fs::path source = work_dir() / "audio.flac";
  std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < spans.size(); ++i) paths.push_back(work_dir() / ("piece-" + std::to_string(i) + ".flac"));
  if (!write_pieces(source, *layout, spans, paths)) return 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const auto piece = read_flac_frames(read_all(paths[i]));
    if (!piece || piece->samples != spans[i].end - spans[i].start) __builtin_trap();
  }
  return 0;
}
