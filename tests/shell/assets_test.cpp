/*
 * Checks how request paths become asset names, which content type a name gets, which addresses
 * count as the app's own origin, and the exact text of the content policy. The first two tests run
 * tables of inputs and expected results, the others compare directly. The tests share no state and
 * can run in any order.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include "config/content_policy.hpp"

namespace voxadeo::shell {
namespace {

TEST(AssetNames, request_paths_map_to_assets_and_never_climb_out) {
  struct Case {
    std::string_view path;
    std::optional<std::string> want;
  };
  // nullopt means the path is refused. Slashes at the start are dropped, so "//icon.svg" passes,
  // but an empty segment further in is refused, as are dot segments and backslashes. The query and
  // fragment are cut off first.
  const Case cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/assets/index.js", "assets/index.js"},
      {"/assets/index.js?v=2#x", "assets/index.js"},
      {"//icon.svg", "icon.svg"},
      {"/../etc/passwd", std::nullopt},
      {"/assets/../../secret", std::nullopt},
      {"/assets/./index.js", std::nullopt},
      {"/assets//index.js", std::nullopt},
      {"/a\\b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_name_for(c.path), c.want) << c.path;
}

TEST(MimeTypes, scripts_are_javascript_and_unknown_files_are_bytes) {
  struct Case {
    std::string_view name, want;
  };
  // INDEX.JS shows that case does not matter. In "assets.d/readme" the dot belongs to the
  // directory and must not be taken for the start of an extension.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index.js", "text/javascript; charset=utf-8"},
      {"assets/INDEX.JS", "text/javascript; charset=utf-8"},
      {"assets/index.css", "text/css; charset=utf-8"},
      {"icon.svg", "image/svg+xml"},
      {"logo.png", "image/png"},
      {"font.woff2", "font/woff2"},
      {"assets.d/readme", "application/octet-stream"},
      {"noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.name), c.want) << c.name;
}

TEST(SameOrigin, only_the_origin_itself_and_what_lies_below_it_match) {
  EXPECT_TRUE(is_same_origin("app://localhost/index.html", "app://localhost"));
  EXPECT_TRUE(is_same_origin("app://localhost", "app://localhost"));
  EXPECT_TRUE(is_same_origin("app://localhost?x", "app://localhost"));
  // This address and the next both begin with the origin's text, so a plain prefix test would
  // accept them. What follows the origin has to start a path or a query, or be absent.
  EXPECT_FALSE(is_same_origin("app://localhost.evil.example/", "app://localhost"));
  EXPECT_FALSE(is_same_origin("app://localhost:8080/", "app://localhost"));
  EXPECT_FALSE(is_same_origin("https://app://localhost/", "app://localhost"));
  EXPECT_FALSE(is_same_origin("http://127.0.0.1/", "app://localhost"));
}

TEST(ContentPolicy, is_the_144_character_policy) {
  EXPECT_EQ(config::kContentSecurityPolicy,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
            "connect-src 'self'; media-src 'self' blob: data:;");
  EXPECT_EQ(config::kContentSecurityPolicy.size(), 144u);
}

}  // namespace
}  // namespace voxadeo::shell
