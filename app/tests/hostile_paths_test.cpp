// Every command that takes a folder or a file, sent every hostile form of a
// path: each refusal is its own readable sentence quoting at most an
// excerpt, and nothing happens (no job, no folder, no source, no library
// switch). Hostile calls also never hold the command threads.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_jobs.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_core/text.hpp"
#include "quillmere_lib/state/registry.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;
using testing::as_json;
using testing_jobs::Jobs;

// A refusal quotes an excerpt and a sentence around it, never the whole of
// what was sent.
constexpr std::size_t kLongestRefusal = lx_core::text::kExcerptBytes + 400;

struct Form {
  const char* name;
  std::string path;
  std::vector<std::string> said;  // the refusal holds one of these
};

// One place a command reads a path: its arguments around the path `p`, and
// whether the argument may be left out (then "" is no refusal).
struct Slot {
  std::string_view command;
  std::function<std::string(const std::string& p)> args;
  bool optional = false;
};

TEST(HostilePaths, EveryPathTakingCommandRefusesEveryHostileForm) {
  Jobs f;
  ASSERT_TRUE(f.state);
  const std::string good = f.card.path().string();  // a folder that exists
  const std::string file = good + "/IMG_0001.JPG";  // a file that exists
  const std::string export_dir_before = lx_core::settings::AppSettings::load().last_export_dir;
  const Form forms[] = {
      {"a NUL inside", good + std::string("\0z", 2), {"holds a NUL character"}},
      {"relative", "cards/photos", {"\"cards/photos\" is not a full"}},
      {"the working folder", ".", {"\".\" is not a full"}},
      {"empty", "", {" chosen", "choose a folder to export to"}},
      {"going up", good + "/../" + f.card.path().filename().string(), {"goes up a folder with \"..\""}},
      {"longer than a path can be", "/" + std::string(5000, 'x'), {"is 5001 bytes long, more than the 4095"}},
      {"a name longer than a name can be", "/" + std::string(300, 'x'), {"has a name longer than the 255 bytes"}},
      {"a megabyte", "/" + std::string(1 << 20, 'x'), {"bytes long, more than the 4095"}},
  };
  auto arg = [](std::string_view key) {
    return [key = std::string(key)](const std::string& p) { return "{\"" + key + "\":" + as_json(p) + "}"; };
  };
  const std::string g = as_json(good);
  const Slot slots[] = {
      {"open_path", arg("path")},
      {"browse_folder", arg("path"), true},
      {"create_folder", [](const std::string& p) { return "{\"parent\":" + as_json(p) + ",\"name\":\"Trip\"}"; }},
      {"relocate_folder", [&](const std::string& p) { return "{\"from\":" + as_json(p) + ",\"to\":" + g + "}"; }},
      {"relocate_folder", [&](const std::string& p) { return "{\"from\":" + g + ",\"to\":" + as_json(p) + "}"; }},
      {"check_relocation", [&](const std::string& p) { return "{\"from\":" + as_json(p) + ",\"to\":" + g + "}"; }},
      {"check_relocation", [&](const std::string& p) { return "{\"from\":" + g + ",\"to\":" + as_json(p) + "}"; }},
      {"rescan_folder", arg("path")},
      {"start_ingest", arg("dir")},
      {"remove_folder", [](const std::string& p) { return "{\"path\":" + as_json(p) + ",\"withSubfolders\":true}"; }},
      {"open_quick_edit", [](const std::string& p) { return "{\"paths\":[" + as_json(p) + "]}"; }},
      {"discover_style_pairs", arg("sourceDir")},
      {"discover_style_pairs",
       [&](const std::string& p) { return "{\"sourceDir\":" + g + ",\"finalsDir\":" + as_json(p) + "}"; }, true},
      {"learn_style", arg("sourceDir")},
      {"learn_style", [&](const std::string& p) { return "{\"sourceDir\":" + g + ",\"finalsDir\":" + as_json(p) + "}"; },
       true},
      {"watermark_thumb", arg("path")},
      {"watermark_preview",
       [](const std::string& p) { return R"({"watermark":{"enabled":true,"path":)" + as_json(p) + "}}"; }, true},
      {"export_photos",
       [](const std::string& p) { return R"({"req":{"photo_ids":[1],"dest_dir":)" + as_json(p) + "}}"; }},
      {"export_photos",
       [](const std::string& p) { return R"({"req":{"photo_ids":[1],"dest_dir":"","dest_file":)" + as_json(p) + "}}"; }},
  };
  for (const Slot& slot : slots) {
    for (const Form& form : forms) {
      if (slot.optional && form.path.empty()) continue;
      const std::string args = slot.args(form.path);
      const Reply reply = f.call(slot.command, args);
      const std::string where = std::string(slot.command) + " with " + form.name + ": " + lx_core::text::excerpt(args, 120);
      ASSERT_FALSE(reply) << where << " was not refused";
      const std::string& said = reply.error();
      EXPECT_LE(said.size(), kLongestRefusal) << where;
      bool recognised = false;
      for (const std::string& s : form.said) recognised = recognised || said.find(s) != std::string::npos;
      EXPECT_TRUE(recognised) << where << " answered: " << lx_core::text::excerpt(said);
    }
  }

  // Nothing happened: no job started, no source was stored, no folder was
  // made, no export folder remembered, the quick library was never made.
  EXPECT_EQ(f.emitted->count(), 0u);
  auto sources = f.state->catalog()->get_setting("sources");
  ASSERT_TRUE(sources);
  EXPECT_FALSE(*sources);
  EXPECT_FALSE(fs::exists("cards/photos/Trip"));
  EXPECT_FALSE(fs::exists("Trip"));
  EXPECT_EQ(lx_core::settings::AppSettings::load().last_export_dir, export_dir_before);
  EXPECT_EQ(state::read_registry(f.state->data_dir()).libraries.size(), 1u);
  EXPECT_EQ(f.state->active_library().id, "default");
}

// A folder's name is one component: each form that would make it a path, or
// no name, is refused, and no folder is made.
TEST(HostilePaths, ANewFolderNameIsOneNameOnly) {
  Jobs f;
  ASSERT_TRUE(f.state);
  const std::string slash = "A folder name cannot be empty or contain a slash.";
  const struct {
    std::string name;
    std::string said;
  } cases[] = {
      {"", slash},
      {"   ", slash},
      {".", slash},
      {"..", slash},
      {"a/b", slash},
      {"a\\b", slash},
      {"../escape", slash},
      {std::string("a\0b", 3), "\"a\xE2\x90\x80" "b\" holds a NUL character, which no folder name can hold; choose another name"},
      {std::string(256, 'n'),
       "the folder name \"" + std::string(256, 'n').substr(0, lx_core::text::kExcerptBytes) +
           "\" is 256 bytes long, more than the 255 a name can have; choose a shorter name"},
  };
  const auto before = std::distance(fs::directory_iterator(f.card.path()), fs::directory_iterator());
  for (const auto& c : cases) {
    const std::string args = "{\"parent\":" + f.card_json() + ",\"name\":" + as_json(c.name) + "}";
    EXPECT_EQ(f.text("create_folder", args), "<failure: " + c.said + ">") << lx_core::text::excerpt(c.name, 40);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(f.card.path()), fs::directory_iterator()), before);
  EXPECT_FALSE(fs::exists(f.card.path().parent_path() / "escape"));
}

// A path means one place in one spelling: doubled and trailing separators
// and "." components are dropped before it is used, answered or stored.
TEST(HostilePaths, APathIsAnsweredInItsOneSpelling) {
  Jobs f;
  ASSERT_TRUE(f.state);
  const std::string card = f.card.path().string();
  EXPECT_EQ(f.text("create_folder", "{\"parent\":" + as_json("/" + card + "//./") + ",\"name\":\" Trip \"}"),
            as_json(card + "/Trip"));
  EXPECT_TRUE(fs::is_directory(f.card.path() / "Trip"));
  const auto listing = json::parse(f.text("browse_folder", "{\"path\":" + as_json(card + "/Trip/") + "}"));
  ASSERT_TRUE(listing);
  EXPECT_EQ(testing_jobs::Emitted::text(*listing, "path"), card + "/Trip");
}

// The repro of a hang: a source folder with a NUL inside once spun a command
// thread for good, and four such calls took every command thread. Now each
// is refused at once, and a command sent after them answers.
TEST(HostilePaths, HostileWalksLeaveTheOtherCommandsAnswering) {
  Jobs f;
  ASSERT_TRUE(f.state);
  for (int i = 0; i < 40; ++i) testing::put_file(f.card.path() / ("IMG_" + std::to_string(i) + ".CR2"), "x");
  // The application's own number of command threads.
  auto pool = std::make_shared<lx_core::jobs::BlockingPool>(4);
  Dispatcher four = Dispatcher::with_commands(pool);
  four.manage(f.state);
  const std::string hostile = as_json(f.card.path().string() + std::string("\0z", 2));
  std::vector<std::future<Reply>> answers;
  std::vector<std::shared_ptr<std::promise<Reply>>> promises;
  auto send = [&](std::string_view name, const std::string& args) {
    auto p = std::make_shared<std::promise<Reply>>();
    answers.push_back(p->get_future());
    four.call(name, *json::parse(args), [p](Reply r) { p->set_value(std::move(r)); });
  };
  for (int i = 0; i < 4; ++i) {
    send("discover_style_pairs", "{\"sourceDir\":" + hostile + "}");
    send("learn_style", "{\"sourceDir\":" + hostile + "}");
  }
  send("list_libraries", "{}");
  // A bound far above any answer's time, only so that a hang fails the test
  // instead of stopping the run.
  constexpr auto kHang = std::chrono::minutes(2);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_EQ(answers[i].wait_for(kHang), std::future_status::ready) << "call " << i << " never answered";
    const Reply r = answers[i].get();
    if (i + 1 < answers.size()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find("holds a NUL character"), std::string::npos) << r.error();
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
  EXPECT_EQ(f.emitted->count(), 0u);
}

}  // namespace
}  // namespace quillmere_lib::commands
