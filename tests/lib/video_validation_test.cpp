/*
 * Checks the path test a video must pass before it is processed, by writing small files into a
 * temporary folder and comparing the exact French message, or "ok", that comes back. The table
 * test covers names and leading bytes, and the tests after it cover what the path points at, the
 * size limit and a file that cannot be opened. The last test calls the signature check directly
 * with a length of its choosing. Because messages are compared whole, changing a word of one in
 * the program means changing it here too.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/video_validation.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

using testing::TempDir;
using testing::write_file;

// Sixteen bytes, with "ftyp" at offsets 4 to 7. The explicit length keeps the leading zero bytes,
// which would otherwise end the string at once, and the text is a separate literal because \x18
// followed by "f" would be read as one longer escape.
const std::string kMp4Header = std::string("\0\0\0\x18", 4) + "ftypisom" + std::string(4, '\0');
const std::string kMkvHeader = std::string("\x1A\x45\xDF\xA3", 4) + std::string(12, '\x01');
// Twelve bytes: "RIFF", four arbitrary size bytes, then "AVI " at offsets 8 to 11, its trailing
// space included.
const std::string kAviHeader = std::string("RIFF") + std::string("\x10\x20\x30\x40", 4) + "AVI ";

constexpr std::string_view kNotFound = "Fichier vidéo introuvable.";
constexpr std::string_view kNotAFile = "Le chemin sélectionné ne correspond pas à un fichier vidéo.";
constexpr std::string_view kUnsupported = "Format non pris en charge. Utilisez une vidéo MP4, MOV, MKV ou AVI.";
constexpr std::string_view kTooLarge = "Fichier trop volumineux. La taille maximale autorisée est 2 Go.";
constexpr std::string_view kSignature =
    "Le fichier ne semble pas correspondre au format vidéo annoncé par son extension.";

// Folds success and failure into one string so that a table row can hold either.
std::string outcome(const std::filesystem::path& p) {
  auto r = validate_video_file_path(p.string());
  return r ? "ok" : r.error().message;
}

TEST(VideoValidation, answers_each_case_of_the_table) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    std::string_view want;
  };
  // The short rows sit on the edges: 12 bytes hold the whole AVI tag, 11 lose its final space, and
  // 5 bytes of MP4 stop after the "f" of "ftyp". The .webm row carries good Matroska bytes, so its
  // refusal comes from the extension alone.
  const Case cases[] = {
      {"clip.MP4", kMp4Header, "ok"},
      {"clip.mov", kMp4Header, "ok"},
      {"clip.mkv", kMkvHeader, "ok"},
      {"matroska.mp4", kMkvHeader, kSignature},
      {"clip.avi", kAviHeader, "ok"},
      {"twelve.avi", kAviHeader.substr(0, 12), "ok"},
      {"short.avi", kAviHeader.substr(0, 11), kSignature},
      {"five.mp4", kMp4Header.substr(0, 5), kSignature},
      {"empty.mkv", "", kSignature},
      {"clip.webm", kMkvHeader, kUnsupported},
      {"clip", kMp4Header, kUnsupported},
      {".mp4", kMp4Header, kUnsupported},
      {"clip.", kMp4Header, kUnsupported},
      {"archive.mp4.zip", kMp4Header, kUnsupported},
      {"riffwav.avi", std::string("RIFF\0\0\0\0WAVE", 12), kSignature},
      {"nom accentué é.mkv", kMkvHeader, "ok"},
      {std::string("bad\xff.m\xffp4"), kMp4Header, kUnsupported},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, c.content);
    EXPECT_EQ(outcome(dir / c.name), c.want) << c.name;
  }
}

TEST(VideoValidation, checks_existence_and_kind_before_the_extension) {
  TempDir dir;
  std::filesystem::create_directory(dir / "movie.mp4");
  EXPECT_EQ(outcome(dir / "movie.mp4"), kNotAFile);
  // An unsupported extension on an absent file still answers "not found", which is what fixes the
  // order of the checks.
  EXPECT_EQ(outcome(dir / "missing.webm"), kNotFound);
  EXPECT_EQ(outcome(dir / "missing.mp4"), kNotFound);

  // A link is followed: to a good file it passes, dangling it is missing.
  write_file(dir / "real.mp4", kMp4Header);
  std::filesystem::create_symlink(dir / "real.mp4", dir / "link.mp4");
  std::filesystem::create_symlink(dir / "gone.mp4", dir / "dangling.mp4");
  EXPECT_EQ(outcome(dir / "link.mp4"), "ok");
  EXPECT_EQ(outcome(dir / "dangling.mp4"), kNotFound);
}

TEST(VideoValidation, accepts_exactly_two_gibibytes_and_refuses_one_byte_more) {
  TempDir dir;
  // truncate grows the file without writing data, so two gigabytes cost almost no disk. The header
  // stays at the front, leaving the size as the one thing that differs.
  const auto make_sparse = [&](const std::string& name, off_t size) {
    write_file(dir / name, kMp4Header);
    ASSERT_EQ(::truncate((dir / name).c_str(), size), 0);
  };
  // 2 × 1024 × 1024 × 1024 = 2,147,483,648, which is the last size accepted.
  make_sparse("limit.mp4", 2'147'483'648LL);
  make_sparse("over.mp4", 2'147'483'649LL);
  EXPECT_EQ(outcome(dir / "limit.mp4"), "ok");
  EXPECT_EQ(outcome(dir / "over.mp4"), kTooLarge);
}

TEST(VideoValidation, reports_the_system_reason_when_the_file_cannot_be_opened) {
  // Root ignores permission bits, so the open would succeed and the expected error would never
  // come.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  write_file(dir / "locked.mp4", kMp4Header);
  std::filesystem::permissions(dir / "locked.mp4", std::filesystem::perms::none);
  EXPECT_EQ(outcome(dir / "locked.mp4"), "Impossible de lire le fichier vidéo: Permission denied");
}

TEST(VideoSignature, refuses_unknown_extensions_whatever_the_bytes) {
  const std::uint8_t header[16] = {0, 0, 0, 0, 'f', 't', 'y', 'p'};
  // Eight bytes is the least that holds "ftyp" at offsets 4 to 7; with seven the "p" is out of
  // reach although the array contains it.
  EXPECT_TRUE(has_supported_video_signature("mp4", header, 8));
  EXPECT_FALSE(has_supported_video_signature("mp4", header, 7));
  // Upper case is not folded at this level, whereas the path check accepts clip.MP4.
  EXPECT_FALSE(has_supported_video_signature("MP4", header, 8));
  EXPECT_FALSE(has_supported_video_signature("m4v", header, 8));
}

}  // namespace
}  // namespace voxadeo
