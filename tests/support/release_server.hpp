#pragma once
// Releases as the download server publishes them, for the updater's tests:
// a throw-away minisign key pair, a loopback HTTPS server with a throw-away
// certificate, per-user installations and their release archives.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace voxadeo::testing {

// A minisign key pair made with Debian's minisign, without a password.
class SigningKey {
 public:
  explicit SigningKey(std::filesystem::path dir);

  // The Base64 text of the public key file, as a build carries it.
  [[nodiscard]] std::string encoded_public_key() const;
  [[nodiscard]] const std::filesystem::path& public_key_file() const { return public_key_; }
  // The signature file's text; `legacy` signs the file itself ("Ed"). The
  // trusted comment is minisign's own (it names the file) unless given.
  [[nodiscard]] std::string sign(const std::filesystem::path& file, bool legacy = false,
                                 const std::string& trusted_comment = "") const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path public_key_;
  std::filesystem::path secret_key_;
};

// HTTPS on 127.0.0.1 with a certificate made for this server alone.
class ReleaseServer {
 public:
  explicit ReleaseServer(const std::filesystem::path& dir);
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;
  ~ReleaseServer();

  // The certificate to trust (it is its own authority).
  [[nodiscard]] const std::filesystem::path& ca_file() const { return cert_; }
  [[nodiscard]] std::string url(std::string_view path) const;
  [[nodiscard]] int port() const { return port_; }

  // Serves `body` at `path` from now on (replacing what was there).
  void put(const std::string& path, std::string body);
  // Announces the whole length, sends the first half, then drops the connection.
  void put_dropping(const std::string& path, std::string body);
  // Requests received so far, answered or not.
  [[nodiscard]] int requests() const;

 private:
  struct Impl;
  std::filesystem::path cert_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
};

// A per-user installation: PARENT/NAME/bin/PROGRAM (a shell script running
// `script_body`), its marker file and, unless empty, the version it records.
// Returns the installation's folder.
std::filesystem::path make_installation(const std::filesystem::path& parent, const std::string& name,
                                        const std::string& program, const std::string& script_body,
                                        const std::string& recorded_version = "");

// DIR/voxadeo-VERSION-linux-x86_64.tar.gz holding one installation folder,
// made with tar as a release would be, recording VERSION (or
// `recorded_version` when given; "-" records none).
std::filesystem::path make_release_archive(const std::filesystem::path& dir, const std::string& version,
                                           const std::string& program, const std::string& script_body,
                                           const std::string& recorded_version = "");

// The update document for one release on this platform.
std::string manifest_json(const std::string& version, const std::string& url, const std::string& signature);

// Every file, folder and link under `root` with its type, permissions and
// content, to compare an installation byte for byte.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

}  // namespace voxadeo::testing
