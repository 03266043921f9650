#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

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

TEST(CommandTable, serves_the_registered_commands) {
  const auto names = build_command_table().names();
  for (const char* name : {"validate_video_file", "cleanup_output_dir"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

}  // namespace
}  // namespace voxadeo
