// The pause before the burn-in: the page reads a waiting run's cues, then
// sends the corrected French or gives the run up.

#include <string>

#include "core/commands.hpp"
#include "core/review.hpp"

namespace voxadeo {

void register_review_commands(CommandTable& table) {
  table.add({
      .name = "get_review",
      .args = {{"reviewId", ArgType::String}},
      .body = [](const Args& args, CommandContext& ctx) -> Answer {
        const auto review = ctx.state.reviews().find(args.string("reviewId"));
        if (!review) return std::unexpected(std::string(kReviewGone));
        return review_to_json(*review);
      },
  });

  table.add({
      .name = "continue_review",
      .args = {{"reviewId", ArgType::String}, {"french", ArgType::StringList}},
      .body = [](const Args& args, CommandContext& ctx) -> Answer {
        switch (ctx.state.reviews().go_on(args.string("reviewId"), args.strings("french"))) {
          case ReviewDesk::Answer::taken: return Json(true);
          case ReviewDesk::Answer::unknown: return std::unexpected(std::string(kReviewGone));
          case ReviewDesk::Answer::wrong_count: return std::unexpected(std::string(kReviewWrongCount));
        }
        return std::unexpected(std::string(kReviewGone));
      },
  });

  // Only the run under review stops; the other videos of a batch go on.
  table.add({
      .name = "cancel_review",
      .args = {{"reviewId", ArgType::String}},
      .body = [](const Args& args, CommandContext& ctx) -> Answer {
        return Json(ctx.state.reviews().give_up(args.string("reviewId")));
      },
  });
}

}  // namespace voxadeo
