/*
 * Turns a stage name, a progress number and a message into a JSON object whose keys keep that
 * order when written out.
 */
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace voxadeo {

// Payload of the "processing-stage" event.
struct ProgressUpdate {
  std::string stage;
  std::uint8_t progress = 0;
  std::string message;

  [[nodiscard]] nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json j;
    j["stage"] = stage;
    j["progress"] = progress;
    j["message"] = message;
    return j;
  }
};

}  // namespace voxadeo
