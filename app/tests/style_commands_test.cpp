/*
 * Runs the learned-style commands by name and compares their reply text, either JSON or "<failure:
 * ...>", with what the style store and the catalogue hold afterwards. Pairs reach the store
 * directly through its sessions, or are imported from the catalogue's old rows by a call to
 * `style_sessions`. The commands then read, switch, forget or apply what is there. Each test
 * builds its own library, so counts start from an empty store, and the order of calls inside a
 * test matters because later expectations rest on what earlier calls left.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "culling_fixture.hpp"
#include "lx_image/learn.hpp"

namespace quillmere_lib::commands {
namespace {

using lx_core::style_store::NewSample;
using testing::Library;

// A minimal pair for tests that only count or forget samples. Its record is an empty JSON object,
// so tests that need a fitted edit use `learned` instead.
NewSample pair(std::string source, bool reliable) {
  NewSample s;
  s.source_path = std::move(source);
  s.finished_path = "/out/x.jpg";
  s.record_json = "{}";
  s.reliable = reliable;
  return s;
}

// Two different questions are kept apart here: whether something reliable has been learned at all,
// and which samples are in use now. Switching a session off empties the second without changing
// the answer to the first.
TEST(StyleCommands, AvailabilityAnswersFromTheStoreEvenForSwitchedOffSessions) {
  Library lib;
  const auto& store = lib.fixture.state->style_store();
  EXPECT_EQ(lib.call("learned_style_available"), "false");
  const auto session = store->open_session("Trip", "/trip", true, false).value();
  // An unreliable pair is stored but does not make a style available; the reliable one added next
  // does.
  ASSERT_TRUE(store->add_sample(session, pair("/a.cr2", false)));
  EXPECT_EQ(lib.call("learned_style_available"), "false");
  ASSERT_TRUE(store->add_sample(session, pair("/b.cr2", true)));
  EXPECT_EQ(lib.call("learned_style_available"), "true");

  const std::string id = std::to_string(session);
  EXPECT_EQ(lib.call("set_style_session_enabled", R"({"id":)" + id + R"(,"enabled":false})"), "null");
  // With true, `read_samples` leaves out the pairs of switched-off sessions. They are hidden and
  // not deleted, so switching the session on again brings back both, the unreliable one included.
  EXPECT_EQ(store->read_samples(true).value().size(), 0u);
  EXPECT_EQ(lib.call("learned_style_available"), "true");
  EXPECT_EQ(lib.call("set_style_session_enabled", R"({"id":)" + id + R"(,"enabled":true})"), "null");
  EXPECT_EQ(store->read_samples(true).value().size(), 2u);
}

// The counts go from three samples to two to one, and then to no sessions. Each step depends on
// the one before, so the calls cannot be reordered.
TEST(StyleCommands, ForgettingPairsSessionsAndEverything) {
  Library lib;
  const auto& store = lib.fixture.state->style_store();
  const auto one = store->open_session("One", "/one", true, false).value();
  const auto two = store->open_session("Two", "/two", true, false).value();
  ASSERT_TRUE(store->add_sample(one, pair("/a.cr2", true)));
  ASSERT_TRUE(store->add_sample(two, pair("/b.cr2", true)));
  ASSERT_TRUE(store->add_sample(two, pair("/c.cr2", true)));

  // Unknown ids are no error and change nothing.
  EXPECT_EQ(lib.call("forget_style_pair", R"({"id":9999})"), "null");
  EXPECT_EQ(lib.call("forget_style_session", R"({"id":9999})"), "null");
  EXPECT_EQ(store->read_samples(false).value().size(), 3u);

  // The newest session's samples come first: forget one of them, then its session.
  const auto samples = store->read_samples(false).value();
  EXPECT_EQ(lib.call("forget_style_pair", R"({"id":)" + std::to_string(samples.front().id) + "}"), "null");
  EXPECT_EQ(store->read_samples(false).value().size(), 2u);
  // Session two still holds one pair at this point, so forgetting it must take that pair along and
  // leave only the pair of session one. Had the pair forgotten above belonged to session one,
  // nothing would be left here.
  EXPECT_EQ(lib.call("forget_style_session", R"({"id":)" + std::to_string(two) + "}"), "null");
  const auto left = store->read_samples(false).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].session_id, one);

  // Clearing removes the sessions themselves as well as their pairs.
  EXPECT_EQ(lib.call("clear_learned_style"), "null");
  EXPECT_EQ(store->sessions().value().size(), 0u);
  EXPECT_EQ(lib.call("learned_style_available"), "false");
}

TEST(StyleCommands, ArgumentsThatDoNotReadChangeNothing) {
  Library lib;
  const auto& store = lib.fixture.state->style_store();
  const auto one = store->open_session("One", "/one", true, false).value();
  ASSERT_TRUE(store->add_sample(one, pair("/a.cr2", true)));
  // `rfind` with position 0 can match only at the start, so a result of 0 means the reply begins
  // with this text. The rest of the message is left open.
  EXPECT_EQ(lib.call("forget_style_session", R"({"id":"one"})").rfind("<failure: invalid args `id`", 0), 0u);
  EXPECT_EQ(lib.call("set_style_session_enabled", R"({"id":1})"),
            "<failure: invalid args `enabled` for command `set_style_session_enabled`: command "
            "set_style_session_enabled missing required key enabled>");
  // The sample is read through the enabled filter, so this shows both that the pair was not
  // forgotten and that its session was not switched off.
  EXPECT_EQ(store->read_samples(true).value().size(), 1u);
}

}  // namespace
}  // namespace quillmere_lib::commands

namespace quillmere_lib::commands {
namespace {

using testing::Library;

// The record of a known edit of `source` with exposure `ev` and `fitter`.
std::string record_text(const std::string& source, float ev, std::uint32_t fitter = 5) {
  // Builds a real record, so the commands can read a fitted edit back from it. The fitter version
  // is overwritten after the record is made, which lets a test pose as an older fitter: 4 counts
  // as stale, while the default is 5.
  lx_core::model::EditParams edit;
  edit.ev = ev;
  auto r = lx_image::learn::record_of_known_edit(source, source + ".jpg", std::nullopt, edit, 600, 400, 600, 400,
                                                 {0.01f, 0.2f, 0.9f, {0.2f, 0.2f, 0.2f}}, std::nullopt);
  r.fit.fitter_version = fitter;
  return r.to_json_bytes().value();
}

// A reliable pair with a readable record. The three tone values repeat those given to the record
// in `record_text`, so the sample's columns and its record agree; change them together.
lx_core::style_store::NewSample learned(const std::string& source, std::vector<std::string> tags, float ev = 1.0f,
                                        std::uint32_t fitter = 5) {
  lx_core::style_store::NewSample s;
  s.source_path = source;
  s.finished_path = source + ".jpg";
  s.tags = std::move(tags);
  s.record_json = record_text(source, ev, fitter);
  s.rmse = 2.0f;
  s.tone_p01 = 0.01f;
  s.tone_p50 = 0.2f;
  s.tone_p99 = 0.9f;
  s.reliable = true;
  return s;
}

// Confidence drops by 0.1 before each tag is stored, so the first gets about 0.8 and the second
// about 0.7, which gives the tags a definite order. A failed assertion here ends only this helper,
// not the calling test.
void tag(Library& lib, std::int64_t photo, std::vector<std::string> tags) {
  std::vector<lx_core::model::Tag> list;
  float confidence = 0.9f;
  for (auto& t : tags) list.push_back({photo, std::move(t), confidence -= 0.1f, lx_core::model::TagSource::Local});
  ASSERT_TRUE(lib.catalog()->set_tags(photo, list, lx_core::model::TagSource::Local));
}

// Returns one member of a reply as JSON text, so strings keep their quotes. A reply that does not
// parse, or lacks the key, gives a marker text instead of a crash, and the failing comparison then
// shows what came back.
std::string field(const std::string& reply, std::string_view key) {
  auto v = lx_core::json::parse(reply);
  if (!v) return "<not json: " + reply + ">";
  const auto* f = v->find(key);
  return f ? lx_core::json::json_text(*f) : "<missing>";
}

// The first call finds nothing to import and must not create a session. The second imports the two
// rows inserted in between, and the third must add nothing.
TEST(StyleSessions, AnEmptyStoreAnswersZerosAndOldPairsAreImportedOnce) {
  Library lib;
  const std::string empty = lib.call("style_sessions");
  EXPECT_EQ(field(empty, "sessions"), "[]");
  EXPECT_EQ(field(empty, "pairs"), "[]");
  auto summary = lx_core::json::parse(field(empty, "summary")).value();
  EXPECT_EQ(lx_core::json::json_text(*summary.find("pairs_total")), "0");
  EXPECT_EQ(lx_core::json::json_text(*summary.find("rejected")), "[]");

  auto db = lib.sql();
  // The first row is bound and has a readable record from fitter 4; the second is literal, with a
  // record that cannot be parsed. Together they cover both ways a pair can be stale.
  auto insert = db.prepare("INSERT INTO learned_pairs (source_path, finished_path, reliable, rmse, record_json) "
                           "VALUES (?1, ?2, 1, 2.5, ?3), ('/old/b.nef', '/old/b.jpg', 0, 20, 'not a record')")
                    .value();
  ASSERT_TRUE(insert.bind_all("/old/a.cr2", "/old/a.cr2.jpg", record_text("/old/a.cr2", 0.5f, 4)));
  ASSERT_TRUE(insert.run());

  const std::string first = lib.call("style_sessions");
  auto sessions = lx_core::json::parse(field(first, "sessions")).value();
  ASSERT_EQ(sessions.if_array()->size(), 1u);
  const auto& session = sessions.if_array()->front();
  EXPECT_EQ(*session.find("name")->if_string(), lib.fixture.state->active_library().name + " (learned before this version)");
  EXPECT_EQ(*session.find("source_dir")->if_string(), "");
  EXPECT_EQ(lx_core::json::json_text(*session.find("stale")), "2");  // one unreadable, one older fitter
  auto pairs = lx_core::json::parse(field(first, "pairs")).value();
  ASSERT_EQ(pairs.if_array()->size(), 2u);
  // The catalogue lists its unreliable pairs first.
  EXPECT_EQ(*pairs.if_array()->at(0).find("source")->if_string(), "b.nef");
  // An unreadable record still lists its pair, with a null edit. The pair from the older fitter
  // keeps its edit although it is stale too.
  EXPECT_TRUE(pairs.if_array()->at(0).find("fitted_edit")->is_null());
  EXPECT_EQ(*pairs.if_array()->at(1).find("source")->if_string(), "a.cr2");
  EXPECT_FALSE(pairs.if_array()->at(1).find("fitted_edit")->is_null());
  // The imported rows leave the catalogue, so the next call has nothing to import again.
  EXPECT_EQ(lib.catalog()->list_learned_pairs().value().size(), 0u);

  lib.call("style_sessions");
  EXPECT_EQ(lib.fixture.state->style_store()->sessions().value().size(), 1u);
}

// 1e39 fits a double in the database but exceeds the largest float, about 3.4e38. That row fails
// while its neighbour is stored, and yet both rows stay in the catalogue: one failure keeps them
// all.
TEST(StyleSessions, PairsThatFailToImportStayInTheCatalogue) {
  Library lib;
  auto db = lib.sql();
  ASSERT_TRUE(db.execute("INSERT INTO learned_pairs (source_path, finished_path, reliable, rmse, record_json) VALUES "
                         "('/old/a.cr2', '/old/a.jpg', 1, 1e39, '{}'), ('/old/b.cr2', '/old/b.jpg', 1, 1, '{}')"));
  lib.call("style_sessions");  // the infinite residual cannot be stored
  EXPECT_EQ(lib.catalog()->list_learned_pairs().value().size(), 2u);
  EXPECT_EQ(lib.fixture.state->style_store()->read_samples(false).value().size(), 1u);
}

// The unanalysed photo would earn the last refusal from the start, so each earlier message it gets
// proves that check comes first: unknown photo, empty store, no usable record, then unknown tones.
TEST(StyleForPhoto, RefusalsComeInTheirOrder) {
  Library lib;
  const auto& store = lib.fixture.state->style_store();
  const std::int64_t unmeasured = lib.add({"plain", std::nullopt, "/photos/plain.jpg"});
  EXPECT_EQ(lib.call("style_for_photo", R"({"photoId":999})"), "<failure: no such photo>");
  EXPECT_EQ(lib.call("style_for_photo", R"({"photoId":)" + std::to_string(unmeasured) + "}"),
            "<failure: nothing has been learned yet, so there is no style to apply>");

  const auto session = store->open_session("Trip", "/trip", true, false).value();
  auto broken = learned("/trip/a.cr2", {});
  broken.record_json = "{";
  ASSERT_TRUE(store->add_sample(session, broken));
  EXPECT_EQ(lib.call("style_for_photo", R"({"photoId":)" + std::to_string(unmeasured) + "}"),
            "<failure: none of the learned pairs were usable>");

  // A pair from an older fitter is still usable, so the refusal moves on to the photo itself.
  ASSERT_TRUE(store->add_sample(session, learned("/trip/b.cr2", {"sea"}, 1.0f, 4)));
  EXPECT_EQ(lib.call("style_for_photo", R"({"photoId":)" + std::to_string(unmeasured) + "}"),
            "<failure: this photograph has not been analysed yet, so its own tones are unknown>");

  const std::int64_t photo = lib.add_analysed("boat", 5.0f);
  tag(lib, photo, {"sea", "boat"});
  const std::string reply = lib.call("style_for_photo", R"({"photoId":)" + std::to_string(photo) + "}");
  // Only "sea" is shared by the photo and the pair, and one shared tag is enough to avoid the
  // fallback.
  EXPECT_EQ(field(reply, "matched_tags"), R"(["sea"])");
  EXPECT_EQ(field(reply, "samples"), "1");
  EXPECT_EQ(field(reply, "fallback"), "false");
  EXPECT_EQ(field(reply, "photo_tags"), R"(["sea","boat"])");
  EXPECT_EQ(field(reply, "stale"), "1");

  // Coverage counts both stored pairs, the one with the broken record included, whereas the style
  // above was drawn from one sample.
  const std::string coverage = lib.call("style_coverage", R"({"photoId":)" + std::to_string(photo) + "}");
  EXPECT_EQ(coverage, R"({"covered":["sea"],"missing":["boat"],"samples":2,"analysed":true})");

  // For this command a switched-off session equals an empty store, unlike
  // `learned_style_available`. Coverage does not refuse in that case and answers with zeros.
  ASSERT_TRUE(store->set_session_enabled(session, false));
  EXPECT_EQ(lib.call("style_for_photo", R"({"photoId":)" + std::to_string(photo) + "}"),
            "<failure: nothing has been learned yet, so there is no style to apply>");
  EXPECT_EQ(lib.call("style_coverage", R"({"photoId":)" + std::to_string(unmeasured) + "}"),
            R"({"covered":[],"missing":[],"samples":0,"analysed":false})");
}

TEST(ApplyLearnedStyle, HandEditsRejectsAndFramingFollowTheRules) {
  Library lib;
  const auto& store = lib.fixture.state->style_store();
  // The missing style is reported even though no photo was asked for; once a pair exists, the same
  // arguments answer an empty list.
  EXPECT_EQ(lib.call("apply_learned_style", R"({"photoIds":[],"overwrite":false})"),
            "<failure: no usable pairs have been learned yet, so there is no style to apply>");
  const auto session = store->open_session("Trip", "/trip", true, false).value();
  ASSERT_TRUE(store->add_sample(session, learned("/trip/a.cr2", {}, 1.0f)));

  const std::int64_t plain = lib.add_analysed("plain", 5.0f);
  const std::int64_t hand = lib.add_analysed("hand", 5.0f);
  const std::int64_t reject = lib.add_analysed("reject", 5.0f);
  const std::int64_t unmeasured = lib.add({"raw", std::nullopt, "/photos/raw.jpg"});
  // The crop and the rotation are framing and must outlive an overwrite. The clarity of 30 is
  // there to show that the rest of the hand edit was replaced.
  lx_core::model::Edit by_hand{hand, {}, lx_core::model::EditSource::User, std::nullopt};
  by_hand.params.crop = lx_core::model::Crop{0.1f, 0.1f, 0.5f, 0.5f, 1.0f};
  by_hand.params.rotate90 = 1;
  by_hand.params.clarity = 30.0f;
  ASSERT_TRUE(lib.catalog()->set_edit(by_hand));
  ASSERT_TRUE(lib.catalog()->set_grade(reject, lx_core::model::Grade::Reject, std::nullopt));

  // A failure reply yields an empty list just like "[]", which is why the comparisons below also
  // print the raw reply.
  auto ids = [](const std::string& reply) {
    std::vector<std::int64_t> out;
    auto v = lx_core::json::parse(reply);
    if (!v || !v->if_array()) return out;
    for (const auto& e : *v->if_array()) out.push_back(std::stoll(lx_core::json::json_text(*e.find("photo_id"))));
    return out;
  };
  EXPECT_EQ(lib.call("apply_learned_style", R"({"photoIds":[],"overwrite":false})"), "[]");
  // Null means the whole library, while an empty list means no photo. Of the four, only the plain
  // one is changed: the hand edit is kept, the reject is passed over and the unmeasured photo has
  // no tones to work from.
  const std::string all = lib.call("apply_learned_style", R"({"photoIds":null,"overwrite":false})");
  EXPECT_EQ(ids(all), std::vector<std::int64_t>{plain}) << all;
  auto first = lx_core::json::parse(all).value();
  EXPECT_TRUE(first.if_array()->front().find("before")->is_null());
  const auto stored = lib.catalog()->get_edit(plain).value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->source, lx_core::model::EditSource::Propagated);
  EXPECT_FALSE(stored->params.crop.has_value());

  // Named, the rejected photograph is worked on; the propagated one is
  // rewritten without overwrite; the hand edit only with it.
  const std::string named = lib.call("apply_learned_style",
                                     "{\"photoIds\":[" + std::to_string(reject) + "," + std::to_string(plain) + "," +
                                         std::to_string(hand) + "," + std::to_string(unmeasured) + "],\"overwrite\":false}");
  // The reject was named first but comes back second, so the reply does not follow the order of
  // the request. The unmeasured photo is left out without failing the call.
  EXPECT_EQ(ids(named), (std::vector<std::int64_t>{plain, reject})) << named;
  const std::string forced =
      lib.call("apply_learned_style", "{\"photoIds\":[" + std::to_string(hand) + "],\"overwrite\":true}");
  EXPECT_EQ(ids(forced), std::vector<std::int64_t>{hand}) << forced;
  const auto rewritten = lib.catalog()->get_edit(hand).value().value();
  EXPECT_EQ(rewritten.source, lx_core::model::EditSource::Propagated);
  EXPECT_EQ(rewritten.params.crop, by_hand.params.crop);
  EXPECT_EQ(rewritten.params.rotate90, 1);
  EXPECT_NE(rewritten.params.clarity, 30.0f);
}

// Three files of one shot give a single candidate: the raw file with its "-Edit" picture. The
// plain JPG is not offered as a finished version.
TEST(DiscoverStylePairs, TheCandidatesWithTheirSiblingAndKind) {
  Library lib;
  const auto root = lib.fixture.dir.path() / "teach";
  std::filesystem::create_directories(root);
  for (const char* f : {"IMG_0042.CR3", "IMG_0042-Edit.jpg", "IMG_0042.JPG"}) std::ofstream(root / f).put('x');
  const std::string expected = R"([{"source":")" + (root / "IMG_0042.CR3").string() + R"(","finished":")" +
                               (root / "IMG_0042-Edit.jpg").string() + R"(","has_sibling":true,"source_is_raw":true}])";
  EXPECT_EQ(lib.call("discover_style_pairs", R"({"sourceDir":")" + root.string() + R"("})"), expected);
  // A finals folder of blanks only is treated as if none was given.
  EXPECT_EQ(lib.call("discover_style_pairs", R"({"sourceDir":")" + root.string() + R"(","finalsDir":"  "})"), expected);
  // A folder that does not exist is a failure, not an empty list.
  EXPECT_EQ(lib.call("discover_style_pairs", R"({"sourceDir":")" + (root / "none").string() + R"("})")
                .rfind("<failure: ", 0),
            0u);
}

}  // namespace
}  // namespace quillmere_lib::commands
