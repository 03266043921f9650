/*
 * Decides which web addresses and local folders may be opened, and launches URIs through GIO.
 * Addresses are matched against configured patterns; folders are compared with the picked and
 * fixed ones after links are resolved. OpenerPolicy reads its record once, when constructed, and
 * rewrites it after a pick. The launcher checks nothing itself, so callers must use url_allowed(),
 * or check_path() followed by file_uri(), before open_uri().
 */
#include "shell/services/opener.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "config/permissions.hpp"
#include "shell/services/atomic_file.hpp"

namespace voxadeo::shell {
namespace {

using GErrorPtr = std::unique_ptr<GError, decltype(&g_error_free)>;
using Json = nlohmann::json;

constexpr const char* kPickedKey = "picked_folders";
using GCharPtr = std::unique_ptr<gchar, decltype(&g_free)>;

class GioLauncher final : public Launcher {
 public:
  Status open_uri(const std::string& uri) override {
    GError* raw = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
      // The caller has to free a GError. Its message is copied into the failure before this owner
      // goes out of scope.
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
  // A missing path, a loop of links and a folder that may not be searched all end here.
  if (ec) return std::nullopt;
  return out;
}

}  // namespace

std::unique_ptr<Launcher> make_system_launcher() { return std::make_unique<GioLauncher>(); }

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with backtracking to the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  // On a mismatch the last "*" takes one more character and matching resumes after it. With "a*bc"
  // and "abbc", the star first takes nothing, "c" fails against the second "b", then the star
  // takes the first "b" and the rest fits.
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
  // The whole text must be covered, so pattern left over after the trailing stars means no match.
  return p == pattern.size();
}

// The comparison is byte by byte, so letter case counts, and "*" runs across "/" as well.
bool url_allowed(std::string_view url) {
  return std::ranges::any_of(config::kOpenerUrlScope,
                             [&](std::string_view pattern) { return glob_match(pattern, url); });
}

OpenerPolicy::OpenerPolicy(std::filesystem::path record, std::vector<std::filesystem::path> fixed)
    : record_(std::move(record)), fixed_(std::move(fixed)) {
  if (record_.empty()) return;
  std::ifstream in(record_);
  if (!in) return;
  const Json saved = Json::parse(in, nullptr, /*allow_exceptions=*/false);
  // The key is checked first because operator[] on a const JSON object must not be given an absent
  // key.
  if (!saved.is_object() || !saved.contains(kPickedKey) || !saved[kPickedKey].is_array()) return;
  for (const Json& folder : saved[kPickedKey]) {
    // An unusable entry is skipped on its own; the others still count.
    if (folder.is_string() && std::filesystem::path(folder.get<std::string>()).is_absolute()) {
      picked_.emplace_back(folder.get<std::string>());
    }
  }
}

Status OpenerPolicy::allow_picked_folder(const std::filesystem::path& folder) {
  if (folder.empty() || !folder.is_absolute()) return fail("Only an absolute folder can be remembered");
  // A repeated pick moves to the newest end instead of appearing twice: A, B, C and then A gives
  // B, C, A.
  std::erase(picked_, folder);
  picked_.push_back(folder);
  // The 101st folder pushes out the first. An overlong list read from the record is cut here too.
  if (picked_.size() > kRemembered)
    picked_.erase(picked_.begin(), picked_.end() - static_cast<std::ptrdiff_t>(kRemembered));
  if (record_.empty()) return {};
  Json saved = {{kPickedKey, Json::array()}};
  for (const auto& path : picked_) {
    // JSON holds text only; a folder whose name is not UTF-8 is allowed for
    // this launch and not remembered.
    if (text::is_valid_utf8(path.native())) saved[kPickedKey].push_back(path.native());
  }
  // picked_ has already changed, so a failed write costs only the memory across launches.
  return write_file_atomically(record_, saved.dump(2) + "\n");
}

// Only the listed folders themselves match; a folder inside one of them is refused.
Result<std::filesystem::path> OpenerPolicy::check_path(std::string_view path) const {
  const std::string quoted = "\"" + std::string(path) + "\"";
  const auto refuse = [&] {
    return fail("Opening " + quoted +
                " is not allowed: only the destination folders chosen in the folder dialog can be opened");
  };
  const std::filesystem::path requested(path);
  if (path.empty() || !requested.is_absolute()) return refuse();
  const auto target = resolved(requested);
  if (!target) {
    // Say nothing about whether a path outside the allowed ones exists.
    const bool known =
        std::ranges::find(picked_, requested) != picked_.end() || std::ranges::find(fixed_, requested) != fixed_.end();
    // A path that cannot be resolved is compared as written, and only a listed one gets the more
    // telling message.
    if (!known) return refuse();
    return fail("Failed to open " + quoted + ": the folder does not exist");
  }
  const auto is_target = [&](const std::filesystem::path& folder) {
    const auto candidate = resolved(folder);
    // A listed folder that no longer resolves is passed over.
    return candidate && *candidate == *target;
  };
  const bool match = std::ranges::any_of(picked_, is_target) || std::ranges::any_of(fixed_, is_target);
  if (!match) return refuse();
  std::error_code ec;
  // A file may have taken the place of a listed folder since it was picked.
  if (!std::filesystem::is_directory(*target, ec)) return refuse();
  // The resolved path is returned, so the caller opens the folder that was compared and not the
  // link that led to it.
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
