/*
 * Checks how a page's command call is looked up, run and answered. A call goes by name to a bound
 * body, which reads its arguments and any managed state from the Call, and its reply goes to a
 * completion callback that must be called exactly once. Most tests use an executor that holds
 * tasks until told to run them, so that queueing and order can be seen without threads; two use
 * real pools. The cases cover refused names, exact error texts, faults, dropped tasks and the
 * separate lane for interactive commands.
 */
#include "quillmere_lib/commands/dispatcher.hpp"

#include <atomic>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lx_core/error.hpp"
#include "lx_core/log.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/commands/library.hpp"

namespace quillmere_lib::commands {
namespace {

namespace json = lx_core::json;
using lx_core::log::Level;

// Runs tasks only when the test says so, in the order it chooses.
class ManualExecutor final : public runtime::Executor {
 public:
  // After drop_everything() a task is destroyed on return without having run, which stands for an
  // executor that no longer takes work.
  void spawn(runtime::Task task) override {
    if (drop_) return;
    tasks_.push_back(std::move(task));
  }
  std::size_t pending() const { return tasks_.size(); }
  // The queue is checked again after each task, so work spawned by a running task is run too.
  void run_all() {
    while (!tasks_.empty()) run_front();
  }
  void run_front() {
    // The task leaves the queue before it runs, so it may spawn others without disturbing the
    // entry being removed. The queue must not be empty.
    runtime::Task t = std::move(tasks_.front());
    tasks_.pop_front();
    t();
  }
  void run_back() {
    runtime::Task t = std::move(tasks_.back());
    tasks_.pop_back();
    t();
  }
  void drop_everything() { drop_ = true; }

 private:
  std::deque<runtime::Task> tasks_;
  bool drop_ = false;
};

// The replies one call received, so a test can see it was answered once.
struct Replies {
  std::vector<Reply> got;
  // The callback keeps a pointer to this object, which must stay in place and alive until the
  // reply has come.
  Dispatcher::Done done() {
    return [this](Reply r) { got.push_back(std::move(r)); };
  }
  const Reply& only() const {
    EXPECT_EQ(got.size(), 1u);
    // at() throws when no reply came, so the test fails there instead of reading past the end.
    // With two replies the failure is noted and the first one is used.
    return got.at(0);
  }
  std::string error() const {
    const Reply& r = only();
    // An unexpected success gives a marker text, so the comparison fails with a readable message.
    return r ? std::string("<success>") : r.error();
  }
  std::string text() const {
    const Reply& r = only();
    // Failures are wrapped in a marker, so one expected string in a table can stand for either
    // outcome.
    if (!r) return "<failure: " + r.error() + ">";
    return json_text(std::get<json::Value>(*r));
  }
};

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

struct Fixture {
  // The executor is declared first because members are built in that order and the dispatcher
  // takes it.
  std::shared_ptr<ManualExecutor> exec = std::make_shared<ManualExecutor>();
  Dispatcher dispatcher{exec};

  std::string call(std::string_view name, std::string_view args, bool want_text = true) {
    Replies r;
    dispatcher.call(name, parse(args), r.done());
    // The callback refers to the local r, so the task has to run before this function returns.
    exec->run_all();
    return want_text ? r.text() : r.error();
  }
};

TEST(Dispatcher, UnknownNamesAreRefusedAndRunNothing) {
  Fixture f;
  int ran = 0;
  // The one bound body counts its runs, so a near miss that was matched to it would show in ran.
  f.dispatcher.bind("list_libraries", [&](Call&) -> Reply {
    ++ran;
    return nothing();
  });
  // The length 15 keeps the NUL after the 14 characters of list_libraries. Without it the text
  // would end at the NUL and be the bound name itself.
  const std::string names[] = {"",
                               "List_libraries",
                               "LIST_LIBRARIES",
                               "list_libraries ",
                               " list_libraries",
                               "list-libraries",
                               "list_librarie",
                               "list_librariess",
                               "list_libraries\n",
                               std::string("list_libraries\0", 15),
                               "not_a_command_at_all_but_far_too_long_to_be_one"};
  for (const std::string& name : names) {
    Replies r;
    EXPECT_FALSE(f.dispatcher.call(name, json::Value(json::Value::Object{}), r.done())) << name;
    // A refused name is answered during the call, so the error can be read without running the
    // executor.
    EXPECT_EQ(f.exec->pending(), 0u) << name;
    EXPECT_EQ(r.error(), "Command " + name + " not found");
  }
  // A name that is not text is still named, readably.
  Replies r;
  // The byte FF is not valid UTF-8; the answer carries U+FFFD, encoded as EF BF BD, in its place.
  EXPECT_FALSE(f.dispatcher.call("list\xFF", json::Value(), r.done()));
  EXPECT_EQ(r.error(), "Command list\xEF\xBF\xBD not found");
  EXPECT_EQ(ran, 0);
}

// A page's message read, dispatched and answered as the shell hands the
// answer over: a C string, so a NUL must not end the text early.
TEST(Dispatcher, MessagesAreAnsweredInFullAndDeepNestingHasItsOwnText) {
  Fixture f;
  // The body refuses even when it succeeds in reading the id, so each case can be compared as an
  // error text.
  f.dispatcher.bind("list_libraries", [](Call& call) -> Reply {
    auto id = call.arg<std::string>("id");
    if (!id) return refuse(id.error());
    return refuse("no library " + *id);
  });
  // Depth 200 stays under the limit of 256 levels and depth 300 goes over it, whether the nesting
  // is in an unread argument or is the whole of args.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string nul_picture = "\u2400";
  struct Case {
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {R"({"cmd":"list_libraries\u0000x","args":{}})", "Command list_libraries" + nul_picture + "x not found"},
      {R"({"cmd":"list_libraries","args":{"id":"a\u0000b"}})", "no library a" + nul_picture + "b"},
      {R"({"cmd":"list_libraries","args":{"id":"ab","x":)" + nested(200) + "}}", "no library ab"},
      {R"({"cmd":"list_libraries","args":{"id":"ab","x":)" + nested(300) + "}}",
       "the command's arguments are nested too deeply (more than 256 levels)"},
      {R"({"cmd":"list_libraries","args":)" + nested(300) + "}",
       "the command's arguments are nested too deeply (more than 256 levels)"},
      {R"({"args":{"id":"ba"},"cmd":"list_libraries"})", "no library ba"},
      {R"({"args":{}})", "a command call needs {cmd, args}"},
      {R"({"cmd":5})", "a command call needs {cmd, args}"},
      {"not json", "a command call needs {cmd, args}"},
  };
  for (const Case& c : cases) {
    std::string answered;
    // A message that cannot be read never reaches the dispatcher; the reader's own error is the
    // answer.
    if (auto call = read_call_message(c.message)) {
      Replies r;
      f.dispatcher.call(call->name, std::move(call->args), r.done());
      f.exec->run_all();
      answered = r.error();
    } else {
      answered = call.error();
    }
    const std::string handed = reply_error_text(answered);
    // Building the string from c_str() cuts it at the first NUL, as a C caller would see it. A NUL
    // left in the text would make this comparison fail.
    EXPECT_EQ(std::string(handed.c_str()), c.want) << c.message.substr(0, 80);
  }
}

// Which names have bodies comes from the one list that binds them: each
// bound name is a command, bound once, and answers something of its own
// (without state, bodies that need it say so); every other name answers
// kNotBuiltYet.
TEST(Dispatcher, EveryNameResolvesAndOnlyUnboundNamesSayNotBuiltYet) {
  auto exec = std::make_shared<ManualExecutor>();
  Dispatcher d = Dispatcher::with_commands(exec);
  const std::vector<std::string_view> bound = bound_command_names();
  const std::set<std::string_view> bound_set(bound.begin(), bound.end());
  EXPECT_EQ(bound_set.size(), bound.size()) << "a name bound twice";
  for (std::string_view name : bound) EXPECT_TRUE(command_index(name)) << name << " is no command";

  std::set<std::string_view> distinct;
  // The vector gets its full size at once, since the callbacks point at its elements and growth
  // would move them.
  std::vector<Replies> replies(kCommandCount);
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const std::string_view name = kCommandNames[i];
    distinct.insert(name);
    EXPECT_EQ(command_index(name), i) << name;
    // A command without a body is still accepted here; the difference shows only in its reply.
    EXPECT_TRUE(d.call(name, json::Value(json::Value::Object{}), replies[i].done())) << name;
  }
  exec->run_all();
  EXPECT_EQ(distinct.size(), 114u);
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    ASSERT_EQ(replies[i].got.size(), 1u) << kCommandNames[i];
    const bool not_built = !replies[i].got[0] && replies[i].got[0].error() == kNotBuiltYet;
    // The comparison works both ways: a bound name must not give this text, and an unbound one
    // must.
    EXPECT_EQ(not_built, !bound_set.contains(kCommandNames[i])) << kCommandNames[i];
  }
  // Names from each family, spelled as the page spells them.
  for (std::string_view name : {"cancel_job", "start_ingest", "look_onto", "tag_keyword_report", "export_photos",
                                "set_style_session_enabled", "open_all_files_settings", "delete_photos_from_disk"})
    EXPECT_TRUE(command_index(name)) << name;
}

TEST(Dispatcher, SupportedExtensionsAreTheFifteenInOrder) {
  Fixture f;
  // The real bodies are bound but no state is managed, so this command has to answer without any.
  bind_commands(f.dispatcher);
  EXPECT_EQ(f.call("supported_extensions", "{}"),
            R"(["cr2","cr3","nef","nrw","arw","raf","orf","rw2","pef","dng","srw","iiq","3fr","jpg","jpeg"])");
}

TEST(Dispatcher, RecordRepliesUseTheirJsonFormAndRefuseWhatCannotBeJson) {
  Fixture f;
  // 0.1f must come out as 0.1, not as the longer digits it would show when widened to a double.
  // NaN has no JSON form, so the second body's reply turns into a failure.
  f.dispatcher.bind("tag_scores", [](Call&) -> Reply { return json_reply(std::vector<float>{1.5f, 0.1f}); });
  f.dispatcher.bind("tag_counts", [](Call&) -> Reply { return json_reply(std::vector<float>{std::nanf("")}); });
  EXPECT_EQ(f.call("tag_scores", "{}"), "[1.5,0.1]");
  EXPECT_TRUE(f.call("tag_counts", "{}").starts_with("<failure: json error: ")) << f.call("tag_counts", "{}");
}

// A body shaped like a real one: a required job id, then an optional note;
// it counts the times its own work starts.
struct JobBody {
  int worked = 0;
  // Arguments are read one at a time and the first failure ends the body. The count rises only
  // after both were read, so a refused call leaves it at 0.
  Reply operator()(Call& call) {
    auto id = call.arg<std::uint64_t>("jobId");
    if (!id) return refuse(id.error());
    // The outer result tells whether reading worked, the inner optional whether there was a value.
    // A missing key and a null both give an empty optional.
    auto note = call.arg<std::optional<std::string>>("note");
    if (!note) return refuse(note.error());
    ++worked;
    json::Value out;
    out.set("id", *id);
    out.set("note", note->has_value() ? json::Value(**note) : json::Value());
    return Answer{std::move(out)};
  }
};

TEST(Dispatcher, ArgumentsAreReadInOrderWithExactTexts) {
  const std::string missing =
      "<failure: invalid args `jobId` for command `cancel_job`: command cancel_job missing required key jobId>";
  const std::string prefix = "<failure: invalid args `jobId` for command `cancel_job`: ";
  struct Case {
    std::string args;
    std::string answer;
  };
  // For the required jobId, an absent key, a null and null arguments all count as missing. Keys
  // are matched exactly, so JobId and job_id do not count, and the text "7" is not converted to a
  // number.
  const Case cases[] = {
      {R"({"jobId":7})", R"({"id":7,"note":null})"},
      {R"({"jobId":7,"unread":[1,2]})", R"({"id":7,"note":null})"},
      {R"({"jobId":7,"note":"hi"})", R"({"id":7,"note":"hi"})"},
      {R"({"jobId":7,"note":null})", R"({"id":7,"note":null})"},
      {"{}", missing},
      {"null", missing},
      {R"({"jobId":null})", missing},
      {R"({"JobId":7})", missing},
      {R"({"job_id":7})", missing},
      {R"({"note":5})", missing},  // the first parameter fails first
      {R"({"jobId":"7"})", prefix + "invalid type: string \"7\", expected u64>"},
      {R"({"jobId":1.5})", prefix + "invalid type: floating point `1.5`, expected u64>"},
      {R"({"jobId":-1})", prefix + "invalid value: integer `-1`, expected u64>"},
      {R"({"jobId":true})", prefix + "invalid type: boolean `true`, expected u64>"},
      {"[]", prefix + "invalid type: sequence, expected a map>"},
      {R"({"jobId":7,"note":5})",
       "<failure: invalid args `note` for command `cancel_job`: invalid type: integer `5`, expected a string>"},
  };
  for (const Case& c : cases) {
    Fixture f;
    JobBody body;
    // std::ref makes the dispatcher call this very object; a copy would keep the count to itself.
    f.dispatcher.bind("cancel_job", std::ref(body));
    EXPECT_EQ(f.call("cancel_job", c.args), c.answer) << c.args;
    EXPECT_EQ(body.worked, c.answer.starts_with("<failure") ? 0 : 1) << c.args;
  }
}

struct FakeState {
  std::string name = "Default";
};

TEST(Dispatcher, StateIsNotManagedUntilRegistered) {
  Fixture f;
  // The body asks for the state on each run, so it may be bound before the state is registered:
  // the first call is refused and the second finds it.
  f.dispatcher.bind("list_libraries", [](Call& call) -> Reply {
    auto state = call.managed<FakeState>();
    if (!state) return refuse(state.error());
    return Answer{json::Value((*state)->name)};
  });
  const std::string before = f.call("list_libraries", "{}", false);
  EXPECT_EQ(before,
            "state not managed for field `state` on command `list_libraries`; the application is still starting");
  EXPECT_NE(before.find("not managed"), std::string::npos);
  f.dispatcher.manage(std::make_shared<FakeState>());
  EXPECT_EQ(f.call("list_libraries", "{}"), R"("Default")");
}

TEST(Dispatcher, FailuresGoThroughTheHumaniserAndLogTheRawTextOnlyWhenReworded) {
  struct Case {
    // The failure is made by a function because err() does the logging. It has to run inside the
    // body, after the capture has begun.
    std::function<std::string()> fail;
    std::string answer;
    std::optional<std::string> logged;
  };
  const Case cases[] = {
      {[] { return err(lx_core::Error::cancelled()); }, "Cancelled.", "job cancelled"},
      {[] { return err(lx_core::Error::database(5, "database is locked")); },
       "The library's catalogue is busy with other work. Wait a moment and try again.",
       "database error: database is locked"},
      {[] { return err(lx_image::Error::io_errno("/p/a.nef", EACCES)); },
       "Quillmere is not allowed to use /p/a.nef. Check the permissions of the file and its folder.",
       "io error on /p/a.nef: Permission denied"},
      {[] { return err(std::filesystem::filesystem_error("remove", "/p/x", std::make_error_code(std::errc::is_a_directory))); },
       "/p/x is a folder, where a file was expected.", "io error on /p/x: Is a directory"},
      {[] { return err(std::make_error_code(std::errc::no_space_on_device)); },
       "The disk is full. Free some space and try again.", "No space left on device"},
      {[] { return err(lx_core::Error::message("no library 'trip'")); }, "no library 'trip'", std::nullopt},
      {[] { return err("a library needs a name"); }, "a library needs a name", std::nullopt},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.dispatcher.bind("switch_library", [&](Call&) -> Reply { return refuse(c.fail()); });
    lx_core::log::ScopedCapture cap;
    EXPECT_EQ(f.call("switch_library", "{}", false), c.answer);
    const auto entries = cap->entries();
    // An entry is expected only where the answer differs from the raw text. "no library 'trip'"
    // passes through unchanged and leaves no record.
    if (c.logged) {
      ASSERT_EQ(entries.size(), 1u) << c.answer;
      EXPECT_EQ(entries[0].level, Level::Warn);
      EXPECT_EQ(entries[0].target, "quillmere_lib::commands");
      EXPECT_EQ(entries[0].message, *c.logged);  // the raw text, nothing added
    } else {
      EXPECT_TRUE(entries.empty()) << c.answer;
    }
  }
}

TEST(Dispatcher, ThrowingBodiesAnswerOnceAndLogTheFault) {
  Fixture f;
  f.dispatcher.bind("set_grade", [](Call&) -> Reply { throw std::runtime_error("grade out of reach"); });
  // An int is not a std::exception and has no text to quote, so the answer says "unknown
  // exception".
  f.dispatcher.bind("get_tags", [](Call&) -> Reply { throw 42; });
  lx_core::log::ScopedCapture cap;
  EXPECT_EQ(f.call("set_grade", "{}", false),
            "set_grade stopped on an unexpected fault (grade out of reach). The developer log has the details.");
  EXPECT_TRUE(cap->contains(Level::Error, "quillmere_lib::commands", "command set_grade failed: grade out of reach"));
  EXPECT_EQ(f.call("get_tags", "{}", false),
            "get_tags stopped on an unexpected fault (unknown exception). The developer log has the details.");
  // A completion that throws is not called again.
  int calls = 0;
  // The body's fault has already been turned into this reply. If the callback's own exception were
  // treated as another fault of the body, the callback would be called a second time.
  f.dispatcher.call("set_grade", json::Value(), [&](Reply) {
    ++calls;
    throw std::runtime_error("page gone");
  });
  f.exec->run_all();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(cap->contains(Level::Error, "quillmere_lib::commands", "the reply to set_grade could not be delivered"));
}

TEST(Dispatcher, ATaskDroppedUnrunStillAnswersOnce) {
  Fixture f;
  int worked = 0;
  f.dispatcher.bind("list_photos", [&](Call&) -> Reply {
    ++worked;
    return nothing();
  });
  f.exec->drop_everything();
  Replies r;
  // The name is known, so the call reports true although its task is thrown away. The answer comes
  // as the task is destroyed, without the executor running anything.
  EXPECT_TRUE(f.dispatcher.call("list_photos", json::Value(), r.done()));
  EXPECT_EQ(r.error(), "list_photos was dropped before it answered");
  EXPECT_EQ(worked, 0);
}

TEST(Dispatcher, OnlyLookOntoIsAnsweredInPlaceAndOthersMayAnswerOutOfOrder) {
  Fixture f;
  for (std::string_view name : {"look_onto", "get_edit", "set_edit"})
    f.dispatcher.bind(name, [name](Call&) -> Reply { return Answer{json::Value(name)}; });
  std::vector<std::string> order;
  // The reply is dereferenced unchecked, so this callback suits only bodies that succeed.
  auto record = [&](Reply r) { order.push_back(json_text(std::get<json::Value>(*r))); };
  f.dispatcher.call("get_edit", json::Value(), record);
  f.dispatcher.call("set_edit", json::Value(), record);
  f.dispatcher.call("look_onto", json::Value(), record);
  EXPECT_EQ(order, (std::vector<std::string>{R"("look_onto")"}));
  EXPECT_EQ(f.exec->pending(), 2u);
  // The newest task runs first, so set_edit is answered before get_edit although it was called
  // later.
  f.exec->run_back();
  f.exec->run_back();
  EXPECT_EQ(order, (std::vector<std::string>{R"("look_onto")", R"("set_edit")", R"("get_edit")"}));
}

// A dial's save, a grade key or a cancel is answered while every thread of
// the command pool is held by long work queued before it; everything else
// still queues behind that work, and without a lane of their own the
// interactive commands queue too.
TEST(Dispatcher, InteractiveCommandsHaveALaneOfTheirOwn) {
  auto pool = std::make_shared<ManualExecutor>();
  auto lane = std::make_shared<ManualExecutor>();
  // The first executor takes ordinary commands and the second the interactive ones.
  Dispatcher d(pool, lane);
  const std::vector<std::string_view> interactive{"set_grade", "clear_grade", "set_photo_label",     "get_edit",
                                                  "set_edit",  "cancel_job",  "cancel_merge_preview"};
  const std::vector<std::string_view> long_work{"list_photos", "preview_names", "estimate_export_size",
                                                "merge_preview", "reorganize",   "starting_edit"};
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const std::string_view name = kCommandNames[i];
    d.bind(name, [name](Call&) -> Reply { return Answer{json::Value(std::string(name))}; });
    // Going through the whole name table also catches a command marked interactive that is not in
    // the list above.
    EXPECT_EQ(is_interactive(i), std::find(interactive.begin(), interactive.end(), name) != interactive.end()) << name;
  }
  std::vector<std::string> order;
  auto record = [&](Reply r) { order.push_back(std::get<json::Value>(*r).if_string() ? *std::get<json::Value>(*r).if_string() : "?"); };
  for (std::string_view name : long_work) d.call(name, json::Value(), record);
  for (std::string_view name : interactive) d.call(name, json::Value(), record);
  EXPECT_EQ(pool->pending(), long_work.size());
  EXPECT_EQ(lane->pending(), interactive.size());
  // Only the lane is run here; the six long commands are still waiting in the pool when the order
  // is compared.
  lane->run_all();
  EXPECT_EQ(order, std::vector<std::string>(interactive.begin(), interactive.end()));
  pool->run_all();
  EXPECT_EQ(order.size(), interactive.size() + long_work.size());

  // One executor: the interactive commands wait their turn like the rest.
  auto one = std::make_shared<ManualExecutor>();
  Dispatcher single(one);
  single.bind("set_edit", [](Call&) -> Reply { return Answer{json::Value("saved")}; });
  Replies long_reply, saved;
  // list_photos has no body on this dispatcher but still takes its place in the queue, so set_edit
  // has to wait for the second turn.
  single.call("list_photos", json::Value(), long_reply.done());
  single.call("set_edit", json::Value(), saved.done());
  EXPECT_EQ(one->pending(), 2u);
  one->run_front();
  EXPECT_TRUE(saved.got.empty());
  one->run_front();
  EXPECT_EQ(saved.text(), R"("saved")");
}

// The same with the program's pools, long work really running: a save sent
// while the command pool's one thread is held is answered, and only then is
// the long command let go.
TEST(Dispatcher, ASaveIsAnsweredWhileALongCommandRuns) {
  auto pool = std::make_shared<lx_core::jobs::BlockingPool>(1);
  auto lane = std::make_shared<lx_core::jobs::BlockingPool>(1);
  Dispatcher d(pool, lane);
  std::promise<void> started, release, saved;
  // A shared future can be copied into the body, which a plain std::future cannot.
  std::shared_future<void> released = release.get_future().share();
  d.bind("list_photos", [&started, released](Call&) -> Reply {
    started.set_value();
    released.wait();
    return Answer{json::Value("listed")};
  });
  d.bind("set_edit", [](Call&) -> Reply { return Answer{json::Value("saved")}; });
  std::vector<std::string> order;
  // The two replies arrive on threads of different pools, so the list they share needs a lock.
  std::mutex order_mutex;
  auto note = [&](Reply r) {
    std::lock_guard lock(order_mutex);
    order.push_back(*std::get<json::Value>(*r).if_string());
  };
  std::promise<void> listed;
  d.call("list_photos", json::Value(), [&](Reply r) {
    // The order is noted before the promise is set, so the entry is there once the test wakes.
    note(std::move(r));
    listed.set_value();
  });
  // Waiting for the listing to start makes sure the pool's only thread is really taken before the
  // save is sent.
  started.get_future().wait();
  d.call("set_edit", json::Value(), [&](Reply r) {
    note(std::move(r));
    saved.set_value();
  });
  saved.get_future().wait();  // never answered if it queued behind the held listing
  release.set_value();
  listed.get_future().wait();
  EXPECT_EQ(order, (std::vector<std::string>{"saved", "listed"}));
}

TEST(Dispatcher, QueuedTasksDoNotKeepTheExecutorAlive) {
  // Otherwise the last task to finish would destroy its own executor from
  // one of the executor's threads, and the owner could not wait for it.
  auto exec = std::make_shared<ManualExecutor>();
  // The reply holder stands outside the block because the task answers after the dispatcher has
  // gone.
  Replies r;
  {
    Dispatcher d(exec);
    d.call("get_tags", json::Value(), r.done());
  }
  EXPECT_EQ(exec->pending(), 1u);
  // One task is still queued, yet the test's own pointer is the only owner left.
  EXPECT_EQ(exec.use_count(), 1);
  exec->run_all();  // the dispatcher is gone; its task still answers
  EXPECT_EQ(r.error(), kNotBuiltYet);
}

TEST(Dispatcher, ManyCallsFromManyThreadsOnAPoolAreEachAnsweredOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  // The counters start at zero and are declared outside the block, so they outlive the pool
  // threads that write to them.
  std::vector<std::atomic<int>> answers(kThreads * kPerThread);
  {
    // The pool is declared before the dispatcher and so is released after it, at the end of the
    // block.
    auto pool = std::make_shared<lx_core::jobs::BlockingPool>(4);
    Dispatcher d(pool);
    d.bind("get_groups", [](Call& call) -> Reply {
      auto n = call.arg<std::int64_t>("n");
      if (!n) return refuse(n.error());
      if (*n % 3 == 0) throw std::runtime_error("every third one faults");
      return Answer{json::Value(*n)};
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Each call gets its own number from 0 to 399: thread 2 at step 5 sends 105.
          const int n = t * kPerThread + i;
          json::Value args;
          args.set("n", n);
          d.call("get_groups", std::move(args), [&answers, n](Reply r) {
            const bool right = (n % 3 == 0) ? !r.has_value() : (r && json_text(std::get<json::Value>(*r)) == std::to_string(n));
            // A right answer adds 1 and a wrong one 1000, so the final value tells the cases
            // apart: 0 means no answer, 2 means answered twice, and 1000 means a wrong one.
            answers[n].fetch_add(right ? 1 : 1000);
          });
        }
      });
    }
    for (std::thread& c : callers) c.join();
  }  // the pool finishes every queued task before it goes
  for (std::size_t n = 0; n < answers.size(); ++n) EXPECT_EQ(answers[n].load(), 1) << n;
}

}  // namespace
}  // namespace quillmere_lib::commands
