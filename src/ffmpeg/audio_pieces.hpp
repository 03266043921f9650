#pragma once
// Audio too large for one upload, cut into pieces at silences. The
// extraction notes where the silences are on its way, the FLAC file tells
// how many bytes each frame takes; the plan then puts each cut inside the
// last silence before the point where a piece would pass the size limit;
// the pieces are the file's own frames copied into FLAC files of their own,
// so nothing is lost or repeated at a cut.

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "types/ffmpeg_manager.hpp"

namespace voxadeo {

struct AudioFrame {
  std::int64_t sample = 0;  // first sample
  std::uint64_t bytes = 0;
  std::uint64_t offset = 0;  // where it starts in the file
};

struct Silence {
  std::int64_t start = 0;  // samples
  std::int64_t end = 0;
};

struct AudioLayout {
  int sample_rate = 0;
  std::int64_t samples = 0;  // the whole file's length
  std::vector<AudioFrame> frames;
  std::vector<Silence> silences;
};

// A span of the audio, in samples: [start, end).
struct PieceSpan {
  std::int64_t start = 0;
  std::int64_t end = 0;

  bool operator==(const PieceSpan&) const = default;
};

// Room kept under the upload limit beyond a piece's frames: its FLAC header
// (42 bytes) and, with plenty to spare, the rest of the upload's form.
inline constexpr std::uint64_t kPieceHeaderBytes = 4096;

// Where the extraction leaves the silences of `audio` it found on its way
// (see extract_audio), for scan_audio to read.
[[nodiscard]] std::filesystem::path silences_beside(const std::filesystem::path& audio);

// The silence detector the extraction runs on its way, as a filter whose
// report goes to `report` (FFmpeg's metadata print format).
[[nodiscard]] std::string silence_detection_filter(const std::filesystem::path& report);

// The frames and the silences of a FLAC file: the frames read from the file
// itself, the silences from the extraction's report beside it, or, without
// one, from an FFmpeg pass of their own.
[[nodiscard]] Result<AudioLayout> scan_audio(const FFmpegManager& ffmpeg, const std::filesystem::path& flac,
                                             std::stop_token stop = {});

// The sample rate, length and frames (first sample, bytes) of a FLAC
// stream with a fixed block size, as FFmpeg writes it; only `sample_rate`,
// `samples` and `frames` of the layout are filled.
[[nodiscard]] Result<AudioLayout> read_flac_frames(std::string_view bytes);

// Silences in FFmpeg's silencedetect log lines ("silence_start: 3.42") or its
// metadata print ("lavfi.silence_start=3.42"), in samples; a silence still
// open at the end lasts to `samples`.
[[nodiscard]] std::vector<Silence> read_silences(std::string_view report, int sample_rate, std::int64_t samples);

// Where the piece starting at `from` ends so that its frames take at most
// `budget` bytes: inside the last silence in the piece's last tenth, else at
// the frame where the budget runs out. `to` when the rest fits.
[[nodiscard]] std::int64_t next_cut(const AudioLayout& layout, std::int64_t from, std::int64_t to,
                                    std::uint64_t budget);

// [from, to) cut into consecutive pieces of at most `budget` bytes of frames,
// each cut moved back to the start of the frame it falls in.
[[nodiscard]] std::vector<PieceSpan> plan_pieces(const AudioLayout& layout, std::int64_t from, std::int64_t to,
                                                 std::uint64_t budget);

// [span) cut in two near its middle by size, inside a silence when one is
// near (the same rule as next_cut with half the span's bytes).
[[nodiscard]] std::vector<PieceSpan> halve_piece(const AudioLayout& layout, PieceSpan span);

// Bytes of the frames in [from, to).
[[nodiscard]] std::uint64_t frame_bytes(const AudioLayout& layout, std::int64_t from, std::int64_t to);

// Writes each span of `flac` (whose layout scan_audio read) to the matching
// path as a FLAC file of its own: the frames copied as they are, numbered
// from 0 again (with their checksums), behind a header giving the piece's
// length. Nothing is decoded or encoded again, so a piece holds exactly the
// samples of its span. Spans start and end at frame starts (plan_pieces and
// halve_piece make them so).
[[nodiscard]] Status write_pieces(const std::filesystem::path& flac, const AudioLayout& layout,
                                  const std::vector<PieceSpan>& spans, const std::vector<std::filesystem::path>& paths,
                                  std::stop_token stop = {});

}  // namespace voxadeo
