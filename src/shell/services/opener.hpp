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

// The local folders the page may open: those the user picked in the folder
// dialog during this run, and the destination folder held in the settings.
class OpenerPolicy {
 public:
  void allow_picked_folder(const std::filesystem::path& folder);

  // The resolved folder to open, or why it may not be opened. `output_dir` is
  // the settings' value at the time of the call.
  [[nodiscard]] Result<std::filesystem::path> check_path(std::string_view path,
                                                         const std::optional<std::string>& output_dir) const;

 private:
  std::vector<std::filesystem::path> picked_;
};

// The file:// URI of a local path.
[[nodiscard]] Result<std::string> file_uri(const std::filesystem::path& path);

}  // namespace voxadeo::shell
