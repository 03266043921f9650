/*
 * Builds the props for the FFmpeg tests: scripts posing as FFmpeg, captured log text, encoded
 * sample media, zip archives held in memory and a loopback HTTP server. Scripts and archives are
 * made anew on each call, while the media take real encoding work and are shared between processes
 * through a folder in the build tree. test_media() goes through cached_media(), which runs the
 * recipes only when that folder is absent. The server answers on threads of its own, so a mutex
 * guards the reply that a test can change.
 */
#include "ffmpeg_fixtures.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include <httplib.h>
#include <zip.h>

#include "base/logging.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo::testing {

// Leaves three files: the script and, beside it, its .out and .err. The script names the other two
// by path, so a copy of the script placed elsewhere still reads the old ones. Name and paths end
// up inside single quotes in the shell and must not contain one.
void write_fake_ffmpeg(const fs::path& path, std::string_view out, std::string_view err, int exit_code,
                       std::string_view name, const fs::path& calls_log) {
  std::string script = "#!/bin/sh\n";
  if (!calls_log.empty()) {
    // Appending lets several fakes share one log, and the log then keeps the order in which they
    // ran.
    script += "echo '" + std::string(name) + "' >> '" + calls_log.string() + "'\n";
  }
  // Output goes through files so that any bytes can be printed verbatim;
  // tools by full path, since tests point PATH elsewhere.
  const fs::path out_file = path.string() + ".out";
  const fs::path err_file = path.string() + ".err";
  write_file(out_file, out);
  write_file(err_file, err);
  script += "/bin/cat '" + out_file.string() + "'\n";
  script += "/bin/cat '" + err_file.string() + "' >&2\n";
  script += "exit " + std::to_string(exit_code) + "\n";
  write_file(path, script);
  // Mode 0750; without the execute bits the script could not be started as a program.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// The pattern prints level and message only, giving lines such as "info ✅ FFmpeg uninstalled"
// without a time. The sink is added beside the existing ones, so two captures alive together both
// receive new lines. The sink list is changed without a lock, so no other thread may be logging at
// that moment.
LogCapture::LogCapture()
    : stream_(std::make_shared<std::ostringstream>()),
      sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream_)) {
  sink_->set_pattern("%l %v");
  logging::ffmpeg()->sinks().push_back(sink_);
}

// Removes this capture's own sink and leaves the others. It has to go, because the sink refers to
// a stream that this object owns and the logger would otherwise keep writing to it.
LogCapture::~LogCapture() {
  auto& sinks = logging::ffmpeg()->sinks();
  std::erase(sinks, sink_);
}

namespace {

// The program is given by full path, so a fake FFmpeg on PATH is never used to make the media.
void ffmpeg_make(std::vector<std::string> args) {
  args.insert(args.begin(), {"-nostdin", "-y", "-loglevel", "error"});
  run_ok("/usr/bin/ffmpeg", args);
}

// Only composes names; nothing is created or checked. The recipes and cached_media() both use it,
// so the names still match after the finished folder has been renamed.
TestMedia make_media_paths(const fs::path& dir) {
  return {
      .speech_mp4 = dir / "speech.mp4",
      .speech_mov = dir / "speech.mov",
      .speech_mkv = dir / "speech.mkv",
      .speech_avi = dir / "speech.avi",
      .silent_mp4 = dir / "silent.mp4",
      .two_tracks_mkv = dir / "two tracks.mkv",
      .srt = dir / "fr.srt",
      .hevc10_mp4 = dir / "hevc10.mp4",
      .odd444_mp4 = dir / "odd444.mp4",
      .long_mp4 = dir / "long.mp4",
      .late_sound_mp4 = dir / "late sound.mp4",
      .late_picture_mp4 = dir / "late picture.mp4",
      .sound_only_m4a = dir / "sound only.m4a",
  };
}

// The folder is published only after this returns normally, so an exception from any recipe keeps
// an incomplete set out of the cache.
void make_media(const fs::path& dir) {
  const TestMedia m = make_media_paths(dir);
  const std::string speech = (dir / "speech.wav").string();
  run_ok("espeak-ng",
         {"-v", "en-us", "-s", "150", "-w", speech, "Hello everyone, this is a short test of the subtitles."});
  const std::vector<std::string> picture = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3"};
  // Input 0 is the 3 s test picture and input 1 the speech. -shortest ends the output with
  // whichever finishes first.
  auto with_speech = [&](const fs::path& out, std::vector<std::string> codecs) {
    std::vector<std::string> args = picture;
    args.insert(args.end(), {"-i", speech});
    args.insert(args.end(), codecs.begin(), codecs.end());
    args.insert(args.end(), {"-shortest", out.string()});
    ffmpeg_make(args);
  };
  const std::vector<std::string> h264_aac = {"-c:v",     "libx264", "-preset", "veryfast",
                                             "-pix_fmt", "yuv420p", "-c:a",    "aac"};
  with_speech(m.speech_mp4, h264_aac);
  with_speech(m.speech_mov, h264_aac);
  with_speech(m.speech_mkv, h264_aac);
  with_speech(m.speech_avi, {"-c:v", "mpeg4", "-c:a", "libmp3lame"});

  std::vector<std::string> silent = picture;
  silent.insert(silent.end(),
                {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-an", m.silent_mp4.string()});
  ffmpeg_make(silent);

  // The explicit maps are needed to keep both tones, since FFmpeg by default picks a single audio
  // stream. Their order fixes the track order: picture, then 440 Hz for 2 s, then 880 Hz for 4 s.
  ffmpeg_make({"-f",
               "lavfi",
               "-i",
               "testsrc=size=160x120:rate=10:duration=4",
               "-f",
               "lavfi",
               "-i",
               "sine=frequency=440:duration=2",
               "-f",
               "lavfi",
               "-i",
               "sine=frequency=880:duration=4",
               "-map",
               "0",
               "-map",
               "1",
               "-map",
               "2",
               "-c:v",
               "libx264",
               "-preset",
               "veryfast",
               "-pix_fmt",
               "yuv420p",
               "-c:a",
               "aac",
               m.two_tracks_mkv.string()});

  write_file(m.srt, "1\n00:00:00,000 --> 00:00:03,000\nBonjour à tous, ceci est un test.\n\n");

  // libx265 has a log level of its own, so it is quietened separately from -loglevel.
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-c:v", "libx265", "-x265-params",
               "log-level=error", "-pix_fmt", "yuv420p10le", "-tag:v", "hvc1", m.hevc10_mp4.string()});
  // The odd size depends on yuv444p, which stores colour at full resolution; yuv420p halves it and
  // needs even sides.
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=321x241:rate=25:duration=2", "-c:v", "libx264", "-preset", "veryfast",
               "-pix_fmt", "yuv444p", m.odd444_mp4.string()});
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=20", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=20", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
               "-c:a", "aac", m.long_mp4.string()});
  const std::vector<std::string> small_h264_aac = {"-c:v",     "libx264", "-preset", "veryfast",
                                                   "-pix_fmt", "yuv420p", "-c:a",    "aac"};
  // -itsoffset applies to the input that follows it, so each offset stands before its own -i.
  // Offsets "0" and "1.5" put the picture at 0 to 3 s and the tone at 1.5 to 2.5 s; "1" and "0"
  // put the picture at 1 to 4 s and the tone at 0 to 1 s.
  const auto offset_pair = [&](const char* picture_offset, const char* sound_offset, const fs::path& out) {
    std::vector<std::string> args = {
        "-itsoffset", picture_offset, "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=3",
        "-itsoffset", sound_offset,   "-f", "lavfi", "-i", "sine=frequency=440:duration=1"};
    args.insert(args.end(), small_h264_aac.begin(), small_h264_aac.end());
    args.push_back(out.string());
    ffmpeg_make(args);
  };
  offset_pair("0", "1.5", m.late_sound_mp4);
  offset_pair("1", "0", m.late_picture_mp4);
  ffmpeg_make({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac", m.sound_only_m4a.string()});
}

}  // namespace

// ctest runs every test in a process of its own, so the media are kept in
// the build folder and made once; a new recipe needs a new folder name.
// Several processes may race to make them: each builds in a private folder
// and the first rename wins.
TestMedia cached_media() {
  const fs::path cache = fs::path(VOXADEO_BINARY_DIR) / "test-media" / "ffmpeg-3";
  // The folder gets its final name only through the rename below, so its existence means that
  // every recipe finished.
  if (!fs::exists(cache)) {
    fs::create_directories(cache.parent_path());
    // Made beside the cache so that the rename never crosses file systems.
    std::string pattern = (cache.parent_path() / "making-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so `pattern` must be writable and
    // holds the real folder afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    const fs::path fresh = pattern;
    std::error_code ec;
    try {
      make_media(fresh);
    } catch (...) {
      // The error_code form does not throw for a failed removal, so the original exception is the
      // one passed on.
      fs::remove_all(fresh, ec);
      throw;
    }
    fs::rename(fresh, cache, ec);  // fails harmlessly when another process won
    // After a successful rename nothing is left at this path and the call does nothing; after a
    // lost race it removes the duplicate.
    fs::remove_all(fresh, ec);
    // The rename's own error is not examined. What counts is whether a cache exists now, whoever
    // made it.
    if (!fs::exists(cache)) throw std::runtime_error("cannot keep the test media in " + cache.string());
  }
  return make_media_paths(cache);
}

// The static is initialised on the first call only, so a process looks for or makes the media once
// and the reference stays valid until exit.
const TestMedia& test_media() {
  static const TestMedia media = cached_media();
  return media;
}

// The archive is written to a scratch file and read back, so callers get plain bytes. A name
// ending in "/" adds a folder and its content is ignored.
std::string make_zip(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  const fs::path file = dir / "archive.zip";
  int error = 0;
  zip_t* zip = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    if (e.name.ends_with('/')) {
      zip_dir_add(zip, e.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // libzip reads the data at close time, so it must outlive the loop.
    zip_source_t* src = zip_source_buffer(zip, e.content.data(), e.content.size(), 0);
    if (src == nullptr || zip_file_add(zip, e.name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      // A source belongs to the caller until zip_file_add() succeeds, after which the archive owns
      // it. It is therefore freed only on this failure path, before the archive is dropped
      // unwritten.
      zip_source_free(src);
      zip_discard(zip);
      throw std::runtime_error("zip_file_add failed");
    }
  }
  if (zip_close(zip) != 0) {
    // A failed zip_close() leaves the archive open, so it still has to be released.
    zip_discard(zip);
    throw std::runtime_error("zip_close failed");
  }
  return read_file(file);
}

// The port is bound before the thread starts, so url() is right as soon as the constructor
// returns. Only the archive route counts hits: a client that follows "/moved" adds one, not two.
ArchiveServer::ArchiveServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get("/ffmpeg/getrelease/ffmpeg/zip", [this](const httplib::Request&, httplib::Response& res) {
    ++hits_;
    // Handlers run on the server's threads, so status and body are read together under the lock
    // that serve() takes; a reply never mixes an old body with a new status.
    std::lock_guard lock(mutex_);
    res.status = status_;
    res.set_content(body_, "application/zip");
  });
  server_->Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/ffmpeg/getrelease/ffmpeg/zip", 302);
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  // Started in the constructor body, when all members exist; thread_ is declared before the mutex
  // and body that the handlers use.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server that is already running.
  while (!server_->is_running()) std::this_thread::yield();
}

// stop() makes the listening call return so that join() can finish. The join is required, because
// destroying a thread that is still joinable terminates the program.
ArchiveServer::~ArchiveServer() {
  server_->stop();
  thread_.join();
}

// May be called while the server runs; requests handled afterwards get the new reply.
void ArchiveServer::serve(std::string body, int status) {
  std::lock_guard lock(mutex_);
  body_ = std::move(body);
  status_ = status;
}

std::string ArchiveServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace voxadeo::testing
