/*
 * Checks how stored photos become scenes, bursts, brackets and verdicts, and how the edit of one
 * key photo is carried to the other members of its scene. The first test covers the plain
 * conversion from a photo to the organiser's input; the later ones write rows through the
 * catalogue, call the pipeline and read the result back. Organising takes photos with an
 * embedding, while propagation works from stats, EXIF and a stored scene group, so the Scene
 * fixture leaves embeddings out and stores its group directly. Write faults, injected by number,
 * show what remains in the catalogue after a failure.
 */
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "lx_core/propagate.hpp"
#include "pipeline_fixtures.hpp"

namespace lx_core::pipeline {
namespace {

using model::EditParams;
using model::Grade;
using testing::Library;
using testing::Recorder;

// Shared by all photos to which add_photo gives stats, so key and member do not differ in tone.
// Differences between propagated edits then come from the EXIF, a bias or the member's own edit.
const model::PhotoStats kStats{0.02f, 0.3f, 0.9f, {0.3f, 0.3f, 0.3f}};

// The defaults are complete enough for ev100() to have a value. Passing nullopt for `iso` takes
// that away, and going from ISO 100 to 400 with the rest fixed lowers EV100 by log2(4) = 2 stops;
// the propagation tests rely on both.
model::ExifMeta exif_at(std::int64_t t, std::optional<std::uint32_t> iso = 100) {
  model::ExifMeta e;
  e.captured_at = t;
  e.iso = iso;
  e.shutter = 1.0f / 125.0f;
  e.aperture = 8.0f;
  e.wb_temp_asshot = 5200.0f;
  return e;
}

// A stored photo; with stats unless told otherwise, analysed with `embedding` when given.
std::int64_t add_photo(Library& lib, const std::string& key, const model::ExifMeta& exif,
                       std::optional<std::vector<float>> embedding, bool stats = true) {
  // The path goes into the RAW slot in spite of its .jpg ending. No file is written, so a photo
  // made here cannot be used for a step that has to read the image.
  auto up = lib.catalog->upsert_photo(key, std::filesystem::path("/lib" + key + ".jpg"), std::nullopt);
  EXPECT_TRUE(up.has_value());
  const std::int64_t id = up->id;
  EXPECT_TRUE(lib.catalog->update_exif(id, exif).has_value());
  // Stats are stored apart from the analysis: propagation refuses a key without them and passes
  // over a member without them.
  if (stats) {
    traits::ProxyOutcome o;
    o.stats = kStats;
    o.width = 60;
    o.height = 40;
    EXPECT_TRUE(lib.catalog->update_proxy(id, o).has_value());
  }
  // Embedding, sharpness and aesthetic score go in together because organize_input returns nothing
  // when one of the three is missing.
  if (embedding) {
    traits::Analysis a;
    a.embedding = *embedding;
    a.embed_version = 1;
    a.sharpness = 50.0f;
    a.aesthetic = 0.6f;
    a.aesthetic_measured = true;
    EXPECT_TRUE(lib.catalog->update_analysis(id, a).has_value());
  }
  return id;
}

TEST(OrganizeInput, FilledFromTheStoredPhoto) {
  model::Photo p;
  p.id = 9;
  p.pair_key = "/k";
  p.embedding = std::vector<float>{1.0f, 0.0f};
  p.sharpness = 3.0f;
  p.aesthetic = 0.5f;
  p.width = 4000;
  p.height = 3000;
  p.exif = exif_at(77);
  // Three faces give a count of one. `unread` has no eye reading, and a face without a reading
  // must not count as closed.
  model::FaceRect open_eyes, closed, unread;
  open_eyes.eyes = model::EyeState{0.1f, 0.9f};
  closed.eyes = model::EyeState{0.45f, 0.22f};
  p.faces = {open_eyes, closed, unread};
  auto in = organize_input(p);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->photo_id, 9);
  EXPECT_EQ(in->captured_at, 77);
  // Width times height, 4000 * 3000. The "width 0" row below expects no count at all rather than a
  // count of 0.
  EXPECT_EQ(in->pixel_count, 12'000'000u);
  EXPECT_EQ(in->ev100, p.exif.ev100());
  EXPECT_TRUE(in->ev100.has_value());
  EXPECT_EQ(in->closed_eyes, 1u);
  EXPECT_EQ(in->quality, model::QualityMetrics{});  // none stored: the default metrics
  EXPECT_EQ(in->exposure, p.exif.exposure());
  EXPECT_TRUE(in->exposure.has_value());

  // `taken` says whether organize_input returns a value. The two flags after it are compared only
  // if it does, so they have no effect in the first three rows.
  struct Case {
    const char* name;
    void (*change)(model::Photo&);
    bool taken;
    bool pixels;
    bool ev100;
  };
  // Each row spoils one value. Without an embedding, sharpness or aesthetic score the photo is
  // dropped; without a usable size, ISO or shutter it is kept and only the derived optional is
  // empty. A shutter of 0 counts as unknown, like a missing ISO.
  const Case cases[] = {
      {"no embedding", [](model::Photo& q) { q.embedding.reset(); }, false, true, true},
      {"no sharpness", [](model::Photo& q) { q.sharpness.reset(); }, false, true, true},
      {"no aesthetic", [](model::Photo& q) { q.aesthetic.reset(); }, false, true, true},
      {"width 0", [](model::Photo& q) { q.width = 0; }, true, false, true},
      {"no ISO", [](model::Photo& q) { q.exif.iso.reset(); }, true, true, false},
      {"shutter 0", [](model::Photo& q) { q.exif.shutter = 0.0f; }, true, true, false},
      {"no capture time", [](model::Photo& q) { q.exif.captured_at.reset(); }, true, true, true},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps the changes from adding up.
    model::Photo q = p;
    c.change(q);
    auto got = organize_input(q);
    ASSERT_EQ(got.has_value(), c.taken) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->pixel_count.has_value(), c.pixels) << c.name;
    EXPECT_EQ(got->ev100.has_value(), c.ev100) << c.name;
    // A missing capture time does not drop the photo; it becomes 0.
    EXPECT_EQ(got->captured_at, q.exif.captured_at.value_or(0)) << c.name;
  }
}

// Compares what reorganize returns with what the catalogue then holds. The number of scenes or
// bursts is not fixed here, so the test pins the storing rather than the organiser's choices.
TEST(Reorganize, StoresTheOrganisersVerdictsAndGroupsOverAnalysedPhotosOnly) {
  Library lib;
  const auto a = add_photo(lib, "/a", exif_at(1000), std::vector<float>{1.0f, 0.0f});
  const auto b = add_photo(lib, "/b", exif_at(1001), std::vector<float>{1.0f, 0.0f});
  const auto c = add_photo(lib, "/c", exif_at(9000), std::vector<float>{0.0f, 1.0f});
  const auto unanalysed = add_photo(lib, "/d", exif_at(9001), std::nullopt);
  ASSERT_OK(lib.catalog->set_grade(c, Grade::Perfect, "mine"));

  ASSERT_OK_AND_ASSIGN(auto org, lib.pipeline->reorganize());
  // Three of the four photos, since /d has no embedding. The hand-graded c is still judged by the
  // organiser, but its stored grade must survive, as checked below.
  ASSERT_EQ(org.verdicts.size(), 3u);
  ASSERT_OK_AND_ASSIGN(auto scenes, lib.catalog->groups(model::kGroupScene));
  ASSERT_EQ(scenes.size(), org.scenes.size());
  // The stored groups are compared by position, so the catalogue has to return them in the
  // organiser's order.
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    EXPECT_EQ(scenes[i].members, org.scenes[i].members);
    EXPECT_EQ(scenes[i].key_photo_id, org.scenes[i].key_photo_id);
  }
  ASSERT_OK_AND_ASSIGN(auto bursts, lib.catalog->groups(model::kGroupBurst));
  ASSERT_EQ(bursts.size(), org.bursts.size());
  for (std::size_t i = 0; i < bursts.size(); ++i) {
    EXPECT_EQ(bursts[i].members, org.bursts[i].members);
    // A burst is stored with its first member as key photo, whereas a scene's key photo is chosen
    // by the organiser.
    EXPECT_EQ(bursts[i].key_photo_id, org.bursts[i].members.front());
    // `scene` is an index into org.scenes, not a catalogue id. It can pick the stored parent only
    // because both scene lists have the same order.
    EXPECT_EQ(bursts[i].parent_group_id, scenes[org.bursts[i].scene].id);
  }
  ASSERT_OK_AND_ASSIGN(auto verdicts, lib.catalog->verdicts());
  std::map<std::int64_t, model::Verdict> by_photo;
  for (const auto& v : verdicts) by_photo[v.photo_id] = v;
  EXPECT_FALSE(by_photo.contains(unanalysed));
  EXPECT_TRUE(by_photo.contains(a) && by_photo.contains(b));
  EXPECT_TRUE(by_photo.at(c).by_user);
  EXPECT_EQ(by_photo.at(c).grade, Grade::Perfect);

  // With nothing analysed any more, the empty organisation replaces the
  // automatic verdicts and every group; the hand-set grade stays.
  ASSERT_OK(lib.catalog->clear_stage(catalog::kStageAnalysis));
  // organize_input needs an embedding, so emptying the column leaves reorganize without any input.
  catalog::testing::RawDb(lib.dir.path() / "library" / "catalog.db").exec("UPDATE photos SET embedding = NULL");
  ASSERT_OK_AND_ASSIGN(auto empty, lib.pipeline->reorganize());
  EXPECT_TRUE(empty.scenes.empty());
  ASSERT_OK_AND_ASSIGN(auto left, lib.catalog->groups(model::kGroupScene));
  EXPECT_TRUE(left.empty());
  ASSERT_OK_AND_ASSIGN(verdicts, lib.catalog->verdicts());
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0].photo_id, c);
  EXPECT_TRUE(verdicts[0].by_user);
}

TEST(Reorganize, AnExposureBracketIsStoredAsABracketWithNoFrameRejected) {
  Library lib;
  // Five frames of one moment a second apart, shot at 1/500 to 1/30 s:
  // -2 to +2 stops around 1/125 s.
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) {
    model::ExifMeta e = exif_at(1000 + i);
    // ldexp scales by a power of two: i = 0 gives 1/125 * 2^-2 = 1/500 s, i = 2 leaves 1/125 s,
    // and i = 4 gives 4/125 s, about 1/31 s.
    e.shutter = std::ldexp(1.0f / 125.0f, i - 2);
    // The embeddings move by only 0.001 per frame, so the frames look alike and differ mainly in
    // exposure.
    ids.push_back(add_photo(lib, "/bracket_" + std::to_string(i), e, std::vector<float>{1.0f, 0.001f * i}));
  }
  ASSERT_OK_AND_ASSIGN(auto org, lib.pipeline->reorganize());
  ASSERT_OK_AND_ASSIGN(auto brackets, lib.catalog->groups(model::kGroupBracket));
  ASSERT_EQ(brackets.size(), 1u);
  // The comparison includes order: members come back in capture order, which is also the order
  // they were added in.
  EXPECT_EQ(brackets[0].members, ids);
  ASSERT_OK_AND_ASSIGN(auto scenes, lib.catalog->groups(model::kGroupScene));
  ASSERT_EQ(scenes.size(), 1u);
  EXPECT_EQ(brackets[0].parent_group_id, scenes[0].id);
  ASSERT_OK_AND_ASSIGN(auto bursts, lib.catalog->groups(model::kGroupBurst));
  // The bracketed frames must not be stored a second time as a burst.
  EXPECT_TRUE(bursts.empty());
  ASSERT_OK_AND_ASSIGN(auto verdicts, lib.catalog->verdicts());
  ASSERT_EQ(verdicts.size(), 5u);
  for (const auto& v : verdicts) EXPECT_NE(v.grade, Grade::Reject) << v.photo_id << ": " << v.reason.value_or("");
}

TEST(Reorganize, TheOrganisingStepOfAnIngestRunsTheRealOrganiser) {
  Library lib;
  PipelineHooks hooks;
  hooks.auto_analyze = [] { return true; };
  // Uses the fixture's own catalogue, so what this pipeline stores can be read through `lib`. The
  // organiser takes analysed photos only, hence a hook that answers true to auto_analyze.
  const Pipeline real(lib.cache(), lib.catalog, lib.analyzer, lib.proxies, hooks);
  const auto folder = lib.folder("shoot");
  testing::write_jpeg(folder / "one.jpg");
  testing::write_jpeg(folder / "two.jpg");
  Recorder rec;
  ASSERT_OK(real.run_ingest_with(folder, rec.ctx(), true));
  ASSERT_OK_AND_ASSIGN(auto verdicts, lib.catalog->verdicts());
  EXPECT_EQ(verdicts.size(), 2u);
  ASSERT_OK_AND_ASSIGN(auto scenes, lib.catalog->groups(model::kGroupScene));
  EXPECT_FALSE(scenes.empty());
}

TEST(Reorganize, AFailedGroupWriteLeavesTheNewVerdictsWithTheOldGroups) {
  Library lib;
  add_photo(lib, "/a", exif_at(1000), std::vector<float>{1.0f, 0.0f});
  // The literal photo id 1, here and in the probe's verdict, means the photo just added, so that
  // photo has to stay the first one in this catalogue.
  ASSERT_OK(lib.catalog->replace_organization({model::Group{0, model::kGroupScene, std::nullopt, std::nullopt, {1}}},
                                              {}));
  ASSERT_OK_AND_ASSIGN(auto before, lib.catalog->groups(model::kGroupScene));
  // The verdicts' transaction is the first writes; fail the first write of
  // the group replacement by counting the verdict writes first.
  std::uint64_t verdict_writes = 0;
  {
    // Lets the nth write fail and raises n until the call succeeds, which means that it makes n -
    // 1 writes. With three writes, n = 1, 2 and 3 would fail and n = 4 would pass, giving 3. A new
    // probe on each turn starts the counting again.
    for (std::uint64_t n = 1;; ++n) {
      sqlite::ScopedWriteFault probe(n);
      // One verdict, as reorganize stores for a single photo, so the write counts agree. The
      // reason "x" stays behind as a marker: a different reason at the end proves that the new
      // verdicts were stored before the failure.
      auto r = lib.catalog->apply_auto_verdicts({model::Verdict{1, Grade::Good, false, std::string("x")}});
      if (r) {
        verdict_writes = n - 1;
        break;
      }
    }
  }
  sqlite::ScopedWriteFault fault(verdict_writes + 1);
  auto r = lib.pipeline->reorganize();
  ASSERT_FALSE(r.has_value());
  // Ties the error to the injected fault; another cause would also make the call fail.
  EXPECT_TRUE(fault.fired());
  ASSERT_OK_AND_ASSIGN(auto after, lib.catalog->groups(model::kGroupScene));
  EXPECT_EQ(after, before);
  ASSERT_OK_AND_ASSIGN(auto verdicts, lib.catalog->verdicts());
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_NE(verdicts[0].reason, std::optional<std::string>("x"));
}

// ---- propagation -------------------------------------------------------------

// A key photo and members in one scene; each member as the case needs it.
struct Scene {
  Library lib;
  std::int64_t key = 0;
  // Propagation passes over `rejected` and `no_stats`, and changes `hand` only with overwrite on.
  // The other three are the members it normally writes.
  std::int64_t rejected = 0, hand = 0, plain = 0, earlier = 0, no_stats = 0, no_iso = 0;
  EditParams key_edit;
  EditParams hand_edit;

  // The checks here are EXPECT, not ASSERT, because a fatal GoogleTest assertion returns from the
  // function and cannot be used in a constructor.
  Scene() {
    key = add_photo(lib, "/key", exif_at(1), std::nullopt);
    rejected = add_photo(lib, "/rejected", exif_at(2), std::nullopt);
    hand = add_photo(lib, "/hand", exif_at(3), std::nullopt);
    plain = add_photo(lib, "/plain", exif_at(4, 400), std::nullopt);
    earlier = add_photo(lib, "/earlier", exif_at(5), std::nullopt);
    no_stats = add_photo(lib, "/nostats", exif_at(6), std::nullopt, false);
    no_iso = add_photo(lib, "/noiso", exif_at(7, std::nullopt), std::nullopt);
    // Results are expected in this member order: plain, earlier, no_iso. The outcome lists and the
    // numbered write fault in the last test depend on it.
    EXPECT_TRUE(lib.catalog
                    ->replace_organization({model::Group{0, model::kGroupScene, key, std::nullopt,
                                                         {rejected, key, hand, plain, earlier, no_stats, no_iso}}},
                                           {})
                    .has_value());
    EXPECT_TRUE(lib.catalog->set_grade(rejected, Grade::Reject, std::nullopt).has_value());

    key_edit.ev = 0.5f;
    key_edit.contrast = 20.0f;
    key_edit.wb_temp = 4800.0f;
    key_edit.wb_tint = 4.0f;
    // Crop and retouch belong to the key's own frame. They are set so that the tests can show that
    // they do not travel.
    key_edit.crop = model::Crop{0.2f, 0.2f, 0.5f, 0.5f, 1.0f};
    key_edit.retouch.resize(1);
    EXPECT_TRUE(lib.catalog->set_edit({key, key_edit, model::EditSource::User, std::nullopt}).has_value());

    hand_edit.contrast = -30.0f;
    hand_edit.crop = model::Crop{0.1f, 0.0f, 0.9f, 0.8f, -2.0f};
    hand_edit.flip_h = true;
    hand_edit.rotate90 = 3;
    hand_edit.retouch.resize(2);
    hand_edit.painted.resize(1);
    // The brushed layer below refers to this mask by its id, 5, so mask and layer have to be kept
    // together.
    hand_edit.painted[0].id = 5;
    model::MaskLayer brushed;
    brushed.id = 1;
    brushed.mask_ids = {5};
    hand_edit.layers = {brushed};
    EXPECT_TRUE(lib.catalog->set_edit({hand, hand_edit, model::EditSource::User, std::nullopt}).has_value());
    // An edit left by propagation is not the user's work, so it may be replaced even with
    // overwrite off. Its contrast of 99 against the key's 20 shows whether a write has reached it.
    EditParams old;
    old.contrast = 99.0f;
    EXPECT_TRUE(lib.catalog->set_edit({earlier, old, model::EditSource::Propagated, hand}).has_value());
  }

  std::optional<model::Edit> edit(std::int64_t id) {
    auto e = lib.catalog->get_edit(id);
    EXPECT_TRUE(e.has_value());
    // No edit is a normal answer here. A failed read also returns nullopt, but the EXPECT above
    // has reported it by then.
    return e ? *e : std::nullopt;
  }
};

TEST(Propagate, OutcomesWithOverwriteOffAndOn) {
  for (const bool overwrite : {false, true}) {
    Scene s;
    ASSERT_OK_AND_ASSIGN(auto out, s.lib.pipeline->propagate_group_biased(s.key, overwrite));
    const std::vector<std::int64_t> applied =
        overwrite ? std::vector<std::int64_t>{s.hand, s.plain, s.earlier, s.no_iso}
                  : std::vector<std::int64_t>{s.plain, s.earlier, s.no_iso};
    // `hand` is reported as hand-edited in both runs, so with overwrite on its id stands in both
    // lists.
    EXPECT_EQ(out, (PropagateOutcome{applied, {s.hand}, 1})) << overwrite;
    EXPECT_FALSE(s.edit(s.rejected).has_value());
    EXPECT_FALSE(s.edit(s.no_stats).has_value());
    for (const std::int64_t id : applied) {
      const auto e = s.edit(id);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->source, model::EditSource::Propagated);
      EXPECT_EQ(e->source_key_photo_id, s.key);
      // Key and members have equal stats, so the key's contrast arrives unchanged.
      EXPECT_EQ(e->params.contrast, 20.0f);
    }
    const auto hand = s.edit(s.hand);
    if (!overwrite) {
      EXPECT_EQ(*hand, (model::Edit{s.hand, s.hand_edit, model::EditSource::User, std::nullopt}));
    } else {
      // Geometry and hand work stay the member's own.
      EXPECT_EQ(hand->params.crop, s.hand_edit.crop);
      EXPECT_TRUE(hand->params.flip_h);
      EXPECT_FALSE(hand->params.flip_v);
      EXPECT_EQ(hand->params.rotate90, 3);
      EXPECT_EQ(hand->params.retouch, s.hand_edit.retouch);
      EXPECT_EQ(hand->params.painted, s.hand_edit.painted);
      EXPECT_EQ(hand->params.layers, s.hand_edit.layers);
    }
    // A member without an edit has no geometry and none of the key's spots.
    const auto plain = s.edit(s.plain);
    EXPECT_FALSE(plain->params.crop.has_value());
    EXPECT_TRUE(plain->params.retouch.empty());
  }
}

TEST(Propagate, EachMemberIsSolvedWithItsOwnExposureShift) {
  Scene s;
  ASSERT_OK(s.lib.pipeline->propagate_group_biased(s.key, false));
  // The expected edits are built with the propagate functions themselves, so what is pinned is the
  // input each member gets, above all its own exposure shift.
  const auto delta = propagate::style_delta(s.key_edit, kStats, 5200.0f);
  const propagate::WhiteBalance wb{4800.0f, 4.0f};
  const float key_ev = *exif_at(1).ev100();
  // ISO 400 against the key's 100: two stops darker EV100.
  const float shift = *exif_at(4, 400).ev100() - key_ev;
  EXPECT_NEAR(shift, -2.0f, 1e-4f);
  EditParams expected = propagate::solve_member(delta, kStats, 5200.0f, wb, propagate::EvShift::known(shift));
  // nullptr stands for a member without an edit, which has no hand work to keep. The expected
  // value needs this step too, since whole edits are compared.
  expected = std::move(expected).keeping_handwork_of(nullptr);
  EXPECT_EQ(s.edit(s.plain)->params, expected);
  // The key's ev of 0.5 plus the shift of -2 gives -1.5.
  EXPECT_NEAR(s.edit(s.plain)->params.ev, -1.5f, 1e-4f);

  // Without ISO the shift is unknown.
  EditParams unknown = propagate::solve_member(delta, kStats, 5200.0f, wb, propagate::EvShift::unknown());
  unknown = std::move(unknown).keeping_handwork_of(nullptr);
  EXPECT_EQ(s.edit(s.no_iso)->params, unknown);
}

TEST(Propagate, ABiasLeansEachMemberTowardItsLearnedStyle) {
  Scene s;
  propagate::StyleDelta learned;
  learned.contrast = 60.0f;
  std::vector<std::int64_t> asked;
  ASSERT_OK(s.lib.pipeline->propagate_group_biased(s.key, false, [&](const model::Photo& p) {
    asked.push_back(p.id);
    return p.id == s.plain ? std::optional(learned) : std::nullopt;
  }));
  // The bias is asked for only where an edit will be written; `hand` is absent because overwrite
  // is off.
  EXPECT_EQ(asked, (std::vector<std::int64_t>{s.plain, s.earlier, s.no_iso}));
  // Halfway between the key's 20 and the learned 60. `earlier` gets nullopt from the callback and
  // keeps the plain 20.
  EXPECT_FLOAT_EQ(s.edit(s.plain)->params.contrast, 40.0f);
  EXPECT_FLOAT_EQ(s.edit(s.earlier)->params.contrast, 20.0f);
}

// An operator switched off on the key photograph stays off in the other
// photographs: they receive the key's edit as it renders, not its stored
// dials (which would switch contrast and white balance back on there).
TEST(Propagate, AnOperatorSwitchedOffOnTheKeyStaysOffInTheScene) {
  Scene s;
  s.key_edit.disabled = {"contrast", "wb"};
  s.key_edit.saturation = 15.0f;
  // The constructor has already stored the key's edit, so the changed copy must be stored again
  // before propagating.
  ASSERT_OK(s.lib.catalog->set_edit({s.key, s.key_edit, model::EditSource::User, std::nullopt}));
  ASSERT_OK(s.lib.pipeline->propagate_group_biased(s.key, false));
  for (const std::int64_t id : {s.plain, s.earlier, s.no_iso}) {
    const auto e = s.edit(id);
    ASSERT_TRUE(e);
    // Switched-off operators arrive as neutral values, with "wb" covering both temperature and
    // tint. Nothing is left to switch off, so `disabled` stays empty.
    EXPECT_EQ(e->params.contrast, 0.0f) << id;
    EXPECT_FALSE(e->params.wb_temp.has_value()) << id;
    EXPECT_EQ(e->params.wb_tint, 0.0f) << id;
    EXPECT_EQ(e->params.saturation, 15.0f) << id;  // what is on still travels
    EXPECT_TRUE(e->params.disabled.empty()) << id;
  }
  // The key keeps its switches and the dials behind them.
  EXPECT_EQ(s.edit(s.key)->params, s.key_edit);
}

TEST(Propagate, RefusalsComeBeforeAnyWrite) {
  struct Case {
    const char* name;
    void (*prepare)(Scene&);
    std::string error;
  };
  // The first row lacks both edit and scene yet expects the message about the edit, which fixes
  // the order of those two checks.
  const Case cases[] = {
      {"key without an edit, even outside every scene",
       [](Scene& s) {
         ASSERT_OK(s.lib.catalog->delete_edit(s.key));
         ASSERT_OK(s.lib.catalog->replace_organization({}, {}));
       },
       "key image has no edit yet"},
      {"key without stats",
       [](Scene& s) {
         // Makes the member without stats the key of the call below. It gets an edit so that a
         // missing edit cannot be the reason for the refusal.
         s.key = s.no_stats;
         ASSERT_OK(s.lib.catalog->set_edit({s.key, s.key_edit, model::EditSource::User, std::nullopt}));
       },
       "key image has no stats yet"},
      {"key in no scene", [](Scene& s) { ASSERT_OK(s.lib.catalog->replace_organization({}, {})); },
       "key image is not in a scene group"},
  };
  for (const Case& c : cases) {
    Scene s;
    c.prepare(s);
    // `plain` has no edit at this point, so a write to it would show as a difference.
    const auto before = s.edit(s.plain);
    auto r = s.lib.pipeline->propagate_group_biased(s.key, true);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    EXPECT_EQ(s.edit(s.plain), before) << c.name;
  }
}

// A failure part-way still tells the caller which members were changed.
TEST(Propagate, StoppingPartWayReportsWhatWasStored) {
  Scene s;
  PropagateOutcome changed;
  {
    // Each stored edit takes one write: the first is for `plain`, and the second fails on
    // `earlier`, which keeps its contrast of 99.
    sqlite::ScopedWriteFault fault(2);  // the second member's edit
    auto r = s.lib.pipeline->propagate_group_biased(s.key, false, {}, &changed);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(fault.fired());
  }
  // `changed` is filled although the call returns an error. Members are stored one by one, and
  // those already written are not rolled back.
  EXPECT_EQ(changed, (PropagateOutcome{{s.plain}, {s.hand}, 1}));
  EXPECT_EQ(s.edit(s.plain)->source, model::EditSource::Propagated);
  EXPECT_EQ(s.edit(s.earlier)->params.contrast, 99.0f);
}

}  // namespace
}  // namespace lx_core::pipeline
