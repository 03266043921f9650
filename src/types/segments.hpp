#pragma once

#include <string>

namespace voxadeo {

// One piece of recognised speech, times in seconds.
struct TranscriptionSegment {
  double start = 0.0;
  double end = 0.0;
  std::string text;

  bool operator==(const TranscriptionSegment&) const = default;
};

// One subtitle-timed chunk with its English source and French translation.
struct TranslatedSegment {
  double start = 0.0;
  double end = 0.0;
  std::string text_en;
  std::string text_fr;

  bool operator==(const TranslatedSegment&) const = default;
};

}  // namespace voxadeo
