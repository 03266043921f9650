#pragma once
// What the window tests need around the real window: a WebKitWebDriver that
// starts the test build (build/test-bin/voxadeo-automation) in automation
// mode, X tools, and a loopback listener that counts who knocks.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.hpp"

namespace voxadeo::testing {

using Json = nlohmann::json;

// Runs a program to its end and answers its standard output ("" on failure).
std::string run_tool(const std::vector<std::string>& args);

// Where an X window is on the screen, as xwininfo tells it.
struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
};
Geometry window_geometry(const std::string& id);
// The first visible window whose title matches `title` (xdotool's regular
// expression), waiting up to 30 s for it; empty when none shows.
std::string find_window(const std::string& title);

// The environment of this process plus `extra` ("NAME=value").
std::vector<std::string> environment_with(const std::vector<std::string>& extra);

// A loopback TCP port nobody listens on right now.
int free_port();

// Waits until `ready` holds or `limit` passes; answers whether it held.
template <class Ready>
bool wait_until(Ready ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ready();
}

struct HttpAnswer {
  long status = 0;
  Json body;
};

HttpAnswer http(const std::string& method, const std::string& url, const std::optional<Json>& body = std::nullopt);

// One WebKitWebDriver for a test suite; each session is a fresh voxadeo
// process showing the test page from `assets_dir`.
class WebDriver {
 public:
  // `binary`: the program to start, the test build by default.
  WebDriver(std::vector<std::string> app_env, std::string binary = VOXADEO_AUTOMATION_APP_PATH);
  ~WebDriver();

  // Starts the application and waits until `ready` (a script expression)
  // holds in its page; by default, until the test page is ready.
  std::string start_session(
      const std::string& ready = "document.readyState === 'complete' && window.__testReady === true");
  void end_session(const std::string& session);

  // Runs `body` (an async function body: `done` is the callback) in the page
  // and answers what it passed to done().
  Json run_async(const std::string& session, const std::string& body);
  Json run(const std::string& session, const std::string& body);

  // A person's gestures, through the standard element commands: the first
  // element matching an XPath expression ("" when none), a click on it, keys
  // typed into it, emptying a field, and a PNG of the page as shown.
  std::string find(const std::string& session, const std::string& xpath);
  bool click(const std::string& session, const std::string& element);
  bool type(const std::string& session, const std::string& element, const std::string& text);
  bool clear(const std::string& session, const std::string& element);
  std::string screenshot_png(const std::string& session);
  // Presses and releases `key` (a character or a WebDriver key code such as
  // "\xEE\x80\x84" for Tab) on whatever has the focus.
  bool press(const std::string& session, const std::string& key);
  // Resizes the window as a person drags its corner.
  bool resize(const std::string& session, int width, int height);

 private:
  std::string base_;
  std::string binary_;
  std::optional<Process> driver_;
};

// Accepts connections on 127.0.0.1 and counts them.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int connections() const { return connections_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::jthread thread_;
};

}  // namespace voxadeo::testing
