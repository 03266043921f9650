/*
 * Decides whether a path names a video the core accepts, and answers with a French sentence when
 * it does not. The checks run from cheap to costly: file kind, extension, size, then the first
 * bytes of the content. The lower-cased extension selects which signature the bytes must carry, so
 * a renamed file of another kind is refused. Nothing past the first 16 bytes is read, so a damaged
 * video can still pass.
 */
#include "core/video_validation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/unicode.hpp"
#include "base/unique_fd.hpp"

namespace voxadeo {
namespace {

constexpr std::string_view kNotFound = "Fichier vidéo introuvable.";
constexpr std::string_view kNotAFile = "Le chemin sélectionné ne correspond pas à un fichier vidéo.";
constexpr std::string_view kUnsupported = "Format non pris en charge. Utilisez une vidéo MP4, MOV, MKV ou AVI.";
constexpr std::string_view kMetadata = "Impossible de lire les métadonnées du fichier: ";
constexpr std::string_view kTooLarge = "Fichier trop volumineux. La taille maximale autorisée est 2 Go.";
constexpr std::string_view kOpen = "Impossible de lire le fichier vidéo: ";
constexpr std::string_view kRead = "Impossible de lire l'en-tête du fichier vidéo: ";
constexpr std::string_view kSignature =
    "Le fichier ne semble pas correspondre au format vidéo annoncé par son extension.";

std::string os_reason(int err) { return std::strerror(err); }

// The part of the file name after its last dot; none when there is no dot or
// the only dot starts the name (".mp4" is a hidden file, not an extension).
std::optional<std::string> extension_of(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // A name ending in a dot, such as "film.", gives an empty extension, which matches none of the
  // accepted formats.
  return name.substr(dot + 1);
}

std::string ascii_lower(std::string s) {
  // Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
  // intact.
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The caller must have checked that the header holds offset + want.size() bytes; there is no
// bounds check here.
bool bytes_equal(std::span<const std::uint8_t> header, std::size_t offset, std::string_view want) {
  return std::memcmp(header.data() + offset, want.data(), want.size()) == 0;
}

}  // namespace

// Expects `ext` in lower case and without its dot: "MP4" matches nothing. `bytes_read` is checked
// besides the span's size because the caller's buffer is always 16 bytes long, even when the file
// gave fewer.
bool has_supported_video_signature(std::string_view ext, std::span<const std::uint8_t> header, std::size_t bytes_read) {
  if (ext == "mp4" || ext == "mov") {
    // The first four bytes hold the box size, which varies, so the comparison starts at offset 4.
    return bytes_read >= 8 && header.size() >= 8 && bytes_equal(header, 4, "ftyp");
  }
  if (ext == "mkv") {
    return bytes_read >= 4 && header.size() >= 4 && bytes_equal(header, 0, "\x1A\x45\xDF\xA3");
  }
  if (ext == "avi") {
    // Bytes 4 to 7 are the RIFF chunk size and are skipped. Other RIFF files, such as WAV, differ
    // in the form type at offset 8.
    return bytes_read >= 12 && header.size() >= 12 && bytes_equal(header, 0, "RIFF") && bytes_equal(header, 8, "AVI ");
  }
  return false;
}

Status validate_video_file_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(std::string(kNotFound));
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotAFile));

  const auto raw_extension = extension_of(path);
  if (!raw_extension || !text::is_valid_utf8(*raw_extension)) return fail(std::string(kUnsupported));
  const std::string extension = ascii_lower(*raw_extension);
  if (extension != "mp4" && extension != "mov" && extension != "mkv" && extension != "avi") {
    return fail(std::string(kUnsupported));
  }

  // Asked again just before the size is used; a file that has vanished since the first call fails
  // here with the system's reason.
  if (::stat(path.c_str(), &st) != 0) return fail(std::string(kMetadata) + os_reason(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxVideoBytes) return fail(std::string(kTooLarge));

  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(std::string(kOpen) + os_reason(errno));

  std::array<std::uint8_t, 16> header{};
  ssize_t n = 0;
  // A signal can interrupt the read before any byte arrives, which is no fault of the file, so it
  // is tried again.
  do {
    n = ::read(fd.get(), header.data(), header.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(std::string(kRead) + os_reason(errno));

  // An empty or very short file gets here with a small n and fails as a wrong signature: an .avi
  // of 10 bytes is below the 12 needed.
  if (!has_supported_video_signature(extension, header, static_cast<std::size_t>(n))) {
    return fail(std::string(kSignature));
  }
  return {};
}

}  // namespace voxadeo
