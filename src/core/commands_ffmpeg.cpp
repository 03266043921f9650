// get_ffmpeg_status, check_ffmpeg, install_ffmpeg and uninstall_ffmpeg.

#include "core/commands.hpp"
#include "ffmpeg/installer.hpp"
#include "ffmpeg/status.hpp"

namespace voxadeo {

// Registers the commands that report on, install and remove FFmpeg. The bodies hold no logic of
// their own: they call the status and installer functions with the context's state and turn the
// result into JSON or an error text.
void register_ffmpeg_commands(CommandTable& table) {
  table.add({
      .name = "get_ffmpeg_status",
      .args = {},
      .body = [](const Args&, CommandContext& ctx) -> Answer {
        return ffmpeg_status(ctx.state, ffmpeg::default_discovery(), ctx.stop).to_json();
      },
  });

  table.add({
      .name = "check_ffmpeg",
      .args = {},
      .body = [](const Args&, CommandContext& ctx) -> Answer {
        // Does the same lookup as get_ffmpeg_status and keeps one flag, so a missing FFmpeg is
        // answered with false, not with an error.
        return Json(ffmpeg_status(ctx.state, ffmpeg::default_discovery(), ctx.stop).installed);
      },
  });

  table.add({
      .name = "install_ffmpeg",
      .args = {},
      .body = [](const Args&, CommandContext& ctx) -> Answer {
        auto status = install_ffmpeg(ctx.state, ctx.events, ffmpeg::default_discovery(), ctx.stop);
        if (!status) return std::unexpected(status.error().message);
        return status->to_json();
      },
  });

  table.add({
      .name = "uninstall_ffmpeg",
      .args = {},
      .body = [](const Args&, CommandContext& ctx) -> Answer {
        // Gets neither the stop token nor the discovery, unlike the other three; success is
        // answered with null.
        if (auto removed = uninstall_ffmpeg(ctx.state); !removed) return std::unexpected(removed.error().message);
        return Json(nullptr);
      },
  });
}

}  // namespace voxadeo
