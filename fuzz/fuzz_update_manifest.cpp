// The update document from the download server.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace voxadeo::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto release = parse_manifest(text);
  if (release && release->url.empty()) __builtin_trap();
  const auto running = SemVer::parse("1.4.0");
  (void)newer_release(text, *running);
  return 0;
}
