#pragma once
// Each group of commands registers itself here; build_command_table() calls
// every group.

#include "core/dispatcher.hpp"

namespace voxadeo {

void register_file_commands(CommandTable& table);
void register_ffmpeg_commands(CommandTable& table);
void register_key_commands(CommandTable& table);
void register_kairo_commands(CommandTable& table);
void register_model_commands(CommandTable& table);
void register_pipeline_commands(CommandTable& table);
void register_service_commands(CommandTable& table);

}  // namespace voxadeo
