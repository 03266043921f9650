#include "subtitles/cue_edits.hpp"

namespace voxadeo {

std::vector<SubtitleCue> apply_cue_edits(std::span<const SubtitleCue> cues, std::span<const std::string> texts) {
  std::vector<SubtitleCue> out;
  out.reserve(cues.size());
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const SubtitleCue& cue = cues[i];
    if (i >= texts.size() || texts[i] == cue.text) {
      out.push_back(cue);
      continue;
    }
    // Lengthening a brief piece would eat into the next piece or cue: the
    // times of the cue as a whole are the ones the reader already checked.
    for (auto& piece :
         split_segment_into_cues({.start = cue.start, .end = cue.end, .text_en = {}, .text_fr = texts[i]})) {
      out.push_back(std::move(piece));
    }
  }
  return out;
}

}  // namespace voxadeo
