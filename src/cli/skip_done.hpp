#pragma once
// `translate … --skip-done`: the videos a finished run with the same outputs
// already translated into the destination folder are left out of the batch
// and listed as "skipped"; the others (new, changed, failed or cancelled
// before) are translated, and those that finish are recorded.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/done_manifest.hpp"

namespace voxadeo::cli {

struct SkipDonePlan {
  std::vector<std::string> to_translate;
  std::vector<std::optional<DoneKey>> keys;               // beside to_translate, as each video was before its run
  std::map<std::string, nlohmann::ordered_json> skipped;  // by video path: its recorded files
};

[[nodiscard]] SkipDonePlan plan_skip_done(const std::vector<std::string>& videos, const std::filesystem::path& out_dir,
                                          const std::string& outputs);

// The answer for all of `videos`, in their order: the batch's own items and
// {"videoPath", "status": "skipped", its files} for the others, with a
// "skipped" count. Records the videos the batch finished.
[[nodiscard]] nlohmann::ordered_json finish_skip_done(const SkipDonePlan& plan, const std::vector<std::string>& videos,
                                                      const std::filesystem::path& out_dir,
                                                      const nlohmann::ordered_json& batch_answer);

// The answer of a batch with nothing left to translate.
[[nodiscard]] nlohmann::ordered_json empty_batch_answer();

}  // namespace voxadeo::cli
