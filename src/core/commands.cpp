/*
 * Builds the command table by passing one table through each group's register function; a new
 * group needs its call here, or its commands stay unknown.
 */
#include "core/commands.hpp"

namespace voxadeo {

CommandTable build_command_table() {
  CommandTable table;
  register_file_commands(table);
  register_ffmpeg_commands(table);
  register_key_commands(table);
  register_kairo_commands(table);
  register_model_commands(table);
  register_pipeline_commands(table);
  register_service_commands(table);
  return table;
}

}  // namespace voxadeo
