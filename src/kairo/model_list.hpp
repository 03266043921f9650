#pragma once
// GET {base}/models: what a server says it can run, for the settings
// dialog's connection test.

#include <optional>
#include <stop_token>
#include <string_view>
#include <string>
#include <vector>

#include "error/service_error.hpp"

namespace voxadeo::kairo {

struct ModelListing {
  enum class Outcome {
    Listed,      // 2xx with a list: `names`
    NoList,      // 404 or 405: the server has no model list (whisper.cpp's has none)
    Refused,     // 401 or 403: the key
    Unreadable,  // 2xx, but not a model list
    Failed,      // any other status
  };
  Outcome outcome = Outcome::Failed;
  long status = 0;
  std::vector<std::string> names;
};

// The key goes with the request when given and allowed (authorization_for).
// Fails only when no answer came (unreachable, time limit, `stop`).
[[nodiscard]] ServiceResult<ModelListing> list_models(const std::string& base_url, const std::string& api_key,
                                                      std::stop_token stop = {});

// The names of an OpenAI-style list ({"data":[{"id":…}]}) or of a list of
// objects under "models" with "id", "name" or "model"; nothing otherwise.
[[nodiscard]] std::optional<std::vector<std::string>> read_model_names(std::string_view body);

}  // namespace voxadeo::kairo
