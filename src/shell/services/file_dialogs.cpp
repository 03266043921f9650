/*
 * Builds GTK 3 file choosers and message boxes, shows them without blocking, and reports the
 * outcome through the caller's callback. The show functions configure a dialog and put the
 * callback in a heap record whose address travels as signal data. For a file chooser, the response
 * or the parent's destruction leads to finish(), which frees the record and then the caller has
 * its answer. For a message box, the response handler destroys the widget, and the "destroy"
 * handler frees the record. Signals are connected before the dialog is shown, so no answer can be
 * missed.
 */
#include "shell/services/file_dialogs.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <memory>
#include <system_error>

namespace voxadeo::shell {
namespace {

// "mp4" -> "*.[mM][pP]4": GTK 3 patterns are case-sensitive and videos often
// come as "CLIP.MP4".
std::string case_insensitive_pattern(const std::string& extension) {
  // Passed through as it is, so that a filter can accept every name. The loop below would turn it
  // into "*.[*]", which matches only names ending in a literal ".*".
  if (extension == "*") return "*";
  std::string pattern = "*.";
  // Read as unsigned char because std::isalpha, std::tolower and std::toupper are undefined for
  // the negative values a plain char can hold.
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?') {
      // Brackets make a glob character stand for itself: "a?b" becomes "*.[aA][?][bB]".
      pattern += '[';
      pattern += static_cast<char>(c);
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

// Each FileFilter becomes one entry in the chooser's filter list, and a file passes when it
// matches at least one pattern of the selected entry.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& wanted : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.name.c_str());
    for (const std::string& extension : wanted.extensions) {
      gtk_file_filter_add_pattern(filter, case_insensitive_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// The error_code form makes a missing or unreadable path count as "not a folder" instead of
// throwing.
bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// With "/videos/clip.mp4", both dialogs start in /videos if that folder exists. The save dialog
// then proposes the name "clip.mp4", even for a file not there yet, while the open dialog selects
// the file only if it exists.
void start_at(GtkFileChooser* chooser, const std::optional<std::filesystem::path>& default_path, bool propose_name) {
  if (!default_path || default_path->empty()) return;
  if (is_folder(*default_path)) {
    gtk_file_chooser_set_current_folder(chooser, default_path->c_str());
    // Stops here so that the folder's own last component is not proposed as a file name.
    return;
  }
  const std::filesystem::path folder = default_path->parent_path();
  // A bare name such as "clip.mp4" has an empty parent; the chooser then keeps its own starting
  // folder.
  if (!folder.empty() && is_folder(folder)) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  if (propose_name && default_path->has_filename()) {
    gtk_file_chooser_set_current_name(chooser, default_path->filename().c_str());
  } else if (std::filesystem::exists(*default_path)) {
    gtk_file_chooser_set_filename(chooser, default_path->c_str());
  }
}

// State of one open file dialog, shared by its signal handlers. `dialog` holds the reference that
// finish() releases; `parent` is only borrowed. A handler id of 0 means there is no parent to
// watch.
struct FileDialogRun {
  GtkFileChooserNative* dialog = nullptr;
  PathsChosen done;
  GtkWindow* parent = nullptr;
  gulong parent_destroy_handler = 0;
};

// The dialog goes away before the answer, so that the page sees its result
// only once the dialog is no longer on screen.
void finish(FileDialogRun* raw, std::vector<std::filesystem::path> chosen) {
  // Takes back ownership from the signal data, so the record is freed on return, after the
  // callback has run.
  std::unique_ptr<FileDialogRun> run(raw);
  // The parent usually outlives the dialog. Left connected, this handler would later run with a
  // freed record.
  if (run->parent_destroy_handler != 0) g_signal_handler_disconnect(run->parent, run->parent_destroy_handler);
  g_signal_handlers_disconnect_by_data(run->dialog, run.get());
  // Destroying a native dialog does not drop the reference that gtk_file_chooser_native_new
  // returned, so the unref is needed as well.
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(run->dialog));
  g_object_unref(run->dialog);
  run->done(std::move(chosen));
}

// Any response other than ACCEPT leaves the list empty, which the caller reads as a cancel.
void on_file_dialog_response(GtkNativeDialog* native, gint response, gpointer data) {
  std::vector<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    for (GSList* item = names; item != nullptr; item = item->next) {
      chosen.emplace_back(static_cast<const char*>(item->data));
    }
    // The list and its strings belong to this function. The paths have copied the text by now, so
    // both can go.
    g_slist_free_full(names, g_free);
  }
  finish(static_cast<FileDialogRun*>(data), std::move(chosen));
}

// A dialog whose window closes first is cancelled: the caller still gets its
// one answer.
void on_parent_destroyed(GtkWidget*, gpointer data) { finish(static_cast<FileDialogRun*>(data), {}); }

// Takes over the caller's reference to `dialog`; from here finish() is what releases it.
void show_file_dialog(GtkWindow* parent, GtkFileChooserNative* dialog, PathsChosen done) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* run = new FileDialogRun{dialog, std::move(done), parent, 0};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), run);
  if (parent != nullptr) {
    // The id is kept so that finish() can disconnect from the parent.
    run->parent_destroy_handler = g_signal_connect(parent, "destroy", G_CALLBACK(on_parent_destroyed), run);
  }
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

const char* default_open_title(const OpenDialogOptions& options) {
  if (options.directory) return options.multiple ? "Open Folders" : "Open Folder";
  return options.multiple ? "Open Files" : "Open File";
}

// State of one message box. `answered` keeps the callback to a single call, since a response is
// followed by the "destroy" signal.
struct MessageRun {
  MessageAnswered done;
  bool answered = false;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* run = static_cast<MessageRun*>(data);
  if (run->answered) return;
  // Set before the widget is destroyed; otherwise on_message_destroyed would report false as well.
  run->answered = true;
  // Closing the box through the window manager gives another response code and so counts as false.
  const bool confirmed = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
  // Moved to a local because the record is gone by the time the callback is called.
  MessageAnswered done = std::move(run->done);
  gtk_widget_destroy(GTK_WIDGET(dialog));  // frees `run`
  done(confirmed);
}

// Also reached when the parent window goes away first: the caller still
// gets its one answer.
void on_message_destroyed(GtkWidget*, gpointer data) {
  std::unique_ptr<MessageRun> run(static_cast<MessageRun*>(data));
  // Still unset only when the box was destroyed without a response, for example together with its
  // parent.
  if (!run->answered) {
    run->answered = true;
    run->done(false);
  }
}

}  // namespace

void show_open_dialog(GtkWindow* parent, const OpenDialogOptions& options, PathsChosen done) {
  const GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = options.title.empty() ? default_open_title(options) : options.title;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  // The response handler reads file names, which only local files have.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, options.can_create_directories);
  // The patterns describe file names, so a folder chooser gets none.
  if (!options.directory) add_filters(chooser, options.filters);
  start_at(chooser, options.default_path, false);
  show_file_dialog(parent, dialog, std::move(done));
}

void show_save_dialog(GtkWindow* parent, const SaveDialogOptions& options, PathsChosen done) {
  const std::string title = options.title.empty() ? "Save File" : options.title;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // The user is asked before an existing file is accepted, so the callback gets such a path only
  // after they agreed.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, options.can_create_directories);
  add_filters(chooser, options.filters);
  start_at(chooser, options.default_path, true);
  show_file_dialog(parent, dialog, std::move(done));
}

void show_message_dialog(GtkWindow* parent, const MessageDialogOptions& options, MessageAnswered done) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (options.kind == MessageKind::Warning) type = GTK_MESSAGE_WARNING;
  if (options.kind == MessageKind::Error) type = GTK_MESSAGE_ERROR;
  // The message goes in as a "%s" argument: never read as a format or markup.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             type, GTK_BUTTONS_NONE, "%s", options.message.c_str());
  if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  // The returned pointer refers to text inside `options` or to a literal, and is used only during
  // this call. cancel_label also serves as the "No" label.
  const auto label = [](const std::optional<std::string>& chosen, const char* fallback) {
    return chosen ? chosen->c_str() : fallback;
  };
  switch (options.buttons) {
    case MessageButtons::Ok:
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(options.ok_label, "_OK"), GTK_RESPONSE_OK);
      break;
    case MessageButtons::OkCancel:
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(options.cancel_label, "_Cancel"), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(options.ok_label, "_OK"), GTK_RESPONSE_OK);
      break;
    case MessageButtons::YesNo:
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(options.cancel_label, "_No"), GTK_RESPONSE_NO);
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(options.ok_label, "_Yes"), GTK_RESPONSE_YES);
      break;
  }
  // The default must be a response that a button above was added with: YES for YesNo, OK for the
  // two other sets.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog),
                                  options.buttons == MessageButtons::YesNo ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
  // Owned by the dialog's signals from here on; on_message_destroyed deletes it.
  auto* run = new MessageRun{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), run);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_message_destroyed), run);
  gtk_widget_show_all(dialog);
}

}  // namespace voxadeo::shell
