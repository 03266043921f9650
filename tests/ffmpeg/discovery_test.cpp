/*
 * Checks how FFmpeg is searched for, how a candidate's subtitle filter is judged, and how the
 * status query keeps its answer in the application state. Fake programs are scripts that append
 * their name to a shared log, which shows the candidates that ran and their order. A test builds a
 * Layout, places programs, sets PATH and only then asks for a result. PATH, the configuration
 * folder and the current folder belong to the whole process, so scoped objects put them back
 * afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <optional>
#include <sstream>

#include "base/json_text.hpp"
#include "ffmpeg/discovery.hpp"
#include "ffmpeg/status.hpp"
#include "ffmpeg_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

using namespace testing;

// CapableButFailing lists the filter but writes to stderr and exits with 3. NotExecutable has
// capable contents without the execute bit, so it can never show up in the call log.
enum class Kind { Capable, Incapable, CapableButFailing, NotExecutable };

// Places fake FFmpeg programs at named spots of a scratch tree and points the
// configuration folder, the PATH and the current folder into it.
class Layout {
 public:
  // root_ may be used in the initialiser because it is declared before config_. The old current
  // folder has to be saved before it is changed, or the destructor would have nothing to go back
  // to.
  Layout() : config_(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (root_ / "config").c_str())) {
    fs::create_directories(root_ / "cwd");
    saved_cwd_ = fs::current_path();
    fs::current_path(root_ / "cwd");
  }
  // The body runs before any member is destroyed, so the process has already left the scratch tree
  // when root_dir_ goes.
  ~Layout() { fs::current_path(saved_cwd_); }

  // Gives the path that discovery is expected to report, which is not always where the file was
  // written: "p1" gives root_/p1/ffmpeg, but "cwd" gives a bare relative name.
  [[nodiscard]] fs::path where(const std::string& spot) const {
    if (spot == "local") return root_ / "config/Voxadeo/bin/ffmpeg";
    if (spot == "cwd") return "ffmpeg";  // what an empty PATH element names
    return root_ / spot / "ffmpeg";
  }

  void place(const std::string& spot, Kind kind) {
    // The relative name of the "cwd" spot has no parent folder to create, so the full path is used
    // for writing.
    const fs::path path = spot == "cwd" ? root_ / "cwd/ffmpeg" : where(spot);
    fs::create_directories(path.parent_path());
    switch (kind) {
      case Kind::Capable: write_fake_ffmpeg(path, kFilterListWithSubtitles, {}, 0, spot, calls_log()); break;
      case Kind::Incapable: write_fake_ffmpeg(path, kFilterListWithout, {}, 0, spot, calls_log()); break;
      case Kind::CapableButFailing:
        write_fake_ffmpeg(path, kFilterListWithSubtitles, "unrecognised option\n", 3, spot, calls_log());
        break;
      case Kind::NotExecutable:
        write_fake_ffmpeg(path, kFilterListWithSubtitles, {}, 0, spot, calls_log());
        // write_fake_ffmpeg() has just set the execute bits; this replaces the whole mode, leaving
        // 0600.
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        break;
    }
  }

  // PATH from spot names; "" stands for an empty element.
  [[nodiscard]] std::string path_value(const std::vector<std::string>& elements) const {
    // For example {"p1", "", "p2"} becomes "<root>/p1::<root>/p2", and {"p1", ""} ends in a colon.
    // The separator is added even beside an empty element, which is what makes that element
    // visible in the result.
    std::string out;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out += ':';
      if (!elements[i].empty()) out += (root_ / elements[i]).string();
    }
    return out;
  }

  // The fixed candidates lie in the scratch tree, so the machine's own /usr/bin/ffmpeg cannot win
  // in the tests that use these options.
  [[nodiscard]] ffmpeg::DiscoveryOptions options() const {
    return {.fixed_candidates = {where("fixed1"), where("fixed2")}, .local_path = ffmpeg::get_ffmpeg_path};
  }

  // Returns one spot name per run, oldest first. If no script has run there is no log file, and
  // the empty result then relies on read_file() giving no text for it.
  [[nodiscard]] std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(calls_log()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  void forget_calls() const { fs::remove(calls_log()); }

 private:
  [[nodiscard]] fs::path calls_log() const { return root_ / "calls.log"; }

  // The order of these members matters: root_ is taken from root_dir_, and config_ is built from
  // root_. Destruction goes the other way, so the environment is restored before the scratch tree
  // goes.
  TempDir root_dir_;
  fs::path root_ = root_dir_.path();
  std::unique_ptr<ScopedEnv> config_;
  fs::path saved_cwd_;
};

TEST(Discovery, prefers_the_local_copy_then_fixed_candidates_then_the_path_in_order) {
  struct Case {
    const char* what;
    std::map<std::string, Kind> placed;
    std::optional<std::vector<std::string>> path;  // nullopt: PATH unset
    std::string want;                              // spot chosen, "" for none
    std::vector<std::string> want_calls;           // candidates run, in order
  };
  using enum Kind;
  // In the case with PATH p1, p2, p3, both fixed candidates run and fail the check, p1 holds no
  // file and leaves no trace, p2 is chosen and p3 is never run. The expected calls are therefore
  // fixed1, fixed2, p2.
  const Case cases[] = {
      {"capable local copy first",
       {{"local", Capable}, {"fixed1", Capable}},
       std::vector<std::string>{"p1"},
       "local",
       {"local"}},
      {"local copy without the filter is passed over",
       {{"local", Incapable}, {"fixed2", Capable}},
       std::vector<std::string>{"p1"},
       "fixed2",
       {"local", "fixed2"}},
      {"first fixed candidate wins and the PATH is not read",
       {{"fixed1", Capable}, {"fixed2", Capable}, {"p1", Capable}},
       std::vector<std::string>{"p1"},
       "fixed1",
       {"fixed1"}},
      {"PATH directories in order after the fixed list",
       {{"fixed1", Incapable}, {"fixed2", Incapable}, {"p2", Capable}, {"p3", Capable}},
       std::vector<std::string>{"p1", "p2", "p3"},
       "p2",
       {"fixed1", "fixed2", "p2"}},
      {"empty element in the middle means the current folder",
       {{"p1", Incapable}, {"cwd", Capable}, {"p2", Capable}},
       std::vector<std::string>{"p1", "", "p2"},
       "cwd",
       {"p1", "cwd"}},
      {"leading colon", {{"cwd", Capable}, {"p1", Capable}}, std::vector<std::string>{"", "p1"}, "cwd", {"cwd"}},
      {"trailing colon",
       {{"p1", Incapable}, {"cwd", Capable}},
       std::vector<std::string>{"p1", ""},
       "cwd",
       {"p1", "cwd"}},
      {"no empty element: the current folder is not looked at",
       {{"cwd", Capable}},
       std::vector<std::string>{"p1"},
       "",
       {}},
      {"filter listed with a non-zero exit passes",
       {{"p1", CapableButFailing}},
       std::vector<std::string>{"p1"},
       "p1",
       {"p1"}},
      {"a candidate that cannot run is skipped",
       {{"p1", NotExecutable}, {"p2", Capable}},
       std::vector<std::string>{"p1", "p2"},
       "p2",
       {"p2"}},
      {"PATH unset", {{"cwd", Capable}}, std::nullopt, "", {}},
      {"nothing capable anywhere",
       {{"local", Incapable}, {"fixed1", Incapable}, {"p1", Incapable}},
       std::vector<std::string>{"p1", ""},
       "",
       {"local", "fixed1", "p1"}},
  };
  for (const auto& c : cases) {
    // A new Layout for each case keeps programs and logged calls from leaking into the next one.
    Layout layout;
    for (const auto& [spot, kind] : c.placed) layout.place(spot, kind);
    const std::string path_value = c.path ? layout.path_value(*c.path) : std::string{};
    // A null pointer leaves PATH unset, which is not the same as empty. That case puts a capable
    // program in the current folder and expects it to be ignored.
    ScopedEnv path("PATH", c.path ? path_value.c_str() : nullptr);

    const auto found = ffmpeg::discover(layout.options());
    if (c.want.empty()) {
      // The message is evaluated only if the expectation fails, that is when a result exists, so
      // there is a path to print.
      EXPECT_FALSE(found) << c.what << ": " << found->path;
    } else {
      ASSERT_TRUE(found) << c.what;
      // For "cwd" the expected value is the bare "ffmpeg", so discovery must report the relative
      // name and not make it absolute.
      EXPECT_EQ(found->path, layout.where(c.want)) << c.what;
      // Only the local copy counts as the application's own; one found through the current folder
      // is a system one too.
      EXPECT_EQ(found->is_system, c.want != "local") << c.what;
    }
    EXPECT_EQ(layout.calls(), c.want_calls) << c.what;
    if (c.placed.contains("local")) {
      EXPECT_TRUE(fs::exists(layout.where("local"))) << "never removed: " << c.what;
    }
  }
}

// The whole log is compared as one text, so the order of the four checks fixes the order of the
// expected lines. The last check runs the machine's real FFmpeg, which must be installed with the
// subtitle filter.
TEST(Discovery, capability_check_logs_why_a_candidate_fails) {
  TempDir dir;
  write_fake_ffmpeg(dir / "capable", kFilterListWithSubtitles);
  // The word occurs at a line start and again after a space, so a search for the bare word, or for
  // the word after a space, would wrongly accept this listing.
  write_fake_ffmpeg(dir / "incapable", "subtitles\n subtitles\n" /* no space after */);
  LogCapture log;
  EXPECT_TRUE(ffmpeg::check_capabilities(dir / "capable"));
  EXPECT_FALSE(ffmpeg::check_capabilities(dir / "incapable"));
  EXPECT_FALSE(ffmpeg::check_capabilities(dir / "missing"));
  EXPECT_TRUE(ffmpeg::check_capabilities("/usr/bin/ffmpeg")) << "Debian's FFmpeg has libass";
  const std::string d = dir.path().string();
  EXPECT_EQ(log.text(), "info 🔍 Checking FFmpeg capabilities for \"" + d +
                            "/capable\"\n"
                            "info ✅ FFmpeg has subtitle support\n"
                            "info 🔍 Checking FFmpeg capabilities for \"" +
                            d +
                            "/incapable\"\n"
                            "warning ❌ FFmpeg missing subtitle filter (libass)\n"
                            "info 🔍 Checking FFmpeg capabilities for \"" +
                            d +
                            "/missing\"\n"
                            "warning ❌ Failed to run FFmpeg check: No such file or directory\n"
                            "info 🔍 Checking FFmpeg capabilities for \"/usr/bin/ffmpeg\"\n"
                            "info ✅ FFmpeg has subtitle support\n");
}

TEST(Discovery, skips_the_local_copy_without_a_configuration_folder) {
  Layout layout;
  layout.place("p1", Kind::Capable);
  const std::string path_value = layout.path_value({"p1"});
  ScopedEnv path("PATH", path_value.c_str());
  // HOME is cleared as well, since it is the usual fallback for the configuration folder. Layout
  // set XDG_CONFIG_HOME earlier; this guard is destroyed before the Layout, so the two restores
  // nest correctly.
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  const auto found = ffmpeg::discover(layout.options());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, layout.where("p1"));
}

// Comparing the JSON text also pins the key order and the nulls. The query may fill or replace the
// FFmpeg slot in `state`, and the tests rely on that side effect.
std::string status_text(AppState& state, const ffmpeg::DiscoveryOptions& options) {
  return json_text(ffmpeg_status(state, options).to_json());
}

// Four queries share one AppState, and each step starts from the slot that the previous one left,
// so the steps cannot be reordered.
TEST(FFmpegStatusProcedure, fills_the_slot_and_short_cuts_while_the_file_exists) {
  Layout layout;
  layout.place("p1", Kind::Capable);
  const std::string path_value = layout.path_value({"p1"});
  ScopedEnv path("PATH", path_value.c_str());
  AppState state;

  EXPECT_EQ(status_text(state, layout.options()), R"({"installed":true,"source":"system","can_uninstall":false})");
  EXPECT_EQ(state.ffmpeg(), (FFmpegManager{.path = layout.where("p1"), .is_system = true}));
  EXPECT_EQ(layout.calls(), std::vector<std::string>{"p1"});

  // Known and present: answered from the slot even though the program has
  // lost the filter since, without running anything.
  layout.forget_calls();
  layout.place("p1", Kind::Incapable);
  EXPECT_EQ(status_text(state, layout.options()), R"({"installed":true,"source":"system","can_uninstall":false})");
  EXPECT_TRUE(layout.calls().empty());

  // Gone, and nothing else: not installed, the stale manager stays.
  fs::remove(layout.where("p1"));
  EXPECT_EQ(status_text(state, layout.options()), R"({"installed":false,"source":null,"can_uninstall":false})");
  EXPECT_EQ(state.ffmpeg(), (FFmpegManager{.path = layout.where("p1"), .is_system = true}));

  // Gone, and a local copy appeared: it replaces the stale manager.
  layout.place("local", Kind::Capable);
  EXPECT_EQ(status_text(state, layout.options()), R"({"installed":true,"source":"app","can_uninstall":true})");
  EXPECT_EQ(state.ffmpeg(), (FFmpegManager{.path = layout.where("local"), .is_system = false}));
}

TEST(FFmpegStatusProcedure, leaves_an_empty_slot_empty_when_nothing_is_found) {
  Layout layout;
  // With no programs placed and PATH unset, no candidate is left.
  ScopedEnv path("PATH", nullptr);
  AppState state;
  EXPECT_EQ(status_text(state, layout.options()), R"({"installed":false,"source":null,"can_uninstall":false})");
  EXPECT_FALSE(state.ffmpeg());
}

}  // namespace
}  // namespace voxadeo
