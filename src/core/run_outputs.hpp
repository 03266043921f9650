#pragma once
// The files and folders a run creates in the destination, so that a failure
// leaves no empty reserved output and a cancel takes back all it made.

#include <filesystem>
#include <vector>

#include "core/output_naming.hpp"

namespace voxadeo {

// What a cancelled run takes back: the output files and folders it created,
// never anything that was there before it.
class CreatedByRun {
 public:
  // Records the missing folders of `dir` (deepest last) before they are made.
  void folders_to_create(const std::filesystem::path& dir);

  // Outputs this run created empty to hold their names.
  void reserved(const OutputPaths& paths, OutputWanted wanted);

  // Records `file` when it does not exist yet; call just before writing it.
  void file_to_write(const std::filesystem::path& file);

  // A reserved output now holds what the run wrote: a later failure keeps it.
  void written(const std::filesystem::path& file);

  // A name the run held and no longer needs (the track's other container).
  void release(const std::filesystem::path& file);

  // A failed run leaves no empty output behind; what it wrote stays.
  void drop_unwritten();

  void take_back();

 private:
  std::vector<std::filesystem::path> folders_;
  std::vector<std::filesystem::path> files_;
  std::vector<std::filesystem::path> unwritten_;
};

// On every way out but success, the reserved outputs never written go.
struct DropUnwrittenOnFailure {
  explicit DropUnwrittenOnFailure(CreatedByRun& run) : created(run) {}
  CreatedByRun& created;
  bool succeeded = false;
  DropUnwrittenOnFailure(const DropUnwrittenOnFailure&) = delete;
  DropUnwrittenOnFailure& operator=(const DropUnwrittenOnFailure&) = delete;
  ~DropUnwrittenOnFailure() {
    if (!succeeded) created.drop_unwritten();
  }
};

}  // namespace voxadeo
