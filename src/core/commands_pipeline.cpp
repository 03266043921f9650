// process_video, the batch commands and cancel_processing.

#include <chrono>

#include "core/batch.hpp"
#include "core/burn_in_look.hpp"
#include "core/commands.hpp"
#include "core/pipeline.hpp"

namespace voxadeo {
namespace {

// A stopped run answers within a second; this only bounds a run stuck in a
// stage that ignores its stop request.
constexpr std::chrono::seconds kCancelWaitLimit{5};

// The servers, read once as the run starts, and whose the caller's key is
// ("apiKeyServer": the chat server it was read for; the window sends it, so
// that settings changed since, by another window say, never receive it).
ServiceChoice service_choice(const Args& args) {
  return ServiceChoice{.settings = effective_service_settings(),
                       .transcription_api_key = args.optional_string("transcriptionApiKey"),
                       .api_key_server = args.optional_string("apiKeyServer")};
}

}  // namespace

void register_pipeline_commands(CommandTable& table) {
  table.add({
      .name = "process_video",
      .args = {{"videoPath", ArgType::String},
               {"outputDir", ArgType::String},
               {"apiKey", ArgType::String},
               {"generateSrt", ArgType::Bool},
               {"generateVtt", ArgType::Bool},
               {"enableBurnIn", ArgType::Bool},
               {"generateSubtitleTrack", ArgType::Bool, /*optional=*/true},
               // The window's pause to read the French before the burn-in.
               {"reviewBeforeBurnIn", ArgType::Bool, true},
               // A transcription server elsewhere may take a key of its own.
               {"transcriptionApiKey", ArgType::String, true},
               {"apiKeyServer", ArgType::String, true},
               {"burnInStyle", ArgType::Object, true}},
      .body = [](const Args& args, CommandContext& ctx) -> Answer {
        auto style = burn_in_style_from_json(args.optional_object("burnInStyle"));
        if (!style) return std::unexpected(style.error().message);
        const ProcessVideoRequest request{
            .video_path = args.string("videoPath"),
            .output_dir = args.string("outputDir"),
            .api_key = args.string("apiKey"),
            .generate_srt = args.boolean("generateSrt"),
            .generate_vtt = args.boolean("generateVtt"),
            .burn_in = args.boolean("enableBurnIn"),
            // Callers from before the option get the three outputs they know.
            .subtitle_track = args.boolean_or("generateSubtitleTrack", false),
            .burn_in_style = *style,
            .review_before_burn_in = args.boolean_or("reviewBeforeBurnIn", false),
        };
        PipelineEnv env{ctx.state, ctx.events, real_stage_runners(service_choice(args))};
        auto result = process_video(request, env, ctx.stop);
        if (!result) return std::unexpected(std::move(result.error()));
        return result->to_json();
      },
  });

  // Answers once the whole batch has ended; the videos' outcomes are in the
  // answer, a failed video does not fail the command.
  table.add({
      .name = "process_batch",
      .args = {{"videoPaths", ArgType::StringList},
               {"outputDir", ArgType::String},
               {"apiKey", ArgType::String},
               {"generateSrt", ArgType::Bool},
               {"generateVtt", ArgType::Bool},
               {"enableBurnIn", ArgType::Bool},
               {"generateSubtitleTrack", ArgType::Bool, true},
               {"transcriptionApiKey", ArgType::String, true},
               {"apiKeyServer", ArgType::String, true},
               {"burnInStyle", ArgType::Object, true},
               {"reviewBeforeBurnIn", ArgType::Bool, true}},
      .body = [](const Args& args, CommandContext& ctx) -> Answer {
        auto style = burn_in_style_from_json(args.optional_object("burnInStyle"));
        if (!style) return std::unexpected(style.error().message);
        const BatchOptions options{
            .output_dir = args.string("outputDir"),
            .api_key = args.string("apiKey"),
            .generate_srt = args.boolean("generateSrt"),
            .generate_vtt = args.boolean("generateVtt"),
            .burn_in = args.boolean("enableBurnIn"),
            .subtitle_track = args.boolean_or("generateSubtitleTrack", false),
            .burn_in_style = *style,
            .review_before_burn_in = args.boolean_or("reviewBeforeBurnIn", false),
        };
        BatchEnv env{ctx.state, ctx.events, real_batch_runners(service_choice(args))};
        return process_batch(args.strings("videoPaths"), options, env, ctx.stop);
      },
  });

  table.add({
      .name = "add_to_batch",
      .args = {{"videoPaths", ArgType::StringList}},
      .body = [](const Args& args, CommandContext& ctx) -> Answer {
        const auto batch = ctx.state.batch();
        if (!batch) return std::unexpected(std::string(kNoBatch));
        Json added = batch->add(args.strings("videoPaths"));
        return Json{{"added", std::move(added)}};
      },
  });

  table.add({
      .name = "remove_from_batch",
      .args = {{"videoPath", ArgType::String}},
      .body = [](const Args& args, CommandContext& ctx) -> Answer {
        const auto batch = ctx.state.batch();
        return Json(batch && batch->remove(args.string("videoPath")));
      },
  });

  // Answers whether a run was stopped (false: nothing was running), once the
  // stopped runs have removed their files, so that the caller never sees
  // them still in place.
  table.add({
      .name = "cancel_processing",
      .args = {},
      .body = [](const Args&, CommandContext& ctx) -> Answer {
        const std::size_t stopped = ctx.state.runs().cancel_all(kCancelWaitLimit, ctx.stop);
        return Json(stopped > 0);
      },
  });
}

}  // namespace voxadeo
