// The dialogs as a user meets them: a real GTK dialog on the test display,
// driven with xdotool as a person would with the keyboard.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include "base/process.hpp"
#include "shell_services/service_fixture.hpp"

namespace voxadeo::testing {
namespace {

using Keystrokes = std::vector<std::vector<std::string>>;

// "^Open File$" for xdotool's regular expression.
std::string exact_title(std::string_view title) {
  // Both ends are anchored and special characters escaped, so a window whose title merely contains
  // the text is not taken for the dialog. A title "Save (1)" becomes "^Save \(1\)$".
  std::string out = "^";
  for (char c : title) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out + "$";
}

// A program that could not be run and one that exited with a failure both come back as an error,
// the second with what it wrote to stderr. The output is stored only on success, so on error the
// caller's string keeps its old value.
Status xdotool(std::vector<std::string> args, const std::stop_token& stop, std::string* out = nullptr) {
  auto run = Process::run({.program = "xdotool", .args = std::move(args)}, stop);
  if (!run) return std::unexpected(run.error());
  if (!run->success()) return fail("xdotool failed: " + run->err);
  if (out != nullptr) *out = run->out;
  return {};
}

// Marks a keystroke to repeat until the dialog has gone.
constexpr std::string_view kUntilClosed = "until-closed";

// Without --sync the search does not wait, and it fails when no window matches, so success means
// the dialog is on screen now. Any other xdotool failure also reads as "not shown".
bool window_shown(std::string_view title, const std::stop_token& stop) {
  return xdotool({"search", "--onlyvisible", "--name", exact_title(title)}, stop).has_value();
}

// A Return typed right after the path is sometimes ignored while the file
// chooser is still completing it; a person presses it again, and so does this,
// until the dialog has gone.
void repeat_until_closed(const std::vector<std::string>& key, std::string_view title, const std::stop_token& stop) {
  // The result of the key press is dropped because the dialog may close between the check and the
  // press. The count bounds the loop should the dialog never go away.
  for (int attempt = 0; attempt < 500 && !stop.stop_requested() && window_shown(title, stop); ++attempt) {
    (void)xdotool(key, stop);
  }
}

// GTK runs on the test's own thread while a second thread plays the user through xdotool, because
// the dialog can only react to keys while the main loop is turning.
class Dialogs : public ServicesTest {
 protected:
  // gtk_init_check reports a missing display instead of ending the process, which lets the tests
  // be skipped.
  static void SetUpTestSuite() { display_ok_ = gtk_init_check(nullptr, nullptr); }

  void SetUp() override {
    // The skip returns from SetUp at once, so the services are not built and the test body does
    // not run.
    if (!display_ok_) GTEST_SKIP() << "no display to show dialogs on";
    ServicesTest::SetUp();
  }

  // Starts the call, waits for the dialog titled `title`, gives it the focus,
  // sends the keystrokes, and runs the loop until the call answers.
  Answer run_dialog(std::string_view operation, const Json& args, std::string_view title, Keystrokes keys) {
    // Empty means no answer yet, which differs from an answer that holds an error.
    std::optional<Answer> answer;
    services->call("dialog", operation, args, host, [&](Answer a) { answer = std::move(a); });

    // A plain string is enough: the driver thread writes it, and this thread reads it only after
    // the join.
    std::string driver_error;
    std::atomic<bool> driver_done = false;
    std::jthread driver([&, title = std::string(title), keys = std::move(keys)](std::stop_token stop) {
      // The loop keeps running until the driver is done, so the dialog can go away.
      struct Done {
        // The destructor covers every return path of the driver. The flag is set before the
        // wakeup, since the loop blocks waiting for events and must find the flag set when it
        // wakes; without the wakeup it could sleep on until the guard fires.
        std::atomic<bool>& flag;
        ~Done() {
          flag = true;
          g_main_context_wakeup(nullptr);
        }
      } done{driver_done};
      std::string found;
      // With --sync the search waits for the window, so the driver may start before the dialog is
      // shown.
      auto searched = xdotool({"search", "--sync", "--onlyvisible", "--name", exact_title(title)}, stop, &found);
      if (!searched) {
        driver_error = searched.error().message;
        return;
      }
      // The search prints one window id per line and the first is used.
      const std::string window = found.substr(0, found.find('\n'));
      // The keys are sent without naming a window, so they go to whichever has the focus; the
      // dialog must have it before the first one.
      if (auto focused = xdotool({"windowfocus", "--sync", window}, stop); !focused) {
        driver_error = focused.error().message;
        return;
      }
      for (const auto& key : keys) {
        // The marker is cut off and the rest is the xdotool command to repeat: {"until-closed",
        // "key", "Return"} presses Return. Reading front() requires that no keystroke is empty.
        if (key.front() == kUntilClosed) {
          repeat_until_closed({key.begin() + 1, key.end()}, title, stop);
          continue;
        }
        if (auto sent = xdotool(key, stop); !sent) {
          driver_error = sent.error().message;
          return;
        }
      }
    });

    // Only a guard against a dialog that never answers; it never decides the outcome.
    bool gave_up = false;
    // The timer also wakes the blocking loop below, which then sees gave_up.
    const guint guard = g_timeout_add_seconds(
        60,
        [](gpointer flag) {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &gave_up);
    while ((!answer || !driver_done) && !gave_up) g_main_context_iteration(nullptr, TRUE);
    // A guard that fired has already removed itself, so it is removed by hand only in the other
    // case. It must not stay behind, as it points at a local variable.
    if (gave_up) {
      driver.request_stop();
    } else {
      g_source_remove(guard);
    }
    // Joined here rather than by the destructor, so that driver_error is final before it is read.
    driver.join();
    EXPECT_EQ(driver_error, "");
    EXPECT_FALSE(gave_up) << "the dialog never answered";
    return answer.value_or(std::unexpected(std::string("no answer")));
  }

  // In the GTK file chooser ctrl+l opens the field for typing a path.
  static Keystrokes type_path_and_accept(const std::filesystem::path& path) {
    return {{"key", "ctrl+l"}, {"type", "--delay", "20", path.string()}, {"key", "Return"}};
  }

  // Static because the suite set-up runs before any fixture object exists.
  inline static bool display_ok_ = false;
};

const Json kVideoFilter = Json::array({{{"name", "Video"}, {"extensions", {"mp4", "mov", "mkv", "avi"}}}});

TEST_F(Dialogs, open_file_answers_the_chosen_video) {
  write_file(temp / "Videos" / "clip.mp4", "not really a video");
  auto answer = run_dialog(
      "open", {{"options", {{"multiple", false}, {"directory", false}, {"filters", kVideoFilter}}}}, "Open File",
      {{"key", "ctrl+l"},
       {"type", "--delay", "20", (temp / "Videos" / "clip.mp4").string()},
       {std::string(kUntilClosed), "key", "Return"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, Json((temp / "Videos" / "clip.mp4").string()));
}

// Cancelling is a successful call that answers null, not an error.
TEST_F(Dialogs, a_cancelled_open_answers_null) {
  auto answer = run_dialog("open", {{"options", {{"filters", kVideoFilter}}}}, "Open File", {{"key", "Escape"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->is_null()) << *answer;
}

TEST_F(Dialogs, a_folder_picked_in_the_dialog_may_then_be_opened) {
  const auto start = temp / "départ";
  const auto chosen = temp / "sorties";
  std::filesystem::create_directories(start);
  std::filesystem::create_directories(chosen);
  // Refused first, so the success further down can only come from the pick.
  EXPECT_FALSE(call("opener", "open_path", {{"path", chosen.string()}}).has_value()) << "allowed before the pick";

  const Json options = {{"title", "Choisir le dossier de destination"},
                        {"directory", true},
                        {"multiple", false},
                        {"defaultPath", start.string()},
                        {"canCreateDirectories", true}};
  auto answer =
      run_dialog("open", {{"options", options}}, "Choisir le dossier de destination", type_path_and_accept(chosen));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, Json(chosen.string()));

  ASSERT_EQ(call("opener", "open_path", {{"path", chosen.string()}}), Json(nullptr));
  EXPECT_EQ(opened, (std::vector<std::string>{"file://" + temp.path().string() + "/sorties"}));
  // Being the dialog's starting folder grants nothing.
  EXPECT_FALSE(call("opener", "open_path", {{"path", start.string()}}).has_value()) << "only the folder picked";

  // The next launch still knows the pick.
  services = make_services();
  ASSERT_EQ(call("opener", "open_path", {{"path", chosen.string()}}), Json(nullptr));
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(Dialogs, the_folder_dialog_starts_in_the_given_folder) {
  const auto start = temp / "départ";
  std::filesystem::create_directories(start);
  // Accepting at once chooses the folder the dialog is showing.
  auto answer = run_dialog("open", {{"directory", true}, {"title", "Dossier"}, {"defaultPath", start.string()}},
                           "Dossier", {{"key", "Return"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, Json(start.string()));
}

TEST_F(Dialogs, a_cancelled_folder_dialog_answers_null_and_allows_nothing) {
  auto answer = run_dialog("open", {{"directory", true}, {"title", "Dossier"}, {"defaultPath", temp.path().string()}},
                           "Dossier", {{"key", "Escape"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_FALSE(call("opener", "open_path", {{"path", temp.path().string()}}).has_value());
}

TEST_F(Dialogs, save_answers_the_typed_path) {
  // The name field has the focus, with the proposed name selected.
  auto answer =
      run_dialog("save", {{"title", "Enregistrer"}, {"defaultPath", (temp / "sortie.srt").string()}}, "Enregistrer",
                 {{"key", "ctrl+a"}, {"type", "--delay", "20", (temp / "nouveau.srt").string()}, {"key", "Return"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, Json((temp / "nouveau.srt").string()));
}

TEST_F(Dialogs, message_answers_whether_the_user_confirmed) {
  const Json question = {
      {"message", "Supprimer la clé API ?"}, {"title", "Confirmation"}, {"kind", "warning"}, {"buttons", "OkCancel"}};
  // Unlike the file dialogs, a dismissed message answers false rather than null.
  EXPECT_EQ(run_dialog("message", question, "Confirmation", {{"key", "Return"}}), Json(true));
  EXPECT_EQ(run_dialog("message", question, "Confirmation", {{"key", "Escape"}}), Json(false));
}

}  // namespace
}  // namespace voxadeo::testing

namespace voxadeo::testing {
namespace {

// Gives the dialogs a parent window. The pointer does not own it; the test creates and destroys
// the window itself.
class WindowHost final : public shell::BuiltinHost {
 public:
  GtkWindow* parent_window() override { return window; }
  void request_restart() override {}
  GtkWindow* window = nullptr;
};

TEST_F(Dialogs, a_message_still_answers_when_its_window_closes_first) {
  WindowHost window_host;
  window_host.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_widget_show(GTK_WIDGET(window_host.window));
  // A list rather than a single slot, so that a second answer to the same call would show.
  std::vector<Answer> answers;
  services->call("dialog", "message", {{"message", "Quitter ?"}, {"buttons", "YesNo"}}, window_host,
                 [&](Answer a) { answers.push_back(std::move(a)); });
  gtk_widget_destroy(GTK_WIDGET(window_host.window));
  // Handles what is pending without blocking, so the test ends even if no answer comes.
  while (g_main_context_iteration(nullptr, FALSE)) {}
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], Json(false));
}

}  // namespace
}  // namespace voxadeo::testing

namespace voxadeo::testing {
namespace {

TEST_F(Dialogs, a_file_dialog_still_answers_when_its_window_closes_first) {
  WindowHost window_host;
  window_host.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_widget_show(GTK_WIDGET(window_host.window));
  std::vector<Answer> answers;
  services->call("dialog", "open", {{"directory", true}}, window_host,
                 [&](Answer a) { answers.push_back(std::move(a)); });
  // Lets pending work run before the window goes, whereas the message test above destroys its
  // window straight after the call.
  while (g_main_context_iteration(nullptr, FALSE)) {}
  gtk_widget_destroy(GTK_WIDGET(window_host.window));
  while (g_main_context_iteration(nullptr, FALSE)) {}
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], Json(nullptr));
}

}  // namespace
}  // namespace voxadeo::testing
