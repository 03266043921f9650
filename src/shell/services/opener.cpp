#include "shell/services/opener.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <system_error>

#include "config/permissions.hpp"

namespace voxadeo::shell {
namespace {

using GErrorPtr = std::unique_ptr<GError, decltype(&g_error_free)>;
using GCharPtr = std::unique_ptr<gchar, decltype(&g_free)>;

class GioLauncher final : public Launcher {
 public:
  Status open_uri(const std::string& uri) override {
    GError* raw = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
      GErrorPtr error(raw, g_error_free);
      return fail("Failed to open " + uri + ": " + (error ? error->message : "unknown error"));
    }
    return {};
  }
};

// The path with every link resolved, when it exists.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

}  // namespace

std::unique_ptr<Launcher> make_system_launcher() { return std::make_unique<GioLauncher>(); }

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with backtracking to the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_allowed(std::string_view url) {
  return std::ranges::any_of(config::kOpenerUrlScope, [&](std::string_view pattern) { return glob_match(pattern, url); });
}

void OpenerPolicy::allow_picked_folder(const std::filesystem::path& folder) {
  if (std::ranges::find(picked_, folder) == picked_.end()) picked_.push_back(folder);
}

Result<std::filesystem::path> OpenerPolicy::check_path(std::string_view path,
                                                       const std::optional<std::string>& output_dir) const {
  const std::string quoted = "\"" + std::string(path) + "\"";
  const auto refuse = [&] {
    return fail("Opening " + quoted + " is not allowed: only the destination folders chosen in the folder dialog can be opened");
  };
  const std::filesystem::path requested(path);
  if (path.empty() || !requested.is_absolute()) return refuse();
  const auto target = resolved(requested);
  if (!target) {
    // Say nothing about whether a path outside the allowed ones exists.
    const bool known = std::ranges::find(picked_, requested) != picked_.end() || (output_dir && *output_dir == path);
    if (!known) return refuse();
    return fail("Failed to open " + quoted + ": the folder does not exist");
  }
  std::vector<std::filesystem::path> allowed = picked_;
  if (output_dir && !output_dir->empty() && std::filesystem::path(*output_dir).is_absolute()) allowed.emplace_back(*output_dir);
  const bool match = std::ranges::any_of(allowed, [&](const std::filesystem::path& folder) {
    const auto candidate = resolved(folder);
    return candidate && *candidate == *target;
  });
  if (!match) return refuse();
  std::error_code ec;
  if (!std::filesystem::is_directory(*target, ec)) return refuse();
  return *target;
}

Result<std::string> file_uri(const std::filesystem::path& path) {
  GError* raw = nullptr;
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, &raw), g_free);
  if (!uri) {
    GErrorPtr error(raw, g_error_free);
    return fail("Failed to open \"" + path.string() + "\": " + (error ? error->message : "invalid path"));
  }
  return std::string(uri.get());
}

}  // namespace voxadeo::shell
