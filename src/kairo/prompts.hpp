#pragma once
// The fixed French prompts and the request texts of the translation and
// review requests, byte for byte.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/segments.hpp"

namespace voxadeo {

[[nodiscard]] std::string_view translation_system_prompt();
[[nodiscard]] std::string_view qa_system_prompt();
// The translation prompt's rules for a numbered group of chunks answered as
// index-keyed JSON (the review's answer shape).
[[nodiscard]] std::string_view grouped_translation_system_prompt();

// Texts of the up to two chunks before / after position i, in list order.
[[nodiscard]] std::vector<std::string> collect_previous_context(std::span<const TranscriptionSegment> chunks,
                                                                std::size_t i);
[[nodiscard]] std::vector<std::string> collect_next_context(std::span<const TranscriptionSegment> chunks,
                                                            std::size_t i);

// Normalised texts joined by line feeds, or "(aucun)" when there are none.
[[nodiscard]] std::string format_context_lines(std::span<const std::string> texts);

[[nodiscard]] std::string build_translation_request_text(std::string_view chunk, std::span<const std::string> before,
                                                         std::span<const std::string> after);

// The user message of the chunks [begin, end): each "[k] text" numbered from 0
// within the group, the two chunks before and after it as context.
[[nodiscard]] std::string build_grouped_translation_request_text(std::span<const TranscriptionSegment> chunks,
                                                                 std::size_t begin, std::size_t end);

// The user message of one review batch; blocks numbered from 0, times as
// WebVTT time stamps.
[[nodiscard]] std::string build_review_text(std::span<const TranslatedSegment> batch);

}  // namespace voxadeo
