#pragma once
// Turns the service's transcription into subtitle-timed chunks before
// translation: white space normalised, long segments cut into chunks of at
// most 76 characters (preferably at a sentence end), each chunk given its
// share of the segment's time span. Where that leaves a chunk too brief to
// be read, the segment's words are spread evenly over as many chunks.
// Characters are Unicode code points.

#include <string>
#include <string_view>
#include <vector>

#include "types/segments.hpp"

namespace voxadeo {

inline constexpr std::size_t kMaxChunkChars = 76;
inline constexpr std::size_t kEarlyCloseChars = 60;

// Every run of Unicode White_Space becomes one space; no white space at
// either end.
[[nodiscard]] std::string normalize_segment_text(std::string_view text);

// The pieces of one segment with their times; a blank segment gives one
// piece with the empty text.
[[nodiscard]] std::vector<TranscriptionSegment> split_transcription_segment_for_subtitle_timing(
    const TranscriptionSegment& segment);

// Every segment's pieces in order, blank pieces left out.
[[nodiscard]] std::vector<TranscriptionSegment> prepare_segments_for_subtitle_translation(
    const std::vector<TranscriptionSegment>& segments);

}  // namespace voxadeo
