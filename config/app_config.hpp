#pragma once
// Build-time configuration of the application: identity and the one window.
// Later additions (content policy, permission manifest, update source, service
// base address) live beside these so there is one place to look.

#include <string_view>

namespace voxadeo::config {

inline constexpr std::string_view kProductName = "Voxadeo";
inline constexpr std::string_view kVersion = "1.4.0";
inline constexpr std::string_view kBundleIdentifier = "com.voxadeo.app";
inline constexpr std::string_view kPackageName = "voxadeo";
inline constexpr std::string_view kPackageDescription = "AI Video Translation - EN to FR with Subtitle Burning";

struct WindowConfig {
  std::string_view label = "main";
  std::string_view page = "index.html";
  std::string_view title = "Voxadeo";
  int width = 1280;
  int height = 900;
  bool centered = true;
  bool resizable = true;
};

inline constexpr WindowConfig kMainWindow{};

// The development server the window loads instead of the embedded assets in
// development builds.
inline constexpr int kDevServerPort = 1420;

}  // namespace voxadeo::config
