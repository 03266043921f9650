/*
 * Exercises installing, reusing and uninstalling FFmpeg inside the test process. The fixture keeps
 * the lookups in a scratch tree and serves archives from loopback, passing address and digest
 * through two environment variables. A typical test places programs or calls serve(), runs one
 * procedure, and then checks that the returned text, the files on disk, the recorded events and
 * the FFmpeg slot in the state all agree. Successful downloads mostly carry the machine's real
 * FFmpeg, so the installed result can be run as well as compared.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

#include "base/json_text.hpp"
#include "ffmpeg/installer.hpp"
#include "ffmpeg_fixtures.hpp"
#include "support/endless_server.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

using namespace testing;

// can_uninstall follows the source: true for the application's own copy, false for a system one.
constexpr const char* kApp = R"({"installed":true,"source":"app","can_uninstall":true})";
constexpr const char* kSystem = R"({"installed":true,"source":"system","can_uninstall":false})";

// A user whose configuration folder, PATH and fixed FFmpeg location all sit
// in a scratch tree, and a download source on loopback.
class Install : public ::testing::Test {
 protected:
  // Must equal what ffmpeg::get_ffmpeg_path derives from the XDG_CONFIG_HOME set below, because
  // options() hands over that function and not this path.
  [[nodiscard]] fs::path local() const { return root_ / "config/Voxadeo/bin/ffmpeg"; }
  [[nodiscard]] fs::path fixed() const { return root_ / "fixed/ffmpeg"; }
  [[nodiscard]] ffmpeg::DiscoveryOptions options() const {
    return {.fixed_candidates = {fixed()}, .local_path = ffmpeg::get_ffmpeg_path};
  }

  void place(const fs::path& path, std::string_view filters) {
    fs::create_directories(path.parent_path());
    write_fake_ffmpeg(path, filters);
  }

  // Serves `body` and configures the source with `digest` (its own when empty).
  void serve(std::string body, std::string digest = {}, int status = 200,
             std::string_view route = "/ffmpeg/getrelease/ffmpeg/zip") {
    // The digest has to be taken before the body is moved away on the next line. Passing a digest
    // of something else is how a test brings about a mismatch.
    if (digest.empty()) digest = ffmpeg::sha256_hex(body);
    server_.serve(std::move(body), status);
    // The old pair restores what it replaced, so it goes before the new one.
    url_env_.reset();
    sha_env_.reset();
    url_env_ = std::make_unique<ScopedEnv>("VOXADEO_FFMPEG_URL", server_.url(route).c_str());
    sha_env_ = std::make_unique<ScopedEnv>("VOXADEO_FFMPEG_SHA256", digest.c_str());
  }

  // Folds both outcomes into one string, the status JSON or the error message, so a single
  // comparison also tells success from failure.
  std::string install_text() {
    auto status = install_ffmpeg(state_, events_, options());
    return status ? json_text(status->to_json()) : status.error().message;
  }

  // Declared first because root_ and the guards are built from it; it is also destroyed last,
  // after they have restored the environment.
  TempDir scratch_;
  fs::path root_ = scratch_.path();
  ScopedEnv config_{"XDG_CONFIG_HOME", (root_ / "config").c_str()};
  // This folder is never created, so PATH adds no candidate and only the local and fixed places
  // count.
  ScopedEnv path_{"PATH", (root_ / "nothing here").c_str()};
  // These two clear values inherited from the surrounding environment, so a test that never calls
  // serve() really has no source. url_env_ and sha_env_ are declared later and so are undone
  // first.
  ScopedEnv no_url_{"VOXADEO_FFMPEG_URL", nullptr};
  ScopedEnv no_sha_{"VOXADEO_FFMPEG_SHA256", nullptr};
  std::unique_ptr<ScopedEnv> url_env_, sha_env_;
  ArchiveServer server_;
  AppState state_;
  RecordingSink events_;
  // The real program is used because a fake one needs its .out and .err files beside it, and those
  // would not travel in the archive.
  const std::string real_ffmpeg_ = read_file("/usr/bin/ffmpeg");
};

// Comparing the whole list also catches an event that is sent twice.
const std::vector<std::pair<std::string, nlohmann::ordered_json>> kInstalledEvent = {{"ffmpeg-installed", nullptr}};

TEST_F(Install, reuses_a_capable_local_copy_without_downloading) {
  place(local(), kFilterListWithSubtitles);
  place(fixed(), kFilterListWithSubtitles);
  // A working source is configured so that zero hits mean it was passed over, not that there was
  // none. Since the fixed program is capable too, the expected kApp also shows that the local copy
  // is preferred.
  serve(make_zip({{"ffmpeg", real_ffmpeg_}}));
  EXPECT_EQ(install_text(), kApp);
  EXPECT_EQ(server_.hits(), 0);
  EXPECT_EQ(events_.events, kInstalledEvent);
  EXPECT_EQ(state_.ffmpeg(), (FFmpegManager{.path = local(), .is_system = false}));
}

TEST_F(Install, reuses_a_capable_system_ffmpeg_and_removes_an_incapable_local_copy) {
  place(local(), kFilterListWithout);
  place(fixed(), kFilterListWithSubtitles);
  serve(make_zip({{"ffmpeg", real_ffmpeg_}}));
  LogCapture log;
  EXPECT_EQ(install_text(), kSystem);
  EXPECT_EQ(server_.hits(), 0);
  // Discovery alone leaves an incapable local copy in place; installing deletes it, even though
  // the system program makes a download needless.
  EXPECT_FALSE(fs::exists(local()));
  EXPECT_TRUE(log.contains("warning ⚠️ Local FFmpeg found but missing capabilities. Re-installing...\n"));
  EXPECT_EQ(events_.events, kInstalledEvent);
  EXPECT_EQ(state_.ffmpeg(), (FFmpegManager{.path = fixed(), .is_system = true}));
}

TEST_F(Install, downloads_verifies_and_unpacks_the_executable_wherever_it_sits_in_the_archive) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string_view route = "/ffmpeg/getrelease/ffmpeg/zip";
  };
  // The match is on the last part of the entry name, ignoring case. In "after other entries",
  // "ffmpeg.exe" has another name and "ffmpeg/" is a folder, so "tools/ffmpeg" is taken and
  // "other/ffmpeg" comes too late.
  const Case cases[] = {
      {"at the top", {{"ffmpeg", real_ffmpeg_}}},
      {"nested in folders", {{"ffmpeg-5.1/", ""}, {"ffmpeg-5.1/bin/ffmpeg", real_ffmpeg_}}},
      {"upper-case name", {{"FFMPEG", real_ffmpeg_}}},
      {"after other entries",
       {{"README.txt", "read me"},
        {"ffmpeg.exe", "windows"},
        {"ffmpeg/", ""},
        {"tools/ffmpeg", real_ffmpeg_},
        {"other/ffmpeg", "second match is never taken"}}},
      {"through a redirect", {{"ffmpeg", real_ffmpeg_}}, "/moved"},
  };
  for (const auto& c : cases) {
    // Without this the copy installed by the previous case would be reused and nothing would be
    // downloaded. The slot and the events are reset for the same reason, so each case proves its
    // own effect.
    fs::remove_all(root_ / "config");
    state_.clear_ffmpeg();
    events_.events.clear();
    serve(make_zip(c.entries), {}, 200, c.route);
    LogCapture log;
    EXPECT_EQ(install_text(), kApp) << c.what;
    EXPECT_EQ(read_file(local()), real_ffmpeg_) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(local().c_str(), &st), 0) << c.what;
    // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be
    // exactly 0755 with none of those set.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << c.what;
    EXPECT_TRUE(ffmpeg::check_capabilities(local())) << c.what;
    EXPECT_EQ(events_.events, kInstalledEvent) << c.what;
    EXPECT_EQ(state_.ffmpeg(), (FFmpegManager{.path = local(), .is_system = false})) << c.what;
    EXPECT_TRUE(log.contains("info ✅ FFmpeg installed at \"" + local().string() + "\"\n")) << log.text();
    EXPECT_FALSE(log.contains("lacks required capabilities")) << c.what;
  }
}

TEST_F(Install, writes_nothing_unless_the_archive_matches_its_digest_and_holds_ffmpeg) {
  const std::string good = make_zip({{"ffmpeg", real_ffmpeg_}});
  const std::string page = "<html><body>502 Bad Gateway</body></html>";
  // An archive without entries: four signature bytes and 18 zero bytes, 22 in all.
  const std::string empty_zip("PK\x05\x06" + std::string(18, '\0'));
  struct Case {
    const char* what;
    std::string body;
    std::string digest;  // empty: the body's own
    int status;
    std::string want;
  };
  // The digest is compared before the content is opened. The 502 page set against the good
  // archive's digest is a mismatch, while the 404 page passes with its own digest and then fails
  // as "Not a zip archive". The HTTP status decides neither message.
  const Case cases[] = {
      {"archive swapped for another", good, ffmpeg::sha256_hex("another archive"), 200,
       "FFmpeg install failed: FFmpeg checksum mismatch - possible tampering"},
      {"error page instead of the archive", page, ffmpeg::sha256_hex(good), 502,
       "FFmpeg install failed: FFmpeg checksum mismatch - possible tampering"},
      {"error page that is the configured content", page, {}, 404, "FFmpeg install failed: Not a zip archive"},
      {"empty archive", empty_zip, {}, 200, "FFmpeg install failed: FFmpeg executable not found in downloaded archive"},
      {"empty body", "", {}, 200, "FFmpeg install failed: FFmpeg executable not found in downloaded archive"},
      {"only look-alike names",
       make_zip({{"bin/ffmpeg.exe", "x"}, {"ffmpeg/", ""}, {"ffmpeg.txt", "x"}}),
       {},
       200,
       "FFmpeg install failed: FFmpeg executable not found in downloaded archive"},
  };
  // A recognisable earlier value: a failed install must leave the slot as it was, neither emptied
  // nor changed.
  const FFmpegManager before{.path = "/previous/ffmpeg", .is_system = true};
  for (const auto& c : cases) {
    state_.set_ffmpeg(before);
    serve(c.body, c.digest, c.status);
    EXPECT_EQ(install_text(), c.want) << c.what;
    EXPECT_FALSE(fs::exists(local())) << c.what;
    EXPECT_TRUE(fs::is_directory(local().parent_path())) << "the bin folder stays: " << c.what;
    // The recorder is not cleared between cases, so an event from an earlier failure would show up
    // here too.
    EXPECT_TRUE(events_.events.empty()) << c.what;
    EXPECT_EQ(state_.ffmpeg(), before) << c.what;
  }
}

// A missing filter after the download is logged as an error but does not undo the install: the
// reply is still kApp and the event is still sent.
TEST_F(Install, keeps_a_downloaded_ffmpeg_without_the_filter_and_says_so) {
  TempDir build;
  write_fake_ffmpeg(build / "ffmpeg", kFilterListWithout);
  // The fake reads its output from files beside it; give it the same at the
  // installed place.
  fs::create_directories(local().parent_path());
  fs::copy_file(build / "ffmpeg.out", local().string() + ".out");
  fs::copy_file(build / "ffmpeg.err", local().string() + ".err");
  std::string script = read_file(build / "ffmpeg");
  // Points the script at the files copied above. Each search starts again from the beginning, so
  // the loop ends only because the new path does not contain the old one, which holds for two
  // separate scratch folders.
  for (std::size_t at; (at = script.find(build.path().string())) != std::string::npos;) {
    script.replace(at, build.path().string().size(), local().parent_path().string());
  }
  serve(make_zip({{"ffmpeg", script}}));
  LogCapture log;
  EXPECT_EQ(install_text(), kApp);
  EXPECT_TRUE(log.contains("error ❌ Downloaded FFmpeg lacks required capabilities!\n")) << log.text();
  EXPECT_EQ(events_.events, kInstalledEvent);
}

// serve() is not called, so no source is set. The refusal comes before the bin folder is made,
// whereas a download that fails later leaves that folder behind.
TEST_F(Install, without_a_configured_source_tells_how_to_install_ffmpeg_and_creates_nothing) {
  EXPECT_EQ(install_text(),
            "FFmpeg install failed: Voxadeo does not download FFmpeg on Linux: install it with your package manager "
            "(for example: sudo apt install ffmpeg), then try again");
  EXPECT_FALSE(fs::exists(root_ / "config"));
  EXPECT_TRUE(events_.events.empty());
  EXPECT_FALSE(state_.ffmpeg());
}

TEST_F(Install, reports_the_http_clients_message_when_nothing_answers) {
  std::string closed_url;
  {
    // Starting a server and letting it go gives an address that was just valid and where nothing
    // should be listening any more.
    ArchiveServer gone;
    closed_url = gone.url();
  }
  // Set directly, because serve() would point the source at the fixture's running server.
  ScopedEnv url("VOXADEO_FFMPEG_URL", closed_url.c_str());
  ScopedEnv sha("VOXADEO_FFMPEG_SHA256", ffmpeg::sha256_hex("x").c_str());
  const std::string text = install_text();
  EXPECT_TRUE(text.starts_with("FFmpeg install failed: ")) << text;
  // The first letter is left out so that "Connect" and "connect" both match.
  EXPECT_NE(text.find("onnect"), std::string::npos) << text;
}

TEST_F(Install, a_download_that_never_ends_or_stalls_fails_and_writes_nothing) {
  // The defaults: generous, but every one of them set.
  const ffmpeg::DownloadLimits defaults;
  EXPECT_GE(defaults.max_archive_bytes, 256u * 1024 * 1024);
  EXPECT_GT(defaults.connect_timeout.count(), 0);
  EXPECT_GT(defaults.low_speed_bytes_per_second, 0);
  EXPECT_GT(defaults.low_speed_time.count(), 0);

  // Small enough for a quick test: a cap of 1048576 bytes, which the message reports as 1 MiB, and
  // a stall defined as staying under 1024 bytes per second for one second.
  const ffmpeg::DownloadLimits tight{.max_archive_bytes = 1024 * 1024,
                                     .connect_timeout = std::chrono::seconds(5),
                                     .low_speed_bytes_per_second = 1024,
                                     .low_speed_time = std::chrono::seconds(1)};
  struct Case {
    EndlessPace pace;
    std::string want;
  };
  const Case cases[] = {
      {EndlessPace::Flood, "The FFmpeg archive is larger than 1 MiB"},
      {EndlessPace::HugeAnnounced, "The FFmpeg archive is larger than 1 MiB"},
      {EndlessPace::Trickle, "Operation too slow"},
  };
  for (const Case& c : cases) {
    EndlessServer server(c.pace);
    // The digest belongs to other content, but the expected messages name a limit, which shows
    // that the transfer was cut short and not judged by its digest.
    const ffmpeg::DownloadSource source{
        .url = server.url("/ffmpeg/getrelease/ffmpeg/zip"), .sha256 = ffmpeg::sha256_hex("x"), .limits = tight};
    // Called directly, without install_ffmpeg(), so that the tight limits can be passed in with
    // the source.
    auto done = ffmpeg::download_and_install(source, local());
    ASSERT_FALSE(done) << c.want;
    EXPECT_NE(done.error().message.find(c.want), std::string::npos) << done.error().message;
    EXPECT_FALSE(fs::exists(local()));
  }
}

TEST_F(Install, uninstall_refuses_a_system_ffmpeg_and_touches_nothing) {
  place(local(), kFilterListWithSubtitles);
  // The refusal goes by the slot and not by the disk: a removable local copy exists, yet the
  // system entry in the slot blocks the request and the copy stays.
  state_.set_ffmpeg({.path = fixed(), .is_system = true});
  auto done = uninstall_ffmpeg(state_, options());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "System FFmpeg cannot be uninstalled from Voxadeo");
  EXPECT_TRUE(fs::exists(local()));
  EXPECT_EQ(state_.ffmpeg(), (FFmpegManager{.path = fixed(), .is_system = true}));
}

// A run in progress uses the FFmpeg in the slot: removing it would break
// the run out of the user's sight.
TEST_F(Install, uninstall_is_refused_in_french_while_a_run_is_in_progress) {
  place(local(), kFilterListWithSubtitles);
  state_.set_ffmpeg({.path = local(), .is_system = false});
  {
    // The run counts as in progress while this object lives. The inner scope ends it before the
    // second attempt, which is then allowed.
    auto run = state_.runs().start();
    auto done = uninstall_ffmpeg(state_, options());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message,
              "Impossible de désinstaller FFmpeg pendant une traduction : attendez qu'elle se termine ou annulez-la.");
    EXPECT_TRUE(fs::exists(local()));
    EXPECT_EQ(state_.ffmpeg(), (FFmpegManager{.path = local(), .is_system = false}));
  }
  // Once the run has ended it goes ahead.
  ASSERT_TRUE(uninstall_ffmpeg(state_, options()));
  EXPECT_FALSE(fs::exists(local()));
}

TEST_F(Install, uninstall_removes_the_local_copy_and_empties_the_slot) {
  place(local(), kFilterListWithSubtitles);
  // Present from the start but not in the slot, so only the status query after the uninstall can
  // bring it in.
  place(fixed(), kFilterListWithSubtitles);
  state_.set_ffmpeg({.path = local(), .is_system = false});
  LogCapture log;
  ASSERT_TRUE(uninstall_ffmpeg(state_, options()));
  EXPECT_FALSE(fs::exists(local()));
  EXPECT_TRUE(fs::is_directory(local().parent_path())) << "the bin folder is never removed";
  EXPECT_FALSE(state_.ffmpeg());
  EXPECT_TRUE(log.contains("info ✅ FFmpeg uninstalled\n"));

  // The next status query discovers again and finds the system one.
  EXPECT_EQ(json_text(ffmpeg_status(state_, options()).to_json()), kSystem);

  // With nothing installed it succeeds quietly and leaves the slot empty.
  state_.clear_ffmpeg();
  // The earlier capture is still alive; a second one starts empty, so it shows only what this last
  // call logs. That query had filled the slot again, which is why it was cleared first.
  LogCapture quiet;
  ASSERT_TRUE(uninstall_ffmpeg(state_, options()));
  EXPECT_FALSE(state_.ffmpeg());
  EXPECT_EQ(quiet.text(), "");
}

// The subfolder matters because fs::remove() would happily delete an empty folder. The slot is
// emptied even though the removal fails, so the state no longer claims a usable FFmpeg.
TEST_F(Install, uninstall_failures_carry_the_prefix_and_leave_the_slot_empty) {
  // A folder where the executable should be cannot be removed as a file.
  fs::create_directories(local() / "content");
  state_.set_ffmpeg({.path = local(), .is_system = false});
  auto done = uninstall_ffmpeg(state_, options());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "FFmpeg uninstall failed: Failed to remove FFmpeg binary");
  EXPECT_FALSE(state_.ffmpeg());

  // Both variables must go before the configuration folder becomes unknown. Uninstalling and
  // installing then fail for the same reason, each under its own prefix.
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  done = uninstall_ffmpeg(state_, options());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "FFmpeg uninstall failed: Failed to get config directory");
  EXPECT_EQ(install_text(), "FFmpeg install failed: Failed to get config directory");
}

}  // namespace
}  // namespace voxadeo
