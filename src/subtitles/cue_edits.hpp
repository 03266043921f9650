#pragma once
// Corrections typed by hand into finished cues, before the subtitles are
// burned in: each corrected text goes through the same cue rules as a
// translation, inside its cue's own time span.

#include <span>
#include <string>
#include <vector>

#include "subtitles/cues.hpp"

namespace voxadeo {

// `texts` holds one text per cue, in order (callers check the count; extra
// texts are ignored, missing ones leave their cues as they are). A cue whose
// text is unchanged stays exactly as it was, line break and times included.
// A changed text is cleaned and its lines filled again; when it needs more
// than two lines it becomes several cues that share the cue's time span by
// their length, the first starting and the last ending where the cue did.
[[nodiscard]] std::vector<SubtitleCue> apply_cue_edits(std::span<const SubtitleCue> cues,
                                                       std::span<const std::string> texts);

}  // namespace voxadeo
