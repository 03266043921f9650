// Version texts (the update document's "version"): read, written back, and
// ordered consistently.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace voxadeo::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t half = text.find('\n');
  const auto a = SemVer::parse(text.substr(0, half));
  if (!a) return 0;
  // What it writes reads back as the same version.
  const auto again = SemVer::parse(a->text());
  if (!again || compare(*a, *again) != 0 || again->text() != a->text()) __builtin_trap();
  if (half == std::string_view::npos) return 0;
  const auto b = SemVer::parse(text.substr(half + 1));
  if (!b) return 0;
  if (compare(*a, *b) != (0 <=> compare(*b, *a))) __builtin_trap();
  return 0;
}
