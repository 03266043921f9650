// process_video.

#include "core/commands.hpp"
#include "core/pipeline.hpp"

namespace voxadeo {

void register_pipeline_commands(CommandTable& table) {
  table.add({
      .name = "process_video",
      .args = {{"videoPath", ArgType::String},
               {"outputDir", ArgType::String},
               {"apiKey", ArgType::String},
               {"generateSrt", ArgType::Bool},
               {"generateVtt", ArgType::Bool},
               {"enableBurnIn", ArgType::Bool}},
      .body = [](const Args& args, CommandContext& ctx) -> Answer {
        const ProcessVideoRequest request{
            .video_path = args.string("videoPath"),
            .output_dir = args.string("outputDir"),
            .api_key = args.string("apiKey"),
            .generate_srt = args.boolean("generateSrt"),
            .generate_vtt = args.boolean("generateVtt"),
            .burn_in = args.boolean("enableBurnIn"),
        };
        PipelineEnv env{ctx.state, ctx.events, real_stage_runners()};
        auto result = process_video(request, env, ctx.stop);
        if (!result) return std::unexpected(std::move(result.error()));
        return result->to_json();
      },
  });
}

}  // namespace voxadeo
