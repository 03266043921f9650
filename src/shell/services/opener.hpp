#pragma once
// The opener: hands a local folder or a web address to the system's default
// application, within the rules of what the page may open.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace voxadeo::shell {

// Where the opener's requests end up. Tests put a recorder here to see what
// would have been opened without starting a file manager or a browser.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens the URI (file://, https://, mailto:, ...) with its default application.
  [[nodiscard]] virtual Status open_uri(const std::string& uri) = 0;
};

// The system's default applications, through GIO.
[[nodiscard]] std::unique_ptr<Launcher> make_system_launcher();

// "*" matches any run of characters, everything else itself.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

// Whether open_url may open this address: it must match one of the manifest's
// URL patterns.
[[nodiscard]] bool url_allowed(std::string_view url);

// The file, in the native side's own state folder, that remembers the
// folders picked in the folder dialog across launches.
inline constexpr std::string_view kPickedFoldersFile = "picked-folders.json";

// The local folders the page may open: those the person picked in the folder
// dialog, in this launch or an earlier one, and the few the native side names
// itself (the log folder). Nothing the page can write (its key-value store
// lives in the application data folder) widens this: the record is kept in a
// file outside that folder.
class OpenerPolicy {
 public:
  // How many picks are remembered; the oldest go first.
  static constexpr std::size_t kRemembered = 100;

  // Reads the record at `record` (a missing or unreadable one remembers
  // nothing); an empty path remembers for this launch only. `fixed` folders
  // may always be opened, and are never written to the record.
  explicit OpenerPolicy(std::filesystem::path record = {}, std::vector<std::filesystem::path> fixed = {});

  // Remembers a folder picked in the dialog and saves the record. The folder
  // is allowed for this launch even when saving fails.
  [[nodiscard]] Status allow_picked_folder(const std::filesystem::path& folder);

  // The resolved folder to open, or why it may not be opened. Links are
  // resolved on both sides at the time of the call.
  [[nodiscard]] Result<std::filesystem::path> check_path(std::string_view path) const;

  [[nodiscard]] const std::vector<std::filesystem::path>& picked() const { return picked_; }

 private:
  std::filesystem::path record_;
  std::vector<std::filesystem::path> picked_;  // oldest first
  std::vector<std::filesystem::path> fixed_;
};

// The file:// URI of a local path.
[[nodiscard]] Result<std::string> file_uri(const std::filesystem::path& path);

}  // namespace voxadeo::shell
