/*
 * With VOXADEO_CLI_GLIB nonzero, switches GLib's default log writer; otherwise compiles to
 * nothing.
 */
#include "cli/glib_messages.hpp"

#if VOXADEO_CLI_GLIB
#include <glib.h>
#endif

namespace voxadeo::cli {

void route_glib_messages_to_stderr() {
#if VOXADEO_CLI_GLIB
  g_log_writer_default_set_use_stderr(TRUE);
#endif
}

}  // namespace voxadeo::cli
