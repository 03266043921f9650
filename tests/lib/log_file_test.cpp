// The log a person sends with a report: rotated files of a bounded size, no
// key and no address password in any of them.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log_redaction.hpp"
#include "base/logging.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

TEST(LogRedaction, hides_keys_and_address_passwords_and_nothing_else) {
  struct Case {
    std::string_view in, want;
  };
  const std::vector<std::string> secrets = {"sk-live-0123456789", "sk-live-0123", "abc"};
  const Case cases[] = {
      {"Bearer sk-live-0123456789 refused", "Bearer [hidden] refused"},
      {"Incorrect API key provided: sk-live-0123456789.", "Incorrect API key provided: [hidden]."},
      {"two: sk-live-0123 and sk-live-0123456789", "two: [hidden] and [hidden]"},
      {"a short secret (abc) stays: abc", "a short secret (abc) stays: abc"},
      {"https://ana:p%40ss@llm.example.org/v1 is ignored", "https://ana:[hidden]@llm.example.org/v1 is ignored"},
      {R"(refused "http://u:pw@127.0.0.1:8080/v1")", R"(refused "http://u:[hidden]@127.0.0.1:8080/v1")"},
      {"http://ana@example.org/v1 keeps a user without password",
       "http://ana@example.org/v1 keeps a user without password"},
      {"http://127.0.0.1:8080/v1/a@b stays", "http://127.0.0.1:8080/v1/a@b stays"},
      {"first http://a:x@h/v1 then https://b:y@i/v1", "first http://a:[hidden]@h/v1 then https://b:[hidden]@i/v1"},
      {"no address :// here", "no address :// here"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::redact(c.in, secrets), c.want) << c.in;
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::ranges::sort(out);
  return out;
}

TEST(LogFile, is_rotated_within_its_size_keeps_a_few_files_and_never_holds_a_key) {
  TempDir dir;
  const fs::path folder = dir / "state/com.voxadeo.app/logs";
  constexpr std::size_t kMaxBytes = 4096;
  ASSERT_TRUE(
      logging::write_to_file({.folder = folder, .name = "voxadeo-cli", .max_bytes = kMaxBytes, .max_files = 2}));
  const std::string key = "sk-rotation-key-4242\n";  // as read from a file, line end included
  logging::hide_secret(key);

  for (int i = 0; i < 400; ++i) {
    logging::kairo()->warn("❌ API Error 401: Incorrect API key provided: sk-rotation-key-4242 (line {})", i);
    logging::core()->info("VOXADEO_API_BASE_URL is ignored: http://ana:hunter2@example.org/v1 (line {})", i);
  }
  logging::core()->info("the last line");

  EXPECT_EQ(files_in(folder), (std::vector<fs::path>{"voxadeo-cli.1.log", "voxadeo-cli.2.log", "voxadeo-cli.log"}));
  for (const auto& name : files_in(folder)) {
    const std::string text = read_file(folder / name);
    EXPECT_LE(text.size(), kMaxBytes) << name;
    EXPECT_EQ(text.find("sk-rotation-key-4242"), std::string::npos) << name;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << name;
    EXPECT_NE(text.find("provided: [hidden] (line"), std::string::npos) << name;
    EXPECT_NE(text.find("http://ana:[hidden]@example.org/v1"), std::string::npos) << name;
    struct stat info {};
    ASSERT_EQ(::stat((folder / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
  // Written as it happens, not when the process ends.
  EXPECT_NE(read_file(folder / "voxadeo-cli.log").find("the last line"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(LogFile, a_folder_that_cannot_be_made_is_an_error_and_the_log_goes_on) {
  TempDir dir;
  testing::write_file(dir / "state", "a file where the folder should be");
  auto written = logging::write_to_file({.folder = dir / "state/logs", .name = "voxadeo"});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("Cannot create the log folder"), std::string::npos) << written.error().message;
  logging::core()->info("still logging");
}

}  // namespace
}  // namespace voxadeo
