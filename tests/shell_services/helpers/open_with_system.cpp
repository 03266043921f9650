// Calls one opener operation through the real system launcher and prints the
// answer as JSON: the page's view of the opener, in a process whose
// environment (XDG folders) the test chose.
//
//   open_with_system APP_DATA_DIR OPERATION ARGS_JSON

#include <cstdio>

#include "base/json_text.hpp"
#include "shell/services/builtin_services.hpp"

namespace {

class NoWindow final : public voxadeo::shell::BuiltinHost {
 public:
  GtkWindow* parent_window() override { return nullptr; }
  void request_restart() override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: open_with_system APP_DATA_DIR OPERATION ARGS_JSON\n");
    return 2;
  }
  auto services = voxadeo::shell::BuiltinServices::create(argv[1]);
  if (!services) {
    std::fprintf(stderr, "%s\n", services.error().message.c_str());
    return 1;
  }
  NoWindow host;
  voxadeo::shell::Json answer;
  (*services)->call("opener", argv[2], voxadeo::shell::Json::parse(argv[3]), host, [&](auto reply) {
    answer = reply ? voxadeo::shell::Json{{"ok", *reply}} : voxadeo::shell::Json{{"error", reply.error()}};
  });
  std::printf("%s\n", voxadeo::json_text(answer).c_str());
  return 0;
}
