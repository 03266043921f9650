#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "core/dispatcher.hpp"

namespace voxadeo {
namespace {

using namespace std::chrono_literals;

CommandTable test_table(std::atomic<int>& body_runs, std::promise<void>* release = nullptr) {
  CommandTable table;
  table.add({"echo",
             {{"text", ArgType::String}, {"loud", ArgType::Bool}},
             [&body_runs](const Args& args, CommandContext&) -> Answer {
               ++body_runs;
               const std::string t = args.string("text");
               return Json(args.boolean("loud") ? t + "!" : t);
             }});
  table.add({"fail", {}, [](const Args&, CommandContext&) -> Answer { return std::unexpected("it broke"); }});
  table.add({"throws", {}, [](const Args&, CommandContext&) -> Answer { throw std::runtime_error("boom"); }});
  table.add({"thread_id", {}, [](const Args&, CommandContext&) -> Answer {
               return Json(std::hash<std::thread::id>{}(std::this_thread::get_id()));
             }});
  if (release != nullptr) {
    auto gate = std::make_shared<std::shared_future<void>>(release->get_future().share());
    table.add({"slow", {}, [gate](const Args&, CommandContext&) -> Answer {
                 gate->wait();
                 return Json("slow done");
               }});
  }
  return table;
}

struct Fixture {
  std::atomic<int> runs{0};
  AppState state;
  NullEventSink events;
};

TEST(Dispatcher, answers_results_and_failures_as_sent) {
  Fixture f;
  Dispatcher d(test_table(f.runs), f.state, f.events);

  auto ok = d.call("echo", Json{{"text", "salut"}, {"loud", true}});
  EXPECT_EQ(ok.kind, Reply::Kind::Ok);
  EXPECT_EQ(ok.value, Json("salut!"));

  auto failed = d.call("fail", Json::object());
  EXPECT_EQ(failed.kind, Reply::Kind::Failed);
  EXPECT_EQ(failed.error, "it broke");

  auto thrown = d.call("throws", Json::object());
  EXPECT_EQ(thrown.kind, Reply::Kind::Failed);
  EXPECT_NE(thrown.error.find("boom"), std::string::npos);
}

TEST(Dispatcher, refuses_bad_arguments_before_the_body_runs) {
  Fixture f;
  Dispatcher d(test_table(f.runs), f.state, f.events);
  struct Case {
    Json payload;
    std::string want;
  };
  const Case cases[] = {
      {Json{{"loud", true}}, "invalid args `text` for command `echo`: command echo missing required key text"},
      {Json{{"text", 3}, {"loud", true}},
       "invalid args `text` for command `echo`: invalid type: integer `3`, expected a string"},
      {Json{{"text", "x"}, {"loud", "true"}},
       "invalid args `loud` for command `echo`: invalid type: string \"true\", expected a boolean"},
      {Json{{"text", "x"}, {"loud", nullptr}},
       "invalid args `loud` for command `echo`: invalid type: null, expected a boolean"},
      {Json::array({1}), "invalid args for command `echo`: expected a JSON object, got sequence"},
  };
  for (const auto& c : cases) {
    auto r = d.call("echo", c.payload);
    EXPECT_EQ(r.kind, Reply::Kind::Refused) << c.payload.dump();
    EXPECT_EQ(r.error, c.want);
  }
  EXPECT_EQ(f.runs.load(), 0);

  // Keys are exact: camelCase only, extra keys ignored.
  auto extra = d.call("echo", Json{{"text", "x"}, {"loud", false}, {"other", 1}});
  EXPECT_EQ(extra.kind, Reply::Kind::Ok);
}

TEST(Dispatcher, an_optional_boolean_may_be_left_out_but_never_mistyped) {
  AppState state;
  NullEventSink events;
  Dispatcher d(build_command_table(), state, events);
  Json args = {{"videoPath", "/v/talk.mp4"}, {"outputDir", "/o"},    {"apiKey", "sk"},
               {"generateSrt", false},       {"generateVtt", false}, {"enableBurnIn", false}};
  // Left out: the body runs, with no track asked for.
  auto without = d.call("process_video", args);
  EXPECT_EQ(without.kind, Reply::Kind::Failed);
  EXPECT_EQ(without.error, "Select at least one output format");
  // Given: the track alone is an output (the run then stops at the next check).
  args["generateSubtitleTrack"] = true;
  auto with = d.call("process_video", args);
  EXPECT_EQ(with.kind, Reply::Kind::Failed);
  EXPECT_EQ(with.error, "FFmpeg not installed");
  for (const Json& wrong : {Json("true"), Json(1)}) {
    args["generateSubtitleTrack"] = wrong;
    auto refused = d.call("process_video", args);
    EXPECT_EQ(refused.kind, Reply::Kind::Refused) << wrong.dump();
    EXPECT_TRUE(
        refused.error.starts_with("invalid args `generateSubtitleTrack` for command `process_video`: invalid "
                                  "type: "))
        << refused.error;
  }
}

TEST(Dispatcher, refuses_an_unknown_name_without_starting_anything) {
  Fixture f;
  Dispatcher d(test_table(f.runs), f.state, f.events);
  bool called = false;
  auto refusal = d.invoke("Echo", Json::object(), [&](Reply) { called = true; });
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(*refusal, "command Echo not found");
  d.shutdown();
  EXPECT_FALSE(called);
}

TEST(Dispatcher, runs_bodies_off_the_calling_thread_and_never_behind_a_long_one) {
  Fixture f;
  std::promise<void> release;
  Dispatcher d(test_table(f.runs, &release), f.state, f.events);

  auto caller = std::hash<std::thread::id>{}(std::this_thread::get_id());
  EXPECT_NE(d.call("thread_id", Json::object()).value.get<std::size_t>(), caller);

  std::promise<Reply> slow_reply;
  ASSERT_FALSE(d.invoke("slow", Json::object(), [&](Reply r) { slow_reply.set_value(std::move(r)); }));
  // While "slow" waits, other commands still answer.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d.call("echo", Json{{"text", "x"}, {"loud", false}}).kind, Reply::Kind::Ok);
  auto pending = slow_reply.get_future();
  EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(pending.get().value, Json("slow done"));
}

TEST(Dispatcher, refuses_a_command_past_the_bound_with_a_message_and_takes_it_again_later) {
  Fixture f;
  std::promise<void> release;
  Dispatcher d(test_table(f.runs, &release), f.state, f.events);

  std::vector<std::future<Reply>> replies;
  std::vector<std::shared_ptr<std::promise<Reply>>> promises;
  for (std::size_t i = 0; i < kMaxRunningTasks; ++i) {
    auto promise = std::make_shared<std::promise<Reply>>();
    replies.push_back(promise->get_future());
    ASSERT_FALSE(d.invoke("slow", Json::object(), [promise](Reply r) { promise->set_value(std::move(r)); })) << i;
  }
  bool called = false;
  auto refusal = d.invoke("echo", Json{{"text", "x"}, {"loud", false}}, [&](Reply) { called = true; });
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, "Cannot run echo: too many commands are running at once (64); try again when one has finished");
  EXPECT_EQ(d.call("echo", Json{{"text", "x"}, {"loud", false}}).kind, Reply::Kind::Refused);

  release.set_value();
  for (auto& reply : replies) EXPECT_EQ(reply.get().value, Json("slow done"));
  EXPECT_EQ(d.call("echo", Json{{"text", "x"}, {"loud", false}}).value, Json("x"));
  EXPECT_FALSE(called);
  EXPECT_EQ(f.runs, 1);
}

// The process can get no new thread (its address space is full): the command
// is refused with the system's reason, and nothing is thrown at the caller,
// which may be a C callback of the window's toolkit.
void invoke_without_room_for_a_thread() {
  std::atomic<int> runs{0};
  AppState state;
  NullEventSink events;
  Dispatcher d(test_table(runs), state, events);
  long pages = 0;
  {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) std::_Exit(3);
    std::fclose(statm);
  }
  // A thread needs its 8 MiB stack; leave 2 MiB.
  const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + 2 * 1024 * 1024;
  const rlimit limit{room, room};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
  auto refusal = d.invoke("echo", Json{{"text", "x"}, {"loud", false}}, [](Reply) {});
  if (!refusal) std::_Exit(5);
  std::fprintf(stderr, "%s\n", refusal->c_str());
  std::_Exit(refusal->starts_with("Cannot run echo: no thread could be started for it: ") ? 0 : 6);
}

TEST(DispatcherDeathTest, a_thread_that_cannot_be_created_refuses_the_command_instead_of_ending_the_process) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(invoke_without_room_for_a_thread(), ::testing::ExitedWithCode(0), "Cannot run echo: no thread");
}

TEST(CommandTable, serves_the_registered_commands) {
  const auto names = build_command_table().names();
  for (const char* name : {"validate_video_file", "cleanup_output_dir"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

}  // namespace
}  // namespace voxadeo
