#pragma once
// The pause of a run between its subtitle files and its burn-in, where a
// person reads and corrects the French.

#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "subtitles/cues.hpp"
#include "types/review_desk.hpp"
#include "types/segments.hpp"

namespace voxadeo {

inline constexpr std::string_view kReviewGone = "Cette relecture n'est plus en attente.";
inline constexpr std::string_view kReviewWrongCount = "Le nombre de sous-titres ne correspond pas à la relecture.";

// The stage a run reports while it waits, with the review's id in "reviewId".
inline constexpr std::string_view kReviewingStage = "reviewing";

// Every cue as the files hold it, with the English of its segment.
[[nodiscard]] std::vector<ReviewCue> review_cues(std::span<const TranslatedSegment> segments);

// {"reviewId", "videoPath", "cues": [{"start", "end", "english", "french"}...]}
[[nodiscard]] nlohmann::ordered_json review_to_json(const ReviewDesk::Shown& review);

// The cues to write after the review: `french` holds one text per cue of
// `cues`, corrections going through the cue rules.
[[nodiscard]] std::vector<SubtitleCue> reviewed_cues(std::span<const ReviewCue> cues,
                                                     std::span<const std::string> french);

}  // namespace voxadeo
