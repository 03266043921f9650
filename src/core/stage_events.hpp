#pragma once
// The "processing-stage" events of a run: each stage's identifier, share of
// the whole and English message, and the further events of a long stage.

#include <cstdint>
#include <string>

#include "base/events.hpp"
#include "core/piecewise_transcription.hpp"
#include "ffmpeg/media.hpp"

namespace voxadeo {

struct Stage {
  const char* id;
  std::uint8_t progress;
  const char* message;
};

// Only in a run on this computer's engines, which may have to load their
// models first.
inline constexpr Stage kStartingEngines{"starting_engines", 2, "Démarrage des moteurs locaux"};
inline constexpr Stage kExtracting{"extracting_audio", 10, "Extracting audio from video..."};
inline constexpr Stage kTranscribing{"transcribing", 30, "Transcribing audio with Whisper..."};
inline constexpr Stage kTranslating{"translating", 60, "Translating EN→FR..."};
inline constexpr Stage kGenerating{"generating_subtitles", 80, "Generating subtitle files..."};
// The files are written; the run waits for a person to read the French.
inline constexpr Stage kReviewing{"reviewing", 82, "Waiting for the subtitles to be reviewed..."};
// A copy of the streams: seconds, so it comes before the long burn-in.
inline constexpr Stage kAddingTrack{"adding_subtitle_track", 85, "Adding subtitle track to video..."};
inline constexpr Stage kBurning{"burning_subtitles", 90, "Burning subtitles into video..."};
inline constexpr Stage kDone{"done", 100, "Processing complete!"};

// Delivery is best effort: a listener's trouble never stops the run.
void send_stage(EventSink& events, const Stage& stage);
void send_stage(EventSink& events, const Stage& stage, std::uint8_t progress, const std::string& message);

// Further events of a long stage, inside its band: from the stage's own
// percentage (already sent as its first event) up to `top`. An event goes
// out only when the whole percentage grows, which keeps them to a few per
// second at most.
class StageBand {
 public:
  StageBand(EventSink& events, const Stage& stage, std::uint8_t top) : events_(events), stage_(stage), top_(top) {}

  [[nodiscard]] MediaProgress media();
  // k of n pieces done: the message counts them.
  [[nodiscard]] PieceProgress pieces();

 private:
  void advance(double fraction, const char* message);
  // Never lower than what was already sent: a piece cut in two adds to the
  // count.
  std::uint8_t level(double fraction);

  EventSink& events_;
  const Stage& stage_;
  std::uint8_t top_;
  std::uint8_t last_ = stage_.progress;
};

}  // namespace voxadeo
