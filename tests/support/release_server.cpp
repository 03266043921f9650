/*
 * Makes signed releases with the real tools and publishes them over HTTPS on the loopback address.
 * Key pairs and signatures come from minisign, the certificate from openssl and the archives from
 * tar, each run through run_ok so that a failing tool throws. The test fills a map of bodies while
 * the server's threads read it, which is why that map and the request count stay behind one mutex.
 * An archive is built first, then signed, and the signature's text goes into the manifest beside
 * the archive's address.
 */
#include "support/release_server.hpp"

#include <httplib.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo::testing {

namespace fs = std::filesystem;

SigningKey::SigningKey(fs::path dir)
    : dir_(std::move(dir)), public_key_(dir_ / "release.pub"), secret_key_(dir_ / "release.key") {
  fs::create_directories(dir_);
  run_ok("minisign", {"-G", "-W", "-f", "-p", public_key_.string(), "-s", secret_key_.string()});
}

std::string SigningKey::encoded_public_key() const { return run_ok("base64", {"-w0", public_key_.string()}).out; }

std::string SigningKey::sign(const fs::path& file, bool legacy, const std::string& trusted_comment) const {
  // Signatures are written to the key's folder, not beside the signed file. Two files of the same
  // name share one signature path, so the text is read back at once.
  const fs::path signature = dir_ / (file.filename().string() + ".minisig");
  std::vector<std::string> args{"-S", "-s", secret_key_.string(), "-m", file.string(), "-x", signature.string()};
  if (!trusted_comment.empty()) {
    args.push_back("-t");
    args.push_back(trusted_comment);
  }
  // Placed right behind "-S", which gives "-S -l -s ...".
  if (legacy) args.insert(args.begin() + 1, "-l");
  run_ok("minisign", args);
  return read_file(signature);
}

// The header only declares this type, so code that includes the header does not need httplib.
struct ReleaseServer::Impl {
  Impl(const fs::path& cert, const fs::path& key) : server(cert.c_str(), key.c_str()) {}
  struct Published {
    std::string body;
    bool drop_midway = false;
  };
  httplib::SSLServer server;
  std::thread thread;
  mutable std::mutex mutex;
  int requests = 0;
  std::map<std::string, Published> files;
};

ReleaseServer::ReleaseServer(const fs::path& dir) : cert_(dir / "server.crt") {
  fs::create_directories(dir);
  const fs::path key = dir / "server.key";
  run_ok("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     key.string(), "-out", cert_.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                     "subjectAltName=IP:127.0.0.1"});
  impl_ = std::make_unique<Impl>(cert_, key);
  if (!impl_->server.is_valid()) throw std::runtime_error("the HTTPS test server cannot start");
  impl_->server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Impl::Published published;
    {
      std::lock_guard lock(impl_->mutex);
      // Counted before the lookup, so a request that ends in 404 counts too.
      ++impl_->requests;
      auto found = impl_->files.find(req.path);
      if (found == impl_->files.end()) {
        res.status = 404;
        return;
      }
      // Copied under the lock: a put() for the same path during the answer does not change the
      // body being sent.
      published = found->second;
    }
    if (!published.drop_midway) {
      res.set_content(published.body, "application/octet-stream");
      return;
    }
    // httplib calls the provider after this handler has returned, so the lambda must share
    // ownership of the body.
    auto body = std::make_shared<std::string>(std::move(published.body));
    res.set_content_provider(body->size(), "application/octet-stream",
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // For 1000 bytes the first call, at offset 0, writes 500. The next
                               // one comes with offset 500 and returns false, which ends the
                               // connection short of the announced 1000.
                               if (offset >= body->size() / 2) return false;  // drops the connection
                               sink.write(body->data() + offset, body->size() / 2 - offset);
                               return true;
                             });
  });
  // Bound here rather than in the thread, so the port is known by the time the constructor returns
  // and url() can be used.
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // The socket listens from bind on: early connections wait in its queue.
}

ReleaseServer::~ReleaseServer() {
  // stop() makes listen_after_bind return. The join has to come before impl_ is destroyed, because
  // destroying a joinable std::thread terminates the program.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string ReleaseServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void ReleaseServer::put(const std::string& path, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->files[path] = {std::move(body), false};
}

void ReleaseServer::put_dropping(const std::string& path, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->files[path] = {std::move(body), true};
}

int ReleaseServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

fs::path make_installation(const fs::path& parent, const std::string& name, const std::string& program,
                           const std::string& script_body, const std::string& recorded_version) {
  const fs::path root = parent / name;
  fs::create_directories(root / "bin");
  fs::create_directories(root / "share" / "voxadeo");
  write_file(root / "bin" / program, "#!/bin/sh\n" + script_body + "\n");
  // write_file creates a plain file without execute permission, and the tests run this script
  // directly.
  fs::permissions(root / "bin" / program, fs::perms(0755));
  write_file(root / "share" / "voxadeo" / "per-user-installation", "voxadeo\n");
  write_file(root / "share" / "voxadeo" / "README", "Installed by hand for the tests\n");
  if (!recorded_version.empty()) write_file(root / "share" / "voxadeo" / "version", recorded_version + "\n");
  return root;
}

fs::path make_release_archive(const fs::path& dir, const std::string& version, const std::string& program,
                              const std::string& script_body, const std::string& recorded_version) {
  const std::string name = "voxadeo-" + version + "-linux-x86_64";
  const fs::path work = dir / ("tree-" + version);
  // Clears the tree of an earlier archive of the same version, whose files, such as a recorded
  // version, would otherwise be packed again.
  fs::remove_all(work);
  // For version 1.5.0, "" records 1.5.0, "1.3.0" records 1.3.0, and "-" becomes empty, which makes
  // make_installation leave out the version file.
  const std::string recorded = recorded_version.empty() ? version : recorded_version == "-" ? "" : recorded_version;
  make_installation(work, name, program, script_body, recorded);
  const fs::path archive = dir / (name + ".tar.gz");
  // -C makes the entries start with the installation's folder name instead of the path of the
  // working tree.
  run_ok("tar", {"-C", work.string(), "-czf", archive.string(), name});
  return archive;
}

std::string manifest_json(const std::string& version, const std::string& url, const std::string& signature) {
  nlohmann::json document;
  document["version"] = version;
  document["notes"] = "Corrections";
  document["pub_date"] = "2026-12-15T10:00:00Z";
  document["platforms"]["linux-x86_64"] = {{"url", url}, {"signature", signature}};
  return document.dump(2);
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    // Does not follow links, so a link is recorded by its target and not as the file it points to.
    // Names are relative to root, and the sorted map makes the order of the directory walk
    // irrelevant.
    const auto status = item.symlink_status();
    const std::string name = item.path().lexically_relative(root).string();
    const std::string perms = std::to_string(static_cast<unsigned>(status.permissions()));
    if (fs::is_symlink(status))
      out[name] = "link " + fs::read_symlink(item.path()).string();
    else if (fs::is_directory(status))
      out[name] = "dir " + perms;
    else
      out[name] = "file " + perms + " " + read_file(item.path());
  }
  return out;
}

}  // namespace voxadeo::testing
