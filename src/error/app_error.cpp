/*
 * Turns an error's kind into its message, adding the detail only for the four kinds that carry
 * one.
 */
#include "error/app_error.hpp"

namespace voxadeo {

std::string AppError::text() const {
  switch (kind_) {
    case Kind::AudioExtraction: return "Audio extraction failed: " + detail_;
    case Kind::SubtitleBurning: return "Subtitle burning failed: " + detail_;
    case Kind::Transcription: return "Transcription failed: " + detail_;
    case Kind::Translation: return "Translation failed: " + detail_;
    case Kind::InvalidUtf8Path: return "Invalid UTF-8 in path";
    case Kind::ChecksumMismatch: return "FFmpeg checksum mismatch - possible tampering";
  }
  // Reached only by a value outside the enumerators.
  return {};
}

}  // namespace voxadeo
