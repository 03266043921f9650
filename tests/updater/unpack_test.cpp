// Unpacking a release archive: entries that would land outside the target
// are refused, and nothing of them is written.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/release_server.hpp"
#include "support/temp_dir.hpp"
#include "updater/install.hpp"

namespace voxadeo::testing {
namespace {

namespace fs = std::filesystem;

// One archive member. For a regular file content_or_target holds the bytes, for a symlink the text
// of the link. write_tar_gz ignores it for folders and pipes, which is why those entries pass an
// empty string.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content_or_target;
};

// A .tar.gz written entry by entry, so that it may hold what tar would not make.
void write_tar_gz(const fs::path& path, const std::vector<Entry>& entries) {
  struct archive* out = archive_write_new();
  archive_write_add_filter_gzip(out);
  archive_write_set_format_pax_restricted(out);
  // A fatal assertion needs a function returning void, and it leaves this helper alone: the
  // calling test carries on after it.
  ASSERT_EQ(archive_write_open_filename(out, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.content_or_target.c_str());
    // The size goes into the tar header, ahead of the data, so it must be set before
    // archive_write_header. libarchive accepts no more data for an entry than its header declares.
    if (e.type == AE_IFREG) archive_entry_set_size(entry, static_cast<la_int64_t>(e.content_or_target.size()));
    archive_write_header(out, entry);
    if (e.type == AE_IFREG) archive_write_data(out, e.content_or_target.data(), e.content_or_target.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the tar and flushes the gzip stream. Until then the file on disk is
  // incomplete, so this must come before a test unpacks it.
  archive_write_close(out);
  archive_write_free(out);
}

// The links here are legitimate although some use ".." or pass through other links.
// app/lib/current leads to app/bin, app/lib/tool goes through it to app/bin/tool, app/here is app
// itself, and app/there goes through app/here and app/lib/current to app/bin. A check that refused
// any ".." or any chained link would fail this test.
TEST(UnpackArchive, keeps_folders_files_and_links_that_stay_inside) {
  TempDir temp;
  const fs::path archive = temp / "good.tar.gz";
  write_tar_gz(archive, {{"app", AE_IFDIR, ""},
                         {"app/bin", AE_IFDIR, ""},
                         {"app/bin/tool", AE_IFREG, "#!/bin/sh\n"},
                         {"app/lib", AE_IFDIR, ""},
                         {"app/lib/current", AE_IFLNK, "../bin"},
                         {"app/lib/tool", AE_IFLNK, "current/tool"},
                         {"app/here", AE_IFLNK, "."},
                         {"app/there", AE_IFLNK, "here/lib/current"}});
  fs::create_directories(temp / "out");
  auto unpacked = updater::unpack_archive(archive, temp / "out");
  ASSERT_TRUE(unpacked) << unpacked.error().message;
  EXPECT_EQ(read_file(temp / "out" / "app" / "bin" / "tool"), "#!/bin/sh\n");
  // read_symlink gives the link's own text without following it, so this also shows that the
  // relative target is stored as it was written, not resolved to a full path.
  EXPECT_EQ(fs::read_symlink(temp / "out" / "app" / "lib" / "current"), "../bin");
}

// Both the message and the disk are checked: a refusal that came after the write would still fail.
TEST(UnpackArchive, refuses_entries_that_would_land_outside) {
  struct Case {
    std::vector<Entry> entries;
    std::string error;
  };
  // Paths have to be followed through links already in the archive, not just tidied as text. As
  // text, app/here/../../escaped is "escaped" inside the target. With app/here leading to app, the
  // first ".." reaches the target and the second leaves it. Likewise app/b, "a/..", reads as app
  // but leads to the target folder itself, which already counts as outside for a link. In the loop
  // case the message names app/f, the link that leads into the loop, not app/loop. For app/up/ the
  // message gives the name without its slash.
  const std::vector<Case> cases{
      {{{"app/../../escaped", AE_IFREG, "x"}},
       "L'archive de la mise à jour est refusée : l'entrée \"app/../../escaped\" sortirait du dossier d'installation"},
      {{{"/tmp/voxadeo-absolute-entry", AE_IFREG, "x"}},
       "L'archive de la mise à jour est refusée : l'entrée \"/tmp/voxadeo-absolute-entry\" sortirait du dossier "
       "d'installation"},
      {{{"app", AE_IFDIR, ""}, {"app/out", AE_IFLNK, "../../escaped"}},
       "L'archive de la mise à jour est refusée : l'entrée \"app/out\" est un lien vers l'extérieur"},
      {{{"app", AE_IFDIR, ""}, {"app/etc", AE_IFLNK, "/etc"}},
       "L'archive de la mise à jour est refusée : l'entrée \"app/etc\" est un lien vers l'extérieur"},
      // Each link's own text stays inside; followed through the links
      // before it, the chain climbs out of the installation's folder.
      {{{"app", AE_IFDIR, ""}, {"app/a", AE_IFLNK, "."}, {"app/b", AE_IFLNK, "a/.."}, {"app/c", AE_IFLNK, "b/.."}},
       "L'archive de la mise à jour est refusée : l'entrée \"app/b\" est un lien vers l'extérieur"},
      {{{"app", AE_IFDIR, ""},
        {"app/d", AE_IFDIR, ""},
        {"app/d/up", AE_IFLNK, ".."},
        {"app/e", AE_IFLNK, "d/up/d/up/.."}},
       "L'archive de la mise à jour est refusée : l'entrée \"app/e\" est un lien vers l'extérieur"},
      {{{"app", AE_IFDIR, ""}, {"app/loop", AE_IFLNK, "loop/x"}, {"app/f", AE_IFLNK, "loop"}},
       "L'archive de la mise à jour est refusée : l'entrée \"app/f\" est un lien vers l'extérieur"},
      {{{"app", AE_IFDIR, ""}, {"app/here", AE_IFLNK, "."}, {"app/here/../../escaped", AE_IFREG, "x"}},
       "L'archive de la mise à jour est refusée : l'entrée \"app/here/../../escaped\" sortirait du dossier "
       "d'installation"},
      // A link named with a trailing slash is the same link as without it.
      {{{"app", AE_IFDIR, ""}, {"app/up/", AE_IFLNK, ".."}},
       "L'archive de la mise à jour est refusée : l'entrée \"app/up\" est un lien vers l'extérieur"},
      {{{"app", AE_IFDIR, ""}, {"app/here/", AE_IFLNK, "."}, {"app/here/../../escaped", AE_IFREG, "x"}},
       "L'archive de la mise à jour est refusée : l'entrée \"app/here/../../escaped\" sortirait du dossier "
       "d'installation"},
      {{{"app", AE_IFDIR, ""}, {"app/pipe", AE_IFIFO, ""}},
       "L'archive de la mise à jour est refusée : l'entrée \"app/pipe\" n'est ni un fichier, ni un dossier, ni un "
       "lien"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that nothing one case leaves behind can affect the checks of
    // the next.
    TempDir temp;
    const fs::path archive = temp / "bad.tar.gz";
    write_tar_gz(archive, c.entries);
    // The target sits two levels down so that an escape by one or two folders still lands inside
    // temp, where the checks below can see it. From stage/out, "app/../../escaped" lands at
    // stage/escaped, and one more ".." would give temp/escaped.
    const fs::path out = temp / "stage" / "out";
    fs::create_directories(out);
    auto unpacked = updater::unpack_archive(archive, out);
    ASSERT_FALSE(unpacked.has_value()) << c.error;
    // The whole text is compared, so the case also pins which entry is blamed and for which of the
    // three reasons: its path, its link target or its type.
    EXPECT_EQ(unpacked.error().message, c.error);
    EXPECT_FALSE(fs::exists(temp / "escaped")) << c.error;
    EXPECT_FALSE(fs::exists(temp / "stage" / "escaped")) << c.error;
    EXPECT_FALSE(fs::exists("/tmp/voxadeo-absolute-entry")) << c.error;
  }
}

// The caps are inclusive. The archive holds exactly 20 files of 1000 bytes, 20000 bytes, and 21
// entries, since the folder counts too. Limits equal to both are accepted, and lowering either one
// by 1 is enough for a refusal.
TEST(UnpackArchive, an_archive_past_its_size_or_entry_cap_is_refused) {
  TempDir temp;
  const fs::path many = temp / "many.tar.gz";
  std::vector<Entry> entries{{"app", AE_IFDIR, ""}};
  for (int i = 0; i < 20; ++i) entries.push_back({"app/f" + std::to_string(i), AE_IFREG, std::string(1000, 'x')});
  write_tar_gz(many, entries);
  struct Case {
    updater::UnpackLimits limits;
    bool accepted;
  };
  const Case cases[] = {{{.max_bytes = 20000, .max_entries = 21}, true},
                        {{.max_bytes = 19999, .max_entries = 21}, false},
                        {{.max_bytes = 20000, .max_entries = 20}, false}};
  for (const auto& c : cases) {
    // The limits name the folder, for instance out-19999-21, so each case unpacks into an empty
    // folder of its own.
    const fs::path out =
        temp / ("out-" + std::to_string(c.limits.max_bytes) + "-" + std::to_string(c.limits.max_entries));
    fs::create_directories(out);
    auto unpacked = updater::unpack_archive(many, out, c.limits);
    EXPECT_EQ(unpacked.has_value(), c.accepted) << c.limits.max_bytes << " " << c.limits.max_entries;
    // The message quotes both limits whichever one was passed, so the two refusals differ just in
    // their numbers.
    if (!c.accepted) {
      EXPECT_EQ(unpacked.error().message, "L'archive de la mise à jour est refusée : elle dépasse " +
                                              std::to_string(c.limits.max_entries) + " entrées ou " +
                                              std::to_string(c.limits.max_bytes) + " octets une fois décompressée");
    }
  }
  // The defaults: 1 GiB and 10 000 entries.
  EXPECT_EQ(updater::UnpackLimits{}.max_bytes, 1ull << 30);
  EXPECT_EQ(updater::UnpackLimits{}.max_entries, 10000U);
}

TEST(UnpackArchive, a_file_that_is_not_a_tar_gz_fails_readably) {
  TempDir temp;
  write_file(temp / "junk.tar.gz", "not an archive at all");
  fs::create_directories(temp / "out");
  auto unpacked = updater::unpack_archive(temp / "junk.tar.gz", temp / "out");
  ASSERT_FALSE(unpacked.has_value());
  // The test fixes the start of the message and leaves open the detail after the colon.
  EXPECT_TRUE(unpacked.error().message.starts_with("L'archive de la mise à jour est illisible : "))
      << unpacked.error().message;
}

}  // namespace
}  // namespace voxadeo::testing
