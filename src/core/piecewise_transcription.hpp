#pragma once
// Transcription of audio of any length. Audio within the service's upload
// limit goes up whole, in one request; larger audio is cut at silences into
// pieces under the limit, transcribed a few at a time, and the pieces'
// segments are moved to their place on the whole audio's time line and
// joined in time order. A piece the service still refuses as too large (its
// real limit is lower) is cut in two and tried again.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <vector>

#include "error/service_error.hpp"
#include "types/ffmpeg_manager.hpp"
#include "types/segments.hpp"

namespace voxadeo {

// One upload of one audio file (the service client's transcription).
using UploadAudio =
    std::function<ServiceResult<std::vector<TranscriptionSegment>>(const std::filesystem::path&, std::stop_token)>;

// Pieces transcribed so far out of those there are now (a piece cut in two
// adds one). Called from the uploading threads, one call at a time.
using PieceProgress = std::function<void(std::size_t done, std::size_t total)>;

struct PieceOptions {
  std::uint64_t max_upload_bytes = 0;  // 0: configured_upload_limit()
  // A piece refused as too large is cut in two only while it is longer than
  // this; then the refusal is the transcription's failure.
  double min_piece_seconds = 60.0;
  std::size_t parallel = 3;  // the service's concurrency, as translation uses
};

// VOXADEO_MAX_UPLOAD_MB (megabytes of 10^6 bytes) when it holds a positive
// number, else the built-in 25 MB.
[[nodiscard]] std::uint64_t configured_upload_limit();

// `audio` is a FLAC file in a folder of the run's own: the pieces are
// written beside it (and removed once transcribed). A stop ends the silence
// detection, the cutting and the uploads in flight.
[[nodiscard]] ServiceResult<std::vector<TranscriptionSegment>> transcribe_in_pieces(
    const FFmpegManager& ffmpeg, const std::filesystem::path& audio, const UploadAudio& upload,
    const PieceOptions& options = {}, const PieceProgress& progress = {}, std::stop_token stop = {});

}  // namespace voxadeo
