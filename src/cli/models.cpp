/*
 * Carries out one model action per process: it is chosen by its first word and exact argument
 * count, sent to the dispatcher as a command, and its reply printed. Events raised during the call
 * reach DownloadBar, which draws on standard error, while results go to standard output, so a
 * script can capture them apart from the progress. A reply that is not Ok goes through failed(),
 * which picks the exit status.
 */
#include "cli/models.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/events.hpp"
#include "base/json_text.hpp"
#include "core/dispatcher.hpp"
#include "types/app_state.hpp"

namespace voxadeo::cli {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kUsage =
    "usage: voxadeo-cli models list [--json] | download ID | remove ID | add FILE | use SPEECH_ID TRANSLATION_ID\n";

// Decimal units, one Mo being 1e6 bytes: 1550000000 gives "1550 Mo".
std::string megabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f Mo", bytes / 1e6);
  return text;
}

// Rounds to whole seconds before splitting, so 59.6 gives "1:00" and not "0:60". From one hour on
// the seconds are dropped: 3725 gives "1 h 02 min".
std::string duration(double seconds) {
  const long total = static_cast<long>(seconds + 0.5);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld h %02ld min", total / 3600, total / 60 % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

// A download's progress on standard error: a bar redrawn in place on a
// terminal, a plain line every tenth otherwise.
class DownloadBar final : public EventSink {
 public:
  explicit DownloadBar(bool interactive) : interactive_(interactive) {}

  void emit(std::string_view event, const nlohmann::ordered_json& p) override {
    if (event != "model-download-progress" || !p.is_object()) return;
    const double received = p.value("received", 0.0);
    // Raised to at least 1, so that a total of 0 does not make the division below undefined.
    const double total = std::max(p.value("total", 1.0), 1.0);
    const int percent = static_cast<int>(received * 100 / total);
    std::string line = megabytes(received) + " / " + megabytes(total);
    if (const double speed = p.value("bytesPerSecond", 0.0); speed > 0) {
      char rate[32];
      std::snprintf(rate, sizeof rate, "%.1f Mo/s", speed / 1e6);
      line += std::string("  ") + rate;
    }
    // value() would throw on a null, so the type is tested first and the estimate is simply left
    // out.
    if (p.contains("secondsLeft") && p["secondsLeft"].is_number())
      line += "  reste " + duration(p["secondsLeft"].get<double>());
    std::lock_guard lock(mutex_);
    if (interactive_) {
      constexpr int kWidth = 30;
      // The clamp keeps both string lengths from going negative: 45 % fills 45 * 30 / 100 = 13 of
      // the 30 cells, and anything over 100 fills all 30.
      const int filled = std::clamp(percent, 0, 100) * kWidth / 100;
      // The \r rewrites the same row and \x1b[K clears what a longer previous line left.
      std::fprintf(stderr, "\r[%s%s] %3d%%  %s\x1b[K", std::string(filled, '#').c_str(),
                   std::string(kWidth - filled, '-').c_str(), percent, line.c_str());
      drawn_ = true;
    } else if (percent / 10 != printed_tenth_) {
      // Events from 10 to 19 % share tenth 1 and print one line. The initial -1 matches no tenth
      // from 0 up, so the first event prints even at 0 %.
      printed_tenth_ = percent / 10;
      std::fprintf(stderr, "[%3d%%] %s\n", percent, line.c_str());
    }
    std::fflush(stderr);
  }

  // Moves off the bar's row, which has no newline of its own. Prints nothing if no bar was drawn
  // or if it was already finished.
  void finish() {
    std::lock_guard lock(mutex_);
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
  }

 private:
  bool interactive_;
  bool drawn_ = false;
  int printed_tenth_ = -1;
  std::mutex mutex_;
};

// Expects a reply that is not Ok: any kind other than Refused gives status 1.
int failed(const Reply& reply) {
  std::cerr << reply.error << '\n';
  return reply.kind == Reply::Kind::Refused ? kExitUsage : kExitFailed;
}

// inUse counts only for an installed model. A missing or unlisted state reads as "absent".
std::string state_text(const Json& model) {
  const std::string state = model.value("state", std::string());
  if (state == "installed") return model.value("inUse", false) ? "en service" : "installé";
  if (state == "partial") return "partiel (" + megabytes(model.value("partialBytes", 0.0)) + ")";
  if (state == "downloading") return "en téléchargement";
  if (state == "missing") return "introuvable";
  return "absent";
}

// Collects all rows before printing any, since each column is as wide as its longest cell.
void print_table(const Json& list) {
  std::vector<std::vector<std::string>> rows{{"ID", "TYPE", "TAILLE", "MÉMOIRE", "ÉTAT", "NOM"}};
  for (const Json& m : list["models"]) {
    const std::string memory = m["memoryMb"].is_number() ? std::to_string(m["memoryMb"].get<long>()) + " Mo" : "-";
    rows.push_back({(m.value("inUse", false) ? "* " : "  ") + m.value("id", std::string()),
                    m.value("kind", std::string()) == "speech" ? "parole" : "traduction",
                    megabytes(m.value("size", 0.0)), memory, state_text(m), m.value("name", std::string())});
  }
  // ID cells start with a two-character mark, "* " or two spaces, so the header is indented to
  // match.
  rows[0][0] = "  ID";
  std::vector<std::size_t> widths(rows[0].size(), 0);
  // Column widths count characters, not the bytes of their accents.
  const auto length = [](const std::string& text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "MÉMOIRE" is 8 bytes
    // but 7 characters.
    return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xc0) != 0x80; }));
  };
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], length(row[i]));
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Two spaces separate columns; the last one is not padded.
      if (i + 1 < row.size()) line += std::string(widths[i] - length(row[i]) + 2, ' ');
    }
    std::cout << line << '\n';
  }
}

}  // namespace

int run_models(int argc, char** argv) {
  // Skips the program name and "models"; min() keeps the range valid if argc is below 2.
  const std::vector<std::string_view> args(argv + std::min(argc, 2), argv + argc);
  const std::string_view action = args.empty() ? "" : args[0];
  const auto usage = [] {
    std::cerr << kUsage;
    return kExitUsage;
  };
  AppState state;
  DownloadBar bar(::isatty(STDERR_FILENO) == 1);
  Dispatcher dispatcher(build_command_table(), state, bar);

  if (action == "list" && (args.size() == 1 || (args.size() == 2 && args[1] == "--json"))) {
    const Reply reply = dispatcher.call("list_models", Json::object());
    if (reply.kind != Reply::Kind::Ok) return failed(reply);
    if (args.size() == 2) {
      std::cout << json_text(reply.value) << '\n';
    } else {
      print_table(reply.value);
    }
    return kExitOk;
  }
  if (action == "download" && args.size() == 2) {
    // Ctrl+C ends the process: what arrived stays in the .part, and the
    // next download resumes it.
    const Reply reply = dispatcher.call("download_model", Json{{"id", std::string(args[1])}});
    // Comes before either outcome is printed, so that neither the error nor the result lands on
    // the bar's row.
    bar.finish();
    if (reply.kind != Reply::Kind::Ok) return failed(reply);
    std::cout << "Installé : " << reply.value.value("name", std::string()) << '\n';
    return kExitOk;
  }
  if (action == "remove" && args.size() == 2) {
    const Reply reply = dispatcher.call("remove_model", Json{{"id", std::string(args[1])}});
    return reply.kind == Reply::Kind::Ok ? kExitOk : failed(reply);
  }
  if (action == "add" && args.size() == 2) {
    std::error_code error;
    // A relative path means something only in this working directory, so it is made absolute
    // before being handed over.
    const auto path = std::filesystem::absolute(std::filesystem::path(args[1]), error);
    const Reply reply = dispatcher.call("add_model_file", Json{{"path", path.string()}});
    if (reply.kind != Reply::Kind::Ok) return failed(reply);
    std::cout << reply.value.value("id", std::string()) << '\n';
    return kExitOk;
  }
  if (action == "use" && args.size() == 3) {
    const Reply reply = dispatcher.call(
        "choose_models", Json{{"speech", std::string(args[1])}, {"translation", std::string(args[2])}});
    return reply.kind == Reply::Kind::Ok ? kExitOk : failed(reply);
  }
  // A known action with the wrong number of arguments ends here too, such as "use" with a single
  // id.
  return usage();
}

}  // namespace voxadeo::cli
