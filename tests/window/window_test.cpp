// The real window under X (the test run's Xvfb): its geometry, its drawing,
// and, driven through WebKitWebDriver, the bridge, events, the content policy,
// the navigation guard, drag and drop and the restart.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/temp_dir.hpp"
#include "window_support.hpp"

namespace voxadeo::testing {
namespace {

// Compared as a whole string with the header the page receives, so a change in order or spacing
// fails the test as well.
constexpr const char* kCsp =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src 'self'; media-src 'self' blob: data:;";

bool have_display() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

TEST(WindowLaunch, opens_centred_at_1280_by_900_titled_voxadeo_and_draws_the_page) {
  if (!have_display()) GTEST_SKIP() << "needs an X display (scripts/with-test-services.sh)";
  TempDir dir;
  // Standard output is discarded but standard error is not, because the end of the test looks for
  // the start line in it.
  auto app = Process::spawn({.program = VOXADEO_APP_PATH, .stdout_mode = OutputMode::Null});
  ASSERT_TRUE(app) << app.error().message;

  // The anchors keep out other windows that merely have the name somewhere in their title.
  const std::string id = find_window("^Voxadeo$");
  ASSERT_FALSE(id.empty()) << "no visible window titled Voxadeo";
  std::istringstream screen(run_tool({"xdotool", "getdisplaygeometry"}));
  int screen_w = 0, screen_h = 0;
  screen >> screen_w >> screen_h;

  Geometry g = window_geometry(id);
  EXPECT_EQ(g.width, 1280);
  EXPECT_EQ(g.height, 900);
  // On a 1920 by 1080 screen this expects 320 and 90. The tolerance of one pixel allows for either
  // rounding when the space left over is odd.
  EXPECT_NEAR(g.x, (screen_w - 1280) / 2, 1);
  EXPECT_NEAR(g.y, (screen_h - 900) / 2, 1);

  // The embedded front end is drawn: many colours inside the window, where
  // an undrawn web view is one flat colour.
  const std::string shot = (dir / "shot.png").string();
  // Width, height and offset in ImageMagick's form, for example 1280x900+320+90. The picture is
  // cut from the root window, so it holds what is really on the screen.
  const std::string crop =
      std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) + "+" + std::to_string(g.y);
  int colours = 0;
  bool drawn = wait_until([&] {
    run_tool({"import", "-window", "root", "-crop", crop, "+repage", shot});
    // %k is the number of unique colours. A failed capture gives "" and thus 0, which counts as
    // not drawn and is tried again.
    colours = std::atoi(run_tool({"identify", "-format", "%k", shot}).c_str());
    return colours > 200;
  });
  EXPECT_TRUE(drawn) << "unique colours in the window: " << colours;

  // Closing (here by SIGTERM, handled like the close button) ends the process
  // cleanly once every worker is joined.
  app->kill(SIGTERM);
  auto out = app->wait();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0) << out->err;
  EXPECT_NE(out->err.find("Starting Voxadeo v1.4.0"), std::string::npos) << out->err;
}

TEST(WindowLaunch, without_a_display_start_up_fails_with_status_101) {
  // Both variables are emptied, since GTK could otherwise open the window through the display
  // system that is left. This test needs no display itself and so is not skipped.
  auto env = environment_with({"DISPLAY=", "WAYLAND_DISPLAY="});
  auto out = Process::run({.program = VOXADEO_APP_PATH, .env = env});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 101);
  EXPECT_NE(out->err.find("error while building the application context"), std::string::npos) << out->err;
}

TEST(WindowLaunch, the_program_people_run_has_no_automation_mode_only_the_test_build_does) {
  // Not even the words: the flag and the test-only variables are compiled out.
  const std::string program = read_file(VOXADEO_APP_PATH);
  // Searching the test build as well shows that the search works: each word has to be found there
  // and be absent from the real program.
  const std::string test_build = read_file(VOXADEO_AUTOMATION_APP_PATH);
  for (const std::string word :
       {"--automation", "VOXADEO_TEST_ASSETS_DIR", "VOXADEO_TEST_RESTART_MARKER", "automation-started"}) {
    EXPECT_EQ(program.find(word), std::string::npos) << word;
    EXPECT_NE(test_build.find(word), std::string::npos) << word;
  }

  // What the flag does in the test build (a restarted process records how it
  // was started and leaves), the real program never does: it starts as usual,
  // here without a display, so it stops with status 101.
  TempDir dir;
  const auto marker = dir / "restart.json";
  // The two programs get the same environment, including the variable that makes a process look
  // restarted, so a different outcome comes from the program and not from its surroundings.
  const auto env = environment_with(
      {"DISPLAY=", "WAYLAND_DISPLAY=", "VOXADEO_RESTARTED_FROM=1", "VOXADEO_TEST_RESTART_MARKER=" + marker.string()});
  // The real program has to run first. The test build writes the same marker file, and after it
  // the check for a missing marker would prove nothing.
  auto real = Process::run({.program = VOXADEO_APP_PATH, .args = {"--automation"}, .env = env});
  ASSERT_TRUE(real);
  EXPECT_EQ(real->exit_code, 101) << real->err;
  EXPECT_FALSE(std::filesystem::exists(marker));
  auto test_only = Process::run({.program = VOXADEO_AUTOMATION_APP_PATH, .args = {"--automation"}, .env = env});
  ASSERT_TRUE(test_only);
  EXPECT_EQ(test_only->exit_code, 0) << test_only->err;
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// The driver is shared by the suite, but each test opens its own session, so what a script leaves
// in the page of one test is not seen by the next.
class DrivenWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have_display()) return;
    scratch_ = new TempDir();
    driver_ = new WebDriver({"VOXADEO_TEST_ASSETS_DIR=" + std::string(VOXADEO_SOURCE_DIR) + "/tests/window/page",
                             "VOXADEO_TEST_RESTART_MARKER=" + (*scratch_ / "restart.json").string()});
  }
  static void TearDownTestSuite() {
    // The driver is stopped before the scratch directory goes, since the marker of a restarted
    // program is written there.
    delete driver_;
    driver_ = nullptr;
    delete scratch_;
    scratch_ = nullptr;
  }
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "needs an X display (scripts/with-test-services.sh)";
    session_ = driver_->start_session();
  }
  void TearDown() override {
    // Empty when SetUp skipped the test, in which case driver_ is null, or when the restart test
    // has cleared it.
    if (!session_.empty()) driver_->end_session(session_);
  }

  Json run_async(const std::string& body) { return driver_->run_async(session_, body); }
  Json run(const std::string& body) { return driver_->run(session_, body); }

  static inline TempDir* scratch_ = nullptr;
  static inline WebDriver* driver_ = nullptr;
  std::string session_;
};

TEST_F(DrivenWindow, a_command_resolves_with_its_result_and_a_failure_rejects_with_its_string) {
  // The failures are collected in the order of the commands, so index 1 is the missing argument
  // and index 2 the unknown command. A command that resolves by mistake adds null, which the
  // object check below catches.
  Json r = run_async(R"(
    const ok = await window.__VOXADEO__.invoke("cleanup_output_dir", {});
    const failures = [];
    for (const [cmd, args] of [["validate_video_file", {videoPath: "/nowhere/é.mp4"}],
                               ["validate_video_file", {}],
                               ["no_such_command", {}]]) {
      try { await window.__VOXADEO__.invoke(cmd, args); failures.push(null); }
      catch (e) { failures.push({type: typeof e, text: e}); }
    }
    done({ok, failures});
  )");
  EXPECT_TRUE(r["ok"].is_object()) << r.dump();
  EXPECT_TRUE(r["ok"].contains("deleted_files")) << r.dump();
  ASSERT_EQ(r["failures"].size(), 3u) << r.dump();
  for (const auto& f : r["failures"]) {
    ASSERT_TRUE(f.is_object()) << r.dump();
    EXPECT_EQ(f["type"], "string") << r.dump();
    EXPECT_FALSE(f["text"].get<std::string>().empty());
  }
  EXPECT_EQ(r["failures"][1]["text"],
            "invalid args `videoPath` for command `validate_video_file`: command validate_video_file missing required "
            "key videoPath");
  EXPECT_EQ(r["failures"][2]["text"], "command no_such_command not found");
}

TEST_F(DrivenWindow, a_listener_gets_every_event_until_it_unlistens) {
  // The text holds characters that break a payload pasted carelessly into a script: a line
  // separator, a closing script tag, quotes, a backslash and a template placeholder. "pong" is
  // sent after both pings and awaited, so a ping wrongly delivered to the stopped listener has had
  // its turn before the list is read.
  Json r = run_async(R"(
    const got = [];
    const text = "é \u2028 </script> \"'\\ ${x}";
    const stopPing = await window.__VOXADEO__.listen("ping", (e) => got.push(["a", e.payload]));
    await window.__VOXADEO__.listen("ping", (e) => got.push(["b", e.payload]));
    let resolvePong;
    const pong = new Promise((r) => { resolvePong = r; });
    await window.__VOXADEO__.listen("pong", () => resolvePong());
    await window.__VOXADEO__.invoke("shell:event.emit", {event: "ping", payload: {text}});
    stopPing();
    await window.__VOXADEO__.invoke("shell:event.emit", {event: "ping", payload: {text: "second"}});
    await window.__VOXADEO__.invoke("shell:event.emit", {event: "pong", payload: null});
    await pong;
    done({got, sent: text});
  )");
  const Json& got = r["got"];
  // Two entries come from the first ping, one for each listener, and one from the second.
  ASSERT_EQ(got.size(), 3u) << r.dump();
  EXPECT_EQ(got[0][0], "a");
  // Compared with the string the page itself sent back, so the special characters need no second
  // spelling here.
  EXPECT_EQ(got[0][1]["text"], r["sent"]);
  EXPECT_EQ(got[1][0], "b");
  EXPECT_EQ(got[1][1]["text"], r["sent"]);
  // After unlisten only the second listener hears "ping".
  EXPECT_EQ(got[2][0], "b");
  EXPECT_EQ(got[2][1]["text"], "second");
}

TEST_F(DrivenWindow, operations_outside_the_manifest_are_refused_quitting_among_them) {
  Json r = run_async(R"(
    const out = {};
    for (const cmd of ["shell:process.exit", "shell:window.close", "shell:shell.execute", "shell:process"]) {
      try { await window.__VOXADEO__.invoke(cmd, {code: 0}); out[cmd] = "allowed"; }
      catch (e) { out[cmd] = e; }
    }
    done(out);
  )");
  // The last name has no operation after its group, and it has to be refused like the complete
  // ones. A command that went through would have left "allowed" in its place.
  for (const auto& [cmd, text] : r.items()) {
    ASSERT_TRUE(text.is_string()) << cmd;
    EXPECT_NE(text.get<std::string>(), "allowed") << cmd;
  }
  EXPECT_NE(r["shell:process.exit"].get<std::string>().find("not allowed"), std::string::npos) << r.dump();
  // Still running: a refused quit changes nothing.
  EXPECT_EQ(run("return typeof window.__VOXADEO__.invoke;"), "function");
}

TEST_F(DrivenWindow, the_content_policy_is_sent_with_every_asset_and_blocks_inline_script_and_loopback_fetch) {
  LoopbackListener server;
  // The literal is broken in the middle to insert the listener's port into the address the page
  // fetches.
  Json r = run_async(R"(
    const index = await fetch("/index.html");
    const script = await fetch("/test.js");
    const s = document.createElement("script");
    s.textContent = "window.__inline = 1;";
    document.head.appendChild(s);
    let fetched = "no";
    try { await fetch("http://127.0.0.1:)" +
                     std::to_string(server.port()) + R"(/"); fetched = "yes"; }
    catch (e) { fetched = "blocked"; }
    let evaluated = "no";
    try { eval("1"); evaluated = "yes"; } catch (e) { evaluated = "blocked"; }
    await new Promise((r) => setTimeout(r, 0));
    done({csp: index.headers.get("content-security-policy"), js: script.headers.get("content-type"),
          inline: window.__inline === undefined ? "blocked" : "ran", fetched, evaluated,
          violations: window.__violations});
  )");
  EXPECT_EQ(r["csp"], kCsp) << r.dump();
  // A prefix test, so that a charset after the type is accepted.
  EXPECT_EQ(r["js"].get<std::string>().rfind("text/javascript", 0), 0u) << r.dump();
  EXPECT_EQ(r["inline"], "blocked");
  EXPECT_EQ(r["fetched"], "blocked");
  EXPECT_EQ(r["evaluated"], "blocked");
  // The count is what proves the block. The listener closes connections without an answer, so the
  // fetch would fail in the page even if the policy had let it through.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(DrivenWindow, navigating_to_a_remote_address_is_refused) {
  LoopbackListener server;
  const std::string target = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  run("window.__stillHere = true; location.href = '" + target + "'; return null;");
  // The refusal is decided before any request: nothing reaches the server,
  // and the same document (with its marker) stays.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(run("return window.__stillHere === true && location.origin === 'app://localhost';"), true);
}

// Presses on the drag source, moves in small steps (GTK starts a drag after
// a threshold, as under a hand) to each point in turn, and releases.
void drag_along(const std::vector<std::pair<int, int>>& points) {
  // The button goes down at the first point, so the list must not be empty. A list with a single
  // point would be a plain click there.
  run_tool({"xdotool", "mousemove", "--sync", std::to_string(points[0].first), std::to_string(points[0].second)});
  run_tool({"xdotool", "mousedown", "1"});
  for (std::size_t p = 1; p < points.size(); ++p) {
    auto [fx, fy] = points[p - 1];
    auto [tx, ty] = points[p];
    // Twenty steps of 30 ms make each leg last at least 0.6 s. The product is taken before the
    // division: from 100 to 740 the first step gives 100 + 640 * 1 / 20 = 132, whereas 1 / 20 in
    // whole numbers is 0 and would hold the pointer still until the last step.
    for (int i = 1; i <= 20; ++i) {
      run_tool(
          {"xdotool", "mousemove", std::to_string(fx + (tx - fx) * i / 20), std::to_string(fy + (ty - fy) * i / 20)});
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // A last small move and a pause give the window under the pointer one more motion event before
    // the next leg or the release.
    run_tool({"xdotool", "mousemove", std::to_string(tx + 5), std::to_string(ty + 5)});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  run_tool({"xdotool", "mouseup", "1"});
}

// Owns the drag source process for one test and works out where to press and where to drop. The
// Voxadeo window has to be open before one is made, because the constructor looks it up; in
// DrivenWindow tests SetUp has seen to that.
class DraggedFile {
 public:
  explicit DraggedFile(const std::filesystem::path& file) {
    // The content does not matter, since the tests compare the path that is delivered.
    write_file(file, "not really a video");
    auto source = Process::spawn({.program = VOXADEO_DRAG_SOURCE_PATH, .args = {file.string()}});
    if (!source) throw std::runtime_error(source.error().message);
    source_.emplace(std::move(*source));
    // The line is printed when the source window is mapped. Any other line, or the end of the
    // output, stops the test here instead of letting it drag from nowhere.
    if (source_->read_stdout_line().value_or("") != "ready") throw std::runtime_error("drag source not ready");
    Geometry s = window_geometry(find_window("^drag source$"));
    Geometry a = window_geometry(find_window("^Voxadeo$"));
    // Screen coordinates of the two window centres. A source of 200 by 200 at the corner 0,0 gives
    // 100,100.
    from = {s.x + s.width / 2, s.y + s.height / 2};
    onto = {a.x + a.width / 2, a.y + a.height / 2};
  }
  ~DraggedFile() {
    source_->kill(SIGTERM);
    (void)source_->wait();
  }
  std::pair<int, int> from, onto;

 private:
  std::optional<Process> source_;
};

bool has_event(const Json& drags, std::string_view name) {
  for (const auto& d : drags) {
    if (d["event"] == name) return true;
  }
  return false;
}

TEST_F(DrivenWindow, dropping_a_file_from_another_window_delivers_its_path) {
  TempDir dir;
  // The space and the accent are escaped when the source turns the path into a URI, so the
  // comparison below also shows that the program decodes it again.
  const auto file = dir / "clip é.mp4";
  DraggedFile drag(file);
  drag_along({drag.from, drag.onto});

  Json drags;
  // The events reach the page some time after the button is released, hence the polling. The last
  // list read is kept for the checks that follow.
  bool dropped = wait_until([&] {
    drags = run("return window.__drags;");
    return has_event(drags, "voxadeo://drop");
  });
  ASSERT_TRUE(dropped) << drags.dump();
  // The first and last entries are checked and not the total, so further events in between do not
  // matter.
  EXPECT_EQ(drags.front()["event"], "voxadeo://drag-enter") << drags.dump();
  EXPECT_EQ(drags.front()["payload"]["paths"], Json::array({file.string()})) << drags.dump();
  const Json& drop = drags.back();
  EXPECT_EQ(drop["event"], "voxadeo://drop") << drags.dump();
  EXPECT_EQ(drop["payload"]["paths"], Json::array({file.string()})) << drags.dump();
  EXPECT_TRUE(drop["payload"]["position"]["x"].is_number());
  EXPECT_FALSE(has_event(drags, "voxadeo://drag-leave")) << "a drop is not a leave: " << drags.dump();
}

TEST_F(DrivenWindow, a_drag_that_goes_back_out_ends_with_a_leave_and_no_drop) {
  TempDir dir;
  DraggedFile drag(dir / "clip.mp4");
  // The third point leads back to the source, so the button is released outside the program's
  // window.
  drag_along({drag.from, drag.onto, drag.from});

  Json drags;
  bool left = wait_until([&] {
    drags = run("return window.__drags;");
    return has_event(drags, "voxadeo://drag-leave");
  });
  ASSERT_TRUE(left) << drags.dump();
  EXPECT_EQ(drags.front()["event"], "voxadeo://drag-enter") << drags.dump();
  EXPECT_EQ(drags.back()["event"], "voxadeo://drag-leave") << drags.dump();
  EXPECT_TRUE(drags.back()["payload"].is_null());
  EXPECT_FALSE(has_event(drags, "voxadeo://drop")) << drags.dump();
}

TEST_F(DrivenWindow, restart_is_allowed_and_starts_the_program_again_with_the_same_arguments) {
  const auto marker = *scratch_ / "restart.json";
  // The page may not hear back: the process is replaced right after.
  run(R"(setTimeout(() => window.__VOXADEO__.invoke("shell:process.restart", {}), 100); return null;)");
  // The file can exist before its content is written, and parsing an empty file would throw.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker) && !read_file(marker).empty(); }));
  Json record = Json::parse(read_file(marker));
  EXPECT_EQ(record["args"], Json::array({"--automation"})) << record.dump();
  EXPECT_FALSE(record["restarted_from"].get<std::string>().empty());
  // With the id cleared, TearDown sends no request to end a session whose process has been
  // replaced.
  session_.clear();  // the driven process is gone
}

}  // namespace
}  // namespace voxadeo::testing

namespace voxadeo::testing {
namespace {

// Built-in services through the real bridge; they come with the services
// library, so this test waits for it.
TEST_F(DrivenWindow, built_in_services_answer_through_the_bridge) {
#if !VOXADEO_HAVE_BUILTIN_SERVICES
  GTEST_SKIP() << "this build has no built-in services";
#else
  // The value is read back in two ways: through the bridge, which could answer from memory, and
  // from the file on disk, which shows that the save was carried out.
  Json r = run_async(R"(
    const b = window.__VOXADEO__;
    const version = await b.invoke("shell:app.version", {});
    await b.invoke("shell:store.set", {path: "settings.json", key: "output_dir", value: "/tmp/sortie é"});
    await b.invoke("shell:store.save", {path: "settings.json"});
    const back = await b.invoke("shell:store.get", {path: "settings.json", key: "output_dir"});
    done({version, back});
  )");
  EXPECT_EQ(r["version"], "1.4.0") << r.dump();
  EXPECT_EQ(r["back"], "/tmp/sortie é") << r.dump();
  // The program inherits this variable through the driver, so both look in the same data
  // directory. The null check has to stop the test before a path is built from the pointer.
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data, nullptr);
  Json saved = Json::parse(read_file(std::filesystem::path(data) / "com.voxadeo.app" / "settings.json"));
  EXPECT_EQ(saved["output_dir"], "/tmp/sortie é");
#endif
}

}  // namespace
}  // namespace voxadeo::testing
