/*
 * Drives the program under test from outside: a WebKitWebDriver process is started on a free
 * loopback port, and scripts and gestures become HTTP requests to it through one shared helper. A
 * session has to be started first, since the later requests carry its id in their address. Session
 * creation and scripts throw when the driver does not answer 200, while lookups and gestures
 * report failure as an empty string or false. Beside this, X tools are run as child processes and
 * their text output is parsed, and a listener thread counts the connections made to it.
 */
#include "window_support.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace voxadeo::testing {

std::string run_tool(const std::vector<std::string>& args) {
  // The first element is the program and the rest are its arguments, so the list must not be
  // empty.
  ProcessOptions options{.program = args.front(), .args = {args.begin() + 1, args.end()}};
  auto out = Process::run(options);
  if (!out || !out->success()) return {};
  return out->out;
}

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& x : extra) {
      // Names are compared up to and including the equals sign, so "DISPLAY=" replaces
      // "DISPLAY=:99" but leaves "WAYLAND_DISPLAY=..." alone. An extra with nothing after the sign
      // stays in the result as a variable that is set but empty.
      if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    }
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address holds port 0, which asks the kernel to choose a free port; getsockname then
  // tells which one it chose. The socket is closed before the return so that the driver can bind
  // the port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

HttpAnswer http(const std::string& method, const std::string& url, const std::optional<Json>& body) {
  CURL* curl = curl_easy_init();
  std::string response;
  // curl keeps a pointer to the posted text and does not copy it, so this string has to live until
  // the transfer is over.
  std::string payload = body ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  // The plus sign turns the lambda into a plain function pointer, which a variadic C call needs.
  // Returning less than it was given would make curl abort the transfer.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) -> size_t {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  HttpAnswer answer;
  // When the transfer fails or passes 60 s, the status stays 0, so callers that compare with 200
  // treat silence like a refusal. A body that is not JSON becomes a discarded value instead of an
  // exception.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = Json::parse(response, nullptr, false);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

WebDriver::WebDriver(std::vector<std::string> app_env, std::string binary) : binary_(std::move(binary)) {
  const int port = free_port();
  base_ = "http://127.0.0.1:" + std::to_string(port);
  auto driver = Process::spawn({.program = "WebKitWebDriver",
                                .args = {"--port=" + std::to_string(port)},
                                .stdout_mode = OutputMode::Null,
                                .stderr_mode = OutputMode::Null,
                                .env = environment_with(app_env)});
  if (!driver) throw std::runtime_error("cannot start WebKitWebDriver: " + driver.error().message);
  driver_.emplace(std::move(*driver));
  // The new process does not listen at once. Until it does, http answers status 0 and the loop
  // tries again.
  if (!wait_until([&] { return http("GET", base_ + "/status").status == 200; })) {
    throw std::runtime_error("WebKitWebDriver did not answer");
  }
}

WebDriver::~WebDriver() {
  if (driver_) {
    driver_->kill(SIGTERM);
    (void)driver_->wait();
  }
}

std::string WebDriver::start_session(const std::string& ready_check) {
  Json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"browserName", "voxadeo"},
                   {"webkitgtk:browserOptions", {{"binary", binary_}, {"args", {"--automation"}}}}}}}}};
  auto answer = http("POST", base_ + "/session", caps);
  if (answer.status != 200) throw std::runtime_error("cannot create a session: " + answer.body.dump());
  std::string session = answer.body["value"]["sessionId"];
  // Posted directly and not through run(), which would throw: an error while the page is still
  // loading just means not ready yet. The check is pasted after "return", so it must be a single
  // expression.
  bool ready = wait_until([&] {
    auto r = http("POST", base_ + "/session/" + session + "/execute/sync",
                  Json{{"script", "return " + ready_check + ";"}, {"args", Json::array()}});
    return r.status == 200 && r.body["value"] == true;
  });
  if (!ready) throw std::runtime_error("the test page did not get ready");
  return session;
}

void WebDriver::end_session(const std::string& session) { (void)http("DELETE", base_ + "/session/" + session); }

Json WebDriver::run_async(const std::string& session, const std::string& body) {
  // WebDriver passes its callback as the last argument. An exception in the body is handed to that
  // callback as an object with "thrown" and "type"; otherwise done would not be called and the
  // request would wait for its timeout.
  const std::string script = "const done = arguments[arguments.length - 1];\n(async () => {\n" + body +
                             "\n})().catch((e) => done({thrown: String(e), type: typeof e}));";
  auto answer =
      http("POST", base_ + "/session/" + session + "/execute/async", Json{{"script", script}, {"args", Json::array()}});
  if (answer.status != 200) throw std::runtime_error("script failed: " + answer.body.dump());
  return answer.body["value"];
}

Json WebDriver::run(const std::string& session, const std::string& body) {
  auto answer =
      http("POST", base_ + "/session/" + session + "/execute/sync", Json{{"script", body}, {"args", Json::array()}});
  if (answer.status != 200) throw std::runtime_error("script failed: " + answer.body.dump());
  return answer.body["value"];
}

std::string WebDriver::find(const std::string& session, const std::string& xpath) {
  auto answer = http("POST", base_ + "/session/" + session + "/element", Json{{"using", "xpath"}, {"value", xpath}});
  if (answer.status != 200 || !answer.body["value"].is_object()) return {};
  // The standard wraps an element id in an object under a fixed key that starts with "element-",
  // so the prefix is enough to find it.
  for (const auto& [key, id] : answer.body["value"].items()) {
    if (key.starts_with("element-")) return id.get<std::string>();
  }
  return {};
}

bool WebDriver::click(const std::string& session, const std::string& element) {
  // The protocol wants a JSON object as the body of a POST, even when there is nothing to say.
  return http("POST", base_ + "/session/" + session + "/element/" + element + "/click", Json::object()).status == 200;
}

bool WebDriver::type(const std::string& session, const std::string& element, const std::string& text) {
  return http("POST", base_ + "/session/" + session + "/element/" + element + "/value", Json{{"text", text}}).status ==
         200;
}

bool WebDriver::clear(const std::string& session, const std::string& element) {
  return http("POST", base_ + "/session/" + session + "/element/" + element + "/clear", Json::object()).status == 200;
}

bool WebDriver::press(const std::string& session, const std::string& key) {
  // Key down and key up travel in one request, so the key is not left pressed between two calls.
  const Json actions = {
      {"actions",
       {{{"type", "key"},
         {"id", "keyboard"},
         {"actions", {{{"type", "keyDown"}, {"value", key}}, {{"type", "keyUp"}, {"value", key}}}}}}}};
  return http("POST", base_ + "/session/" + session + "/actions", actions).status == 200;
}

bool WebDriver::resize(const std::string& session, int width, int height) {
  return http("POST", base_ + "/session/" + session + "/window/rect", Json{{"width", width}, {"height", height}})
             .status == 200;
}

std::string WebDriver::screenshot_png(const std::string& session) {
  // WebKit's driver takes the picture at the page's next painted frame. A
  // page where nothing moves paints none, and the request then waits until
  // it times out: a one-pixel mark, all but transparent, changes at each
  // frame for about a second so that frames come.
  (void)run(session, R"(
    const mark = document.createElement("div");
    mark.setAttribute("aria-hidden", "true");
    mark.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0.01";
    document.documentElement.appendChild(mark);
    let frame = 0;
    const step = () => {
      mark.style.background = frame % 2 ? "#000" : "#fff";
      if (++frame < 60) requestAnimationFrame(step);
      else mark.remove();
    };
    requestAnimationFrame(step);
    return null;
  )");
  auto answer = http("GET", base_ + "/session/" + session + "/screenshot");
  if (answer.status != 200 || !answer.body["value"].is_string()) return {};
  const std::string& text = answer.body["value"].get_ref<const std::string&>();
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string png;
  unsigned bits = 0;
  int count = 0;
  // Base64 decoding: each character adds six bits, and a byte is taken from the top once eight are
  // there. For "TW" the values 19 and 22 give 12 bits, 1238; shifted right by 4 this is 77, the
  // letter M, and 4 bits wait for the next character. Older bits that shift out of the top are
  // already written.
  for (char c : text) {
    const auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) continue;  // padding and line breaks
    bits = (bits << 6) | static_cast<unsigned>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      png.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return png;
}

LoopbackListener::LoopbackListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  ::listen(fd_, 16);
  // Started last, because the thread reads fd_ and needs it bound and listening.
  thread_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit lets the loop notice a stop request when nobody connects; a plain accept
      // would block the join in the destructor.
      if (::poll(&p, 1, 100) > 0) {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client >= 0) {
          ++connections_;
          ::close(client);
        }
      }
    }
  });
}

LoopbackListener::~LoopbackListener() {
  thread_.request_stop();
  // The thread has to end before the descriptor is closed, since it still polls it.
  thread_.join();
  ::close(fd_);
}

Geometry window_geometry(const std::string& id) {
  Geometry g;
  std::istringstream in(run_tool({"xwininfo", "-id", id}));
  std::string line;
  auto value = [](const std::string& l) { return std::atoi(l.substr(l.find(':') + 1).c_str()); };
  while (std::getline(in, line)) {
    // "Absolute" picks the position on the screen; xwininfo also prints one relative to the parent
    // window. The number is what follows the first colon. A line that is missing, or a tool that
    // fails, leaves the field at -1.
    if (line.find("Absolute upper-left X:") != std::string::npos) g.x = value(line);
    if (line.find("Absolute upper-left Y:") != std::string::npos) g.y = value(line);
    if (line.find("  Width:") != std::string::npos) g.width = value(line);
    if (line.find("  Height:") != std::string::npos) g.height = value(line);
  }
  return g;
}

std::string find_window(const std::string& title) {
  // With --sync xdotool waits for a match with no limit of its own, so timeout ends it after 30 s.
  // That counts as a failure, and run_tool then gives "".
  std::string out = run_tool({"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--name", title});
  return out.substr(0, out.find('\n'));
}

}  // namespace voxadeo::testing
