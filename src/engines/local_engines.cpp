/*
 * Keeps one pair of server processes alive for the callers that hold leases on it. acquire()
 * records a request under mutex_ and waits on changed_; a single worker thread starts and ends the
 * processes and publishes the endpoints or the failure. Leases and waiting callers keep the pair
 * up, and once both counts are zero an idle time, a stop request or a spoiled lease ends it. The
 * slow work, starting and ending processes, is done with the mutex released, so state has to be
 * read again after each relock.
 */
#include "engines/local_engines.hpp"

#include <sched.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include "base/atomic_file.hpp"
#include "base/logging.hpp"
#include "base/temp_folder.hpp"
#include "engines/engine_process.hpp"

namespace voxadeo::engines {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSpeechProgram = "whisper-server";
constexpr std::string_view kChatProgram = "llama-server";
constexpr std::string_view kSpeechName = "le moteur de transcription (whisper.cpp)";
constexpr std::string_view kChatName = "le moteur de traduction (llama.cpp)";
constexpr auto kPollEvery = std::chrono::milliseconds(50);
// How often an idle worker looks whether an engine ended on its own.
constexpr auto kWatchEvery = std::chrono::seconds(1);

// The whole text must be a number: "90s" and "-1" are ignored with a warning, while an unset or
// empty variable is ignored silently. "0" is accepted, and as the idle time it ends the engines as
// soon as nobody holds or awaits them.
std::optional<long> env_seconds(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  long seconds = 0;
  const std::string_view text(value);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 0) {
    logging::core()->warn("{} is ignored: a whole number of seconds is expected", name);
    return std::nullopt;
  }
  return seconds;
}

// Empty when the link cannot be read; find_engine_programs then ends up with a path relative to
// the current directory.
fs::path own_program_dir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

bool executable(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0; }

// 256 random bits, as hexadecimal: a key no other local user can guess.
Result<std::string> random_key() {
  // A positive result means the library was already initialised, so only a negative one is a
  // failure.
  if (sodium_init() < 0) return fail("libsodium n'a pas pu être initialisée.");
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // Two digits a byte plus the terminating NUL: 32 bytes need 65 characters.
  std::array<char, bytes.size() * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  sodium_memzero(bytes.data(), bytes.size());
  return std::string(hex.data());
}

std::string loopback(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Two different free ports.
Result<std::pair<int, int>> two_ports() {
  auto first = free_loopback_port();
  if (!first) return std::unexpected(first.error());
  // The first port is no longer held when the second is asked for, so the kernel may hand out the
  // same one again.
  for (int tries = 0; tries < 8; ++tries) {
    auto second = free_loopback_port();
    if (!second) return std::unexpected(second.error());
    if (*second != *first) return std::pair{*first, *second};
  }
  return fail("Aucun port libre sur 127.0.0.1.");
}

}  // namespace

// Members are destroyed in reverse order, so both engines end before the folder they work and log
// in goes away. Keep `folder` first.
struct LocalEngines::Running {
  TempFolder folder;  // logs and the key file, private to this user
  Engine speech;
  Engine chat;
  Endpoints endpoints;
};

EngineTimes EngineTimes::from_environment() {
  EngineTimes times;
  if (auto idle = env_seconds("VOXADEO_ENGINES_IDLE_SECONDS")) times.idle = std::chrono::seconds(*idle);
  if (auto start = env_seconds("VOXADEO_ENGINES_START_SECONDS")) times.start_limit = std::chrono::seconds(*start);
  return times;
}

int engine_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // With 16 processors allowed the result is 8; when the affinity cannot be read it is 1.
  const int available = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(available, 1, 8);
}

Result<EnginePrograms> find_engine_programs() {
  fs::path dir;
  if (const char* given = std::getenv("VOXADEO_ENGINES_DIR"); given != nullptr && *given != '\0') {
    dir = given;
  } else {
    // From /opt/app/bin/program this gives /opt/app/libexec/voxadeo.
    dir = own_program_dir().parent_path() / "libexec" / "voxadeo";
  }
  EnginePrograms programs{.speech = dir / kSpeechProgram, .chat = dir / kChatProgram};
  // One missing program is enough to fail, since the two are always started together.
  if (!executable(programs.speech) || !executable(programs.chat)) {
    return fail("Les moteurs locaux ne sont pas installés (whisper-server et llama-server absents de " + dir.string() +
                "). Les paquets .deb et .tar.gz les contiennent ; depuis les sources : ./scripts/build.sh --engines.");
  }
  return programs;
}

// Both engines started and answering, or the failure naming the one that
// did not. `abandoned` ends the wait when nobody wants the engines anymore.
Result<std::unique_ptr<LocalEngines::Running>> LocalEngines::start_both(const EngineSetup& setup,
                                                                        const std::function<bool()>& abandoned,
                                                                        const std::function<void(double)>& progress,
                                                                        std::chrono::seconds limit) {
  // Runs on the worker thread without mutex_, which both callbacks lock themselves. Each early
  // return destroys the locals, so an engine already started is ended again.
  auto folder = TempFolder::create("voxadeo-engines-");
  if (!folder) return std::unexpected(folder.error());
  auto key = random_key();
  if (!key) return std::unexpected(key.error());
  // Given as a file: a command line is readable by every local user.
  const fs::path key_file = folder->path() / "chat.key";
  // Must be on disk before the chat engine starts, which is given its path.
  if (auto written = write_file_atomically(key_file, *key); !written) return std::unexpected(written.error());
  auto ports = two_ports();
  if (!ports) return std::unexpected(ports.error());
  const auto [speech_port, chat_port] = *ports;
  const std::string threads = std::to_string(engine_threads());

  const EngineCommand speech_command{
      .name = std::string(kSpeechName),
      .program = setup.programs.speech,
      .args = {"-m", setup.speech_model.string(), "--host", "127.0.0.1", "--port", std::to_string(speech_port),
               "--inference-path", "/v1/audio/transcriptions", "-t", threads},
      // It serves the files of a folder relative to its own: an empty one.
      .working_dir = folder->path(),
      .log_file = folder->path() / "speech.log",
      .health_url = loopback(speech_port) + "/health",
  };
  const EngineCommand chat_command{
      .name = std::string(kChatName),
      .program = setup.programs.chat,
      .args = {"-m", setup.chat_model.string(), "--alias", "local", "--host", "127.0.0.1", "--port",
               std::to_string(chat_port), "--api-key-file", key_file.string(), "-c", std::to_string(kChatContextTokens),
               "-np", "1", "-t", threads, "--no-webui"},
      .working_dir = folder->path(),
      .log_file = folder->path() / "chat.log",
      .health_url = loopback(chat_port) + "/health",
  };
  // Neither start waits for the other: both models load side by side.
  auto speech = Engine::start(speech_command);
  if (!speech) return std::unexpected(speech.error());
  auto chat = Engine::start(chat_command);
  if (!chat) return std::unexpected(chat.error());
  logging::core()->info("Local engines starting: speech pid {} on port {}, chat pid {} on port {}", speech->pid(),
                        speech_port, chat->pid(), chat_port);

  // One deadline for the pair, not one for each engine.
  const auto deadline = Clock::now() + limit;
  bool speech_ready = false;
  bool chat_ready = false;
  while (!(speech_ready && chat_ready)) {
    if (abandoned()) return fail("Processing cancelled");
    // The pairs carry pointers to the flags, so the loop updates the variables outside it. An
    // engine that has answered once is not asked again.
    for (auto [engine, is_ready] : {std::pair{&*speech, &speech_ready}, std::pair{&*chat, &chat_ready}}) {
      if (*is_ready) continue;
      auto answer = engine->ready();
      if (!answer) return std::unexpected(answer.error());
      *is_ready = *answer;
    }
    progress((speech_ready ? 0.5 : 0.0) + (chat_ready ? 0.5 : 0.0));
    if (speech_ready && chat_ready) break;
    // Tested after a round of questions, so even a limit of 0 asks each engine once. If neither
    // has answered, the speech engine is the one named.
    if (Clock::now() >= deadline) return fail((speech_ready ? *chat : *speech).too_slow(limit));
    std::this_thread::sleep_for(kPollEvery);
  }
  return std::make_unique<LocalEngines::Running>(LocalEngines::Running{
      .folder = std::move(*folder),
      .speech = std::move(*speech),
      .chat = std::move(*chat),
      .endpoints = {.chat_url = loopback(chat_port) + "/v1",
                    .speech_url = loopback(speech_port) + "/v1",
                    .api_key = std::move(*key)},
  });
}

LocalEngines::LocalEngines(EngineTimes times)
    : times_(times), idle_since_(Clock::now()), worker_([this](std::stop_token quit) { work(quit); }) {}

// worker_ is declared last and so destroyed first: its join finishes before the mutex and the
// state the thread uses are gone.
LocalEngines::~LocalEngines() {
  worker_.request_stop();
  changed_.notify_all();
}

// Clearing the other lease's owner makes sure that a moved lease is released once, by its final
// holder.
LocalEngines::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), endpoints_(std::move(other.endpoints_)), spoiled_(other.spoiled_) {}

LocalEngines::Lease::~Lease() {
  if (owner_ != nullptr) owner_->release(spoiled_);
}

void LocalEngines::release(bool spoiled) {
  {
    const std::lock_guard lock(mutex_);
    --leases_;
    // One spoiled lease marks the pair until it ends; a later clean release does not undo it.
    spoiled_ = spoiled_ || spoiled;
    if (leases_ == 0) idle_since_ = Clock::now();
  }
  changed_.notify_all();
}

Result<LocalEngines::Lease> LocalEngines::acquire(const EngineSetup& setup, const std::function<void(double)>& progress,
                                                  std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The ticket tells whether a start attempt counts for this caller. If ticket 4 arrives while an
  // attempt covering up to 3 is running, its failure does not reach ticket 4, which gets an
  // attempt of its own.
  std::uint64_t ticket = ++requests_;
  ++waiting_;
  // The latest caller's choice replaces an earlier one.
  wanted_ = setup;
  changed_.notify_all();
  double shown = -1.0;
  const auto leave = [&] {
    --waiting_;
    changed_.notify_all();
  };
  for (;;) {
    if (ready_ && running_setup_ == setup) {
      // Both counts change under one lock, so the worker cannot see the pair as unused in between.
      --waiting_;
      ++leases_;
      return Lease(this, *ready_);
    }
    if (answered_ >= ticket) {
      if (!failure_.empty()) {
        leave();
        return fail(failure_);
      }
      // Started for this request but stopped or replaced since: again.
      ticket = ++requests_;
      wanted_ = setup;
      changed_.notify_all();
    }
    if (stop.stop_requested()) {
      leave();
      return fail("Processing cancelled");
    }
    if (fraction_ != shown && progress) {
      shown = fraction_;
      // The callback runs unlocked, so it may take its time or call back into this object. The
      // state may have changed meanwhile, hence the recheck from the top.
      lock.unlock();
      progress(shown);
      lock.lock();
      continue;
    }
    // The predicate mirrors the branches above; a new branch needs its condition here too, or the
    // caller sleeps through it. A stop request also ends the wait.
    changed_.wait(lock, stop, [&] {
      return (ready_ && running_setup_ == setup) || answered_ >= ticket || (progress && fraction_ != shown);
    });
  }
}

// Only leaves a request: the worker ends the engines later, and this call does not wait for that.
void LocalEngines::stop() {
  {
    const std::lock_guard lock(mutex_);
    stop_asked_ = true;
  }
  changed_.notify_all();
}

bool LocalEngines::running() const {
  const std::lock_guard lock(mutex_);
  return !pids_.empty();
}

std::vector<int> LocalEngines::pids() const {
  const std::lock_guard lock(mutex_);
  return pids_;
}

std::uint64_t LocalEngines::starts() const {
  const std::lock_guard lock(mutex_);
  return starts_;
}

// Call with mutex_ held. A lease or a waiting caller outweighs every reason to stop, including an
// explicit request.
bool LocalEngines::should_stop(Clock::time_point now) const {
  if (pids_.empty() || leases_ > 0 || waiting_ > 0) return false;
  return stop_asked_ || spoiled_ || now - idle_since_ >= times_.idle;
}

void LocalEngines::work(std::stop_token quit) {
  // Owned by this thread alone; other threads see only the copies published in ready_ and pids_.
  std::unique_ptr<Running> running;
  std::unique_lock lock(mutex_);
  const auto end_running = [&] {
    // Withdrawn before the lock is released, so acquire() cannot lease endpoints of engines that
    // are ending.
    ready_.reset();
    running_setup_.reset();
    pids_.clear();
    spoiled_ = false;
    stop_asked_ = false;
    auto ending = std::move(running);
    lock.unlock();
    ending.reset();
    lock.lock();
    changed_.notify_all();
  };
  const auto needs_start = [&] {
    // No request newer than the last attempt means nothing to do: a failed start is not retried
    // until somebody asks again.
    if (waiting_ == 0 || answered_ >= requests_ || !wanted_) return false;
    // A different setup waits until the last lease on the running pair is gone.
    return !ready_ || (running_setup_ != wanted_ && leases_ == 0);
  };
  while (!quit.stop_requested()) {
    // The timeout matters even without a notification: it lets the check below find an engine that
    // died, and the idle time run out.
    changed_.wait_for(lock, quit, kWatchEvery, [&] { return needs_start() || should_stop(Clock::now()); });
    if (quit.stop_requested()) break;
    if (running && !(running->speech.alive() && running->chat.alive())) {
      logging::core()->warn("A local engine ended on its own: both are stopped, the next run starts them again");
      end_running();
      continue;
    }
    if (running && should_stop(Clock::now())) {
      logging::core()->info("Local engines stopped");
      end_running();
      continue;
    }
    if (!needs_start()) continue;
    if (running) end_running();  // another model was chosen
    // Read after end_running(), which releases the lock, so requests made during that time are
    // covered too.
    const std::uint64_t covered = requests_;
    const EngineSetup setup = *wanted_;
    fraction_ = 0.0;
    // The callbacks below lock mutex_, which is not recursive; holding it here would deadlock.
    lock.unlock();
    auto started = start_both(
        setup,
        [this, &quit] {
          const std::lock_guard guard(mutex_);
          return waiting_ == 0 || quit.stop_requested();
        },
        [this](double fraction) {
          {
            const std::lock_guard guard(mutex_);
            fraction_ = fraction;
          }
          changed_.notify_all();
        },
        times_.start_limit);
    lock.lock();
    // Set on failure as well, so the callers covered by this attempt wake up and get its error.
    answered_ = covered;
    if (started) {
      running = std::move(*started);
      ready_ = running->endpoints;
      running_setup_ = setup;
      pids_ = {running->speech.pid(), running->chat.pid()};
      ++starts_;
      failure_.clear();
      // The idle time counts from here, even if every caller left during the start.
      idle_since_ = Clock::now();
      logging::core()->info("Local engines ready");
    } else {
      // acquire() reads an empty failure_ as success, so a failure needs a message.
      failure_ = started.error().message;
      logging::core()->warn("Local engines did not start: {}", failure_);
    }
    changed_.notify_all();
  }
  ready_.reset();
  pids_.clear();
  lock.unlock();
  running.reset();
}

LocalEngines& shared_engines() {
  // Built on the first call and destroyed at normal program exit, which ends any engines still
  // running.
  static LocalEngines engines;
  return engines;
}

}  // namespace voxadeo::engines
