#include "journeys/journey.hpp"

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace voxadeo::testing {

namespace {

using namespace std::chrono_literals;

bool have_display() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

bool window_shown(const std::string& title) {
  return !run_tool({"xdotool", "search", "--onlyvisible", "--name", title}).empty();
}

// "^Title$" for xdotool's regular expression.
std::string exact_title(const std::string& title) {
  std::string out = "^";
  for (char c : title) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out + "$";
}

// Presses on the drag source, moves in small steps (GTK starts a drag after
// a threshold, as under a hand) and releases over the target.
void drag(std::pair<int, int> from, std::pair<int, int> to) {
  run_tool({"xdotool", "mousemove", "--sync", std::to_string(from.first), std::to_string(from.second)});
  run_tool({"xdotool", "mousedown", "1"});
  for (int i = 1; i <= 20; ++i) {
    run_tool({"xdotool", "mousemove", std::to_string(from.first + (to.first - from.first) * i / 20),
              std::to_string(from.second + (to.second - from.second) * i / 20)});
    std::this_thread::sleep_for(30ms);
  }
  run_tool({"xdotool", "mousemove", std::to_string(to.first + 5), std::to_string(to.second + 5)});
  std::this_thread::sleep_for(100ms);
  run_tool({"xdotool", "mouseup", "1"});
}

}  // namespace

void Journey::SetUpTestSuite() {
  if (!have_display()) return;
  suite_dir_ = new TempDir();
  // The built front end, with one watching script loaded before it.
  page_ = suite_dir_->path() / "page";
  fs::copy(fs::path(VOXADEO_SOURCE_DIR) / "ui" / "dist", page_, fs::copy_options::recursive);
  fs::copy_file(fs::path(VOXADEO_SOURCE_DIR) / "tests" / "journeys" / "page" / "journey-watch.js",
                page_ / "journey-watch.js");
  std::string index = read_file(page_ / "index.html");
  const auto head = index.find("<script");
  if (head == std::string::npos) throw std::runtime_error("ui/dist/index.html has no script");
  index.insert(head, "<script src=\"/journey-watch.js\"></script>\n    ");
  write_file(page_ / "index.html", index);

  auto started = Standin::start();
  if (!started) throw std::runtime_error(started.error().message);
  standin_ = new Standin(std::move(*started));
}

void Journey::TearDownTestSuite() {
  delete standin_;
  standin_ = nullptr;
  delete suite_dir_;
  suite_dir_ = nullptr;
}

void Journey::SetUp() {
  if (!have_display()) GTEST_SKIP() << "needs an X display (scripts/with-test-services.sh)";
  // Xvfb picks a free display and writes its number on the given descriptor.
  auto xserver = Process::spawn({.program = "Xvfb",
                                 .args = {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                                 .stderr_mode = OutputMode::Null});
  ASSERT_TRUE(xserver) << xserver.error().message;
  xserver_.emplace(std::move(*xserver));
  const std::string display = xserver_->read_stdout_line().value_or("");
  ASSERT_FALSE(display.empty()) << "Xvfb gave no display number";
  ::setenv("DISPLAY", (":" + display).c_str(), 1);
  for (const char* dir : {"data", "config", "state", "cache", "tmp", "videos", "home"}) {
    fs::create_directories(root_ / dir);
  }
  // The default application for folders records what it is asked to open.
  const fs::path handler = root_ / "open-folder.sh";
  write_file(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (root_ / "opened.txt").string() + "'\n");
  ::chmod(handler.c_str(), 0755);
  write_file(root_ / "data" / "applications" / "voxadeo-journey-files.desktop",
             "[Desktop Entry]\nType=Application\nName=Journey files\nExec=" + handler.string() +
                 " %f\nMimeType=inode/directory;\nNoDisplay=true\n");
  write_file(root_ / "config" / "mimeapps.list",
             "[Default Applications]\ninode/directory=voxadeo-journey-files.desktop\n");
  forget_key();
  ASSERT_TRUE(standin_->reset());
  ASSERT_TRUE(standin_->script({{"api_key", kGoodKey}}));
}

void Journey::TearDown() {
  if (driver_ && !session_.empty()) driver_->end_session(session_);
  session_.clear();
  driver_.reset();
  forget_key();
  if (drag_source_) {
    drag_source_->kill(SIGTERM);
    (void)drag_source_->wait();
    drag_source_.reset();
  }
  if (xserver_) {
    xserver_->kill(SIGTERM);
    (void)xserver_->wait();
    xserver_.reset();
  }
}

void Journey::launch() {
  if (!driver_) {
    std::vector<std::string> env = {
        "VOXADEO_TEST_ASSETS_DIR=" + page_.string(),      "XDG_DATA_HOME=" + (root_ / "data").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(), "XDG_STATE_HOME=" + (root_ / "state").string(),
        "XDG_CACHE_HOME=" + (root_ / "cache").string(),   "TMPDIR=" + tmp().string()};
    if (standin_from_environment_) env.push_back("VOXADEO_API_BASE_URL=" + standin_->base_url());
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    driver_ = std::make_unique<WebDriver>(std::move(env));
  }
  session_ = driver_->start_session("document.readyState === 'complete' && Array.isArray(window.__journeySeen)");
}

void Journey::restart() {
  driver_->end_session(session_);
  session_.clear();
  launch();
}

bool Journey::main_screen_shown() { return !element(button("Paramètres")).empty(); }

std::string Journey::literal(const std::string& text) {
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  return "\"" + text + "\"";
}

std::string Journey::button(const std::string& name) {
  return "//button[@aria-label=" + literal(name) + " or normalize-space(.)=" + literal(name) + "]";
}

std::string Journey::element(const std::string& xpath) {
  std::string found;
  wait_until([&] { return !(found = driver_->find(session_, xpath)).empty(); }, 20s);
  return found;
}

bool Journey::click(const std::string& xpath) {
  const std::string e = element(xpath);
  // A control may still be disabled or moving into place: a person clicks once it is there.
  return !e.empty() && wait_until([&] { return driver_->click(session_, e); }, 10s);
}

bool Journey::type(const std::string& xpath, const std::string& text) {
  const std::string e = element(xpath);
  return !e.empty() && driver_->type(session_, e, text);
}

bool Journey::clear(const std::string& xpath) {
  // Ctrl+A then Backspace, as a person empties a field: the element "clear"
  // command changes the value without the input event the page listens to.
  const std::string control = "\xEE\x80\x89", release = "\xEE\x80\x80", backspace = "\xEE\x80\x83";
  return type(xpath, control + "a" + release + backspace);
}

bool Journey::shows(const std::string& text, std::chrono::milliseconds limit) {
  const std::string script = "return document.body.innerText.includes(" + Json(text).dump() + ");";
  return wait_until([&] { return driver_->run(session_, script) == true; }, limit);
}

bool Journey::gone(const std::string& text) {
  const std::string script = "return !document.body.innerText.includes(" + Json(text).dump() + ");";
  return wait_until([&] { return driver_->run(session_, script) == true; }, 20s);
}

Json Journey::read(const std::string& expression) { return driver_->run(session_, "return " + expression + ";"); }

std::vector<std::string> Journey::seen() { return read("window.__journeySeen").get<std::vector<std::string>>(); }

void Journey::focus_window() {
  const std::string id = find_window("^Voxadeo$");
  if (!id.empty()) run_tool({"xdotool", "windowfocus", "--sync", id});
}

void Journey::screenshot(const std::string& name) {
  const fs::path dir = fs::path(VOXADEO_BINARY_DIR) / "journey-shots";
  fs::create_directories(dir);
  // Both looks of the same moment: the theme is the class on the root element.
  const bool light = read("document.documentElement.classList.contains('light')") == true;
  for (int pass = 0; pass < 2; ++pass) {
    const bool now_light = pass == 0 ? light : !light;
    if (pass == 1) driver_->run(session_, "document.documentElement.classList.toggle('light'); return null;");
    // Let the 0.3 s colour transition finish before taking the picture.
    std::this_thread::sleep_for(500ms);
    const std::string png = driver_->screenshot_png(session_);
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string shot = name + (now_light ? "-light" : "-dark");
    std::ofstream(dir / (test + "-" + shot + ".png"), std::ios::binary) << png;
    for (const auto& finding : accessibility_findings()) ADD_FAILURE() << shot << ": " << finding;
  }
  driver_->run(session_, "document.documentElement.classList.toggle('light'); return null;");
}

std::vector<std::string> Journey::accessibility_findings() {
  // axe-core, from the front end's packages, goes into the page through the
  // session only: the application never ships it.
  static const std::string engine =
      read_file(fs::path(VOXADEO_SOURCE_DIR) / "ui" / "node_modules" / "axe-core" / "axe.min.js");
  if (read("typeof window.axe") != "object") driver_->run(session_, engine + "\nreturn null;");
  const Json result = driver_->run_async(session_, R"(
    // The rule that an accessible name contains the visible text is still
    // marked experimental in axe; this window keeps to it.
    const results = await window.axe.run(document, {
      resultTypes: ["violations"],
      rules: { "label-content-name-mismatch": { enabled: true } },
    });
    // The drop zone's name is the action it starts, "Sélectionner une vidéo à
    // traduire", beside the visible invitation "Sélectionnez une vidéo à
    // traduire": the design wants both, so that one rule is not applied there.
    const exempt = (rule, node) => rule === "label-content-name-mismatch" && node.target.join(" ").includes("drop-zone");
    const lines = [];
    for (const rule of results.violations) {
      for (const node of rule.nodes) {
        if (node.impact !== "serious" && node.impact !== "critical") continue;
        if (exempt(rule.id, node)) continue;
        lines.push(`${rule.id} (${node.impact}) at ${node.target.join(" ")}: ${rule.help}. ${node.failureSummary}`);
      }
    }
    done(lines);
  )");
  if (!result.is_array()) return {"the accessibility engine failed: " + result.dump()};
  return result.get<std::vector<std::string>>();
}

bool Journey::choose_in_dialog(const std::string& title, const fs::path& path) {
  const std::string id = find_window(exact_title(title));
  if (id.empty()) return false;
  run_tool({"xdotool", "windowfocus", "--sync", id});
  run_tool({"xdotool", "key", "ctrl+l"});
  run_tool({"xdotool", "type", "--delay", "20", path.string()});
  // A Return typed while the chooser still completes the path may be
  // ignored; a person presses it again, and so does this.
  return wait_until(
      [&] {
        if (!window_shown(exact_title(title))) return true;
        run_tool({"xdotool", "key", "--window", id, "Return"});
        return false;
      },
      30s);
}

bool Journey::choose_all_in_dialog(const std::string& title, const fs::path& folder) {
  const std::string id = find_window(exact_title(title));
  if (id.empty()) return false;
  run_tool({"xdotool", "windowfocus", "--sync", id});
  run_tool({"xdotool", "key", "ctrl+l"});
  run_tool({"xdotool", "type", "--delay", "20", folder.string() + "/"});
  // The field completes the common start of the names ("cours"), selected:
  // Delete takes it away, and Return opens the folder with its list focused.
  std::this_thread::sleep_for(1s);
  run_tool({"xdotool", "key", "--window", id, "Delete"});
  run_tool({"xdotool", "key", "--window", id, "Return"});
  std::this_thread::sleep_for(1s);
  run_tool({"xdotool", "key", "--window", id, "ctrl+a"});
  std::this_thread::sleep_for(500ms);
  return wait_until(
      [&] {
        if (!window_shown(exact_title(title))) return true;
        run_tool({"xdotool", "key", "--window", id, "Return"});
        return false;
      },
      30s);
}

bool Journey::drop(const std::vector<fs::path>& paths, const std::string& then_shows) {
  std::string list;
  for (const auto& p : paths) list += p.string() + "\n";
  const fs::path list_file = root_ / "dragged-paths";
  write_file(list_file, list);
  // One source window for the whole journey, as a person's file manager: a
  // new one per drop can get the X identifiers of the one before, which the
  // application's toolkit still remembers as that closed window, and the
  // drag then finds no target.
  if (!drag_source_) {
    auto source = Process::spawn({.program = VOXADEO_DRAG_SOURCE_PATH, .args = {"--list", list_file.string()}});
    if (!source) return false;
    if (source->read_stdout_line().value_or("") != "ready") return false;
    drag_source_.emplace(std::move(*source));
  }
  const Geometry s = window_geometry(find_window("^drag source$"));
  const Geometry a = window_geometry(find_window("^Voxadeo$"));
  for (int attempt = 0; attempt < 4; ++attempt) {
    drag({s.x + s.width / 2, s.y + s.height / 2}, {a.x + a.width / 2, a.y + a.height / 2});
    if (shows(then_shows, 10s)) return true;
  }
  return false;
}

void Journey::store_key(const std::string& key) {
  // Through the same service address as the window, so the core files the
  // key under the server the window will look it up for.
  const std::string args = Json{{"apiKey", key}}.dump();
  auto run = Process::run({.program = "sh",
                           .args = {"-c", "printf %s \"$1\" | VOXADEO_API_BASE_URL=\"$3\" \"$2\" invoke set_api_key -",
                                    "sh", args, VOXADEO_CLI_PATH, standin_->base_url()}});
  if (!run || !run->success()) throw std::runtime_error("cannot store the key");
}

std::vector<std::string> Journey::key_accounts() {
  std::vector<std::string> accounts;
  if (standin_) accounts.push_back("api_key@127.0.0.1:" + std::to_string(standin_->port()));
  accounts.push_back("kairo_api_key");
  return accounts;
}

std::string Journey::stored_key(const std::string& account) {
  if (!account.empty()) return run_tool({"secret-tool", "lookup", "service", "voxadeo", "account", account});
  for (const auto& a : key_accounts()) {
    if (std::string key = stored_key(a); !key.empty()) return key;
  }
  return "";
}

void Journey::forget_key(const std::string& account) {
  if (!account.empty()) {
    (void)run_tool({"secret-tool", "clear", "service", "voxadeo", "account", account});
    return;
  }
  for (const auto& a : key_accounts()) forget_key(a);
}

std::string Journey::opened() {
  const fs::path record = root_ / "opened.txt";
  return fs::exists(record) ? read_file(record) : "";
}

}  // namespace voxadeo::testing
