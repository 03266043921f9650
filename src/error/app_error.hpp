/*
 * Carries a media or pipeline failure as a kind plus a detail string. Code outside the class
 * builds one through the named factories, as the constructor is private, and reads it back by
 * kind() or as the message from text().
 */
#pragma once
// Error kinds of the media operations, the installer's archive check and the
// pipeline, each with its fixed English text.

#include <string>

namespace voxadeo {

class AppError {
 public:
  enum class Kind {
    AudioExtraction,
    SubtitleBurning,
    Transcription,
    Translation,
    InvalidUtf8Path,
    ChecksumMismatch,
  };

  static AppError audio_extraction(std::string detail) { return {Kind::AudioExtraction, std::move(detail)}; }
  static AppError subtitle_burning(std::string detail) { return {Kind::SubtitleBurning, std::move(detail)}; }
  static AppError transcription(std::string detail) { return {Kind::Transcription, std::move(detail)}; }
  static AppError translation(std::string detail) { return {Kind::Translation, std::move(detail)}; }
  // No detail is taken here or below, because text() ignores it for these kinds.
  static AppError invalid_utf8_path() { return {Kind::InvalidUtf8Path, {}}; }
  static AppError checksum_mismatch() { return {Kind::ChecksumMismatch, {}}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::string text() const;

 private:
  // Not explicit, since the factories return braced lists.
  AppError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace voxadeo
