#pragma once

namespace voxadeo {

// Configures logging and announces the start; the first thing every entry
// point of the application does.
void start_core();

}  // namespace voxadeo
