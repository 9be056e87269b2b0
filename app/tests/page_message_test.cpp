// The text the window reads from a message the page posts: a call's JSON
// text as a string, as a list of its pieces (a call of many megabytes), or
// as an object; whatever else comes is read as its JSON and refused by the
// call's reader.
#include <gtest/gtest.h>

#include <string>

#include <jsc/jsc.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/shell/message.hpp"

namespace {

struct Case {
  const char* script;  // the message, as the page makes it
  const char* text;    // the text read from it
};

// One script machine for every case, held to the end as the window holds
// its message context: the engine's teardown is not for the sanitizers,
// and the leak checker passes over what the engine keeps of its own while
// it makes the machine and runs a script (what is read from the message
// afterwards is still checked).
JSCValue* made(const char* script) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  static JSCContext* const context = jsc_context_new();
  JSCValue* value = jsc_context_evaluate(context, script, -1);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  return value;
}

TEST(PageMessage, ReadsTheTextThePagePosted) {
  const Case cases[] = {
      {R"('{"cmd":"a","args":{}}')", R"({"cmd":"a","args":{}})"},
      // Pieces cut anywhere, text that is not ASCII among them.
      {R"(['{"cmd":"export_photos","args":{"req":{"photo_ids":', '[1,2,3]', ',"subdirs":{"1":["Été/日本 🎞"]}', '}}}'])",
       R"({"cmd":"export_photos","args":{"req":{"photo_ids":[1,2,3],"subdirs":{"1":["Été/日本 🎞"]}}}})"},
      {R"(['{"cmd":"a","args":{}}'])", R"({"cmd":"a","args":{}})"},
      {R"(({cmd: "a", args: {n: 1}}))", R"({"cmd":"a","args":{"n":1}})"},
      // A map written from ids, their keys as runs and each key's text: a
      // key whose text is "" leaves its ids out, ids keep their order.
      {R"(['{"m":', {ids: "[9,0,123456789,42,7]", runs: "[1,2,0,1,2,2]", texts: ["", '["Été/日本 🎞"]', '["a","b \\"q\\""]']}, '}'])",
       R"({"m":{"9":["Été/日本 🎞"],"0":["Été/日本 🎞"],"42":["a","b \"q\""],"7":["a","b \"q\""]}})"},
      {R"([{ids: "[]", runs: "[]", texts: []}])", "{}"},
      {R"([{ids: "[1,2]", runs: "[0,2]", texts: [""]}])", "{}"},
      // A map whose parts do not agree is no map: the message is its JSON.
      {R"(['{"m":', {ids: "[1,2]", runs: "[0,1]", texts: ['[]']}])", R"(["{\"m\":",{"ids":"[1,2]","runs":"[0,1]","texts":["[]"]}])"},
      {R"([{ids: "[1]", runs: "[3,1]", texts: ['[]']}])", R"([{"ids":"[1]","runs":"[3,1]","texts":["[]"]}])"},
      {R"([{ids: "[1]", runs: "[0,1]"}])", R"([{"ids":"[1]","runs":"[0,1]"}])"},
      {R"([{ids: "[1,]", runs: "[0,2]", texts: ['[]']}])", R"([{"ids":"[1,]","runs":"[0,2]","texts":["[]"]}])"},
      {R"([{ids: "[1]", runs: "[0,1,2]", texts: ['[]']}])", R"([{"ids":"[1]","runs":"[0,1,2]","texts":["[]"]}])"},
      // Ids are written into a key's quotes as they stand: only whole numbers.
      {R"([{ids: "[1\\]", runs: "[0,1]", texts: ['[]']}])", R"([{"ids":"[1\\]","runs":"[0,1]","texts":["[]"]}])"},
      {R"([{ids: "[1.5]", runs: "[0,1]", texts: ['[]']}])", R"([{"ids":"[1.5]","runs":"[0,1]","texts":["[]"]}])"},
      // A list that is not all strings is the JSON it is.
      {R"(['{"cmd":', 1])", R"(["{\"cmd\":",1])"},
      {"[]", "[]"},
      {"undefined", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    JSCValue* message = made(c.script);
    EXPECT_EQ(quillmere_lib::shell::page_message_text(message), c.text);
    g_object_unref(message);
  }
}

// A list of pieces is one call, as its text would be.
TEST(PageMessage, PiecesAreReadAsOneCall) {
  JSCValue* message = made(R"(['{"cmd":"list_', 'photos","args":{"limit":', '5}}'])");
  auto call = quillmere_lib::commands::read_call_message(quillmere_lib::shell::page_message_text(message));
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->name, "list_photos");
  ASSERT_NE(call->args.find("limit"), nullptr);
  g_object_unref(message);
}

}  // namespace
