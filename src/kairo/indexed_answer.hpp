#pragma once
// The index-keyed JSON answer {"segments":[{"index":k,"text_fr":"…"}]} as the
// grouped translation asks for it: the schema a capable server holds the
// answer to, and the check that the answer keeps every subtitle in step.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace voxadeo::kairo {

// The longest French text the schema lets through for an English text: far
// above any translation, yet a model caught in a loop stops.
[[nodiscard]] std::size_t answer_length_limit(std::string_view english);

// The chat request's "response_format" for one answer entry per limit, in
// order: index k exactly once at place k, its text 1 to limits[k] characters.
[[nodiscard]] nlohmann::ordered_json indexed_answer_format(std::span<const std::size_t> text_limits);

// The texts of a group of `size` chunks, trimmed, by index; or why the answer
// cannot be used: no JSON object, a broken one, an index missing, repeated
// or out of range, an empty text.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_group_answer(std::string_view content,
                                                                                     std::size_t size);

}  // namespace voxadeo::kairo
