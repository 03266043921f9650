#include <gtest/gtest.h>

#include "base/unicode.hpp"

namespace voxadeo::text {
namespace {

TEST(Unicode, replaces_invalid_sequences_and_counts_code_points) {
  struct Case {
    std::string_view in, lossy;
    std::size_t count;
  };
  const Case cases[] = {
      {"abc", "abc", 3},
      {"é🎬", "é🎬", 2},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b",
       3},
      {"\xc3", "\xef\xbf\xbd", 1},                                  // cut inside é
      {"\xe2\x82", "\xef\xbf\xbd", 1},                              // maximal subpart of €
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 3},  // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.in), c.lossy) << c.in;
    EXPECT_EQ(count_code_points(c.in), c.count) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.lossy) << c.in;
  }
}

TEST(Unicode, trims_unicode_white_space_only) {
  EXPECT_EQ(trim_white_space(" \t\n key \xc2\xa0\xe2\x80\xa8"), "key");
  EXPECT_EQ(trim_white_space("\xe2\x80\x8b"
                             "key"),
            "\xe2\x80\x8b"
            "key");  // zero width space is not White_Space
  EXPECT_EQ(trim_white_space("\xc2\x85"), "");
  EXPECT_EQ(trim_white_space("a b"), "a b");
}

TEST(Unicode, quotes_paths_in_debug_form) {
  EXPECT_EQ(debug_quoted("/tmp/a b/é.mp4"), "\"/tmp/a b/é.mp4\"");
  EXPECT_EQ(debug_quoted("say \"hi\"\\\n"), "\"say \\\"hi\\\"\\\\\\n\"");
  EXPECT_EQ(debug_quoted("x\x01\xff"), "\"x\\u{1}\\xFF\"");
}

}  // namespace
}  // namespace voxadeo::text
