/*
 * Splits the requested videos into those already recorded as done and those to run, then merges
 * the batch's answer with the recorded ones. plan_skip_done() has to run before the batch, since
 * it takes each video's key at that point, and finish_skip_done() uses the same plan afterwards to
 * record the finished videos and rebuild the full list.
 */
#include "cli/skip_done.hpp"

#include "base/logging.hpp"

namespace voxadeo::cli {
namespace {

using Json = nlohmann::ordered_json;

// The files of a finished item: process_video's answer.
Json files_of(const Json& item) {
  Json files = Json::object();
  for (const auto& [name, value] : item.items()) {
    if (name != "videoPath" && name != "status") files[name] = value;
  }
  return files;
}

}  // namespace

SkipDonePlan plan_skip_done(const std::vector<std::string>& videos, const std::filesystem::path& out_dir,
                            const std::string& outputs) {
  SkipDonePlan plan;
  const std::vector<DoneEntry> recorded = read_done_manifest(out_dir);
  for (const auto& video : videos) {
    // A video without a key cannot be looked up, so it is translated; its empty slot keeps `keys`
    // in step with `to_translate`.
    auto key = done_key(video, outputs);
    if (key) {
      if (auto files = find_done(recorded, *key)) {
        plan.skipped.emplace(video, std::move(*files));
        continue;
      }
    }
    plan.to_translate.push_back(video);
    plan.keys.push_back(key ? std::optional<DoneKey>(std::move(*key)) : std::nullopt);
  }
  return plan;
}

Json empty_batch_answer() { return Json{{"videos", Json::array()}, {"succeeded", 0}, {"failed", 0}, {"cancelled", 0}}; }

Json finish_skip_done(const SkipDonePlan& plan, const std::vector<std::string>& videos,
                      const std::filesystem::path& out_dir, const Json& batch_answer) {
  std::map<std::string, Json> translated;
  std::vector<DoneEntry> finished;
  const Json& items = batch_answer["videos"];
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Json& item = items[i];
    translated.emplace(item["videoPath"].get<std::string>(), item);
    // Items are matched to keys by index, so the batch must answer in the order of `to_translate`.
    // An item without a key is never recorded.
    if (item["status"] == "done" && i < plan.keys.size() && plan.keys[i]) {
      finished.push_back(DoneEntry{.key = *plan.keys[i], .files = files_of(item)});
    }
  }
  // A failed record costs only a warning: the answer is still returned.
  if (auto saved = record_done(out_dir, finished); !saved) {
    logging::core()->warn("The finished videos are not recorded: {}", saved.error().message);
  }
  Json answer = batch_answer;
  answer["videos"] = Json::array();
  for (const auto& video : videos) {
    if (auto done = plan.skipped.find(video); done != plan.skipped.end()) {
      Json item = {{"videoPath", video}, {"status", "skipped"}};
      for (const auto& [name, value] : done->second.items()) item[name] = value;
      answer["videos"].push_back(std::move(item));
    } else if (auto ran = translated.find(video); ran != translated.end()) {
      answer["videos"].push_back(ran->second);
    }
  }
  answer["skipped"] = plan.skipped.size();
  return answer;
}

}  // namespace voxadeo::cli
