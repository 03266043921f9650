#pragma once
// What every journey shares: the test build of the window showing the real
// front end, with the real core, Debian's FFmpeg, the test run's credential
// store and the loopback stand-in for the service; folders of its own for
// each journey; and a person's means of driving it: clicks, typing and keys
// through WebKitWebDriver, the GTK dialogs through xdotool, drops from
// another window. The page is only ever read, never made to call the core.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "window/window_support.hpp"

namespace voxadeo::testing {

namespace fs = std::filesystem;

inline constexpr const char* kGoodKey = "sk-journey-good-0123456789";

class Journey : public ::testing::Test {
 public:
  // A quoted XPath literal of `text`.
  static std::string literal(const std::string& text);
  // A button by its accessible name or its text.
  static std::string button(const std::string& name);

 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Starts the application and waits for its page; restart() closes it first
  // (as a person closes the window) and starts it again.
  void launch();
  void restart();
  // Waits for the main screen (the header's settings button).
  bool main_screen_shown();

  // Waits for an element (20 s at most); "" when it never came.
  std::string element(const std::string& xpath);
  bool click(const std::string& xpath);
  bool type(const std::string& xpath, const std::string& text);
  bool clear(const std::string& xpath);
  // Waits until the page's visible text contains `text`.
  bool shows(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool gone(const std::string& text);
  // Reads the page: the value of a script expression.
  Json read(const std::string& expression);
  // Headings and announcements seen since the page loaded, in order.
  std::vector<std::string> seen();

  // Gives our window the keyboard focus, as a click on its title bar does.
  void focus_window();

  // Keeps a picture of the page in each theme (build/journey-shots) and has
  // the accessibility engine check the page in each: every serious or
  // critical finding fails the test.
  void screenshot(const std::string& name);
  // The accessibility engine's serious and critical findings on the page as
  // it is, one line each.
  std::vector<std::string> accessibility_findings();

  // Waits for a GTK dialog titled `title`, types `path` into its location
  // field and accepts, as a person does with the keyboard.
  bool choose_in_dialog(const std::string& title, const fs::path& path);
  // Waits for a GTK dialog titled `title` that takes several files, opens
  // `folder` in it and chooses every file it lists, as a person does with
  // the keyboard (Ctrl+A in the list).
  bool choose_all_in_dialog(const std::string& title, const fs::path& folder);
  // Drags `paths` from another window onto the middle of ours and drops
  // them, until the page shows `then_shows`: a drag the window did not take
  // (the pointer moved before the drag began on a loaded machine) is tried
  // again, as a person would.
  bool drop(const std::vector<fs::path>& paths, const std::string& then_shows);

  // Stores a key as an earlier session would have (the core's own command).
  static void store_key(const std::string& key);
  // By credential-store account ("kairo_api_key" for the built-in service,
  // "api_key@HOST:PORT" for another server); without one, the stand-in's and
  // the built-in service's, whichever the core keeps keys under.
  static std::string stored_key(const std::string& account = "");
  static void forget_key(const std::string& account = "");
  static std::vector<std::string> key_accounts();

  // What the recording default application was asked to open, one per line.
  std::string opened();

  fs::path app_data() const { return root_ / "data" / "com.voxadeo.app"; }
  fs::path tmp() const { return root_ / "tmp"; }
  fs::path videos() const { return root_ / "videos"; }

  static inline Standin* standin_ = nullptr;
  static inline fs::path page_;
  static inline TempDir* suite_dir_ = nullptr;

  // An X server of this journey's own: what earlier journeys leave behind in
  // a shared one (after a few, drags from another window stopped being
  // taken) cannot reach it.
  std::optional<Process> xserver_;
  // Started at the first drop, on that X server; ended before it.
  std::optional<Process> drag_source_;

  // launch() points the core at the suite's stand-in through the
  // environment, unless a journey chooses its service in the window.
  bool standin_from_environment_ = true;
  // More "NAME=value" entries for the program's environment.
  std::vector<std::string> extra_env_;

  TempDir scratch_;
  fs::path root_ = scratch_.path();
  std::unique_ptr<WebDriver> driver_;
  std::string session_;
};

}  // namespace voxadeo::testing
