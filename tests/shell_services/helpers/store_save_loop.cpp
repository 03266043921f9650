// Saves a large store over and over, printing each version once its save has
// returned, until it is killed. Used to kill a save at random moments.
//
//   store_save_loop FILE
//
// Version n holds "version": n, a 2 MiB text of one repeated letter and an
// array of 20000 copies of n, so that a file mixing two versions shows.

#include <cstdio>
#include <string>

#include "shell/services/key_value_store.hpp"

using voxadeo::shell::Json;
using voxadeo::shell::KeyValueStore;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: store_save_loop FILE\n");
    return 2;
  }
  auto store = KeyValueStore::open(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message.c_str());
    return 1;
  }
  std::uint64_t version = store->get("version").value_or(Json(0)).get<std::uint64_t>();
  for (;;) {
    ++version;
    store->set("version", version);
    store->set("text", std::string(2u << 20, static_cast<char>('a' + version % 26)));
    store->set("numbers", Json(std::vector<std::uint64_t>(20000, version)));
    if (auto saved = store->save(); !saved) {
      std::fprintf(stderr, "%s\n", saved.error().message.c_str());
      return 1;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(version));
    std::fflush(stdout);
  }
}
