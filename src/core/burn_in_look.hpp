#pragma once
// The burn-in's look as commands and settings carry it:
// {"size": "small"|"medium"|"large", "position": "bottom"|"top",
//  "background": "outline"|"box"}, each key optional.

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "ffmpeg/burn_in_style.hpp"

namespace voxadeo {

// Null (the argument left out) is the default look; an unknown value is
// refused with the key and the value.
[[nodiscard]] Result<BurnInStyle> burn_in_style_from_json(const nlohmann::ordered_json* look);

[[nodiscard]] nlohmann::ordered_json burn_in_style_json(const BurnInStyle& style);

}  // namespace voxadeo
