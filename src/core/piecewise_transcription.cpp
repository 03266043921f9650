/*
 * Transcribes an audio file that may be larger than one upload can be. A file within the limit
 * goes straight to the upload callback; a larger one is planned into sample spans, which the
 * calling thread writes as FLAC files and queues while worker threads upload them. The workers
 * share the queue, counters, results and first failure under one mutex, and put a refused piece
 * back as smaller ones. The calling thread joins them before it reads the results, sorts them by
 * start sample and flattens them into one list.
 */
#include "core/piecewise_transcription.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/logging.hpp"
#include "config/service_config.hpp"
#include "ffmpeg/audio_pieces.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;

// HTTP status for a body that is too large; a worker answers it by cutting the piece, where other
// errors end the run.
constexpr long kPayloadTooLarge = 413;

std::string megabytes(std::uint64_t bytes) {
  char out[32];
  std::snprintf(out, sizeof out, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return out;
}

std::optional<std::uint64_t> size_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

struct Piece {
  PieceSpan span;
  fs::path path;
};

// A piece cut in two, or the reason it cannot be: sending it again as it
// was would loop for ever.
ServiceResult<std::vector<PieceSpan>> halves_of(const AudioLayout& layout, PieceSpan span) {
  auto halves = halve_piece(layout, span);
  if (halves.size() < 2 || std::ranges::any_of(halves, [&](const PieceSpan& h) { return h == span; })) {
    return std::unexpected(ServiceError("A piece of the audio cannot be cut any smaller (" +
                                        std::to_string(span.end - span.start) + " samples in one FLAC frame)"));
  }
  return halves;
}

// Used by the cutting loop and by workers halving a refused piece, at the same time; the name
// counter is the only state that changes.
class PieceFiles {
 public:
  explicit PieceFiles(fs::path folder) : folder_(std::move(folder)) {}

  // Writes the spans as new piece files; pieces over `limit` are cut in two
  // again until they fit.
  ServiceResult<std::vector<Piece>> write(const fs::path& audio, const AudioLayout& layout,
                                          std::vector<PieceSpan> spans, std::uint64_t limit, std::stop_token stop) {
    std::vector<Piece> ready;
    while (!spans.empty()) {
      std::vector<fs::path> paths;
      // Fresh names in every round, so a half never lands on a file written earlier. paths[i]
      // belongs to spans[i].
      for (std::size_t i = 0; i < spans.size(); ++i) paths.push_back(next_name());
      if (auto written = write_pieces(audio, layout, spans, paths, stop); !written) {
        return std::unexpected(ServiceError("Failed to cut the audio into pieces: " + written.error().message));
      }
      std::vector<PieceSpan> again;
      for (std::size_t i = 0; i < spans.size(); ++i) {
        const auto size = size_of(paths[i]);
        if (!size) return std::unexpected(ServiceError("Failed to cut the audio into pieces: a piece is missing"));
        // A second of audio is far under any limit; past that the
        // limit itself is wrong.
        if (*size > limit && spans[i].end - spans[i].start > layout.sample_rate) {
          std::error_code ec;
          fs::remove(paths[i], ec);
          auto halves = halves_of(layout, spans[i]);
          if (!halves) return std::unexpected(std::move(halves.error()));
          for (const auto& half : *halves) again.push_back(half);
          continue;
        }
        ready.push_back({spans[i], paths[i]});
      }
      spans = std::move(again);
    }
    // Halves become ready a round later than their neighbours: A and B with A cut again arrive as
    // B, A1, A2. Callers queue the list as it stands, so time order is restored here. For a
    // non-empty input the list is never empty, which the callers' `size() - 1` relies on.
    std::sort(ready.begin(), ready.end(), [](const Piece& a, const Piece& b) { return a.span.start < b.span.start; });
    return ready;
  }

 private:
  // Several uploads may cut their pieces at once.
  fs::path next_name() {
    char name[32];
    // The atomic increment gives two threads different numbers; the first file is piece-001.flac,
    // and past 999 the number just grows wider.
    std::snprintf(name, sizeof name, "piece-%03d.flac", ++count_);
    return folder_ / name;
  }

  fs::path folder_;
  std::atomic<int> count_{0};
};

// One piece's segments, already on the whole audio's time line. `start` is in samples and serves
// as the sort key, since uploads finish in any order.
struct Transcribed {
  std::int64_t start = 0;
  std::vector<TranscriptionSegment> segments;
};

}  // namespace

std::uint64_t configured_upload_limit() {
  const char* env = std::getenv(config::kMaxUploadEnv.data());
  if (env == nullptr || *env == '\0') return config::kMaxUploadBytes;
  double mb = 0.0;
  const std::string_view text(env);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mb);
  // The whole text must be the number: "25MB" stops after 25 and is refused. `!(mb > 0.0)` also
  // catches NaN, and the upper bound refuses infinity and keeps the product within 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || !(mb > 0.0) || mb > 1e6) {
    logging::core()->warn("{} is not a positive number of megabytes ({}): the limit stays {}", config::kMaxUploadEnv,
                          text, megabytes(config::kMaxUploadBytes));
    return config::kMaxUploadBytes;
  }
  // A tiny setting such as 0.0000001 gives 0.1 byte, which truncates to 0; the limit is then 1.
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(mb * 1e6));
}

ServiceResult<std::vector<TranscriptionSegment>> transcribe_in_pieces(const FFmpegManager& ffmpeg,
                                                                      const fs::path& audio, const UploadAudio& upload,
                                                                      const PieceOptions& options,
                                                                      const PieceProgress& progress,
                                                                      std::stop_token stop) {
  const std::uint64_t limit = options.max_upload_bytes > 0 ? options.max_upload_bytes : configured_upload_limit();
  const auto size = size_of(audio);
  // Within the limit, or unreadable (the upload then says why): as always,
  // one request.
  if (!size || *size <= limit) return upload(audio, stop);

  auto log = logging::core();
  auto layout = scan_audio(ffmpeg, audio, stop);
  if (!layout) return std::unexpected(ServiceError("Failed to read the audio for cutting: " + layout.error().message));
  const double rate = layout->sample_rate;
  // Leaves space for the piece's header; the test keeps the unsigned subtraction from wrapping
  // when the limit is smaller than that.
  const std::uint64_t room = limit > kPieceHeaderBytes ? limit - kPieceHeaderBytes : 1;
  const std::uint64_t budget = room;
  PieceFiles files(audio.parent_path());
  const std::vector<PieceSpan> planned = plan_pieces(*layout, 0, layout->samples, budget);
  log->info("✂️ Audio of {} is over the upload limit of {}: {} pieces cut at silences", megabytes(*size),
            megabytes(limit), planned.size());

  // The pieces are written one after the other while up to `parallel`
  // uploads take them in time order, the first as soon as it is written; a
  // piece refused as too large goes back to the front as two halves. The
  // first failure (or the caller's stop) ends the others at once.
  std::stop_source cancel;
  // Workers and cutting listen to `cancel` alone, so a failure here can stop them without touching
  // the caller's own stop source.
  std::stop_callback forward(stop, [&cancel] { cancel.request_stop(); });
  // Guards everything declared below it down to `failure`, until the workers are joined.
  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<Piece> pending;
  bool all_written = false;
  std::size_t total = planned.size();
  std::size_t done = 0;
  // Pieces taken from the queue whose outcome is not recorded yet. Any of them may come back as
  // halves, so an empty queue alone does not mean the end.
  std::size_t in_flight = 0;
  std::vector<Transcribed> results;
  std::optional<ServiceError> failure;
  std::mutex progress_mutex;  // keeps the reports in order, one at a time

  // Takes the mutex itself, so call it without holding it. The error is stored before the stop is
  // requested: errors the stop then causes in other uploads come second and are dropped.
  const auto fail_all = [&](ServiceError error) {
    std::lock_guard lock(mutex);
    if (!failure) failure = std::move(error);
    cancel.request_stop();
  };

  auto work_unguarded = [&](std::stop_token token) {
    for (;;) {
      std::unique_lock lock(mutex);
      if (!changed.wait(lock, token, [&] { return !pending.empty() || (all_written && in_flight == 0); })) return;
      if (pending.empty()) return;  // nothing left, and nothing in flight can add more
      Piece piece = std::move(pending.front());
      pending.pop_front();
      // Counted under the same lock as the pop; otherwise another worker could see an empty queue
      // with nothing in flight and leave too early.
      ++in_flight;
      lock.unlock();

      auto segments = upload(piece.path, token);
      const double seconds = static_cast<double>(piece.span.end - piece.span.start) / rate;
      // With the default 60 s minimum, a refused piece of 100 s is cut again, while a refused one
      // of 50 s ends the run with the service's error.
      if (!segments && !token.stop_requested() && segments.error().http_status() == kPayloadTooLarge &&
          seconds > options.min_piece_seconds) {
        log->warn("The service refused a piece of {:.0f} s as too large: cutting it in two", seconds);
        std::error_code ec;
        fs::remove(piece.path, ec);
        auto spans = halves_of(*layout, piece.span);
        auto halves = spans ? files.write(audio, *layout, std::move(*spans), limit, token)
                            : ServiceResult<std::vector<Piece>>(std::unexpected(std::move(spans.error())));
        lock.lock();
        // The count drops and the halves are queued under one lock, so no worker can see the gap
        // between them and quit.
        --in_flight;
        if (!halves) {
          lock.unlock();
          fail_all(halves.error());
        } else {
          // Pushing to the front in reverse keeps time order: A2 goes in first, then A1 before it.
          for (auto it = halves->rbegin(); it != halves->rend(); ++it) pending.push_front(*it);
          // One piece replaced by two adds one: 4 planned pieces become 5.
          total += halves->size() - 1;
        }
        changed.notify_all();
        continue;
      }
      if (!segments) {
        fail_all(std::move(segments.error()));
        lock.lock();
        --in_flight;
        changed.notify_all();
        return;
      }
      std::error_code ec;
      fs::remove(piece.path, ec);
      // The service counts from the piece's own start. A piece starting at sample 960000 at 16000
      // Hz is 60 s in, so its segment at 2.5 s moves to 62.5 s.
      const double offset = static_cast<double>(piece.span.start) / rate;
      for (auto& segment : *segments) {
        segment.start += offset;
        segment.end += offset;
      }
      lock.lock();
      results.push_back({piece.span.start, std::move(*segments)});
      --in_flight;
      // Copied under the lock, because the report runs after it is released and a slow listener
      // must not hold up the queue.
      const std::size_t now_done = ++done;
      const std::size_t now_total = total;
      changed.notify_all();
      lock.unlock();
      if (progress) {
        std::lock_guard report(progress_mutex);
        progress(now_done, now_total);
      }
    }
  };

  // Whatever a worker meets ends the run as its failure; nothing thrown may
  // leave the thread (that would end the program, pieces left behind).
  auto work = [&](std::stop_token token) {
    try {
      work_unguarded(token);
    } catch (const std::exception& e) {
      log->error("❌ A transcription worker failed: {}", e.what());
      // An exception can skip the `in_flight` decrement, so the waiting workers are released by
      // this stop, not by the count.
      fail_all(ServiceError(std::string("Transcription task failed: ") + e.what()));
    } catch (...) {
      fail_all(ServiceError("Transcription task failed"));
    }
  };

  {
    // Leaving this block joins the threads. `work` takes a single token, the one from `cancel`, so
    // the stop a jthread requests of itself on destruction does not reach it and queued pieces are
    // still finished.
    std::vector<std::jthread> workers;
    try {
      // At least one worker even when `parallel` is 0, and no more than the planned pieces: 3
      // allowed with 2 pieces starts 2.
      for (std::size_t w = 0; w < std::max<std::size_t>(1, std::min(options.parallel, planned.size())); ++w) {
        workers.emplace_back(work, cancel.get_token());
      }
    } catch (const std::exception& e) {
      fail_all(ServiceError(std::string("Transcription task failed: ") + e.what()));
    }
    for (const auto& span : planned) {
      if (cancel.stop_requested()) break;
      // The workers wait for this loop: it must end them on every path.
      ServiceResult<std::vector<Piece>> written = std::unexpected(ServiceError("Writing a piece ended abnormally"));
      try {
        written = files.write(audio, *layout, {span}, limit, cancel.get_token());
      } catch (const std::exception& e) {
        written = std::unexpected(ServiceError(std::string("Failed to cut the audio into pieces: ") + e.what()));
      }
      if (!written) {
        fail_all(written.error());
        break;
      }
      {
        std::lock_guard lock(mutex);
        for (auto& piece : *written) pending.push_back(std::move(piece));
        total += written->size() - 1;
      }
      changed.notify_all();
    }
    {
      std::lock_guard lock(mutex);
      // Set after a break as well as after the last piece, and under the mutex, so a worker about
      // to sleep cannot miss it.
      all_written = true;
    }
    changed.notify_all();
  }

  // Tested before `failure`, since a caller's stop usually leaves an error of some interrupted
  // upload there too.
  if (stop.stop_requested()) return std::unexpected(ServiceError("Transcription was cancelled"));
  if (failure) return std::unexpected(std::move(*failure));
  std::sort(results.begin(), results.end(),
            [](const Transcribed& a, const Transcribed& b) { return a.start < b.start; });
  std::vector<TranscriptionSegment> joined;
  for (auto& piece : results) {
    for (auto& segment : piece.segments) joined.push_back(std::move(segment));
  }
  log->info("✅ Transcription of {} pieces completed: {} segments", results.size(), joined.size());
  return joined;
}

}  // namespace voxadeo
