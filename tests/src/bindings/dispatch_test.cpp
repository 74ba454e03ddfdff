/*
 * Follows a call from its name and JSON payload to the reply, with small lambdas registered under
 * real command names. Dispatch finds the body, decodes the arguments and runs it, on the calling
 * thread for synchronous commands and on a worker for asynchronous ones. Whether a command is
 * synchronous comes from the command table and not from the lambda, so the choice of name matters
 * in each test. Results, bad arguments, missing state and exceptions all come back through the
 * reply's future, which the tests wait on before they look at anything a worker may have changed.
 */
#include "bindings/dispatch.hpp"

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bindings/registry.hpp"
#include "call_helpers.hpp"

namespace brelvo::bindings {
namespace {

using testing::answered;
using testing::make_call;

// Managed state that records what a body did, so the test can check it from outside.
struct FakeQueue {
  std::vector<std::string> enqueued;
};

TEST(DispatchCommand, NamesOutsideTheTableOrWithoutABodyAreLeftUntouched) {
  Registry commands;
  commands.add("delete_workspace", [](int32_t) -> Status { return {}; });
  // The first three miss the table by case, by a trailing space or altogether; "greet" is in the
  // table but has no body in this registry.
  for (const char* name : {"Delete_workspace", "delete_workspace ", "no_such_command", "greet"}) {
    auto call = make_call(name);
    EXPECT_FALSE(dispatch_command(commands, call.invocation)) << name;
    // A declined call keeps its responder unanswered and its name intact, so the caller can still
    // reply to it, as the next test shows.
    EXPECT_TRUE(call.invocation.responder.pending()) << name;
    EXPECT_EQ(call.invocation.command, name);
  }
}

TEST(DispatchCommand, TheShellRejectsUnknownNamesWithTheNotFoundText) {
  Registry commands;
  auto call = make_call("Greet");
  // Takes over the invocation, and unlike dispatch_command it answers an unknown name itself.
  handle_invocation(commands, std::move(call.invocation));
  Reply r = call.reply.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, R"("Command Greet not found")");
}

TEST(DispatchCommand, SynchronousBodyRunsOnTheCallingThreadAndAnswersBeforeReturning) {
  Registry commands;
  std::thread::id ran_on;
  // Capturing by reference is enough because the body runs inside the dispatch call, on this
  // thread.
  commands.add("greet", [&ran_on](std::string name) -> Result<std::string> {
    ran_on = std::this_thread::get_id();
    return "hello " + name;
  });
  auto call = make_call("greet", R"({"name": "Ada"})");
  ASSERT_TRUE(dispatch_command(commands, call.invocation));
  // Polled before get(), because get() would wait and so hide an answer that came late.
  ASSERT_TRUE(answered(call.reply));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  Reply r = call.reply.get();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, R"("hello Ada")");
}

TEST(DispatchCommand, AsynchronousBodyRunsOnAWorkerAfterTheCallReturned) {
  Registry commands;
  // Two signals order the test: `release` holds the body back, and `ran_on` tells the test that
  // the body has started and on which thread.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::thread::id> ran_on;
  // The shared future is captured by value and the rest by reference; the locals outlive the body
  // because the test waits for the reply at the end.
  commands.add("get_app_version", [&, released]() -> Result<std::string> {
    ran_on.set_value(std::this_thread::get_id());
    released.wait();
    return std::string("1.0");
  });
  auto call = make_call("get_app_version");
  ASSERT_TRUE(dispatch_command(commands, call.invocation));
  // The body cannot finish before the test releases it, so the call came
  // back without waiting for it.
  EXPECT_FALSE(answered(call.reply));
  // Waits until the worker has entered the body; the body is still blocked at this point.
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
  // Must come before the wait for the reply, which would otherwise never end.
  release.set_value();
  Reply r = call.reply.get();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, R"("1.0")");
}

TEST(DispatchCommand, BadArgumentOfAnAsynchronousCommandIsAnsweredByItsTask) {
  Registry commands;
  // Atomic because a body of this command would run on another thread.
  std::atomic<bool> ran{false};
  commands.add("delete_workspace", [&ran](int32_t) -> Status {
    ran = true;
    return {};
  });
  auto call = make_call("delete_workspace", "{}");
  // Dispatch accepts the call although the payload lacks workspaceId: arguments are decoded later,
  // and the failure becomes the reply.
  ASSERT_TRUE(dispatch_command(commands, call.invocation));
  Reply r = call.reply.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(
      r.json,
      R"("invalid args `workspaceId` for command `delete_workspace`: command delete_workspace missing required key workspaceId")");
  EXPECT_FALSE(ran);
}

TEST(DispatchCommand, OnlyTheFirstFailingArgumentIsReported) {
  Registry commands;
  commands.add("rename_workspace", [](int32_t, std::string) -> Status { return {}; });
  // The empty payload lacks both arguments, yet only workspaceId is named. Once that is supplied,
  // the next call gets as far as nextName.
  auto none = make_call("rename_workspace", "{}");
  ASSERT_TRUE(dispatch_command(commands, none.invocation));
  EXPECT_EQ(
      none.reply.get().json,
      R"("invalid args `workspaceId` for command `rename_workspace`: command rename_workspace missing required key workspaceId")");

  auto second = make_call("rename_workspace", R"({"workspaceId": 3})");
  ASSERT_TRUE(dispatch_command(commands, second.invocation));
  EXPECT_EQ(
      second.reply.get().json,
      R"("invalid args `nextName` for command `rename_workspace`: command rename_workspace missing required key nextName")");
}

TEST(DispatchCommand, ManagedStateAndOptionalArgumentsReachTheBody) {
  Registry commands;
  commands.add("enqueue_workspace_index_task",
               [](State<FakeQueue> queue, int32_t workspace_id, std::optional<std::string> relative_path,
                  bool lightweight) -> Result<std::string> {
                 std::string item = std::to_string(workspace_id) + ":" + relative_path.value_or("<all>") + ":" +
                                    (lightweight ? "light" : "full");
                 // No lock is needed, since the loop below waits for each reply before it sends
                 // the next call.
                 queue->enqueued.push_back(item);
                 return item;
               });
  ManagedState state;
  // The test keeps its own reference so it can read the queue after the calls.
  auto queue = std::make_shared<FakeQueue>();
  ASSERT_TRUE(state.manage(queue));
  AppHandle app{nullptr, &state};

  struct Case {
    const char* payload;
    const char* reply;
    bool ok;
  };
  // An absent and a null relativePath both reach the body as an empty optional, and the unknown
  // key "x" is ignored. A missing bool is an error and does not default to false.
  for (
      const Case& c : {
          Case{R"({"workspaceId": 1, "lightweight": true})", R"("1:<all>:light")", true},
          Case{R"({"workspaceId": 2, "relativePath": null, "lightweight": false})", R"("2:<all>:full")", true},
          Case{R"({"workspaceId": 3, "relativePath": "a.mp4", "lightweight": false, "x": 1})", R"("3:a.mp4:full")",
               true},
          Case{
              R"({"workspaceId": 4})",
              R"("invalid args `lightweight` for command `enqueue_workspace_index_task`: command enqueue_workspace_index_task missing required key lightweight")",
              false},
      }) {
    auto call = make_call("enqueue_workspace_index_task", c.payload, app);
    ASSERT_TRUE(dispatch_command(commands, call.invocation));
    Reply r = call.reply.get();
    EXPECT_EQ(r.ok, c.ok) << c.payload;
    EXPECT_EQ(r.json, c.reply) << c.payload;
  }
  // Three items from four calls: the one with the missing argument never reached the body.
  EXPECT_EQ(queue->enqueued.size(), 3u);
}

TEST(DispatchCommand, MissingManagedStateIsAnErrorNotACrash) {
  Registry commands;
  commands.add("list_task_executions",
               [](State<FakeQueue>) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; });
  // No app handle is given, so there is no managed state to look in; the body must not run, and
  // the reply names the command.
  auto call = make_call("list_task_executions");
  ASSERT_TRUE(dispatch_command(commands, call.invocation));
  Reply r = call.reply.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, R"("command list_task_executions needs a managed state that the shell has not registered")");
}

TEST(DispatchCommand, CommandWithoutArgumentsIgnoresEvenABytesPayload) {
  Registry commands;
  // Returns a bare string instead of a Result, which is sent as a successful reply.
  commands.add("get_default_quick_pane_shortcut", [] { return std::string("Command+Shift+."); });
  commands.add("greet", [](std::string) -> Result<std::string> { return std::string("hi"); });

  auto no_args = make_call("get_default_quick_pane_shortcut");
  // Bytes have no keys to look up. A command with no arguments never asks for one and succeeds,
  // while the same kind of payload fails below as soon as `name` is wanted.
  no_args.invocation.payload = RawBytes{0xff, 0x00};
  ASSERT_TRUE(dispatch_command(commands, no_args.invocation));
  Reply ok = no_args.reply.get();
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.json, R"("Command+Shift+.")");

  auto with_args = make_call("greet");
  with_args.invocation.payload = RawBytes{0xff};
  ASSERT_TRUE(dispatch_command(commands, with_args.invocation));
  EXPECT_EQ(
      with_args.reply.get().json,
      R"("invalid args `name` for command `greet`: command greet expected a value for key name but the IPC call used a bytes payload")");
}

TEST(DispatchCommand, BodyFailureTextIsTheReplyUnchanged) {
  Registry commands;
  commands.add("greet", [](std::string) -> Result<std::string> { return err("Name too long (max 100 characters)"); });
  auto call = make_call("greet", R"({"name": "x"})");
  ASSERT_TRUE(dispatch_command(commands, call.invocation));
  Reply r = call.reply.get();
  EXPECT_FALSE(r.ok);
  // The x delimiter is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(r.json, R"x("Name too long (max 100 characters)")x");
}

TEST(DispatchCommand, ABodyThatThrowsIsAnsweredWithAnError) {
  Registry commands;
  // This command is synchronous, so an exception that was not caught would come out of
  // dispatch_command into the caller instead of becoming a reply.
  commands.add("is_davinci_plugin_installed", []() -> Result<bool> { throw std::runtime_error("boom"); });
  auto call = make_call("is_davinci_plugin_installed");
  ASSERT_TRUE(dispatch_command(commands, call.invocation));
  Reply r = call.reply.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, R"("command is_davinci_plugin_installed failed: boom")");
}

TEST(DispatchCommand, BodiesSeeTheAppContext) {
  Registry commands;
  RecordingEventSink events;
  AppContext context;
  context.events = &events;
  context.app_data_dir = "/data/dir";
  // The context parameter is filled in by dispatch and not from the payload, so an empty payload
  // is enough. It gives the body both the app and the name it was called by.
  commands.add("show_quick_pane", [](const CommandContext& cx) -> Status {
    cx.app().emit("quick-pane-shown", nlohmann::json{{"command", std::string(cx.command())}});
    return {};
  });
  auto call = make_call("show_quick_pane", "{}", AppHandle{&context, nullptr});
  ASSERT_TRUE(dispatch_command(commands, call.invocation));
  Reply r = call.reply.get();
  EXPECT_TRUE(r.ok);
  // A Status that succeeds has no value and is sent as JSON null.
  EXPECT_EQ(r.json, "null");
  // Asserted, not just expected, because the lines below index the first event.
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].name, "quick-pane-shown");
  EXPECT_EQ(events.events()[0].payload["command"], "show_quick_pane");
}

}  // namespace
}  // namespace brelvo::bindings
