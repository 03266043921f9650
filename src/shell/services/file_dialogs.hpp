#pragma once
// Native file and message dialogs. Each is shown without blocking the event
// loop and answers through its callback, on the UI thread, exactly once.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace voxadeo::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; matched in any letter case
};

struct OpenDialogOptions {
  std::string title;                                  // empty: the toolkit's default
  std::optional<std::filesystem::path> default_path;  // a folder to start in, or a file to preselect
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;
  bool can_create_directories = false;
};

struct SaveDialogOptions {
  std::string title;
  std::optional<std::filesystem::path> default_path;  // a folder, or a file whose name is proposed
  std::vector<FileFilter> filters;
  bool can_create_directories = true;
};

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageDialogOptions {
  std::string message;
  std::string title;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
  std::optional<std::string> ok_label;      // replaces "OK" / "Yes"
  std::optional<std::string> cancel_label;  // replaces "Cancel" / "No"
};

// The chosen paths; empty when the user cancelled.
using PathsChosen = std::function<void(std::vector<std::filesystem::path>)>;
// Whether the user answered OK or Yes.
using MessageAnswered = std::function<void(bool)>;

// `parent` may be null. Must be called on the UI thread.
void show_open_dialog(GtkWindow* parent, const OpenDialogOptions& options, PathsChosen done);
void show_save_dialog(GtkWindow* parent, const SaveDialogOptions& options, PathsChosen done);
void show_message_dialog(GtkWindow* parent, const MessageDialogOptions& options, MessageAnswered done);

}  // namespace voxadeo::shell
