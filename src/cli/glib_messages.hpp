#pragma once

namespace voxadeo::cli {

// GLib (under libsecret) writes its debug and info messages to standard
// output by default, where they would mix with the JSON Lines: send every
// GLib message to standard error instead. A build without the credential
// store has no GLib, and nothing to do here.
void route_glib_messages_to_stderr();

}  // namespace voxadeo::cli
