/*
 * Turns the path of a page request into an asset name and a content type, and tells whether a URI
 * belongs to a given origin. The functions are pure text checks with no shared state; none looks
 * at whether the asset exists, so an accepted name may still have nothing behind it.
 */
#include "shell/assets.hpp"

#include <array>
#include <utility>

namespace voxadeo::shell {

std::optional<std::string> asset_name_for(std::string_view request_path) {
  // Query and fragment never reach a file name.
  if (auto cut = request_path.find_first_of("?#"); cut != std::string_view::npos) {
    request_path = request_path.substr(0, cut);
  }
  while (!request_path.empty() && request_path.front() == '/') request_path.remove_prefix(1);
  if (request_path.empty()) return std::string("index.html");
  if (request_path.find('\0') != std::string_view::npos || request_path.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  // Checks each part between slashes. The <= matters for a trailing slash: after "a" in "a/",
  // start is 2, equal to the size, so one more turn finds the empty part and refuses the path.
  // Without that slash, end + 1 passes the size and the loop ends.
  std::size_t start = 0;
  while (start <= request_path.size()) {
    std::size_t end = request_path.find('/', start);
    if (end == std::string_view::npos) end = request_path.size();
    std::string_view part = request_path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    start = end + 1;
  }
  return std::string(request_path);
}

std::string_view mime_type_for(std::string_view asset_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  auto dot = asset_name.rfind('.');
  auto slash = asset_name.rfind('/');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension and gets the
  // fallback type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = asset_name.substr(dot);
    for (const auto& [known, type] : kTypes) {
      if (ext.size() == known.size()) {
        bool same = true;
        for (std::size_t i = 0; i < ext.size() && same; ++i) {
          char c = ext[i];
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          same = c == known[i];
        }
        if (same) return type;
      }
    }
  }
  return "application/octet-stream";
}

bool is_same_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  if (uri.size() == origin.size()) return true;
  char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace voxadeo::shell
