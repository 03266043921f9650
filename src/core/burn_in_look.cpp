/*
 * Converts the burn-in look from JSON to a BurnInStyle and back, checking each value against the
 * names the style enums know.
 */
#include "core/burn_in_look.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace voxadeo {
namespace {

// Reads one key through the lookup function for its enum. A missing or null key leaves `out` as it
// was, which is how the defaults survive.
template <class Enum>
Status take(const nlohmann::ordered_json& look, std::string_view key, std::optional<Enum> (*named)(std::string_view),
            Enum& out) {
  const auto it = look.find(std::string(key));
  if (it == look.end() || it->is_null()) return {};
  // A value that is not a string is dumped as JSON text so the error can show it: a size of 3
  // gives "Unknown subtitle size: 3".
  const std::string value = it->is_string() ? it->get<std::string>() : it->dump();
  const auto found = named(value);
  if (!it->is_string() || !found) return fail("Unknown subtitle " + std::string(key) + ": " + value);
  out = *found;
  return {};
}

}  // namespace

Result<BurnInStyle> burn_in_style_from_json(const nlohmann::ordered_json* look) {
  BurnInStyle style;
  if (look == nullptr || look->is_null()) return style;
  if (!look->is_object()) return fail("The burn-in style must be an object");
  // The first bad key ends the reading, so later ones are not reported.
  if (auto ok = take(*look, "size", subtitle_size_named, style.size); !ok) return std::unexpected(ok.error());
  if (auto ok = take(*look, "position", subtitle_position_named, style.position); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = take(*look, "background", subtitle_background_named, style.background); !ok) {
    return std::unexpected(ok.error());
  }
  return style;
}

// Writes all three keys, defaults included.
nlohmann::ordered_json burn_in_style_json(const BurnInStyle& style) {
  nlohmann::ordered_json j;
  j["size"] = std::string(style_name(style.size));
  j["position"] = std::string(style_name(style.position));
  j["background"] = std::string(style_name(style.background));
  return j;
}

}  // namespace voxadeo
