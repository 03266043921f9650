#pragma once
// What the commands do with models: list them with their state, download
// and cancel, remove, add the user's own files and choose the two in use.
// Every failure is the French text the user reads.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "base/events.hpp"
#include "error/result.hpp"
#include "models/download.hpp"
#include "models/installed.hpp"

namespace voxadeo::models {

// The event a download sends while it runs:
// {id, received, total, bytesPerSecond, secondsLeft (null until known)}.
inline constexpr std::string_view kDownloadProgressEvent = "model-download-progress";

// {"models": [...], "chosen": {"speech": id|null, "translation": id|null}};
// each model: id, kind, source ("catalogue" | "file"), name, description,
// file or path, size, memoryMb, licence, state ("absent" | "partial" |
// "downloading" | "installed" | "missing"), partialBytes, inUse.
[[nodiscard]] Result<nlohmann::ordered_json> list_models();

// Downloads a catalogue model, sending progress events; answers its entry
// of list_models once installed.
[[nodiscard]] Result<nlohmann::ordered_json> download_model(const std::string& id, EventSink& events,
                                                            std::stop_token stop,
                                                            const DownloadOptions& options = {});

// Stops the model's download in this process, keeping its .part, and waits
// for it to end. False when none was running.
bool cancel_model_download(const std::string& id);

// A catalogue model's file (and .part) are deleted; the user's own file only
// leaves the list. Either way it is no longer in use.
[[nodiscard]] Status remove_model(const std::string& id);

// Adds a model file of the user's, used where it is. The kind, when not
// given, comes from the file's first bytes. Answers its list_models entry.
[[nodiscard]] Result<nlohmann::ordered_json> add_model_file(const std::filesystem::path& file,
                                                            std::optional<ModelKind> kind);

// Sets the model in use for each kind given; each must be present.
[[nodiscard]] Status choose_models(const std::optional<std::string>& speech,
                                   const std::optional<std::string>& translation);

}  // namespace voxadeo::models
