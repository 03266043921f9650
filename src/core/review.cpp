/*
 * Turns translated segments into cues a person can correct, describes a waiting review as JSON,
 * and turns the returned French back into subtitle cues. The texts are matched by position, so cue
 * order must not change in between.
 */
#include "core/review.hpp"

#include "subtitles/cue_edits.hpp"

namespace voxadeo {

std::vector<ReviewCue> review_cues(std::span<const TranslatedSegment> segments) {
  std::vector<ReviewCue> cues;
  (void)for_each_cue(segments, SourcedCueSink([&](const SubtitleCue& cue, std::size_t segment) {
                       // `segment` is the index of the cue's source, so cues cut from one segment
                       // all carry its whole English text. The empty error code reports success to
                       // for_each_cue().
                       cues.push_back({cue.start, cue.end, segments[segment].text_en, cue.text});
                       return std::error_code{};
                     }));
  return cues;
}

nlohmann::ordered_json review_to_json(const ReviewDesk::Shown& review) {
  nlohmann::ordered_json cues = nlohmann::ordered_json::array();
  for (const auto& cue : review.cues) {
    nlohmann::ordered_json j;
    j["start"] = cue.start;
    j["end"] = cue.end;
    j["english"] = cue.text_en;
    j["french"] = cue.text_fr;
    cues.push_back(std::move(j));
  }
  nlohmann::ordered_json answer;
  answer["reviewId"] = review.id;
  answer["videoPath"] = review.video_path;
  answer["cues"] = std::move(cues);
  return answer;
}

std::vector<SubtitleCue> reviewed_cues(std::span<const ReviewCue> cues, std::span<const std::string> french) {
  std::vector<SubtitleCue> as_written;
  as_written.reserve(cues.size());
  for (const auto& cue : cues) as_written.push_back({cue.text_fr, cue.start, cue.end});
  return apply_cue_edits(as_written, french);
}

}  // namespace voxadeo
