/*
 * Builds model files in memory whose bytes can be reproduced, and catalogue entries whose size and
 * digest are computed from those same bytes, so a download can be verified for real. An entry is
 * then written as JSON for a test's models.json. RecordingSink stands in for the receiver of
 * events: emit() stores and wakes, and wait_for() searches what is stored, both under one mutex.
 */
#pragma once
// Generated model files and a catalogue entry that names them on a loopback
// server of the test's own.

#include <openssl/evp.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/events.hpp"
#include "models/catalogue.hpp"

namespace voxadeo::testing {

// Bytes that differ from position to position, so that a piece written at
// the wrong offset changes the digest.
inline std::string generated_model(std::size_t size, std::string_view magic = "lmgg", unsigned seed = 1) {
  std::string bytes(size, '\0');
  // The three shifts below would keep a state of zero at zero for ever, so the start value is a
  // large one. The same seed gives the same bytes on each run.
  std::uint32_t state = 2463534242u + seed;
  for (char& b : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<char>(state & 0xff);
  }
  // Overwrites in place and keeps the length at size: with a size of 2, "lmgg" is cut to "lm".
  bytes.replace(0, std::min(magic.size(), size), magic.substr(0, size));
  return bytes;
}

inline std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0xAF becomes "af". SHA-256 gives 32 bytes and so 64 characters.
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 0xf]);
  }
  return text;
}

inline models::CatalogueEntry test_entry(std::string id, models::ModelKind kind, std::string file, std::string url,
                                         const std::string& content) {
  // Initialisers run in the order written, so the name is built from file before file is moved
  // away. Swapping the two would lose it from the name.
  return {.id = std::move(id),
          .kind = kind,
          .name = "Modèle d'essai " + file,
          .description = "Généré pour les essais",
          .file = std::move(file),
          .url = std::move(url),
          .size = content.size(),
          .sha256 = sha256_hex(content),
          .licence = "MIT",
          .memory_mb = 1};
}

inline nlohmann::json entry_json(const models::CatalogueEntry& e) {
  return {{"id", e.id},       {"kind", models::kind_name(e.kind)}, {"name", e.name},       {"description", e.description},
          {"file", e.file},   {"url", e.url},                      {"size", e.size},       {"sha256", e.sha256},
          {"licence", e.licence}, {"memoryMb", e.memory_mb}};
}

// Keeps every event and lets a test wait for one.
class RecordingSink final : public EventSink {
 public:
  // The lock is released before waking anyone, so a waiting test can take it at once.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
    }
    changed_.notify_all();
  }

  template <class Pred>
  bool wait_for(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // Searches from the first event at each wake-up and gives false once the limit has passed. The
    // predicate runs with the mutex held, so it must not call events() or emit() on the same sink.
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& [name, payload] : events_)
        if (pred(name, payload)) return true;
      return false;
    });
  }

  [[nodiscard]] std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

}  // namespace voxadeo::testing
