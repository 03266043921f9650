// validate_video_file, cleanup_output_dir and log_folder.

#include "base/platform_dirs.hpp"
#include "core/commands.hpp"
#include "core/output_naming.hpp"
#include "core/video_validation.hpp"

namespace voxadeo {

// Registers the commands that check a chosen video path, clean up the legacy output folder and
// tell where the logs are. Each body passes a failure on as its message text.
void register_file_commands(CommandTable& table) {
  table.add({
      .name = "validate_video_file",
      .args = {{"videoPath", ArgType::String}},
      .body = [](const Args& args, CommandContext&) -> Answer {
        // The answer carries no details of the video: null means the path was accepted, and a
        // refusal comes back as the error text.
        if (auto ok = validate_video_file_path(args.string("videoPath")); !ok) {
          return std::unexpected(ok.error().message);
        }
        return Json(nullptr);
      },
  });

  table.add({
      .name = "cleanup_output_dir",
      .args = {},
      .body = [](const Args&, CommandContext&) -> Answer {
        // The folder comes from the platform, not from an argument, so a caller cannot point the
        // cleanup at another place.
        auto counters = cleanup_legacy_output_dir(platform::app_data_dir());
        if (!counters) return std::unexpected(counters.error().message);
        Json out;
        out["deleted_files"] = counters->deleted_files;
        out["deleted_dirs"] = counters->deleted_dirs;
        out["bytes_freed"] = counters->bytes_freed;
        return out;
      },
  });

  // Where the log files are, for the settings dialog to open.
  table.add({
      .name = "log_folder",
      .args = {},
      .body = [](const Args&, CommandContext&) -> Answer {
        auto folder = platform::app_log_dir();
        if (!folder) return std::unexpected(folder.error().message);
        return Json(folder->string());
      },
  });
}

}  // namespace voxadeo
