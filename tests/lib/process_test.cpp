#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/process.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

using namespace std::chrono_literals;

TEST(Process, captures_megabytes_on_both_pipes_without_deadlock) {
  // 4 MiB on each stream, interleaved: a reader that drains one pipe at a
  // time would block the child on the other.
  auto r = Process::run(
      {.program = "/bin/sh",
       .args = {"-c",
                "head -c 4194304 /dev/zero | tr '\\0' a; head -c 4194304 /dev/zero | tr '\\0' b >&2; echo done"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out.size(), 4194304u + 5);
  EXPECT_EQ(r->err.size(), 4194304u);
}

TEST(Process, tells_exit_status_from_death_by_signal) {
  auto exited = Process::run({.program = "/bin/sh", .args = {"-c", "exit 3"}});
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_code, 3);
  EXPECT_FALSE(exited->signal);
  EXPECT_FALSE(exited->success());

  auto killed = Process::run({.program = "/bin/sh", .args = {"-c", "kill -TERM $$"}});
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->exit_code);
  EXPECT_EQ(killed->signal, SIGTERM);
}

TEST(Process, reports_the_system_message_when_it_cannot_start) {
  testing::TempDir dir;
  testing::write_file(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    std::filesystem::path program;
    std::string want;
  };
  const Case cases[] = {
      {dir / "missing", "No such file or directory"},
      {dir / "not-executable", "Permission denied"},
      {dir.path(), "Permission denied"},
      {"voxadeo-no-such-program-on-path", "No such file or directory"},
  };
  for (const bool end_with_parent : {false, true}) {
    for (const auto& c : cases) {
      auto r = Process::run({.program = c.program, .end_with_parent = end_with_parent});
      ASSERT_FALSE(r) << c.program << (end_with_parent ? " (ending with its parent)" : "");
      EXPECT_EQ(r.error().message, c.want) << c.program << (end_with_parent ? " (ending with its parent)" : "");
    }
  }
}

TEST(Process, passes_arguments_verbatim_without_a_shell) {
  auto r = Process::run({.program = "printf", .args = {"%s|", "a b", "$HOME", "'q'", "; rm -rf /"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b|$HOME|'q'|; rm -rf /|");
}

TEST(Process, a_child_inherits_the_environment_but_never_the_api_key) {
  ::setenv("VOXADEO_API_KEY", "sk-secret", 1);
  ::setenv("VOXADEO_TEST_INHERITED", "yes", 1);
  auto r = Process::run({.program = "/bin/sh",
                         .args = {"-c", "printf '%s|%s' \"${VOXADEO_API_KEY-absent}\" \"$VOXADEO_TEST_INHERITED\""}});
  ::unsetenv("VOXADEO_API_KEY");
  ::unsetenv("VOXADEO_TEST_INHERITED");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "absent|yes");

  // An environment the caller spells out is passed as given.
  auto given = Process::run({.program = "/bin/sh",
                             .args = {"-c", "printf '%s' \"${VOXADEO_API_KEY-absent}\""},
                             .env = std::vector<std::string>{"VOXADEO_API_KEY=sk-chosen"}});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->out, "sk-chosen");
}

TEST(Process, a_stop_request_kills_the_child) {
  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    source.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = Process::run({.program = "sleep", .args = {"30"}}, source.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Process was cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, a_stopped_child_is_asked_to_end_first_and_killed_only_when_it_does_not) {
  // One child ends politely on SIGTERM (it leaves a mark); the other ignores
  // it and is killed after the grace period. Both with inherited output (the
  // media extraction's way) and with captured output.
  testing::TempDir dir;
  const std::string polite =
      "trap 'echo ended > " + (dir / "mark").string() + "; exit 0' TERM; while :; do sleep 0.01; done";
  const std::string stubborn = "trap '' TERM; while :; do sleep 0.01; done";
  for (OutputMode mode : {OutputMode::Inherit, OutputMode::Capture}) {
    for (const std::string& script : {polite, stubborn}) {
      std::filesystem::remove(dir / "mark");
      std::stop_source source;
      auto child =
          Process::spawn({.program = "/bin/sh", .args = {"-c", script}, .stdout_mode = mode, .stderr_mode = mode});
      ASSERT_TRUE(child);
      std::jthread stopper([&] {
        std::this_thread::sleep_for(200ms);
        source.request_stop();
      });
      const auto started = std::chrono::steady_clock::now();
      auto r = child->wait(source.get_token());
      const auto took = std::chrono::steady_clock::now() - started;
      stopper.join();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "Process was cancelled");
      // Far below "never": the stubborn child would loop forever.
      EXPECT_LT(took, 200ms + 10s);
      EXPECT_EQ(std::filesystem::exists(dir / "mark"), script == polite) << script;
    }
  }
}

TEST(Process, a_child_may_get_a_process_group_of_its_own) {
  auto own = Process::spawn({.program = "sleep", .args = {"30"}, .own_process_group = true});
  auto shared = Process::spawn({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(own && shared);
  EXPECT_EQ(::getpgid(own->pid()), own->pid());
  EXPECT_EQ(::getpgid(shared->pid()), ::getpgrp());
}

TEST(Process, an_abandoned_child_is_killed_and_reaped) {
  pid_t pid = -1;
  {
    auto child = Process::spawn({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Reaped: the pid no longer names a process of ours (not even a zombie).
  EXPECT_EQ(::kill(pid, 0), -1);
}

}  // namespace
}  // namespace voxadeo

namespace voxadeo {
namespace {

TEST(Process, hands_standard_output_over_line_by_line_while_the_child_runs) {
  // The second line comes only after the first was seen: the handler runs
  // while the child is still at work, not once it has ended.
  testing::TempDir dir;
  const auto marker = (dir / "seen").string();
  std::vector<std::string> lines;
  ProcessOptions options{.program = "/bin/sh",
                         .args = {"-c", "printf 'first\\nsecond'; printf ' half'; while [ ! -e '" + marker +
                                            "' ]; do sleep 0.01; done; printf '\\nlast'"}};
  options.on_stdout_line = [&](std::string_view line) {
    lines.emplace_back(line);
    if (lines.size() == 1) testing::write_file(marker, "");
  };
  auto r = Process::run(options);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second half", "last"}));
  EXPECT_EQ(r->out, "") << "lines handed over are not kept";
}

}  // namespace
}  // namespace voxadeo

namespace voxadeo {
namespace {

// Gone, or a zombie left to whoever adopted it.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

TEST(Process, a_child_that_ends_with_its_parent_is_killed_when_the_starting_thread_ends) {
  std::optional<Process> child;
  std::thread([&] {
    auto started = Process::spawn({.program = "sleep", .args = {"30"}, .end_with_parent = true});
    ASSERT_TRUE(started) << started.error().message;
    child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!child->has_exited() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(child->exit_status());
  EXPECT_TRUE(WIFSIGNALED(*child->exit_status()));
  EXPECT_EQ(WTERMSIG(*child->exit_status()), SIGKILL);
}

TEST(Process, stopping_a_group_ends_what_the_child_started_and_its_output_is_in_the_file) {
  testing::TempDir dir;
  const auto log = dir.path() / "child.log";
  const auto grandchild_file = dir.path() / "grandchild";
  auto child = Process::spawn(
      {.program = "sh",
       .args = {"-c", "sleep 30 & echo $! > " + grandchild_file.string() + "; echo out; echo err >&2; wait"},
       .own_process_group = true,
       .end_with_parent = true,
       .output_file = log});
  ASSERT_TRUE(child) << child.error().message;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::error_code ec;
  while ((!std::filesystem::exists(grandchild_file) || std::filesystem::file_size(grandchild_file, ec) == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream pid_file(grandchild_file);
  pid_t grandchild = 0;
  pid_file >> grandchild;
  ASSERT_GT(grandchild, 0);
  child->stop_group(200);
  const auto gone_by = std::chrono::steady_clock::now() + 5s;
  while (!ended(grandchild) && std::chrono::steady_clock::now() < gone_by) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended(grandchild));
  std::ifstream file(log);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("out\n"), std::string::npos) << text;
  EXPECT_NE(text.find("err\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace voxadeo
