#include "ffmpeg/audio_pieces.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "base/process.hpp"
#include "base/unicode.hpp"
#include "base/unique_fd.hpp"
#include "ffmpeg/discovery.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;

// Quieter than this for at least this long is a silence: speech pauses
// between sentences, not the gaps between words.
constexpr std::string_view kSilenceFilter = "silencedetect=noise=-35dB:d=0.4";

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

template <class T>
bool number(std::string_view text, T& out) {
  text = trim(text);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find_first_of("\r\n");
    if (end != 0) lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The number after `key` and its ":" or "=" ("silence_start: 3.42",
// "lavfi.silence_start=3.42").
std::optional<double> value_after(std::string_view line, std::string_view key) {
  const auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + key.size());
  if (rest.empty() || (rest.front() != ':' && rest.front() != '=')) return std::nullopt;
  rest = trim(rest.substr(1));
  rest = rest.substr(0, rest.find_first_of(" |"));
  double value = 0.0;
  // from_chars also reads "inf" and "nan", which no time can be.
  if (!number(rest, value) || !std::isfinite(value) || std::abs(value) > 1e9) return std::nullopt;
  return value;
}

std::string last_line_of(const std::string& text) {
  const auto lines = lines_of(text);
  return lines.empty() ? std::string("Unknown error") : std::string(lines.back());
}

// Index of the first frame starting at or after `sample`.
std::size_t first_frame_from(const AudioLayout& layout, std::int64_t sample) {
  const auto it = std::lower_bound(layout.frames.begin(), layout.frames.end(), sample,
                                   [](const AudioFrame& f, std::int64_t s) { return f.sample < s; });
  return static_cast<std::size_t>(it - layout.frames.begin());
}

std::uint8_t crc8(const unsigned char* data, std::size_t len) {
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// FLAC's frame footer: CRC-16, polynomial 0x8005, continued from `crc`. A
// frame followed by its footer comes to 0. A whole two hours of audio goes
// through it, so it takes eight bytes a step from eight tables (table k
// holds a byte's CRC followed by k zero bytes): a byte at a time cost a
// quarter of a second on 95 MB.
std::uint16_t crc16(const unsigned char* data, std::size_t len, std::uint16_t crc = 0) {
  using Tables = std::array<std::array<std::uint16_t, 256>, 8>;
  static const Tables tables = [] {
    Tables t{};
    for (unsigned n = 0; n < 256; ++n) {
      auto value = static_cast<std::uint16_t>(n << 8);
      for (int bit = 0; bit < 8; ++bit) {
        value = static_cast<std::uint16_t>((value & 0x8000) ? (value << 1) ^ 0x8005 : value << 1);
      }
      t[0][n] = value;
    }
    for (std::size_t k = 1; k < t.size(); ++k) {
      for (unsigned n = 0; n < 256; ++n) {
        const std::uint16_t prev = t[k - 1][n];
        t[k][n] = static_cast<std::uint16_t>((prev << 8) ^ t[0][prev >> 8]);
      }
    }
    return t;
  }();
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    const unsigned char* b = data + i;
    crc = static_cast<std::uint16_t>(tables[7][b[0] ^ (crc >> 8)] ^ tables[6][b[1] ^ (crc & 0xFF)] ^ tables[5][b[2]] ^
                                     tables[4][b[3]] ^ tables[3][b[4]] ^ tables[2][b[5]] ^ tables[1][b[6]] ^
                                     tables[0][b[7]]);
  }
  for (; i < len; ++i) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ tables[0][static_cast<unsigned>((crc >> 8) ^ data[i]) & 0xFF]);
  }
  return crc;
}

// The frame number of a fixed-block-size FLAC frame header at `p`, when a
// whole valid header (its CRC-8 included) starts there.
std::optional<std::int64_t> frame_number_at(const unsigned char* p, std::size_t left) {
  if (left < 6 || p[0] != 0xFF || p[1] != 0xF8) return std::nullopt;
  const int size_code = p[2] >> 4;
  const int rate_code = p[2] & 0x0F;
  if (size_code == 0 || rate_code == 15 || (p[3] & 0x01) != 0) return std::nullopt;
  // The frame number, UTF-8 style: the first byte's leading ones count the
  // bytes that follow it.
  std::size_t at = 4;
  std::uint64_t value = p[at];
  int more = 0;
  if ((value & 0x80) != 0) {
    if ((value & 0xE0) == 0xC0) {
      value &= 0x1F;
      more = 1;
    } else if ((value & 0xF0) == 0xE0) {
      value &= 0x0F;
      more = 2;
    } else if ((value & 0xF8) == 0xF0) {
      value &= 0x07;
      more = 3;
    } else if ((value & 0xFC) == 0xF8) {
      value &= 0x03;
      more = 4;
    } else if ((value & 0xFE) == 0xFC) {
      value &= 0x01;
      more = 5;
    } else
      return std::nullopt;
  }
  ++at;
  for (int i = 0; i < more; ++i, ++at) {
    if (at >= left || (p[at] & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (p[at] & 0x3F);
  }
  if (size_code == 6) at += 1;
  if (size_code == 7) at += 2;
  if (rate_code == 12) at += 1;
  if (rate_code == 13 || rate_code == 14) at += 2;
  if (at >= left || crc8(p, at) != p[at]) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

Result<std::string> read_whole(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr)
    return fail(std::string("Cannot open ") + text::debug_quoted(file.native()) + ": " + std::strerror(errno));
  std::string bytes;
  std::error_code ec;
  if (const auto size = fs::file_size(file, ec); !ec) bytes.reserve(size);
  std::array<char, 1 << 16> buf{};
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) bytes.append(buf.data(), n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return fail("Cannot read " + text::debug_quoted(file.native()));
  return bytes;
}

// A whole file mapped read-only: the audio is read straight from the page
// cache the extraction just filled, without copying it into fresh memory
// (which took several times longer than scanning it).
class MappedFile {
 public:
  static Result<MappedFile> open(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      return fail(std::string("Cannot open ") + text::debug_quoted(file.native()) + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("Cannot read " + text::debug_quoted(file.native()));
    MappedFile mapped;
    if (st.st_size == 0) return mapped;
    void* at = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (at == MAP_FAILED) {
      return fail(std::string("Cannot read ") + text::debug_quoted(file.native()) + ": " + std::strerror(errno));
    }
    mapped.data_ = static_cast<const char*>(at);
    mapped.size_ = static_cast<std::size_t>(st.st_size);
    return mapped;
  }
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  }

  [[nodiscard]] std::string_view bytes() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

fs::path silences_beside(const fs::path& audio) { return audio.parent_path() / (audio.stem().native() + ".silences"); }

std::string silence_detection_filter(const fs::path& report) {
  // Times count from the first sample, as the FLAC file's do. The path is
  // escaped for the option value, then for the filter graph.
  std::string value;
  for (char c : report.native()) {
    if (c == '\\' || c == '\'' || c == ':') value += '\\';
    value += c;
  }
  std::string graph;
  for (char c : value) {
    if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') graph += '\\';
    graph += c;
  }
  return "asetpts=PTS-STARTPTS," + std::string(kSilenceFilter) + ",ametadata=mode=print:file=" + graph;
}

Result<AudioLayout> read_flac_frames(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  if (size < 42 || bytes.substr(0, 4) != "fLaC" || (data[4] & 0x7F) != 0) return fail("Not a FLAC file");
  AudioLayout layout;
  const unsigned char* info = data + 8;
  const int block = (info[0] << 8) | info[1];
  const int max_block = (info[2] << 8) | info[3];
  layout.sample_rate = (info[10] << 12) | (info[11] << 4) | (info[12] >> 4);
  layout.samples = (static_cast<std::int64_t>(info[13] & 0x0F) << 32) | (static_cast<std::int64_t>(info[14]) << 24) |
                   (info[15] << 16) | (info[16] << 8) | info[17];
  if (block != max_block || block == 0 || layout.sample_rate == 0) return fail("Not a fixed-block-size FLAC stream");

  const int channels = ((info[12] >> 1) & 0x07) + 1;
  const int bits = (((info[12] & 0x01) << 4) | (info[13] >> 4)) + 1;
  // No frame of this stream can be larger: every channel stored verbatim
  // (one bit more for a stereo side channel), headers and padding counted
  // generously. A larger "frame" is several run together.
  const std::uint64_t largest_frame =
      64 + static_cast<std::uint64_t>(channels) * ((static_cast<std::uint64_t>(block) * (bits + 1) + 7) / 8 + 8);

  // Metadata blocks: a flag for the last one, a type, a 24-bit length.
  std::size_t at = 4;
  for (bool last = false; !last;) {
    if (at + 4 > size) return fail("Truncated FLAC metadata");
    last = (data[at] & 0x80) != 0;
    at += 4 + ((static_cast<std::size_t>(data[at + 1]) << 16) | (data[at + 2] << 8) | data[at + 3]);
    if (at > size) return fail("Truncated FLAC metadata: a block runs past the end of the file");
  }
  const auto first_number = frame_number_at(data + at, size - at);
  if (!first_number) return fail("No FLAC frame after the metadata");
  if (*first_number != 0) return fail("FLAC frames out of sequence: the first frame is not numbered 0");

  // A frame ends where the next frame's header starts: the frame whole (its
  // CRC-16 footer right), then the sync bytes, a valid header CRC and the
  // next number in sequence. The sync bytes, even a whole header, may occur
  // inside a frame's data; a piece numbers its frames from 0 again, so a
  // header taken as data here would be taken as the next frame there.
  std::int64_t number = 0;
  std::size_t frame_start = at;
  std::uint16_t crc = 0;  // of the frame from frame_start up to crc_end
  std::size_t crc_end = at;
  for (std::size_t p = at + 6; p + 1 < size;) {
    const void* found = std::memchr(data + p, 0xFF, size - p - 1);
    if (found == nullptr) break;
    p = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - data);
    if (const auto next = frame_number_at(data + p, size - p)) {
      crc = crc16(data + crc_end, p - crc_end, crc);
      crc_end = p;
      if (crc == 0) {
        // A whole frame, then a header: the next frame, or one out of place.
        if (*next <= number) return fail("FLAC frames out of sequence: a frame number is repeated");
        if (*next != number + 1) return fail("FLAC frames out of sequence: a frame number is missing");
        layout.frames.push_back({number * block, p - frame_start, frame_start});
        number = *next;
        frame_start = p;  // crc, 0 again, starts the new frame here
        p += 6;
        continue;
      }
    }
    ++p;
  }
  layout.frames.push_back({number * block, size - frame_start, frame_start});
  // A frame damaged or cut short leaves the rest of the stream as one
  // "frame", its footer never right; the cutter, which gives each frame a
  // fresh footer, would pass it on as a sound one.
  if (crc16(data + crc_end, size - crc_end, crc) != 0) return fail("Damaged FLAC frame: its checksum does not match");
  const bool too_large =
      std::ranges::any_of(layout.frames, [&](const AudioFrame& f) { return f.bytes > largest_frame; });
  const bool miscounted =
      layout.samples != 0 && static_cast<std::int64_t>(layout.frames.size()) != (layout.samples + block - 1) / block;
  if (too_large || miscounted) return fail("FLAC frames out of sequence: a frame number is missing");
  if (layout.samples == 0) layout.samples = (number + 1) * block;
  return layout;
}

std::vector<Silence> read_silences(std::string_view report, int sample_rate, std::int64_t samples) {
  std::vector<Silence> silences;
  const double rate = sample_rate;
  std::int64_t open = -1;  // the start of a silence whose end is still to come
  for (const auto line : lines_of(report)) {
    if (const auto start = value_after(line, "silence_start")) {
      open = std::max<std::int64_t>(0, std::llround(*start * rate));
    } else if (const auto end = value_after(line, "silence_end"); end && open >= 0) {
      silences.push_back({open, std::min(samples, static_cast<std::int64_t>(std::llround(*end * rate)))});
      open = -1;
    }
  }
  if (open >= 0 && open < samples) silences.push_back({open, samples});
  return silences;
}

Result<AudioLayout> scan_audio(const FFmpegManager& ffmpeg, const fs::path& flac, std::stop_token stop) {
  if (!flac.is_absolute()) return fail("Path must be absolute: " + text::debug_quoted(flac.native()));
  auto layout = [&]() -> Result<AudioLayout> {
    auto mapped = MappedFile::open(flac);
    if (!mapped) return std::unexpected(mapped.error());
    return read_flac_frames(mapped->bytes());
  }();
  if (!layout) return std::unexpected(layout.error());

  if (auto report = read_whole(silences_beside(flac))) {
    layout->silences = read_silences(*report, layout->sample_rate, layout->samples);
    return layout;
  }
  // No report from the extraction: a pass of its own over the file.
  auto run = Process::run(
      {
          .program = ffmpeg::runnable(ffmpeg.path),
          .args = {"-hide_banner", "-nostdin", "-nostats", "-i", flac.native(), "-map", "0:a:0", "-af",
                   std::string(kSilenceFilter), "-f", "null", "-"},
          .stdin_mode = InputMode::Null,
          .stdout_mode = OutputMode::Null,
          .stderr_mode = OutputMode::Capture,
          .own_process_group = true,
      },
      stop);
  if (!run) return fail("Failed to execute FFmpeg: " + run.error().message);
  if (!run->success()) return fail("FFmpeg failed: " + last_line_of(text::to_utf8_lossy(run->err)));
  layout->silences = read_silences(run->err, layout->sample_rate, layout->samples);
  return layout;
}

std::uint64_t frame_bytes(const AudioLayout& layout, std::int64_t from, std::int64_t to) {
  std::uint64_t total = 0;
  for (std::size_t i = first_frame_from(layout, from); i < layout.frames.size() && layout.frames[i].sample < to; ++i) {
    total += layout.frames[i].bytes;
  }
  return total;
}

std::int64_t next_cut(const AudioLayout& layout, std::int64_t from, std::int64_t to, std::uint64_t budget) {
  std::uint64_t used = 0;
  std::optional<std::int64_t> limit;
  std::size_t i = first_frame_from(layout, from);
  for (; i < layout.frames.size() && layout.frames[i].sample < to; ++i) {
    if (used + layout.frames[i].bytes > budget) {
      limit = layout.frames[i].sample;
      break;
    }
    used += layout.frames[i].bytes;
  }
  if (!limit) return to;
  // A first frame larger than the whole budget still makes a piece.
  if (*limit <= from) limit = i + 1 < layout.frames.size() ? layout.frames[i + 1].sample : to;
  if (*limit >= to) return to;

  const std::int64_t window = from + (*limit - from) * 9 / 10;
  std::optional<std::int64_t> cut;
  for (const auto& silence : layout.silences) {
    if (silence.start >= *limit) break;
    if (silence.end <= window) continue;
    // The middle of the silence's part before the limit, kept in the window:
    // still inside the silence, as far from either word as it can be.
    const std::int64_t middle = (std::max(silence.start, from) + std::min(silence.end, *limit)) / 2;
    cut = std::clamp(middle, window, *limit);
  }
  const std::int64_t at = cut.value_or(*limit);
  return at > from ? at : *limit;
}

namespace {

// The start of the frame `sample` falls in; a cut there copies whole frames.
std::int64_t frame_start_of(const AudioLayout& layout, std::int64_t sample) {
  const auto it = std::upper_bound(layout.frames.begin(), layout.frames.end(), sample,
                                   [](std::int64_t s, const AudioFrame& f) { return s < f.sample; });
  return it == layout.frames.begin() ? sample : std::prev(it)->sample;
}

}  // namespace

std::vector<PieceSpan> plan_pieces(const AudioLayout& layout, std::int64_t from, std::int64_t to,
                                   std::uint64_t budget) {
  std::vector<PieceSpan> spans;
  while (from < to) {
    std::int64_t cut = next_cut(layout, from, to, budget);
    if (cut < to) {
      const std::int64_t snapped = frame_start_of(layout, cut);
      if (snapped > from) cut = snapped;
    }
    spans.push_back({from, cut});
    from = cut;
  }
  return spans;
}

std::vector<PieceSpan> halve_piece(const AudioLayout& layout, PieceSpan span) {
  const std::uint64_t half = std::max<std::uint64_t>(1, frame_bytes(layout, span.start, span.end) / 2);
  std::int64_t cut = frame_start_of(layout, next_cut(layout, span.start, span.end, half));
  if (cut <= span.start || cut >= span.end) cut = frame_start_of(layout, span.start + (span.end - span.start) / 2);
  if (cut <= span.start || cut >= span.end) return {span};  // a single frame
  return {{span.start, cut}, {cut, span.end}};
}

namespace {

// A frame number as FLAC writes it: UTF-8 style, up to 36 bits.
void append_coded_number(std::string& out, std::uint64_t n) {
  if (n < 0x80) {
    out += static_cast<char>(n);
    return;
  }
  int extra = n < 0x800 ? 1 : n < 0x10000 ? 2 : n < 0x200000 ? 3 : n < 0x4000000 ? 4 : 5;
  static constexpr unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  out += static_cast<char>(kLead[extra] | (n >> (6 * extra)));
  for (int i = extra - 1; i >= 0; --i) out += static_cast<char>(0x80 | ((n >> (6 * i)) & 0x3F));
}

// The header's length up to its CRC-8 and where its frame number sits.
struct HeaderShape {
  std::size_t number_at = 4, number_end = 4, crc_at = 0;
};

std::optional<HeaderShape> header_shape(const unsigned char* p, std::size_t left) {
  if (!frame_number_at(p, left)) return std::nullopt;
  HeaderShape shape;
  const unsigned char lead = p[4];
  const std::size_t more = (lead & 0x80) == 0      ? 0
                           : (lead & 0xE0) == 0xC0 ? 1
                           : (lead & 0xF0) == 0xE0 ? 2
                           : (lead & 0xF8) == 0xF0 ? 3
                           : (lead & 0xFC) == 0xF8 ? 4
                                                   : 5;
  shape.number_end = 5 + more;
  std::size_t at = shape.number_end;
  const int size_code = p[2] >> 4;
  const int rate_code = p[2] & 0x0F;
  if (size_code == 6) at += 1;
  if (size_code == 7) at += 2;
  if (rate_code == 12) at += 1;
  if (rate_code == 13 || rate_code == 14) at += 2;
  shape.crc_at = at;
  return shape;
}

}  // namespace

Status write_pieces(const fs::path& flac, const AudioLayout& layout, const std::vector<PieceSpan>& spans,
                    const std::vector<fs::path>& paths, std::stop_token stop) {
  if (spans.empty() || spans.size() != paths.size()) return fail("No pieces to write");
  auto mapped = MappedFile::open(flac);
  if (!mapped) return std::unexpected(mapped.error());
  const std::string_view bytes = mapped->bytes();
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 42) return fail("Not a FLAC file");

  for (std::size_t k = 0; k < spans.size(); ++k) {
    if (stop.stop_requested()) return fail("Cutting was cancelled");
    const std::size_t first = first_frame_from(layout, spans[k].start);
    const std::size_t end = first_frame_from(layout, spans[k].end);
    if (first >= layout.frames.size() || layout.frames[first].sample != spans[k].start || end <= first) {
      return fail("A piece does not start at a frame");
    }
    // "fLaC", then STREAMINFO alone (the last metadata block) with the
    // piece's length, frame sizes unknown (0) and no checksum of the whole.
    std::string out;
    out.reserve(42 + frame_bytes(layout, spans[k].start, spans[k].end) + 16 * (end - first));
    out = "fLaC";
    out += std::string("\x80\x00\x00\x22", 4);
    std::string info(bytes.data() + 8, 34);
    std::fill(info.begin() + 4, info.begin() + 10, '\0');
    const auto samples = static_cast<std::uint64_t>(spans[k].end - spans[k].start);
    info[13] = static_cast<char>((static_cast<unsigned char>(info[13]) & 0xF0) | ((samples >> 32) & 0x0F));
    for (int i = 0; i < 4; ++i) info[14 + i] = static_cast<char>((samples >> (8 * (3 - i))) & 0xFF);
    std::fill(info.begin() + 18, info.end(), '\0');
    out += info;

    for (std::size_t i = first; i < end; ++i) {
      const AudioFrame& frame = layout.frames[i];
      if (frame.offset + frame.bytes > bytes.size()) return fail("Unreadable FLAC frame");
      const unsigned char* p = data + frame.offset;
      const auto shape = header_shape(p, frame.bytes);
      if (!shape || frame.bytes < shape->crc_at + 3) return fail("Unreadable FLAC frame");
      const std::size_t frame_start = out.size();
      out.append(reinterpret_cast<const char*>(p), 4);
      append_coded_number(out, i - first);
      out.append(reinterpret_cast<const char*>(p + shape->number_end), shape->crc_at - shape->number_end);
      out += static_cast<char>(
          crc8(reinterpret_cast<const unsigned char*>(out.data() + frame_start), out.size() - frame_start));
      out.append(reinterpret_cast<const char*>(p + shape->crc_at + 1), frame.bytes - shape->crc_at - 3);
      const std::uint16_t footer =
          crc16(reinterpret_cast<const unsigned char*>(out.data() + frame_start), out.size() - frame_start);
      out += static_cast<char>(footer >> 8);
      out += static_cast<char>(footer & 0xFF);
    }

    std::FILE* f = std::fopen(paths[k].c_str(), "wb");
    if (f == nullptr)
      return fail("Cannot create " + text::debug_quoted(paths[k].native()) + ": " + std::strerror(errno));
    const bool written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    if (std::fclose(f) != 0 || !written) return fail("Cannot write " + text::debug_quoted(paths[k].native()));
  }
  return {};
}

}  // namespace voxadeo
