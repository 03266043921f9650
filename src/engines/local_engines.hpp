#pragma once
// The speech and translation engines the application runs itself: started
// on demand, shared by the runs of a batch, stopped after an idle time, when
// the choice changes and when the application ends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "error/result.hpp"

namespace voxadeo::engines {

// Where the two programs are: $VOXADEO_ENGINES_DIR, else the installation's
// libexec/voxadeo beside bin/. The failure says how to get them.
struct EnginePrograms {
  std::filesystem::path speech;  // whisper-server
  std::filesystem::path chat;    // llama-server
  bool operator==(const EnginePrograms&) const = default;
};
[[nodiscard]] Result<EnginePrograms> find_engine_programs();

// What one start of the engines uses; a different one restarts them.
struct EngineSetup {
  EnginePrograms programs;
  std::filesystem::path speech_model;
  std::filesystem::path chat_model;
  bool operator==(const EngineSetup&) const = default;
};

// Where the runs find the started engines.
struct Endpoints {
  std::string chat_url;    // ".../v1"
  std::string speech_url;  // ".../v1"
  std::string api_key;     // the chat engine's, made for this start
};

struct EngineTimes {
  std::chrono::milliseconds idle{std::chrono::seconds(90)};
  std::chrono::seconds start_limit{120};
  // $VOXADEO_ENGINES_IDLE_SECONDS and $VOXADEO_ENGINES_START_SECONDS over
  // the defaults.
  [[nodiscard]] static EngineTimes from_environment();
};

// The chat engine's context: a translation request of ours with a
// byte-level vocabulary is about 2 600 tokens, a real model's far fewer.
inline constexpr int kChatContextTokens = 8192;

// The threads each engine uses: the processors this process may run on, at
// most 8 (past that the engines gain little).
[[nodiscard]] int engine_threads();

class LocalEngines {
 public:
  explicit LocalEngines(EngineTimes times = EngineTimes::from_environment());
  ~LocalEngines();
  LocalEngines(const LocalEngines&) = delete;
  LocalEngines& operator=(const LocalEngines&) = delete;

  // Held by a run while it uses the engines: they are not stopped under it.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    [[nodiscard]] const Endpoints& endpoints() const { return endpoints_; }
    // The run was stopped with requests in flight: the engines end when the
    // last lease goes, since the speech engine finishes a request whose
    // client has left.
    void spoil() { spoiled_ = true; }

   private:
    friend class LocalEngines;
    Lease(LocalEngines* owner, Endpoints endpoints) : owner_(owner), endpoints_(std::move(endpoints)) {}
    LocalEngines* owner_;
    Endpoints endpoints_;
    bool spoiled_ = false;
  };

  // Starts the engines if needed and waits until both answer. `progress`
  // goes from 0 to 1 on the caller's thread. A stop request fails at once
  // (an engine starting for nobody else is then ended).
  [[nodiscard]] Result<Lease> acquire(const EngineSetup& setup, const std::function<void(double)>& progress,
                                      std::stop_token stop);

  // Ends the engines: at once when no run holds them, else when the last
  // run lets go.
  void stop();
  [[nodiscard]] bool running() const;
  // The engines' process ids (for tests and the benchmark).
  [[nodiscard]] std::vector<int> pids() const;
  // How many times the engines were started.
  [[nodiscard]] std::uint64_t starts() const;

 private:
  struct Running;
  [[nodiscard]] static Result<std::unique_ptr<Running>> start_both(const EngineSetup& setup,
                                                                   const std::function<bool()>& abandoned,
                                                                   const std::function<void(double)>& progress,
                                                                   std::chrono::seconds limit);
  void work(std::stop_token quit);
  void release(bool spoiled);
  [[nodiscard]] bool should_stop(std::chrono::steady_clock::time_point now) const;

  const EngineTimes times_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  // Under mutex_:
  std::optional<EngineSetup> wanted_;  // what the callers waiting ask for
  std::optional<EngineSetup> running_setup_;
  std::optional<Endpoints> ready_;
  std::vector<int> pids_;
  int waiting_ = 0;
  int leases_ = 0;
  bool spoiled_ = false;
  bool stop_asked_ = false;
  std::uint64_t requests_ = 0;  // acquire calls so far
  std::uint64_t answered_ = 0;  // the requests the last start attempt covered
  std::string failure_;         // of that attempt, empty when it succeeded
  double fraction_ = 0.0;
  std::uint64_t starts_ = 0;
  std::chrono::steady_clock::time_point idle_since_;
  // Started last: the thread that starts the engines lives as long as they
  // may (their parent-death signal is tied to it).
  std::jthread worker_;
};

// The application's engines.
[[nodiscard]] LocalEngines& shared_engines();

}  // namespace voxadeo::engines
