/*
 * Runs the command-line program in separate processes against the FFmpeg installed on the machine
 * and compares its exact JSON output. Each run gets a scratch configuration folder through
 * XDG_CONFIG_HOME, so a copy installed for the real user cannot change the answers. Single
 * `invoke` runs are contrasted with a `session`, whose commands share what the process has already
 * learned about FFmpeg.
 */
#include <gtest/gtest.h>

#include "support/cli.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

using testing::run_cli;
using testing::TempDir;

// Debian's FFmpeg sits at /usr/bin/ffmpeg, one of the fixed candidates.
TEST(CliFFmpeg, finds_debians_ffmpeg_as_system) {
  TempDir config;
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config.path().string()};

  auto status = run_cli({"invoke", "get_ffmpeg_status"}, env);
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, "{\"ok\":{\"installed\":true,\"source\":\"system\",\"can_uninstall\":false}}\n");

  auto check = run_cli({"invoke", "check_ffmpeg"}, env);
  EXPECT_EQ(check.out, "{\"ok\":true}\n");

  // Installing settles on the system program here, and the event line comes out before the reply.
  auto install = run_cli({"invoke", "install_ffmpeg"}, env);
  EXPECT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(install.out,
            "{\"event\":\"ffmpeg-installed\",\"payload\":null}\n"
            "{\"ok\":{\"installed\":true,\"source\":\"system\",\"can_uninstall\":false}}\n");
}

TEST(CliFFmpeg, uninstall_is_refused_once_the_system_ffmpeg_is_known) {
  TempDir config;
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config.path().string()};

  // A fresh process knows no FFmpeg yet: nothing to refuse, nothing to remove.
  auto fresh = run_cli({"invoke", "uninstall_ffmpeg"}, env);
  EXPECT_EQ(fresh.out, "{\"ok\":null}\n");

  // check_ffmpeg has to come first: it makes FFmpeg known to this process, which gives the next
  // command something to refuse.
  auto session = run_cli({"session"}, env,
                         "{\"command\":\"check_ffmpeg\",\"args\":{}}\n"
                         "{\"command\":\"uninstall_ffmpeg\",\"args\":{}}\n"
                         "{\"command\":\"get_ffmpeg_status\",\"args\":{}}\n");
  // One refused command is enough for exit code 1, yet the session goes on and still answers the
  // third line.
  EXPECT_EQ(session.exit_code, 1);
  EXPECT_EQ(session.out,
            "{\"ok\":true}\n"
            "{\"error\":\"System FFmpeg cannot be uninstalled from Voxadeo\"}\n"
            "{\"ok\":{\"installed\":true,\"source\":\"system\",\"can_uninstall\":false}}\n");
}

}  // namespace
}  // namespace voxadeo
