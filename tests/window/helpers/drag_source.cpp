// A small window at the top-left corner of the screen that offers files as
// a drag source, as a file manager would; the window tests drag from it with
// xdotool. Prints "ready" once it is shown.
//   drag_source PATH...        offers these paths
//   drag_source --list FILE    offers the paths FILE holds (one per line) when
//                              a drag takes them, so that one window serves
//                              every drag of a test, as a file manager's does

#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> uris;
std::string list_file;

void add_path(const std::string& path) {
  gchar* u = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (u == nullptr) return;
  uris.emplace_back(u);
  g_free(u);
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  if (!list_file.empty()) {
    uris.clear();
    std::ifstream in(list_file);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) add_path(line);
    }
  }
  std::vector<gchar*> list;
  for (auto& u : uris) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc == 3 && std::string(argv[1]) == "--list") {
    list_file = argv[2];
  } else if (argc >= 2) {
    for (int i = 1; i < argc; ++i) add_path(argv[i]);
  } else {
    std::fprintf(stderr, "usage: drag_source PATH... | drag_source --list FILE\n");
    return 2;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* button = gtk_button_new_with_label("file");
  gtk_container_add(GTK_CONTAINER(window), button);

  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(button, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(button, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     std::printf("ready\n");
                     std::fflush(stdout);
                     return FALSE;
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
