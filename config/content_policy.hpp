#pragma once
// What the window's page may load and where it comes from: the content policy
// sent with every asset, and the origin the page is served from.

#include <string_view>

namespace voxadeo::config {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src 'self'; media-src 'self' blob: data:;";
static_assert(kContentSecurityPolicy.size() == 144);

// The embedded front end is served over the application's own scheme.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// Development builds can load the front end from the Vite server instead.
inline constexpr std::string_view kDevServerOrigin = "http://localhost:1420";

}  // namespace voxadeo::config
