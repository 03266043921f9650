/*
 * Exercises the bridge that turns JSON messages from a page into commands and carries answers and
 * events back. A message enters through handle(); a core command runs on another thread, and its
 * answer returns as a task in FakeHost's queue, which the test thread has to pump before it can
 * see the result. Names starting with `shell:` are checked against a manifest before they can
 * reach the built-in callback. Other tests cover the texts built for the page and the sink that
 * brings events from other threads onto the UI thread.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "shell/bridge_script.hpp"

namespace voxadeo::shell {
namespace {

// Stands in for the window: tasks posted "to the UI thread" wait in a queue
// that the test thread runs, so the test thread plays the UI thread.
class FakeHost final : public BridgeHost {
 public:
  // Worker threads call this while the test thread may be waiting in pump_until, so the queue
  // changes under the lock and the waiter is woken.
  void post_to_ui(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }
  // Only records the script. The list has no lock, so it relies on scripts being run on the test
  // thread.
  void run_script(const std::string& script) override { scripts.push_back(script); }

  // Runs posted tasks until `done` holds (or 10 s pass).
  template <class Done>
  bool pump_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is checked before each task, so tasks still queued once it holds are left for
    // a later call.
    while (!done()) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        // Returns at once when a task is already queued; false means the deadline passed with the
        // queue still empty.
        if (!cv_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) return false;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs after the lock is released, because a task may post another one and the mutex is not
      // recursive.
      task();
    }
    return true;
  }

  bool has_tasks() {
    std::lock_guard lock(mutex_);
    return !tasks_.empty();
  }

  std::vector<std::string> scripts;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

struct Captured {
  bool called = false;
  // Starting as an error keeps a reply that never came from passing for a success.
  BridgeAnswer answer = std::unexpected(std::string("not answered"));
  std::thread::id thread;
};

BridgeReply capture(Captured& c) {
  // The callback holds a reference, so the Captured must live until the reply has been given.
  return [&c](BridgeAnswer a) {
    c.called = true;
    c.answer = std::move(a);
    c.thread = std::this_thread::get_id();
  };
}

class BridgeTest : public ::testing::Test {
 protected:
  // make_table() runs before the members declared after dispatcher_ exist, command_thread_ among
  // them. That works because it only stores `this` in a lambda that runs later. state_ and events_
  // must stay declared before dispatcher_, which is built from them.
  BridgeTest() : dispatcher_(make_table(), state_, events_) {
    bridge_ = Bridge::create(
        dispatcher_, host_,
        [this](std::string_view service, std::string_view operation, const Json& args, BridgeReply reply) {
          // Records which calls got past the bridge's checks, as "service|operation", and answers
          // with the arguments it was given.
          builtin_calls_.push_back(std::string(service) + "|" + std::string(operation));
          reply(args);
        });
  }

  CommandTable make_table() {
    CommandTable table;
    table.add({.name = "echo",
               .args = {{"text", ArgType::String}},
               .body = [this](const Args& args, CommandContext&) -> Answer {
                 // Written on the worker. The test reads it after the answer has come through the
                 // locked queue, so the two accesses are ordered.
                 command_thread_ = std::this_thread::get_id();
                 return Json(args.string("text"));
               }});
    table.add({.name = "fail", .args = {}, .body = [](const Args&, CommandContext&) -> Answer {
                 return std::unexpected(std::string("Fichier introuvable : é"));
               }});
    return table;
  }

  Captured call(const std::string& message) {
    Captured c;
    bridge_->handle(message, capture(c));
    // Serves both kinds of reply: one given inside handle() satisfies the condition before any
    // task is run, a later one is pumped for.
    EXPECT_TRUE(host_.pump_until([&] { return c.called; })) << message;
    return c;
  }

  AppState state_;
  NullEventSink events_;
  Dispatcher dispatcher_;
  FakeHost host_;
  std::shared_ptr<Bridge> bridge_;
  std::vector<std::string> builtin_calls_;
  std::thread::id command_thread_;
};

TEST_F(BridgeTest, a_core_command_runs_on_a_worker_and_answers_on_the_ui_thread) {
  Captured c;
  bridge_->handle(R"({"cmd":"echo","args":{"text":"bonjour é"}})", capture(c));
  EXPECT_FALSE(c.called) << "the answer must not arrive inside handle()";
  ASSERT_TRUE(host_.pump_until([&] { return c.called; }));
  ASSERT_TRUE(c.answer.has_value()) << c.answer.error();
  EXPECT_EQ(*c.answer, Json("bonjour é"));
  EXPECT_EQ(c.thread, std::this_thread::get_id());
  EXPECT_NE(command_thread_, std::this_thread::get_id());
}

TEST_F(BridgeTest, failures_and_refusals_reach_the_page_as_their_text) {
  struct Case {
    std::string message;
    std::string want;
  };
  // In order: a command's own failure, an unknown command, a missing argument and one of the wrong
  // type. The texts are compared whole, so a change of wording breaks this test.
  const Case cases[] = {
      {R"({"cmd":"fail","args":{}})", "Fichier introuvable : é"},
      {R"({"cmd":"nope","args":{}})", "command nope not found"},
      {R"({"cmd":"echo","args":{}})", "invalid args `text` for command `echo`: command echo missing required key text"},
      {R"({"cmd":"echo","args":{"text":3}})",
       "invalid args `text` for command `echo`: invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    Captured got = call(c.message);
    ASSERT_FALSE(got.answer.has_value()) << c.message;
    EXPECT_EQ(got.answer.error(), c.want) << c.message;
  }
}

TEST_F(BridgeTest, malformed_calls_are_refused) {
  // The last three lack a part of the `shell:service.operation` form: the dot and operation, the
  // service, or the operation alone.
  for (const char* message : {"not json", "[]", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"shell:store"})",
                              R"({"cmd":"shell:.get"})", R"({"cmd":"shell:store."})"}) {
    Captured got = call(message);
    EXPECT_FALSE(got.answer.has_value()) << message;
  }
  EXPECT_TRUE(builtin_calls_.empty());
}

TEST_F(BridgeTest, built_in_calls_go_through_the_manifest_first) {
  Captured exit = call(R"({"cmd":"shell:process.exit","args":{"code":0}})");
  ASSERT_FALSE(exit.answer.has_value());
  EXPECT_NE(exit.answer.error().find("process.exit not allowed"), std::string::npos) << exit.answer.error();

  Captured made_up = call(R"({"cmd":"shell:shell.execute","args":{}})");
  EXPECT_FALSE(made_up.answer.has_value());

  Captured restart = call(R"({"cmd":"shell:process.restart","args":{}})");
  EXPECT_TRUE(restart.answer.has_value());
  // Only the permitted call is on the list, so the two refused ones were stopped before the
  // callback.
  EXPECT_EQ(builtin_calls_, std::vector<std::string>{"process|restart"});
}

TEST_F(BridgeTest, listeners_receive_events_until_they_unlisten_or_the_page_goes) {
  ASSERT_TRUE(call(R"({"cmd":"shell:event.listen","args":{"event":"processing-stage","handler":1}})").answer);
  ASSERT_TRUE(call(R"({"cmd":"shell:event.listen","args":{"event":"processing-stage","handler":2}})").answer);
  EXPECT_EQ(bridge_->listener_count("processing-stage"), 2u);

  bridge_->deliver("ffmpeg-installed", nullptr);
  EXPECT_TRUE(host_.scripts.empty()) << "no listener, no script";

  bridge_->deliver("processing-stage", Json{{"stage", "transcribing"}});
  // One script serves both listeners, with their handler numbers as ids. No pumping is needed, as
  // deliver() runs it directly on the calling thread.
  ASSERT_EQ(host_.scripts.size(), 1u);
  EXPECT_NE(host_.scripts[0].find(R"("ids":[1,2])"), std::string::npos) << host_.scripts[0];

  ASSERT_TRUE(call(R"({"cmd":"shell:event.unlisten","args":{"event":"processing-stage","eventId":1}})").answer);
  EXPECT_EQ(bridge_->listener_count("processing-stage"), 1u);

  bridge_->forget_listeners();
  bridge_->deliver("processing-stage", nullptr);
  // Handler 2 was still registered after the unlisten, so the unchanged count shows that
  // forget_listeners() dropped it.
  EXPECT_EQ(host_.scripts.size(), 1u);
}

TEST_F(BridgeTest, event_names_outside_the_allowed_characters_are_refused) {
  for (const char* name : {"", "a b", "é", "x'); alert(1); //"}) {
    // Building the message through Json escapes the quotes in the names, so a refusal is due to
    // the name and not to broken JSON.
    Json message{{"cmd", "shell:event.listen"}, {"args", {{"event", name}, {"handler", 1}}}};
    EXPECT_FALSE(call(message.dump()).answer.has_value()) << name;
  }
  for (const char* name : {"processing-stage", "voxadeo://drop", "a_b:c/d"}) {
    EXPECT_TRUE(Bridge::is_valid_event_name(name)) << name;
  }
}

TEST(DeliveryScript, a_payload_can_never_become_script) {
  // Mixes quotes, a closing script tag, the line separators U+2028 and U+2029, a backslash and
  // template syntax. The invalid UTF-8 byte \xff comes last so that the expected text can replace
  // just that one.
  const std::string nasty = "\"); alert(1); (\" </script><script>x</script> \u2028\u2029 \\ ' ` ${1} é \xff";
  const Json payload{{"text", nasty}, {"n", 1.5}};
  const std::string script = Bridge::delivery_script("processing-stage", payload, {7});
  const std::string prefix = "window.__VOXADEO__&&window.__VOXADEO__.__deliver(";
  ASSERT_EQ(script.rfind(prefix, 0), 0u) << script;
  ASSERT_TRUE(script.ends_with(");"));
  // Cuts off the prefix and the closing `);`. Json::parse throws on anything after the first
  // value, so leftover script text would fail the test.
  const std::string middle = script.substr(prefix.size(), script.size() - prefix.size() - 2);
  // The argument is one JSON value and nothing else; the invalid byte became
  // U+FFFD instead of breaking the text.
  Json parsed = Json::parse(middle);
  EXPECT_EQ(parsed["event"], "processing-stage");
  EXPECT_EQ(parsed["ids"], Json::array({7}));
  std::string want = nasty;
  // These three bytes are U+FFFD in UTF-8, so the expected text is two bytes longer than the
  // input.
  want.replace(want.size() - 1, 1, "\xEF\xBF\xBD");
  EXPECT_EQ(parsed["payload"]["text"], want);
}

TEST(AnswerText, wraps_results_and_failures_so_the_page_can_tell_them_apart) {
  EXPECT_EQ(Bridge::answer_text(Json{{"installed", true}}), R"({"ok":{"installed":true}})");
  // A null result still has its "ok" key, so the page has to look at which key is present and not
  // at whether the value is truthy.
  EXPECT_EQ(Bridge::answer_text(Json(nullptr)), R"({"ok":null})");
  EXPECT_EQ(Bridge::answer_text(std::unexpected(std::string("Clé \"absente\""))), R"({"error":"Clé \"absente\""})");
}

TEST(UiEventSink, events_from_any_thread_reach_the_page_on_the_ui_thread_and_stop_after_detach) {
  AppState state;
  UiEventSink sink;
  Dispatcher dispatcher(CommandTable{}, state, sink);
  FakeHost host;
  // There is no built-in callback here; event.listen is answered without one, and before handle()
  // returns, so the assertion below needs no pumping.
  auto bridge = Bridge::create(dispatcher, host, nullptr);
  Captured listen;
  bridge->handle(R"({"cmd":"shell:event.listen","args":{"event":"ffmpeg-installed","handler":4}})", capture(listen));
  ASSERT_TRUE(listen.answer);

  sink.emit("ffmpeg-installed", nullptr);  // before attach: no page yet
  sink.attach(bridge, host);
  // Joining makes sure the emit is over before the check, so an empty list means the event was
  // queued and not merely late.
  std::thread([&] { sink.emit("ffmpeg-installed", nullptr); }).join();
  EXPECT_TRUE(host.scripts.empty()) << "delivered off the UI thread";
  ASSERT_TRUE(host.pump_until([&] { return !host.scripts.empty(); }));
  EXPECT_EQ(host.scripts.size(), 1u);

  sink.detach();
  sink.emit("ffmpeg-installed", nullptr);
  // With the single script above, the empty queue also shows that the event emitted before attach
  // was dropped and not kept for later.
  EXPECT_FALSE(host.has_tasks()) << "nothing is posted once the window is gone";
}

TEST(BridgeScript, names_the_handler_the_native_side_registers) {
  // The page posts its messages to a handler by name, so the script text and the constant have to
  // change together.
  EXPECT_NE(kBridgeScript.find("messageHandlers." + std::string(kMessageHandlerName)), std::string_view::npos);
}

}  // namespace
}  // namespace voxadeo::shell
