#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace voxadeo {

// Compact JSON text; a string holding invalid UTF-8 (a path, say) is written
// with U+FFFD instead of failing.
[[nodiscard]] inline std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace voxadeo
