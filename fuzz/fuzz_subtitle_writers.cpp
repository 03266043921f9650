// The cue splitter and the SubRip and WebVTT writers, on whatever text and
// times the service's answers carry: both files parse back as the players
// read them, hold the same cues, and every word of the segments in order.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "subtitles/cues.hpp"
#include "subtitles/writers.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& work_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("voxadeo-fuzz-subtitles-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(from));
      break;
    }
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    if (c == ' ' || c == '\n') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// WebVTT cue text: "&amp;", "&lt;" and "&gt;" stand for their characters; a
// bare "<" would open a tag.
std::string unescape_vtt(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') __builtin_trap();
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("&amp;")) {
      out += '&';
      i += 4;
    } else if (rest.starts_with("&lt;")) {
      out += '<';
      i += 3;
    } else if (rest.starts_with("&gt;")) {
      out += '>';
      i += 3;
    } else {
      out += '&';
    }
  }
  return out;
}

struct ReadCue {
  std::string timing;
  std::string text;
};

// A reader as strict as the players': blocks separated by one empty line; in
// SubRip a number, then the times, then the text up to the empty line; in
// WebVTT the same without the number, and no text line may hold "-->" (it
// would start a new cue).
std::vector<ReadCue> read_back(std::string_view file, bool vtt) {
  auto lines = lines_of(file);
  std::size_t i = 0;
  if (vtt) {
    if (lines.size() < 2 || lines[0] != "WEBVTT" || !lines[1].empty()) __builtin_trap();
    i = 2;
  }
  std::vector<ReadCue> cues;
  while (i < lines.size()) {
    // A cue with an empty text leaves one more empty line: the readers skip it.
    if (lines[i].empty()) {
      ++i;
      continue;
    }
    if (!vtt) {
      if (lines[i] != std::to_string(cues.size() + 1)) __builtin_trap();
      ++i;
    }
    if (i >= lines.size() || lines[i].find(" --> ") == std::string_view::npos) __builtin_trap();
    ReadCue cue{std::string(lines[i]), {}};
    ++i;
    for (bool first = true; i < lines.size() && !lines[i].empty(); ++i, first = false) {
      if (vtt && lines[i].find("-->") != std::string_view::npos) __builtin_trap();
      if (!first) cue.text += '\n';
      cue.text += lines[i];
    }
    // The empty line that ends the block.
    if (i >= lines.size()) __builtin_trap();
    ++i;
    cues.push_back(std::move(cue));
  }
  return cues;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit([] { fs::remove_all(work_dir()); });
  return 0;
}

// Input: segments separated by NUL bytes, each two doubles (start, end) and
// then its French text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace voxadeo;
  std::vector<TranslatedSegment> segments;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && segments.size() < 64) {
    TranslatedSegment segment;
    if (rest.size() >= 2 * sizeof(double)) {
      std::memcpy(&segment.start, rest.data(), sizeof(double));
      std::memcpy(&segment.end, rest.data() + sizeof(double), sizeof(double));
      rest.remove_prefix(2 * sizeof(double));
    }
    const std::size_t nul = rest.find('\0');
    segment.text_fr = std::string(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    segments.push_back(std::move(segment));
  }

  const fs::path srt = work_dir() / "out.srt";
  const fs::path vtt = work_dir() / "out.vtt";
  if (!generate_srt(segments, srt) || !generate_vtt(segments, vtt)) __builtin_trap();
  const auto srt_cues = read_back(read_all(srt), false);
  const auto vtt_cues = read_back(read_all(vtt), true);
  // Both files hold the same cues: the same times, and the same text once
  // WebVTT's character references are read.
  if (srt_cues.size() != vtt_cues.size()) __builtin_trap();
  std::string written;
  for (std::size_t i = 0; i < srt_cues.size(); ++i) {
    std::string timing = srt_cues[i].timing;
    for (char& c : timing) {
      if (c == ',') c = '.';
    }
    if (timing != vtt_cues[i].timing) __builtin_trap();
    if (unescape_vtt(vtt_cues[i].text) != srt_cues[i].text) __builtin_trap();
    for (const auto& word : words_of(srt_cues[i].text)) written += word;
  }
  // Every word of every segment's cleaned text is written, once, in order
  // (a word too long for a line may be cut: compared without the spaces).
  std::string said;
  for (const auto& segment : segments) {
    for (const auto& word : words_of(clean_subtitle_text(segment.text_fr))) said += word;
  }
  if (written != said) __builtin_trap();
  return 0;
}
