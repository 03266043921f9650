// The window against Chromium --app showing the same built front end on the
// same X display, side by side in one run: launch to the page's load event,
// proportional memory (PSS) of all the window's processes at rest, the
// window's CPU at rest (10 s on the main screen), and 1000
// sequential bridge calls. Prints its figures; needs DISPLAY.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "bench_support.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "window/window_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using voxadeo::testing::TempDir;

// Both windows get the same pause between their load event and the memory reading, so neither is
// measured in an earlier state than the other.
constexpr auto kRest = std::chrono::seconds(4);

// A child started with its standard error on a pipe we read line by line.
struct Child {
  // A pid of -1 marks a child that was not started.
  pid_t pid = -1;
  // The struct does not close this descriptor; the background thread that drains the pipe takes it
  // over and closes it.
  int err_fd = -1;
};

// The env list is the child's whole environment, not an addition to ours, so callers pass a
// complete one. The program is looked up on PATH when its name has no slash.
Child start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the started program, and out of children
  // started later. The copy made by dup2 on standard error does not carry the flag, so the program
  // keeps that one alone.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    // Standard output is discarded; only standard error carries what the bench waits for.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    // The arrays only point into the strings of args and env, which the child has as its own copy
    // after the fork. Both must end with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its write end by now; otherwise reading would never reach end of file
  // after the child exits.
  return {pid, fds[0]};
}

// Reads standard error until a line contains `needle`; the rest is drained
// in the background so the child never blocks on a full pipe.
bool wait_for_line(Child& child, const std::string& needle) {
  // The text is accumulated, so a needle split over two reads, such as "Page lo" and "aded", is
  // still found.
  std::string buffer;
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(child.err_fd, chunk, sizeof(chunk));
    // End of file or a read error before the needle gives false. There is no time limit: the wait
    // lasts as long as the child keeps the pipe open and silent.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (buffer.find(needle) != std::string::npos) break;
  }
  // The descriptor is captured by value because the thread may outlive the Child. It ends when the
  // last process holding the write end exits.
  std::thread([fd = child.err_fd] {
    char sink[4096];
    while (::read(fd, sink, sizeof(sink)) > 0) {}
    ::close(fd);
  }).detach();
  return true;
}

// One snapshot of /proc, each process mapped to its parent. Processes may come and go while it is
// taken.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = ::readdir(proc)) {
    // Names that are not numbers, such as "self" or "meminfo", give 0 and are skipped.
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // The process may have exited since its entry was listed.
    if (!std::getline(stat, line)) continue;
    // The name in parentheses may itself hold spaces or parentheses, so the last one is searched
    // for. In "42 (a) b) S 7" the text two characters after it is "S 7": the state, then the
    // parent.
    auto close = line.rfind(')');
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    out[pid] = ppid;
  }
  ::closedir(proc);
  return out;
}

// Collects the root and its descendants from a single snapshot, repeating passes until one adds
// nothing. One pass is not enough, since the map goes by pid and a child may have a lower number
// than its parent: with 950 under root 900 and 120 under 950, the first pass adds 950 and the
// second 120. The root is in the result even if it no longer exists.
std::set<pid_t> tree(pid_t root) {
  auto all = parents();
  std::set<pid_t> out{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (auto [pid, ppid] : all) {
      if (out.contains(ppid) && !out.contains(pid)) {
        out.insert(pid);
        grew = true;
      }
    }
  }
  return out;
}

// PSS in KiB summed over the process and every descendant.
long pss_kib(pid_t root, int* processes) {
  // PSS divides each shared page among the processes that map it, so the sum over the tree does
  // not count shared libraries several times, as a sum of resident sizes would.
  long total = 0;
  auto pids = tree(root);
  *processes = static_cast<int>(pids.size());
  // A process that has gone, or whose file cannot be read, adds nothing but still counts in the
  // number of processes.
  for (pid_t pid : pids) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value;
    std::string unit;
    // Reads the first word of each line and drops the rest until the key matches. The comparison
    // is exact, so "Pss_Anon:" and its like are not added as well. The first line, an address
    // range, is dropped the same way.
    while (rollup >> key) {
      if (key == "Pss:") {
        rollup >> value >> unit;
        total += value;
        break;
      }
      std::getline(rollup, unit);
    }
  }
  return total;
}

// Asks the process to end, waits for it, and forces it if it does not. Since the child is reaped
// here, a pid must not be passed twice.
void stop(pid_t pid) {
  // Taken before the signal: once the root has exited, its children get another parent and could
  // no longer be found from it.
  auto pids = tree(pid);
  ::kill(pid, SIGTERM);
  int status = 0;
  // 100 tries of 100 ms give the process about 10 s to end by itself; the last try kills it and
  // then waits without a limit.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (i == 99) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  for (pid_t p : pids) ::kill(p, SIGKILL);  // stragglers only; the tree is ours
}

// What one launch of either window gives. Memory is summed over the process tree, and processes is
// the size of that tree.
struct Sample {
  double launch_s = 0;
  double pss_mib = 0;
  int processes = 0;
};

// The launch ends when the application writes "Page loaded" to its standard error; without that
// line the round gives no sample.
std::optional<Sample> measure_voxadeo(const std::vector<std::string>& env) {
  Sample s;
  // Taken before the fork, so creating the process and loading the program count in the launch.
  auto t0 = Clock::now();
  Child child = start({VOXADEO_APP_PATH}, env);
  if (!wait_for_line(child, "Page loaded")) return std::nullopt;
  s.launch_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(kRest);
  // KiB to MiB; the same call fills in the number of processes.
  s.pss_mib = static_cast<double>(pss_kib(child.pid, &s.processes)) / 1024.0;
  stop(child.pid);
  return s;
}

// CPU time (user + system) of one process, in clock ticks, and its name.
struct CpuTicks {
  // The kernel keeps at most 15 characters of a process name, which matters wherever it is
  // compared.
  std::string name;
  long long ticks = 0;
};

// The ticks are totals since each process started, so a single reading says nothing about the
// present: callers take two and subtract.
std::map<pid_t, CpuTicks> cpu_ticks(pid_t root) {
  std::map<pid_t, CpuTicks> out;
  for (pid_t pid : tree(root)) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The name lies between the first opening and the last closing parenthesis, whatever it
    // contains; the fields after it can then be counted by spaces.
    const auto open = line.find('('), close = line.rfind(')');
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields 3 to 13, then utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) rest >> field;
    rest >> utime >> stime;
    out[pid] = {line.substr(open + 1, close - open - 1), utime + stime};
  }
  return out;
}

// The window's CPU at rest: 10 s on the main screen, nothing happening, the
// window focused (the page pauses what moves when it is not). Percent of one
// core for the application process, the web process and the network process.
void cpu_at_rest(const std::vector<std::string>& base_env) {
  // By default the normal build is measured in the given environment; the variable below replaces
  // the program and its arguments and adds to a copy of that environment.
  std::vector<std::string> args{VOXADEO_APP_PATH};
  std::vector<std::string> env = base_env;
  std::string what = "build/bin/voxadeo";
  // The same measure on another build of the front end (a folder like
  // ui/dist), through the automation build, to compare two versions. That
  // build reads its assets from the folder only when started for automation.
  if (const char* assets = std::getenv("VOXADEO_BENCH_REST_ASSETS"); assets != nullptr && *assets != '\0') {
    args = {VOXADEO_AUTOMATION_APP_PATH, "--automation"};
    env.push_back(std::string("VOXADEO_TEST_ASSETS_DIR=") + assets);
    what = assets;
  }
  Child child = start(args, env);
  if (!wait_for_line(child, "Page loaded")) {
    std::printf("  CPU at rest            failed: the window did not load\n");
    stop(child.pid);
    return;
  }
  // The FFmpeg check, the main screen's entrance and the engine's own
  // settling after a load (compiling, collecting), then focus as a person's
  // window would have it.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  (void)voxadeo::Process::run({.program = "xdotool",
                               .args = {"search", "--onlyvisible", "--name", "^Voxadeo$", "windowfocus", "--sync"},
                               .stdout_mode = voxadeo::OutputMode::Null,
                               .stderr_mode = voxadeo::OutputMode::Null});
  // Leaves the page a moment to react to the focus change before the first reading.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  constexpr auto kWindow = std::chrono::seconds(10);
  // The readings enclose the pause: the first is complete before the clock starts, and the second
  // is taken before the clock is read again.
  const auto before = cpu_ticks(child.pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(kWindow);
  const auto after = cpu_ticks(child.pid);
  // The elapsed time is measured rather than taken as 10 s, since the pause may overrun on a busy
  // machine and the second reading takes time too.
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  stop(child.pid);
  // Turns ticks into percent of one core: with 100 ticks a second over 10 s, one tick is 100 /
  // (100 x 10) = 0.1 %, which is also the finest step the figure can show.
  const double per_tick = 100.0 / (static_cast<double>(::sysconf(_SC_CLK_TCK)) * seconds);
  double app = 0, web = 0, network = 0;
  for (const auto& [pid, now] : after) {
    // A process that started during the pause has no earlier reading, so all its ticks belong to
    // the period. One that ended during it is not in the second reading and adds nothing.
    const auto then = before.find(pid);
    const double used = static_cast<double>(now.ticks - (then != before.end() ? then->second.ticks : 0)) * per_tick;
    if (pid == child.pid)
      app += used;
    else if (now.name.starts_with("WebKitWebProces"))
      web += used;
    else if (now.name.starts_with("WebKitNetworkPr"))
      network += used;
  }
  // The two WebKit names above are cut to the kernel's 15 characters, which is why they look
  // incomplete; written in full they would match nothing.
  const double all = app + web + network;
  std::printf(
      "  CPU at rest (%.0f s)     application %.2f %%   web %.2f %%   network %.2f %%   all %.2f %% of one core "
      "(target <= 1 %%; %s)\n",
      seconds, app, web, network, all, what.c_str());
  voxadeo::bench::summary_row("window: CPU at rest, all processes", voxadeo::bench::figure("%.2f %% of a core", all),
                              "<= 1 %", all <= 1.0);
}

// The mutex, condition and flag are shared with the HTTP handler in main, which sets the flag when
// the page's script reports its load event. The server must therefore be running, and only one
// measurement may use them at a time.
std::optional<Sample> measure_chromium(const std::vector<std::string>& env, int port, std::mutex& m,
                                       std::condition_variable& cv, bool& loaded) {
  Sample s;
  // A new profile for each launch keeps an earlier round's cache out, and keeps Chromium from
  // handing the page to an instance already running on the same profile. Declared before the
  // child, it lasts until the browser has been stopped.
  TempDir profile;
  {
    // Cleared before the launch, or the report of the previous round would end this one at once.
    std::lock_guard lock(m);
    loaded = false;
  }
  auto t0 = Clock::now();
  Child child = start({"chromium", "--app=http://127.0.0.1:" + std::to_string(port) + "/", "--no-sandbox",
                       "--user-data-dir=" + profile.path().string(), "--no-first-run", "--no-default-browser-check",
                       "--disable-background-networking", "--disable-component-update", "--disable-sync",
                       "--password-store=basic", "--window-size=1280,900", "--ozone-platform=x11"},
                      env);
  std::unique_lock lock(m);
  // The flag is tested before waiting as well, so a report that came in before this line is not
  // missed, and a spurious wake-up does not end the wait. After 60 s the round is given up.
  if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return loaded; })) {
    // Released before stopping, which can take seconds, so that the handler is not held up on the
    // mutex meanwhile.
    lock.unlock();
    stop(child.pid);
    return std::nullopt;
  }
  lock.unlock();
  s.launch_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Chromium's messages are not searched, just discarded, so that the pipe does not fill up while
  // the window rests.
  std::thread([fd = child.err_fd] {
    char sink[4096];
    while (::read(fd, sink, sizeof(sink)) > 0) {}
    ::close(fd);
  }).detach();
  std::this_thread::sleep_for(kRest);
  s.pss_mib = static_cast<double>(pss_kib(child.pid, &s.processes)) / 1024.0;
  stop(child.pid);
  return s;
}

using voxadeo::bench::median;

// The bytes are returned unchanged; a file that cannot be opened gives an empty string.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A burst of 1000 "processing-stage" events while the real front end shows
// a run in progress (the stand-in holds the transcription, so the progress
// panel stays): from the last event's arrival in the page to its percentage
// on screen, the burst's length, and the longest gap between two frames
// while it lasts (input waits at most that long).
void burst_to_screen(const std::string& dist) {
  using voxadeo::testing::Json;
  // Holds the clip, the output and the application's data, state and temporary files, so the run
  // neither reads nor changes the user's own settings.
  TempDir dir;
  auto standin = voxadeo::testing::Standin::start();
  if (!standin) {
    std::printf("  1000-event burst       failed: %s\n", standin.error().message.c_str());
    return;
  }
  const std::string key = "sk-bench-burst";
  (void)standin->script({{"api_key", key}, {"responses", {{"transcriptions", {{{"action", "hang"}, {"times", 0}}}}}}});
  const auto video = dir / "clip.mp4";
  // A real two-second clip with picture and sound, so that there is a proper video file to drop on
  // the window.
  auto made = voxadeo::Process::run(
      {.program = "ffmpeg", .args = {"-nostdin",  "-loglevel",   "error",   "-y",
                                     "-f",        "lavfi",       "-i",      "testsrc=size=320x240:rate=25:duration=2",
                                     "-f",        "lavfi",       "-i",      "sine=duration=2",
                                     "-c:v",      "libx264",     "-preset", "veryfast",
                                     "-pix_fmt",  "yuv420p",     "-c:a",    "aac",
                                     "-shortest", video.string()}});
  // Keys are kept per service: stored for the one the window will call.
  auto stored = voxadeo::Process::run(
      {.program = "sh",
       .args = {"-c", "printf %s \"$1\" | VOXADEO_API_BASE_URL=\"$3\" \"$2\" invoke set_api_key -", "sh",
                Json{{"apiKey", key}}.dump(), VOXADEO_CLI_PATH, standin->base_url()}});
  // Each step must have been started and have ended with success. For the shell pipeline the
  // status is that of its last command, the program that stores the key. The JSON, the program's
  // path and the address reach the shell as positional parameters, so their characters need no
  // quoting.
  if (!made || !made->success() || !stored || !stored->success()) {
    std::printf("  1000-event burst       failed: cannot prepare the video or the key\n");
    return;
  }
  std::filesystem::create_directories(dir / "data" / "com.voxadeo.app");
  std::filesystem::create_directories(dir / "out");
  // The temporary stream is closed at the end of the statement, so the settings are complete on
  // disk before the window starts.
  std::ofstream(dir / "data" / "com.voxadeo.app" / "settings.json")
      << Json{{"output_dir", (dir / "out").string()}}.dump();
  try {
    voxadeo::testing::WebDriver driver({"VOXADEO_TEST_ASSETS_DIR=" + dist,
                                        "VOXADEO_API_BASE_URL=" + standin->base_url(),
                                        "XDG_DATA_HOME=" + (dir / "data").string(),
                                        "XDG_STATE_HOME=" + (dir / "state").string(), "TMPDIR=" + dir.path().string()});
    // The settings button in the condition shows that the front end has drawn its interface, and
    // not merely that the document has loaded.
    std::string session = driver.start_session(
        "document.readyState === 'complete' && !!document.querySelector('button[aria-label=\"Paramètres\"]')");
    // The video arrives as a drop would bring it; the run starts from its button.
    auto started = driver.run_async(session, R"(
      const b = window.__VOXADEO__;
      // Each wait ends well within the script's own 30 s, so that a set-up
      // that goes wrong says where.
      const until = async (test) => { for (let i = 0; i < 160 && !test(); i++) await new Promise((r) => setTimeout(r, 50)); return test(); };
      if (!await until(() => document.body.innerText.includes("Clé API configurée"))) return done("the window shows no saved key");
      await b.invoke("shell:event.emit", {event: "voxadeo://drop", payload: {paths: [)" +
                                                 Json(video.string()).dump() + R"(], position: {x: 1, y: 1}}});
      const start = () => [...document.querySelectorAll("button")].find((e) => e.textContent.includes("Lancer la traduction"));
      if (!await until(() => start() && !start().disabled)) return done("the start button stays disabled");
      start().click();
      const transcribing = await until(() => document.querySelector("[role=progressbar]")?.getAttribute("aria-valuenow") === "30");
      done(transcribing ? true : "the run did not reach the transcription");
    )");
    // The script answers true, or a text naming the step that did not come about. Throwing that
    // text leads to the same handler as a failure of the driver, which also writes the summary
    // row.
    if (started != true) {
      throw std::runtime_error(started.is_string() ? started.get<std::string>() : "the run did not start");
    }
    // The listener and the observer are in place before the first event is sent, so neither can
    // miss the last one. All times come from the page's own clock: toScreen is the frame after
    // "99%" appears minus the arrival of the thousandth event. Progress cycles through 0 to 98,
    // and event 998 carries 998 % 99 = 8, so the final 99.4 is always a visible change.
    auto figures = driver.run_async(session, R"(
      const b = window.__VOXADEO__;
      const N = 1000;
      const percent = () => document.querySelector(".progress-panel__percent")?.textContent;
      let arrived = 0, lastAt = 0;
      await b.listen("processing-stage", () => { if (++arrived === N) lastAt = performance.now(); });
      // Frames are watched once every event has been sent: the page's own
      // sending loop is the benchmark's load, not the front end's work.
      let worstGap = 0, previous = 0, framing = true;
      const frame = (t) => { worstGap = Math.max(worstGap, t - previous); previous = t; if (framing) requestAnimationFrame(frame); };
      const shown = new Promise((resolve) => {
        new MutationObserver(() => {
          if (percent() === "99% effectué") requestAnimationFrame(() => resolve(performance.now()));
        }).observe(document.body, {childList: true, subtree: true, characterData: true});
      });
      const sentAt = performance.now();
      const sends = [];
      // 0..98 over and over, then 99.4: 99 can only come from the last event.
      for (let i = 0; i < N; i++) {
        const progress = i === N - 1 ? 99.4 : i % 99;
        sends.push(b.invoke("shell:event.emit", {event: "processing-stage",
          payload: {stage: "translating", progress, message: "Translating segments..."}}));
      }
      const sendingMs = performance.now() - sentAt;
      previous = performance.now();
      requestAnimationFrame(frame);
      await Promise.all(sends);
      // Well within the script's own 30 s: a value that never shows is a figure too.
      const shownAt = await Promise.race([shown, new Promise((r) => setTimeout(() => r(-1), 10000))]);
      await new Promise((r) => requestAnimationFrame(r));
      framing = false;
      done({arrived, sendingMs, burst: lastAt - sentAt, toScreen: shownAt < 0 ? -1 : shownAt - lastAt, worstGap, final: percent()});
    )");
    // The same burst under a name the front end does not listen to: what the
    // bridge's calls and deliveries cost without any drawing.
    auto bare = driver.run_async(session, R"(
      const b = window.__VOXADEO__;
      const N = 1000;
      let arrived = 0, lastAt = 0, resolveLast;
      const last = new Promise((r) => { resolveLast = r; });
      await b.listen("bench-burst", () => { if (++arrived === N) { lastAt = performance.now(); resolveLast(); } });
      let worstGap = 0, previous = 0, framing = true;
      const frame = (t) => { worstGap = Math.max(worstGap, t - previous); previous = t; if (framing) requestAnimationFrame(frame); };
      const sentAt = performance.now();
      const sends = [];
      for (let i = 0; i < N; i++) sends.push(b.invoke("shell:event.emit", {event: "bench-burst", payload: {progress: i}}));
      previous = performance.now();
      requestAnimationFrame(frame);
      await Promise.all(sends);
      await last;
      await new Promise((r) => requestAnimationFrame(r));
      framing = false;
      done({burst: lastAt - sentAt, worstGap});
    )");
    driver.end_session(session);
    std::printf(
        "  1000-event burst       %d events in %.0f ms (sending them took %.0f ms); last one on screen %.1f ms "
        "after its arrival (shows \"%s\"); longest gap between frames after sending %.0f ms\n",
        figures["arrived"].get<int>(), figures["burst"].get<double>(), figures["sendingMs"].get<double>(),
        figures["toScreen"].get<double>(),
        figures["final"].is_string() ? figures["final"].get<std::string>().c_str() : "nothing",
        figures["worstGap"].get<double>());
    // Set beside the line above, this separates the cost of the bridge from that of drawing.
    std::printf("  same burst, not drawn  %.0f ms; longest gap between frames %.0f ms\n", bare["burst"].get<double>(),
                bare["worstGap"].get<double>());
    // -1 when the value did not show within the page's 10 s wait. That is below 50, so the target
    // needs the separate test for zero or more.
    const double to_screen = figures["toScreen"].get<double>();
    // The percentage read at the very end, or null if the panel is gone; the comparison is then
    // false and the row says "never shown".
    const bool last_shown = figures["final"] == "99% effectué";
    voxadeo::bench::summary_row("window: 1000-event burst, last value on screen after its arrival",
                                last_shown ? voxadeo::bench::figure("%.1f ms", to_screen) : "never shown", "<= 50 ms",
                                last_shown && to_screen >= 0 && to_screen <= 50);
  } catch (const std::exception& e) {
    std::printf("  1000-event burst       failed: %s\n", e.what());
    voxadeo::bench::summary_row("window: 1000-event burst, last value on screen after its arrival", "failed",
                                "<= 50 ms", false);
  }
}

}  // namespace

// Runs launch and memory against Chromium first, then CPU at rest, the bridge calls and the burst,
// one after the other so that they do not load each other. A missed target shows in the printed
// lines and summary rows but not in the exit code; 2 is returned when there is no display.
int main() {
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "window_bench needs DISPLAY (run it through scripts/bench.sh)\n");
    return 2;
  }
  // The source folder is fixed when the bench is compiled, and the front end must already be built
  // there.
  const std::string dist = std::string(VOXADEO_SOURCE_DIR) + "/ui/dist";
  // VOXADEO_BENCH_ONLY=burst measures the event burst alone (no Chromium).
  if (const char* only = std::getenv("VOXADEO_BENCH_ONLY"); only != nullptr && std::string(only) == "burst") {
    burst_to_screen(dist);
    return 0;
  }
  // VOXADEO_BENCH_ONLY=rest measures the CPU at rest alone.
  if (const char* only = std::getenv("VOXADEO_BENCH_ONLY"); only != nullptr && std::string(only) == "rest") {
    cpu_at_rest(voxadeo::testing::environment_with({"GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1"}));
    return 0;
  }
  // A value that is not a number counts as 0: there are then no rounds after the warm-up, and the
  // medians are 0.
  const int rounds = std::getenv("VOXADEO_BENCH_ROUNDS") ? std::atoi(std::getenv("VOXADEO_BENCH_ROUNDS")) : 3;
  auto env = voxadeo::testing::environment_with({"GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1"});

  // Chromium gets the same files over loopback HTTP, plus one script that
  // reports the load event back to us.
  std::mutex m;
  // Declared before the server, whose handler refers to them, and so destroyed after it.
  std::condition_variable cv;
  bool loaded = false;
  httplib::Server server;
  TempDir served;
  // A copy is served because index.html is changed below; the built front end itself, which the
  // other measurements load, stays as it is.
  std::filesystem::copy(dist, served.path(), std::filesystem::copy_options::recursive);
  std::string index = read_all(dist + "/index.html");
  // 7 is the length of "</head>", which is put back after the new script tag. Being in the head,
  // the script registers its listener before the load event fires.
  index.replace(index.find("</head>"), 7, "<script src=\"/__bench.js\"></script></head>");
  std::ofstream(served / "index.html", std::ios::trunc) << index;
  std::ofstream(served / "__bench.js") << "addEventListener('load', () => fetch('/__loaded'));";
  // Runs on a thread of the server while measure_chromium waits on the main one.
  server.Get("/__loaded", [&](const httplib::Request&, httplib::Response& res) {
    {
      // The flag changes under the same mutex the waiting side holds while testing it; otherwise
      // the notification could fall between its test and its sleep and be lost.
      std::lock_guard lock(m);
      loaded = true;
    }
    cv.notify_all();
    res.set_content("", "text/plain");
  });
  server.set_mount_point("/", served.path().string());
  // The system picks a free port, and binding before the serving thread starts makes the number
  // known before the first browser is launched.
  const int port = server.bind_to_any_port("127.0.0.1");
  // Blocks in its own thread until server.stop() is called after the last round.
  std::thread serving([&] { server.listen_after_bind(); });

  // Only successful launches are added, so a median may rest on fewer figures than there were
  // rounds.
  std::vector<double> vox_launch, vox_pss, chr_launch, chr_pss;
  int vox_procs = 0, chr_procs = 0;
  // Warm both from disk once so neither pays the first cold start alone.
  (void)measure_voxadeo(env);
  (void)measure_chromium(env, port, m, cv, loaded);
  // The two windows take turns within each round, so a change in the machine's load falls on both
  // rather than on one alone.
  for (int i = 0; i < rounds; ++i) {
    if (auto s = measure_voxadeo(env)) {
      vox_launch.push_back(s->launch_s);
      vox_pss.push_back(s->pss_mib);
      // The number of processes printed is that of the last successful round, not a median.
      vox_procs = s->processes;
    }
    if (auto s = measure_chromium(env, port, m, cv, loaded)) {
      chr_launch.push_back(s->launch_s);
      chr_pss.push_back(s->pss_mib);
      chr_procs = s->processes;
    }
  }
  server.stop();
  // The thread must have ended before the server it refers to is destroyed, and destroying a
  // thread that was not joined would end the program.
  serving.join();

  std::printf("window_bench: %d rounds, medians, same Xvfb, same front end (ui/dist)\n", rounds);
  double load[3] = {0, 0, 0};
  // The call returns how many averages it filled in, or -1 on failure; only the first, over one
  // minute, is printed.
  if (::getloadavg(load, 3) < 1) load[0] = 0;
  std::printf("  machine load average   %.2f (2 cores are shared; absolute times grow with it, ratios hold better)\n",
              load[0]);
  // A median is 0 when no round succeeded, so the ratio is then given as 0 instead of being
  // divided by zero.
  std::printf(
      "  launch to load event   voxadeo %.3f s   chromium --app %.3f s   ratio %.2f   (target: voxadeo <= 0.5 s)\n",
      median(vox_launch), median(chr_launch), median(chr_launch) > 0 ? median(vox_launch) / median(chr_launch) : 0.0);
  std::printf(
      "  PSS at rest            voxadeo %.1f MiB (%d processes)   chromium %.1f MiB (%d processes)   "
      "ratio %.2f (target <= 0.75)\n",
      median(vox_pss), vox_procs, median(chr_pss), chr_procs,
      median(chr_pss) > 0 ? median(vox_pss) / median(chr_pss) : 0.0);
  voxadeo::bench::summary_row("window: launch to load event", voxadeo::bench::figure("%.3f s", median(vox_launch)),
                              "<= 0.5 s", median(vox_launch) <= 0.5);
  // 200 MiB against 320 MiB gives 0.63, which meets the target. 0 stands for a missing
  // measurement, which is why the row also asks for more than 0.
  const double pss_ratio = median(chr_pss) > 0 ? median(vox_pss) / median(chr_pss) : 0.0;
  voxadeo::bench::summary_row("window: PSS at rest against Chromium", voxadeo::bench::figure("%.2f", pss_ratio),
                              "<= 0.75", pss_ratio > 0 && pss_ratio <= 0.75);
  // Measured after the server has stopped and the last Chromium is gone, so neither takes
  // processor time during the reading.
  cpu_at_rest(env);

  // 1000 sequential calls from the real front end's page, through the
  // automation mode: a core command (a worker per call) and a built-in one.
  try {
    voxadeo::testing::WebDriver driver({"VOXADEO_TEST_ASSETS_DIR=" + dist});
    std::string session = driver.start_session("document.readyState === 'complete' && !!window.__VOXADEO__");
    // The front end's first screen against the page's load event, from the
    // page's own timeline (navigation start = 0). The session may be ready
    // before the first paint is recorded: it is awaited (5 s at most).
    auto paint = driver.run_async(session, R"(
      const nav = performance.getEntriesByType("navigation")[0];
      let reported = false;
      const report = (fcp) => {
        if (reported) return;
        reported = true;
        done({load: nav ? nav.loadEventEnd : -1, paint: fcp ? fcp.startTime : -1});
      };
      const first = () => performance.getEntriesByName("first-contentful-paint")[0];
      if (first()) {
        report(first());
      } else {
        new PerformanceObserver((list, observer) => {
          const fcp = list.getEntriesByName("first-contentful-paint")[0];
          if (fcp) { observer.disconnect(); report(fcp); }
        }).observe({type: "paint", buffered: true});
        setTimeout(() => report(first()), 5000);
      }
    )");
    // Milliseconds since navigation start; the script gives -1 for a figure the web view did not
    // provide.
    const double load_ms = paint["load"].get<double>(), paint_ms = paint["paint"].get<double>();
    if (paint_ms >= 0 && load_ms >= 0) {
      std::printf(
          "  first screen drawn     %.0f ms after navigation start, load event at %.0f ms: %+.0f ms from the "
          "load event (target <= 300 ms)\n",
          paint_ms, load_ms, paint_ms - load_ms);
      // The sign is kept: a paint at 420 ms and a load event at 300 ms give +120 ms, while a
      // negative figure means that the screen was drawn before the load event.
      voxadeo::bench::summary_row("window: first screen after the load event",
                                  voxadeo::bench::figure("%+.0f ms", paint_ms - load_ms), "<= 300 ms",
                                  paint_ms - load_ms <= 300);
    } else {
      std::printf("  first screen drawn     not reported by the web view (paint %.0f, load %.0f)\n", paint_ms, load_ms);
    }
    // Each call is awaited before the next, so a total is 1000 full round trips and not a burst.
    // The empty path may make the core command fail; the error is swallowed because the trip is
    // what is timed.
    auto figures = driver.run_async(session, R"(
      const b = window.__VOXADEO__;
      let t = performance.now();
      for (let i = 0; i < 1000; i++) { try { await b.invoke("validate_video_file", {videoPath: ""}); } catch (e) {} }
      const core = performance.now() - t;
      t = performance.now();
      for (let i = 0; i < 1000; i++) await b.invoke("shell:event.emit", {event: "bench", payload: i});
      const builtin = performance.now() - t;
      done({core, builtin});
    )");
    driver.end_session(session);
    // Each total is in milliseconds for 1000 calls, so 850 ms is 0.85 ms a call.
    std::printf("  1000 sequential calls  core command %.0f ms (%.2f ms each)   built-in %.0f ms (%.2f ms each)\n",
                figures["core"].get<double>(), figures["core"].get<double>() / 1000, figures["builtin"].get<double>(),
                figures["builtin"].get<double>() / 1000);
  } catch (const std::exception& e) {
    // A failure here is printed and does not prevent the burst below, which starts a driver of its
    // own.
    std::printf("  1000 sequential calls  failed: %s\n", e.what());
  }
  burst_to_screen(dist);
  return 0;
}
