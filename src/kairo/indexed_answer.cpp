/*
 * Puts both ends of one index-keyed answer side by side: the JSON schema sent with a grouped
 * request and the reader for what comes back. The length limits go into the schema, one per
 * segment, and the reader then checks the indexes and empty texts itself, so its result does not
 * rest on the server having enforced the schema. Both sides must agree on the keys and on
 * numbering from 0.
 */
#include "kairo/indexed_answer.hpp"

#include <optional>

#include "base/unicode.hpp"
#include "kairo/wire.hpp"

namespace voxadeo::kairo {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kLengthFactor = 3;
constexpr std::size_t kLengthMargin = 40;

}  // namespace

std::size_t answer_length_limit(std::string_view english) {
  // Counts code points, not bytes, so accented letters weigh one each. Five code points give 3 * 5
  // + 40 = 55; the margin leaves room for very short segments, and an empty text still gets 40.
  return kLengthFactor * text::count_code_points(english) + kLengthMargin;
}

Json indexed_answer_format(std::span<const std::size_t> text_limits) {
  // A tuple rather than an array of any length: the server then cannot let
  // the model merge, drop, repeat or renumber a segment.
  Json entries = Json::array();
  for (std::size_t k = 0; k < text_limits.size(); ++k) {
    entries.push_back(Json{
        {"type", "object"},
        {"properties",
         {{"index", {{"const", k}}},
          {"text_fr", {{"type", "string"}, {"minLength", 1}, {"maxLength", text_limits[k]}}}}},
        {"required", {"index", "text_fr"}},
        {"additionalProperties", false},
    });
  }
  Json schema{
      {"type", "object"},
      {"properties", {{"segments", {{"type", "array"}, {"prefixItems", std::move(entries)}}}}},
      {"required", {"segments"}},
      {"additionalProperties", false},
  };
  return Json{{"type", "json_schema"},
              {"json_schema", {{"name", "indexed_segments"}, {"strict", true}, {"schema", std::move(schema)}}}};
}

std::expected<std::vector<std::string>, std::string> read_group_answer(std::string_view content, std::size_t size) {
  // Takes the span from the first opening to the last closing brace, so prose or a Markdown fence
  // around the object does not break the parse.
  const auto open = content.find('{');
  const auto close = content.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::unexpected(std::string("no JSON object in the answer"));
  }
  auto parsed = read_translation_qa_response(content.substr(open, close - open + 1));
  if (!parsed) return std::unexpected("broken JSON: " + parsed.error());

  // One slot per expected index: entries may arrive in any order, and an unfilled slot tells a
  // missing index from an answered one.
  std::vector<std::optional<std::string>> texts(size);
  for (const auto& entry : parsed->segments) {
    if (entry.index >= size) {
      return std::unexpected("index " + std::to_string(entry.index) + " out of range for " + std::to_string(size) +
                             " segments");
    }
    auto& slot = texts[entry.index];
    if (slot) return std::unexpected("index " + std::to_string(entry.index) + " answered twice");
    std::string text(text::trim_white_space(entry.text_fr));
    if (text.empty()) return std::unexpected("empty text at index " + std::to_string(entry.index));
    slot = std::move(text);
  }
  std::vector<std::string> out;
  out.reserve(size);
  for (std::size_t k = 0; k < size; ++k) {
    if (!texts[k]) return std::unexpected("index " + std::to_string(k) + " missing");
    out.push_back(std::move(*texts[k]));
  }
  return out;
}

}  // namespace voxadeo::kairo
