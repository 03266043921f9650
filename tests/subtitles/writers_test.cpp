/*
 * Writes translated segments as SRT and WebVTT into a temporary folder and compares the bytes of
 * the files, or the error returned, with what is wanted. The timestamp test comes first, since the
 * later expectations build on those formats. Two small guards change settings of the whole
 * process, the file-creation mask and the file size limit, and put them back when they leave
 * scope, so an ASSERT that returns early undoes them too. BufferedFile is tested directly at the
 * end.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "subtitles/buffered_file.hpp"
#include "subtitles/writers.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// text_en is a fixed filler: the wanted files hold text_fr alone.
TranslatedSegment segment(std::string text_fr, double start, double end) {
  return TranslatedSegment{.start = start, .end = end, .text_en = "English", .text_fr = std::move(text_fr)};
}

// Sets the file-creation mask for one test.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, kept for the destructor to put back.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(SubtitleTimestamps, are_truncated_never_rounded_and_saturate) {
  struct Case {
    double seconds;
    std::string_view srt;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 2.3 and 3599.999 are stored as doubles slightly below those values, so truncation gives 299
  // and 998 where rounding would give 300 and 999. 4000000.25 s is 1111 h (3999600 s) plus 400.25
  // s, which is 6 min 40.25 s: the hours simply grow beyond two digits. Negative times and NaN
  // give zero.
  const Case cases[] = {
      {0.0, "00:00:00,000"},
      {2.5, "00:00:02,500"},
      {2.3, "00:00:02,299"},  // 2.29999999999999982236431605997495353221893310546875
      {0.001, "00:00:00,001"},
      {59.999, "00:00:59,999"},
      {3599.999, "00:59:59,998"},
      {3600.0, "01:00:00,000"},
      {3661.5, "01:01:01,500"},
      {359999.999, "99:59:59,999"},
      {360000.0, "100:00:00,000"},
      {4000000.25, "1111:06:40,250"},
      {-0.0, "00:00:00,000"},
      {-1.5, "00:00:00,000"},
      {-7200.0, "00:00:00,000"},
      {std::nan(""), "00:00:00,000"},
      {1e-300, "00:00:00,000"},
      // Hours saturate at the 32-bit maximum; the other parts still follow t.
      {4294967295.0 * 3600.0 + 3599.5, "4294967295:59:59,500"},
      {4294967296.0 * 3600.0 + 61.25, "4294967295:01:01,250"},
      {1e300, "4294967295:36:00,000"},
      {inf, "4294967295:00:00,000"},
      {-inf, "00:00:00,000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_srt_timestamp(c.seconds), c.srt) << c.seconds;
    // The wanted WebVTT stamp differs from the SRT one only in the mark before the milliseconds,
    // the last comma.
    std::string vtt(c.srt);
    vtt[vtt.rfind(',')] = '.';
    EXPECT_EQ(format_vtt_timestamp(c.seconds), vtt) << c.seconds;
  }
}

TEST(SubtitleWriters, one_short_segment_gives_the_exact_srt_and_vtt_bytes) {
  TempDir dir;
  const std::vector<TranslatedSegment> segments = {segment("Bonjour", 0.0, 2.5)};
  ASSERT_TRUE(generate_srt(segments, dir / "out.srt"));
  ASSERT_TRUE(generate_vtt(segments, dir / "out.vtt"));
  EXPECT_EQ(read_file(dir / "out.srt"), "1\n00:00:00,000 --> 00:00:02,500\nBonjour\n\n");
  EXPECT_EQ(read_file(dir / "out.vtt"), "WEBVTT\n\n00:00:00.000 --> 00:00:02.500\nBonjour\n\n");
}

TEST(SubtitleWriters, cues_are_numbered_across_segments_and_two_line_cues_stay_in_one_block) {
  TempDir dir;
  // The first text is cut into two cues, so "Merci.", the second segment, is cue 3. Its 5.5 s are
  // shared by characters: 69 in the first cue (32 + 36 and the break between) and 13 in the
  // second. The first lasts 5.5 * 69 / 82 = 4.628 s and ends at 16.628, where the second begins.
  // Counting bytes would move that time, as é takes two.
  const std::vector<TranslatedSegment> segments = {
      segment("Le président a rendu hommage aux victimes de la fusillade de dimanche soir à Paris.", 12.0, 17.5),
      segment("Merci.", 3601.0, 3602.3),
  };
  ASSERT_TRUE(generate_srt(segments, dir / "out.srt"));
  ASSERT_TRUE(generate_vtt(segments, dir / "out.vtt"));
  EXPECT_EQ(read_file(dir / "out.srt"),
            "1\n"
            "00:00:12,000 --> 00:00:16,628\n"
            "Le président a rendu hommage aux\n"
            "victimes de la fusillade de dimanche\n"
            "\n"
            "2\n"
            "00:00:16,628 --> 00:00:17,500\n"
            "soir à Paris.\n"
            "\n"
            "3\n"
            "01:00:01,000 --> 01:00:02,300\n"
            "Merci.\n"
            "\n");
  EXPECT_EQ(read_file(dir / "out.vtt"),
            "WEBVTT\n"
            "\n"
            "00:00:12.000 --> 00:00:16.628\n"
            "Le président a rendu hommage aux\n"
            "victimes de la fusillade de dimanche\n"
            "\n"
            "00:00:16.628 --> 00:00:17.500\n"
            "soir à Paris.\n"
            "\n"
            "01:00:01.000 --> 01:00:02.300\n"
            "Merci.\n"
            "\n");
}

TEST(SubtitleWriters, blank_text_still_writes_a_block_and_odd_times_are_written_as_the_stamps_say) {
  TempDir dir;
  // The first text is a zero-width space (U+200B) between two spaces: nothing visible is left, yet
  // its block is written with an empty text line and takes a number. The segments are not in time
  // order and stay as given. Both times of the last one are negative and become zero.
  const std::vector<TranslatedSegment> segments = {
      segment(" \xe2\x80\x8b ", 1.0, 2.0),
      segment("Longtemps", 360000.0, 360001.5),
      segment("Avant", -3.0, -1.0),
  };
  ASSERT_TRUE(generate_srt(segments, dir / "out.srt"));
  EXPECT_EQ(read_file(dir / "out.srt"),
            "1\n00:00:01,000 --> 00:00:02,000\n\n\n"
            "2\n100:00:00,000 --> 100:00:01,500\nLongtemps\n\n"
            "3\n00:00:00,000 --> 00:00:00,000\nAvant\n\n");
}

TEST(SubtitleWriters, no_segments_give_an_empty_srt_and_a_bare_vtt_header) {
  TempDir dir;
  ASSERT_TRUE(generate_srt({}, dir / "out.srt"));
  ASSERT_TRUE(generate_vtt({}, dir / "out.vtt"));
  EXPECT_EQ(read_file(dir / "out.srt"), "");
  EXPECT_EQ(read_file(dir / "out.vtt"), "WEBVTT\n\n");
}

TEST(SubtitleWriters, an_existing_file_is_replaced_not_appended_to) {
  TempDir dir;
  // Far longer than the new content, so a file opened without truncation would still show z after
  // the cue.
  const std::string old_content(10000, 'z');
  write_file(dir / "out.srt", old_content);
  write_file(dir / "out.vtt", old_content);
  const std::vector<TranslatedSegment> segments = {segment("Bonjour", 0.0, 2.5)};
  ASSERT_TRUE(generate_srt(segments, dir / "out.srt"));
  ASSERT_TRUE(generate_vtt(segments, dir / "out.vtt"));
  EXPECT_EQ(read_file(dir / "out.srt"), "1\n00:00:00,000 --> 00:00:02,500\nBonjour\n\n");
  EXPECT_EQ(read_file(dir / "out.vtt"), "WEBVTT\n\n00:00:00.000 --> 00:00:02.500\nBonjour\n\n");
}

TEST(SubtitleWriters, files_are_created_readable_and_writable_by_all_minus_the_umask) {
  TempDir dir;
  // A new file for each mask, because the mask acts only when a file is created. The names carry
  // it in decimal: 022 gives mask18.srt. The wanted mode for 022 is 0666 & ~022 = 0644, and for
  // 077 it is 0600.
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    const ScopedUmask scoped(mask);
    const auto path = dir / ("mask" + std::to_string(mask) + ".srt");
    ASSERT_TRUE(generate_srt({}, path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << mask;
  }
}

TEST(SubtitleWriters, creation_failure_names_the_format_and_hides_the_os_reason) {
  TempDir dir;
  // The parent folder is absent, so creation fails with ENOENT; a folder as the target, further
  // down, gives EISDIR. In both cases text() names just the format, and cause() holds the system's
  // reason.
  const auto missing = dir / "no such folder" / "out";
  const std::vector<TranslatedSegment> segments = {segment("Bonjour", 0.0, 2.5)};

  const auto srt = generate_srt(segments, missing);
  ASSERT_FALSE(srt);
  EXPECT_EQ(srt.error().text(), "Failed to create SRT file");
  ASSERT_NE(srt.error().cause(), nullptr);
  EXPECT_EQ(srt.error().cause()->text(), "No such file or directory");

  const auto vtt = generate_vtt(segments, dir.path());  // a folder
  ASSERT_FALSE(vtt);
  EXPECT_EQ(vtt.error().text(), "Failed to create VTT file");
  EXPECT_EQ(vtt.error().cause()->text(), "Is a directory");
}

// /dev/full opens normally and refuses writes with ENOSPC, so this failure comes after creation.
// The system's message is then the error's own text, with no cause under it.
TEST(SubtitleWriters, a_full_device_fails_with_the_os_message) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  const std::vector<TranslatedSegment> segments = {segment("Bonjour", 0.0, 2.5)};
  for (const auto& result : {generate_srt(segments, "/dev/full"), generate_vtt(segments, "/dev/full")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "No space left on device");
    EXPECT_EQ(result.error().cause(), nullptr);
  }
}

// Caps the size of files this process writes, so a write fails part way
// with EFBIG instead of raising SIGXFSZ.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    // Done before the limit is lowered, because the default action of SIGXFSZ ends the process.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    // Only the soft limit is lowered. An unprivileged process can't raise its hard limit again, so
    // lowering that one too would make the restore in the destructor fail.
    rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  // Undone in reverse order: the old limit is back before the signal can end the process again.
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::signal(SIGXFSZ, old_handler_);
  }
  // False when setrlimit refused the limit. The test must stop then, as its write would not fail.
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  rlimit old_limit_{};
  sighandler_t old_handler_{};
  bool ok_ = false;
};

TEST(SubtitleWriters, a_failed_write_stops_at_once_and_leaves_the_file_as_far_as_written) {
  TempDir dir;
  std::vector<TranslatedSegment> segments;
  // A block takes at least 57 bytes, so 20000 of them need over 1.1 MB, more than ten times the
  // limit. Cue i covers i to i + 0.5 and leaves half a second of silence, so the first can run on
  // to 5/6 s, written as 0.833.
  for (int i = 0; i < 20000; ++i) segments.push_back(segment("Une phrase assez courte", i, i + 0.5));
  constexpr rlim_t kLimit = 100000;
  {
    // In a block of its own, so that the cap is lifted before the checks below and before this
    // process writes anything else.
    const ScopedFileSizeLimit limit(kLimit);
    ASSERT_TRUE(limit.ok());
    const auto result = generate_srt(segments, dir / "out.srt");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "File too large");
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "out.srt"));
  const auto written = read_file(dir / "out.srt");
  // A write that crosses the limit is cut at it and the next one fails, so the file ends at
  // exactly 100000 bytes.
  EXPECT_EQ(written.size(), kLimit);
  // Each half-second cue runs on into the silence after it.
  EXPECT_TRUE(written.starts_with("1\n00:00:00,000 --> 00:00:00,833\nUne phrase assez courte\n\n2\n"));
}

TEST(SubtitleWriters, vtt_escapes_markup_characters_and_srt_keeps_them_as_written) {
  TempDir dir;
  // The third text already looks escaped. Its & is escaped like the others, giving &amp;amp;, so a
  // player shows &amp; just as the segment has it.
  const std::vector<TranslatedSegment> segments = {
      segment("x < 5 et y > 3", 0.0, 2.0),
      segment("R&D, A --> B", 2.0, 4.0),
      segment("&amp; <i>", 4.0, 6.0),
  };
  ASSERT_TRUE(generate_srt(segments, dir / "out.srt"));
  ASSERT_TRUE(generate_vtt(segments, dir / "out.vtt"));
  EXPECT_EQ(read_file(dir / "out.vtt"),
            "WEBVTT\n\n"
            "00:00:00.000 --> 00:00:02.000\nx &lt; 5 et y &gt; 3\n\n"
            "00:00:02.000 --> 00:00:04.000\nR&amp;D, A --&gt; B\n\n"
            "00:00:04.000 --> 00:00:06.000\n&amp;amp; &lt;i&gt;\n\n");
  EXPECT_EQ(read_file(dir / "out.srt"),
            "1\n00:00:00,000 --> 00:00:02,000\nx < 5 et y > 3\n\n"
            "2\n00:00:02,000 --> 00:00:04,000\nR&D, A --> B\n\n"
            "3\n00:00:04,000 --> 00:00:06,000\n&amp; <i>\n\n");
}

TEST(SubtitleWriters, the_burn_in_copy_writes_markup_characters_in_the_form_drawn_as_text) {
  TempDir dir;
  const std::string wj = "\u2060";  // word joiner: drawn as nothing
  struct Case {
    std::string_view text_fr;
    std::string want;
  };
  // A word joiner follows each < and each backslash of the text, so that neither begins a tag or a
  // code such as \N. An opening brace gets a backslash before it and a joiner after it. Thus
  // {\an8} becomes backslash, brace, joiner, backslash, joiner, an8}. The characters }, > and &
  // stay as they are.
  const Case cases[] = {
      {"Bonjour", "Bonjour"},
      {"{\\an8}<i>Bonjour</i> {commentaire}",
       "\\{" + wj + "\\" + wj + "an8}<" + wj + "i>Bonjour<" + wj + "/i> \\{" + wj + "commentaire}"},
      {"<font color=red>rouge</font>", "<" + wj + "font color=red>rouge<" + wj + "/font>"},
      {"C:\\new\\Nom \\h", "C:\\" + wj + "new\\" + wj + "Nom \\" + wj + "h"},
      {"R&D, x > 3, A --> B", "R&D, x > 3, A --> B"},
  };
  std::vector<TranslatedSegment> segments;
  std::string want_srt;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Cues of 2 s laid end to end are not brief and have no silence after them, so their times
    // stay as given and the wanted stamps can be formatted straight from start.
    const auto start = static_cast<double>(2 * i);
    segments.push_back(segment(std::string(cases[i].text_fr), start, start + 2.0));
    want_srt += std::to_string(i + 1) + "\n" + format_srt_timestamp(start) + " --> " +
                format_srt_timestamp(start + 2.0) + "\n" + cases[i].want + "\n\n";
  }
  ASSERT_TRUE(generate_burn_in_srt(segments, dir / "burn.srt"));
  EXPECT_EQ(read_file(dir / "burn.srt"), want_srt);
  // The user's own file keeps the text as written.
  ASSERT_TRUE(generate_srt(segments, dir / "out.srt"));
  EXPECT_NE(read_file(dir / "out.srt").find("{\\an8}<i>Bonjour</i> {commentaire}"), std::string::npos);
  // The burn-in copy reports a failed creation with the same text as the ordinary SRT.
  const auto failed = generate_burn_in_srt(segments, dir / "missing" / "burn.srt");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Failed to create SRT file");
}

TEST(SubtitleWriters, a_brief_cue_runs_on_into_the_following_silence_in_both_files) {
  TempDir dir;
  // A brief cue followed by silence ends at the earlier of its start + 5/6 s and the next start -
  // 0.1 s. For the second cue that is 3.0 + 0.833 = 3.833 against 3.6 - 0.1 = 3.5, so it ends at
  // 3.5.
  const std::vector<TranslatedSegment> segments = {
      segment("Oui.", 1.0, 1.4),        // silence after it: 5/6 s on screen
      segment("Non.", 3.0, 3.3),        // the next starts 0.3 s later: up to 0.1 s before it
      segment("Peut-être.", 3.6, 4.0),  // the next starts at once: left as it is
      segment("Bien sûr.", 4.0, 4.25),  // the last: left as it is
  };
  ASSERT_TRUE(generate_srt(segments, dir / "out.srt"));
  ASSERT_TRUE(generate_vtt(segments, dir / "out.vtt"));
  EXPECT_EQ(read_file(dir / "out.srt"),
            "1\n00:00:01,000 --> 00:00:01,833\nOui.\n\n"
            "2\n00:00:03,000 --> 00:00:03,500\nNon.\n\n"
            "3\n00:00:03,600 --> 00:00:04,000\nPeut-être.\n\n"
            "4\n00:00:04,000 --> 00:00:04,250\nBien sûr.\n\n");
  EXPECT_EQ(read_file(dir / "out.vtt"),
            "WEBVTT\n\n"
            "00:00:01.000 --> 00:00:01.833\nOui.\n\n"
            "00:00:03.000 --> 00:00:03.500\nNon.\n\n"
            "00:00:03.600 --> 00:00:04.000\nPeut-être.\n\n"
            "00:00:04.000 --> 00:00:04.250\nBien sûr.\n\n");
}

TEST(BufferedFile, writes_pieces_of_every_size_in_order) {
  TempDir dir;
  auto file = BufferedFile::create(dir / "out", 8);
  ASSERT_TRUE(file);
  std::string expected;
  // Sized around the 8 given to create: 1 + 7 reach it exactly, 16 is twice it and arrives after 2
  // more bytes, the empty piece adds nothing, and after the last byte only close follows.
  for (const std::string piece : {"a", "bcdefgh", "ij", "0123456789abcdef", "", "xyz", "12345678", "k"}) {
    // write and close return the error if there is one, so false means success, the reverse of
    // create and the generate functions.
    ASSERT_FALSE(file->write(piece));
    expected += piece;
  }
  // Must come before the read: bytes still held in the buffer reach the file here at the latest.
  ASSERT_FALSE(file->close());
  EXPECT_EQ(read_file(dir / "out"), expected);
}

}  // namespace
}  // namespace voxadeo
