/*
 * Sends a run's "processing-stage" events. A StageBand hands out callbacks that map the done share
 * of a stage to a percentage within its band, and both kinds end in send_stage, where a
 * std::exception from the sink is logged and dropped. The callbacks hold a pointer to the band, so
 * it must outlive them.
 */
#include "core/stage_events.hpp"

#include <algorithm>
#include <exception>

#include "base/logging.hpp"
#include "types/progress.hpp"

namespace voxadeo {

void send_stage(EventSink& events, const Stage& stage) { send_stage(events, stage, stage.progress, stage.message); }

void send_stage(EventSink& events, const Stage& stage, std::uint8_t progress, const std::string& message) {
  try {
    events.emit("processing-stage", ProgressUpdate{stage.id, progress, message}.to_json());
  } catch (const std::exception& e) {
    logging::core()->warn("Could not send progress event: {}", e.what());
  }
}

MediaProgress StageBand::media() {
  return [this](double fraction) { advance(fraction, stage_.message); };
}

PieceProgress StageBand::pieces() {
  return [this](std::size_t done, std::size_t total) {
    // Below two pieces nothing is sent, which also keeps a total of 0 out of the division.
    if (total < 2) return;
    const double fraction = static_cast<double>(done) / static_cast<double>(total);
    send_stage(events_, stage_, level(fraction),
               std::string(stage_.message) + " (" + std::to_string(done) + "/" + std::to_string(total) + ")");
  };
}

void StageBand::advance(double fraction, const char* message) {
  // level() raises last_, so the old value is kept for the comparison.
  const std::uint8_t before = last_;
  const std::uint8_t at = level(fraction);
  if (at == before) return;
  send_stage(events_, stage_, at, message);
}

std::uint8_t StageBand::level(double fraction) {
  const double span = top_ - stage_.progress;
  // The cast drops decimals: from 90 with a top of 99, a fraction of 0.5 gives 94.5, sent as 94.
  const auto at = static_cast<std::uint8_t>(stage_.progress + std::clamp(fraction, 0.0, 1.0) * span);
  last_ = std::max(last_, std::min(at, top_));
  return last_;
}

}  // namespace voxadeo
