#pragma once
// How a request on the application's own scheme maps to an embedded asset.
// Independent of the window toolkit.

#include <optional>
#include <string>
#include <string_view>

namespace voxadeo::shell {

// The asset a request path names, relative to the front end's build output:
// "/" is the index page. Paths that climb out ("..") or hold a NUL or a
// backslash name nothing.
[[nodiscard]] std::optional<std::string> asset_name_for(std::string_view request_path);

// The Content-Type an asset is served with; WebKit refuses module scripts that
// are not text/javascript.
[[nodiscard]] std::string_view mime_type_for(std::string_view asset_name);

// True when `uri` is `origin` itself or lies below it ("app://localhost/x"),
// never for a look-alike such as "app://localhost.evil/".
[[nodiscard]] bool is_same_origin(std::string_view uri, std::string_view origin);

}  // namespace voxadeo::shell
