#pragma once

#include <filesystem>

#include "error/result.hpp"

namespace voxadeo {

// A private (0700), uniquely named folder in the system's temporary folder,
// removed with everything in it when the object goes away.
class TempFolder {
 public:
  [[nodiscard]] static Result<TempFolder> create(std::string_view prefix = "voxadeo-run-");

  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Removes the folder now; errors are ignored, as on destruction.
  void remove();

 private:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace voxadeo
