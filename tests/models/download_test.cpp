// Model downloads against a loopback server of the test's own: resumed,
// verified, bounded, and refused where they must be.

#include "models/download.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "model_fixtures.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo::testing {
namespace {

namespace fs = std::filesystem;
using models::DownloadOptions;
using models::DownloadProgress;

// 3,145,728 + 123 = 3,145,851 bytes. The odd 123 keeps the size off any 16 KiB boundary, so the
// last piece is a partial one.
constexpr std::size_t kSize = 3 * 1024 * 1024 + 123;
// What one read of the server's may hold: at most this much is sent twice.
constexpr std::uint64_t kOneRead = 16 * 1024;

// Short waits keep the retry tests fast, and the space margin is 1 MiB (1 << 20), small enough for
// an ordinary temporary folder.
DownloadOptions quick_options() {
  return {.attempts = 4, .first_retry_wait = std::chrono::milliseconds(20), .space_margin = 1 << 20,
          .progress_interval = std::chrono::milliseconds(0)};
}

// Serves one generated model and describes it with a matching catalogue entry. A test then spoils
// a single thing, on the server, in the entry or in the .part file, before calling download().
class ModelDownload : public ::testing::Test {
 protected:
  ModelDownload() : content_(generated_model(kSize)) {
    server_.serve("/model.bin", content_);
    entry_ = test_entry("essai", models::ModelKind::speech, "model.bin", server_.url("/model.bin"), content_);
  }

  // The callback appends to progress_ without a lock, on whichever thread reports progress. A test
  // that runs this on another thread must join it before looking at progress_.
  Status download(std::stop_token stop = {}) {
    return models::download_model_file(entry_, dir_.path(), quick_options(),
                                       [&](const DownloadProgress& p) { progress_.push_back(p); }, stop);
  }

  [[nodiscard]] fs::path target() const { return dir_ / "model.bin"; }
  // Where unfinished bytes are kept between attempts. Tests plant this file to force a resume and
  // look for it to see what a failure left behind.
  [[nodiscard]] fs::path part() const { return dir_ / "model.bin.part"; }

  TempDir dir_;
  ModelServer server_;
  std::string content_;
  models::CatalogueEntry entry_;
  std::vector<DownloadProgress> progress_;
};

TEST_F(ModelDownload, a_whole_download_is_verified_and_installed_with_its_progress) {
  ASSERT_TRUE(download()) << "";
  EXPECT_EQ(read_file(target()), content_);
  EXPECT_FALSE(fs::exists(part()));
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back().received, kSize);
  EXPECT_EQ(progress_.back().total, kSize);
  // Equal neighbours are allowed, but the received count must not go back.
  EXPECT_TRUE(std::ranges::is_sorted(progress_, {}, &DownloadProgress::received));
}

TEST_F(ModelDownload, a_connection_cut_half_way_is_resumed_with_a_range) {
  server_.cut_first_answer_after(kSize / 2);
  auto done = download();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(read_file(target()), content_);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].range_start);
  ASSERT_TRUE(requests[1].range_start);
  // What the server sent before the cut, less where the client resumed, is what got lost on the
  // way. The cut comes at 3,145,851 / 2 = 1,572,925 bytes, and the second request may start at
  // most 16,384 bytes before what was sent.
  EXPECT_LE(requests[0].body_bytes - *requests[1].range_start, kOneRead);
  EXPECT_LE(server_.body_bytes_sent() - kSize, kOneRead);
}

TEST_F(ModelDownload, a_server_that_ignores_the_range_starts_the_file_again_cleanly) {
  // A planted part of 1,048,617 bytes makes the very first request carry a range, with no cut
  // connection needed.
  write_file(part(), content_.substr(0, kSize / 3));
  server_.ignore_ranges();
  auto done = download();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(read_file(target()), content_);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].range_start, kSize / 3);
  // Status 200 means the whole file is coming, not the rest of it. Appending it to the part would
  // give a file a third too long, which the content check above would catch.
  EXPECT_EQ(server_.requests()[0].status, 200);
}

TEST_F(ModelDownload, a_resumed_download_hashes_the_bytes_already_there) {
  // A .part whose first bytes are not the file's: resuming after them can
  // only end in a refusal, never in an installed model.
  std::string damaged = content_.substr(0, kSize / 2);
  // One flipped bit leaves the length right, so the digest alone can tell.
  damaged[100] = static_cast<char>(damaged[100] ^ 1);
  write_file(part(), damaged);
  auto done = download();
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message.find("empreinte SHA-256"), std::string::npos) << done.error().message;
  EXPECT_FALSE(fs::exists(target()));
  // The part has to go as well: kept, it would make the next download resume after the same wrong
  // bytes and fail again.
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(server_.requests().at(0).range_start, kSize / 2);
}

TEST_F(ModelDownload, a_wrong_digest_is_refused_and_the_part_removed) {
  // Size and content agree with the server here, which leaves the digest as the sole reason to
  // refuse.
  entry_.sha256 = sha256_hex("something else");
  auto done = download();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "Le fichier téléchargé pour « Modèle d'essai model.bin » n'a pas l'empreinte SHA-256 attendue : il a été "
            "supprimé.");
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(ModelDownload, a_longer_file_is_stopped_at_the_catalogue_size) {
  // Four extra MiB follow the real content. The first kSize bytes still match the digest, so the
  // download succeeds with the surplus left out.
  server_.add_trailing_bytes(4 * 1024 * 1024);
  auto done = download();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(fs::file_size(target()), kSize);
  EXPECT_EQ(read_file(target()), content_);
  // The client stops reading: the server cannot have sent all of it.
  EXPECT_LT(server_.body_bytes_sent(), kSize + 4 * 1024 * 1024);
}

TEST_F(ModelDownload, a_file_shorter_than_the_catalogue_says_is_refused) {
  // The server's answer is complete yet ends ten bytes before the catalogue's size. Unlike a cut
  // connection, this ends in a refusal with the part removed.
  entry_.size = kSize + 10;
  auto done = download();
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message.find("plus court que prévu"), std::string::npos) << done.error().message;
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(ModelDownload, a_redirect_to_plain_http_is_refused) {
  // The target is the same loopback address that is accepted when the catalogue names it directly,
  // so it is the redirect that makes plain HTTP unacceptable.
  server_.redirect("/moved.bin", server_.url("/model.bin"));
  entry_.url = server_.url("/moved.bin");
  auto done = download();
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message.find("n'est pas en HTTPS"), std::string::npos) << done.error().message;
  // One request means the redirect's target was never fetched.
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(target()));
}

TEST(ModelDownloadAddress, only_https_or_plain_http_to_loopback_is_accepted) {
  struct Case {
    std::string_view url;
    bool accepted;
  };
  constexpr Case kCases[] = {
      {"https://huggingface.co/a/b/resolve/0123/file.bin", true},
      {"http://127.0.0.1:8080/model.bin", true},
      {"http://127.9.9.9/model.bin", true},
      {"http://localhost:1/model.bin", true},
      {"http://[::1]:1/model.bin", true},
      {"http://example.com/model.bin", false},
      {"http://127.0.0.1@example.com/model.bin", false},
      {"http://127.0.0.1.example.com/model.bin", false},
      {"ftp://127.0.0.1/model.bin", false},
      {"file:///etc/passwd", false},
      {"not an address", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(models::check_download_address(std::string(c.url)).has_value(), c.accepted) << c.url;
}

TEST_F(ModelDownload, cancel_keeps_the_part_and_a_later_download_resumes_it) {
  server_.pause_at(kSize / 2);
  std::stop_source stop;
  Status first;
  std::thread running([&] { first = download(stop.get_token()); });
  // Waiting for the pause puts the stop in the middle of the transfer, with some bytes already
  // received.
  server_.wait_until_paused();
  stop.request_stop();
  running.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "Téléchargement annulé");
  ASSERT_TRUE(fs::exists(part()));
  // Read before the second download changes the file. Its range must start at exactly this size.
  const auto kept = fs::file_size(part());
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, kSize / 2);

  // The server is still holding back at the half-way mark and has to be let go before the second
  // download can finish.
  server_.resume();
  auto second = download();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(read_file(target()), content_);
  EXPECT_EQ(server_.requests().back().range_start, kept);
}

TEST_F(ModelDownload, a_second_download_of_the_same_model_is_refused_while_one_runs) {
  server_.pause_at(kSize / 2);
  Status first;
  std::thread running([&] { first = download(); });
  server_.wait_until_paused();
  // Passes no callback, so that this thread does not append to progress_ while the first download
  // may be doing so.
  auto second = models::download_model_file(entry_, dir_.path(), quick_options(), nullptr, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "« Modèle d'essai model.bin » est déjà en cours de téléchargement");
  // The first download waits on the paused server, so joining before this would hang.
  server_.resume();
  running.join();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(read_file(target()), content_);
  // The refused call never reached the server.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(ModelDownload, a_disk_too_full_is_refused_before_the_first_byte) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system of the test's own needs root";
  const fs::path small = dir_ / "small";
  fs::create_directories(small);
  // The file alone is 3 MiB and the file system holds 1, so the space is short even before the
  // margin is added.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  auto done = models::download_model_file(entry_, small / "models", quick_options(), nullptr, {});
  // Looked up before unmounting, after which the folder's content is out of reach. The assertions
  // wait until then too, so that a failure does not leave the mount behind.
  const bool part_left = fs::exists(small / "models" / "model.bin.part");
  ::umount2(small.c_str(), MNT_DETACH);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message.starts_with("Pas assez d'espace libre pour télécharger « Modèle d'essai model.bin » : il faut "))
      << done.error().message;
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(part_left);
}

}  // namespace
}  // namespace voxadeo::testing
