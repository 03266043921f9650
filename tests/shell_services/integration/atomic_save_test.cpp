#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo::testing {
namespace {

using Json = nlohmann::ordered_json;

std::size_t temporary_files(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("settings.json.tmp-")) ++count;
  }
  return count;
}

// The file holds exactly one version the writer produced, whole.
std::uint64_t check_whole_version(const std::filesystem::path& file) {
  const Json stored = Json::parse(read_file(file));  // throws, failing the test, on a torn file
  const auto version = stored.at("version").get<std::uint64_t>();
  const std::string& text = stored.at("text").get_ref<const std::string&>();
  EXPECT_EQ(text.size(), 2u << 20);
  EXPECT_EQ(text.find_first_not_of(static_cast<char>('a' + version % 26)), std::string::npos) << "version " << version;
  EXPECT_EQ(stored.at("numbers"), Json(std::vector<std::uint64_t>(20000, version))) << "version " << version;
  return version;
}

TEST(AtomicSave, a_store_killed_while_saving_keeps_one_whole_saved_version) {
  TempDir dir;
  const auto file = dir / "settings.json";
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 40000);

  std::uint64_t last_on_disk = 0;
  int kills_during_a_save = 0;
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    const std::size_t temps_before = temporary_files(dir.path());
    auto writer = Process::spawn({.program = VOXADEO_STORE_SAVE_LOOP, .args = {file.string()}});
    ASSERT_TRUE(writer.has_value()) << writer.error().message;
    // Once a save has finished, kill at a random moment of the following ones.
    auto first = writer->read_stdout_line();
    ASSERT_TRUE(first.has_value()) << "the writer stopped before saving";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    writer->kill(SIGKILL);
    auto ended = writer->wait();
    ASSERT_TRUE(ended.has_value());
    ASSERT_EQ(ended->signal, SIGKILL) << ended->err;

    std::uint64_t last_reported = std::stoull(*first);
    for (std::size_t at = 0; at < ended->out.size();) {
      const auto end = ended->out.find('\n', at);
      if (end == std::string::npos) break;  // a line cut by the kill
      last_reported = std::stoull(ended->out.substr(at, end - at));
      at = end + 1;
    }

    const std::uint64_t on_disk = check_whole_version(file);
    // Every save that returned is on disk; at most the one in flight got further.
    EXPECT_GE(on_disk, last_reported);
    EXPECT_LE(on_disk, last_reported + 1);
    EXPECT_GT(on_disk, last_on_disk);
    last_on_disk = on_disk;
    if (temporary_files(dir.path()) > temps_before) ++kills_during_a_save;
  }
  std::printf("%d of %d kills landed while a temporary file was being written\n", kills_during_a_save, kRounds);
  EXPECT_GT(kills_during_a_save, 0) << "no kill landed during a save: the test proved nothing";
}

}  // namespace
}  // namespace voxadeo::testing
