#include "cli/glib_messages.hpp"

#if defined(__linux__)
#include <glib.h>
#endif

namespace voxadeo::cli {

void route_glib_messages_to_stderr() {
#if defined(__linux__)
  g_log_writer_default_set_use_stderr(TRUE);
#endif
}

}  // namespace voxadeo::cli
