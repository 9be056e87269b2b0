#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

#include "command_jobs.hpp"
#include "lx_core/log.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_core/settings/store.hpp"
#include "lx_ml/testing/https_server.hpp"
#include "lx_ml/testing/vocab.hpp"
#include "photo_fixture.hpp"
#include "quillmere_lib/devlog.hpp"
#include "quillmere_lib/logging.hpp"
#include "quillmere_lib/commands/tags.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;
using lx_core::model::Tag;
using lx_core::model::TagSource;
using lx_ml::testing::axis_vector;
using testing_jobs::Emitted;
using testing_jobs::Jobs;
using testing_jobs::progress_messages;

// Settings with a threshold the tests' one-hot photographs pass: each
// photo's own keyword stands sqrt(2) deviations above the rest.
lx_core::settings::AppSettings tagging(float min_sigma = 1.0f, std::uint64_t max_count = 5) {
  lx_core::settings::AppSettings s;
  s.local_tag_min_sigma = min_sigma;
  s.local_tag_max_count = max_count;
  return s;
}

// A library whose photographs are stored with chosen embeddings, and a
// vocabulary of `words` along the first axes of `dim` values.
struct TaggedLibrary : Jobs {
  std::vector<std::string> words;
  std::size_t dim;

  explicit TaggedLibrary(std::vector<std::string> w = {"sky", "dog", "tree"}, std::size_t d = 4, bool vocabulary = true,
                   const std::function<void(state::AppStateOptions&)>& adjust = {})
      : Jobs({}, adjust), words(std::move(w)), dim(d) {
    if (!vocabulary) return;
    std::vector<std::vector<float>> vectors;
    for (std::size_t i = 0; i < words.size(); ++i) vectors.push_back(axis_vector(dim, i));
    lx_ml::testing::write_vocab(state->model_roots().user(), words, vectors);
  }
  // A photograph analysed with `embedding` (none: not analysed).
  std::int64_t add(std::optional<std::vector<float>> embedding) {
    const std::string key = "p" + std::to_string(++added);
    auto up = state->catalog()->upsert_photo(key, std::nullopt, card.path() / (key + ".jpg"));
    EXPECT_TRUE(up);
    if (embedding) {
      lx_core::traits::Analysis a;
      a.embedding = *embedding;
      EXPECT_TRUE(state->catalog()->update_analysis(up->id, a));
    }
    return up->id;
  }
  // A photograph matching keyword `k` of the vocabulary.
  std::int64_t add_for(std::size_t k) { return add(axis_vector(dim, k)); }
  std::vector<Tag> tags(std::int64_t id) {
    auto t = state->catalog()->tags(id);
    EXPECT_TRUE(t);
    return t ? *t : std::vector<Tag>{};
  }
  std::vector<json::Value> run(std::string_view command) { return emitted->until_end(job(command, "{}")); }
  int added = 0;
};

std::string phase(const std::vector<json::Value>& events) { return Emitted::text(events.back(), "phase"); }
std::string message(const json::Value& e) { return Emitted::text(e, "message"); }

TEST(LocalKeywords, TagsEachPhotoOnTheLibraryScaleOrItsOwn) {
  struct Case {
    int photos;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {7,
       {"tagged 1 of 7, each against its own keywords", "tagged 2 of 7, each against its own keywords",
        "tagged 3 of 7, each against its own keywords", "tagged 4 of 7, each against its own keywords",
        "tagged 5 of 7, each against its own keywords", "tagged 6 of 7, each against its own keywords",
        "tagged 7 of 7, each against its own keywords"}},
      {8,
       {"tagged 1 photos (scale from 8)", "tagged 2 photos (scale from 8)", "tagged 3 photos (scale from 8)",
        "tagged 4 photos (scale from 8)", "tagged 5 photos (scale from 8)", "tagged 6 photos (scale from 8)",
        "tagged 7 photos (scale from 8)", "tagged 8 photos (scale from 8)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.photos);
    testing::ScopedSettings settings(tagging());
    TaggedLibrary f;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < c.photos; ++i) ids.push_back(f.add_for(static_cast<std::size_t>(i) % 3));
    // Another embedder's photograph and an unanalysed one are passed over.
    const std::int64_t other = f.add(std::vector<float>(64, 0.1f));
    const std::int64_t unanalysed = f.add(std::nullopt);
    const auto events = f.run("tag_photos_local");
    EXPECT_EQ(Emitted::text(events.front(), "job_kind"), "tagging");
    EXPECT_EQ(phase(events), "done");
    EXPECT_EQ(Emitted::text(events.back(), "stage"), "keywords");
    EXPECT_EQ(progress_messages(events), c.messages);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto t = f.tags(ids[i]);
      ASSERT_EQ(t.size(), 1u);
      EXPECT_EQ(t[0].tag, f.words[i % 3]);
      EXPECT_EQ(t[0].source, TagSource::Local);
      EXPECT_NEAR(t[0].confidence, std::sqrt(2.0f), 1e-5);
    }
    EXPECT_TRUE(f.tags(other).empty());
    EXPECT_TRUE(f.tags(unanalysed).empty());
    // The reply's keys in their order, local confidences as sigmas.
    EXPECT_TRUE(f.text("get_tags", R"({"photoId":)" + std::to_string(ids[0]) + "}")
                    .starts_with(R"([{"tag":"sky","confidence":1.41)"))
        << f.text("get_tags", R"({"photoId":)" + std::to_string(ids[0]) + "}");
  }
}

TEST(LocalKeywords, AutomaticPassSkipsTaggedPhotosAndTakesOverCloudRows) {
  testing::ScopedSettings settings(tagging());
  TaggedLibrary f;
  const std::int64_t a = f.add_for(0), b = f.add_for(1), c = f.add_for(2);
  ASSERT_TRUE(f.state->catalog()->set_tags(a, {{a, "sky", 1.0f, TagSource::Cloud}, {a, "sunny", 1.0f, TagSource::Cloud}},
                                           TagSource::Cloud));
  ASSERT_TRUE(f.state->catalog()->set_tags(b, {{b, "old", 2.5f, TagSource::Local}}, TagSource::Local));
  // Everything is analysed, so the analysis job goes straight to the pass,
  // limited to photographs without local keywords.
  const auto events = f.run("analyze_pending");
  EXPECT_EQ(phase(events), "done");
  EXPECT_EQ(progress_messages(events), (std::vector<std::string>{"tagged 1 of 2, each against its own keywords",
                                                                 "tagged 2 of 2, each against its own keywords"}));
  const auto at = f.tags(a);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[0].tag, "sky");
  EXPECT_EQ(at[0].source, TagSource::Local);
  EXPECT_GT(at[0].confidence, 1.0f);
  EXPECT_EQ(at[1], (Tag{a, "sunny", 1.0f, TagSource::Cloud}));
  EXPECT_EQ(f.tags(b), (std::vector<Tag>{{b, "old", 2.5f, TagSource::Local}}));
  ASSERT_EQ(f.tags(c).size(), 1u);
  EXPECT_EQ(f.tags(c)[0].tag, "tree");
}

TEST(LocalKeywords, TheSavedThresholdAndLimitDecideAndNothingBelowIsWritten) {
  struct Case {
    float min_sigma;
    std::uint64_t max_count;
    std::vector<std::string> tags_of_first;
  };
  const Case cases[] = {
      {5.0f, 5, {"old"}},        // nobody reaches 5 sigma: earlier keywords stay
      {1.0f, 0, {"old"}},        // a limit of 0 chooses nothing
      {-1.0f, 2, {"sky", "dog"}},  // two of three reach -1 sigma (the other two are at -0.71)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_sigma);
    testing::ScopedSettings settings(tagging(c.min_sigma, c.max_count));
    TaggedLibrary f;
    const std::int64_t a = f.add_for(0);
    f.add_for(1);
    f.add_for(2);
    ASSERT_TRUE(f.state->catalog()->set_tags(a, {{a, "old", 2.5f, TagSource::Local}}, TagSource::Local));
    const auto events = f.run("tag_photos_local");
    EXPECT_EQ(phase(events), "done");
    EXPECT_EQ(progress_messages(events).size(), 3u);  // every photograph reports, chosen or not
    std::vector<std::string> got;
    for (const auto& t : f.tags(a)) got.push_back(t.tag);
    EXPECT_EQ(got, c.tags_of_first);
  }
}

TEST(LocalKeywords, TheJobSaysWhyNothingCanBeTagged) {
  struct Case {
    const char* what;
    bool vocabulary;
    std::vector<std::optional<std::vector<float>>> photos;
    std::string error;  // "{roots}" stands for the roots' description
  };
  const Case cases[] = {
      {"empty library", true, {}, "no analyzed photos to tag - ingest a folder first"},
      {"nothing analysed", true, {std::nullopt}, "no analyzed photos to tag - ingest a folder first"},
      {"another embedder",
       true,
       {std::nullopt, std::vector<float>(64, 0.1f), std::vector<float>(512, 0.1f)},
       "photos were analyzed with a different embedder (64-dim embeddings vs the vocabulary's 4-dim) — download the "
       "ML models and re-analyze first"},
      {"no vocabulary", false, {axis_vector(4, 0)},
       "tag vocabulary not usable (tags_vocab.json not found in {roots}) — run tools/build_vocab and copy "
       "tags_vocab.json + tags_vocab.bin into {roots}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScopedSettings settings(tagging());
    TaggedLibrary f({"sky", "dog", "tree"}, 4, c.vocabulary);
    for (const auto& p : c.photos) f.add(p);
    const auto events = f.run("tag_photos_local");
    EXPECT_EQ(phase(events), "error");
    std::string want = c.error;
    const std::string roots = f.state->model_roots().describe();
    for (std::size_t at; (at = want.find("{roots}")) != std::string::npos;) want.replace(at, 7, roots);
    EXPECT_EQ(message(events.back()), want);
  }
}

TEST(LocalKeywords, AnIngestWhosePassCannotRunStillEndsDone) {
  testing::ScopedSettings settings(tagging());
  TaggedLibrary f({"sky"}, 4, false);
  const auto events = f.emitted->until_end(f.job("start_ingest", R"({"dir":)" + f.card_json() + "}"));
  EXPECT_EQ(phase(events), "done");
  EXPECT_EQ(Emitted::text(events.back(), "stage"), "keywords");
  EXPECT_EQ(events.back().find("message")->is_null(), true);
}

TEST(LocalKeywords, ACancelledPassStopsBeforeTheNextPhotoAndAutoTagOnlyLogs) {
  testing::ScopedSettings settings(tagging());
  TaggedLibrary f;
  const std::int64_t a = f.add_for(0);
  lx_core::jobs::CancellationToken token;
  token.cancel();
  lx_core::jobs::JobCtx ctx(1, "ingest", token, lx_core::jobs::make_channel());
  auto r = tag_local_pass(f.state->catalog(), f.state->model_roots(), ctx, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(ctx.stage(), "keywords");
  auto_tag(f.state->catalog(), f.state->model_roots(), ctx, false);  // returns; the caller's outcome stands
  EXPECT_TRUE(f.tags(a).empty());
}

TEST(KeywordQueries, CountsAndLooksUpStoredKeywordsOfBothSources) {
  TaggedLibrary f;
  const std::int64_t a = f.add_for(0), b = f.add_for(1), c = f.add_for(2);
  ASSERT_TRUE(f.state->catalog()->set_tags(a, {{a, "tree", 2.0f, TagSource::Local}, {a, "sky", 3.0f, TagSource::Local}},
                                           TagSource::Local));
  ASSERT_TRUE(f.state->catalog()->set_tags(b, {{b, "tree", 1.0f, TagSource::Cloud}, {b, "sky", 1.0f, TagSource::Cloud}},
                                           TagSource::Cloud));
  ASSERT_TRUE(f.state->catalog()->set_tags(c, {{c, "dog", 1.0f, TagSource::Cloud}}, TagSource::Cloud));
  EXPECT_EQ(f.text("tag_counts", "{}"), R"([{"tag":"sky","photos":2},{"tag":"tree","photos":2},{"tag":"dog","photos":1}])");
  auto ids = json::from_text<std::vector<std::int64_t>>(f.text("photos_by_tag", R"({"tag":"tree"})"));
  ASSERT_TRUE(ids);
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(f.text("photos_by_tag", R"({"tag":"Tree"})"), "[]");
  EXPECT_EQ(f.text("get_tags", R"({"photoId":)" + std::to_string(a) + "}"),
            R"([{"tag":"sky","confidence":3.0,"source":"local"},{"tag":"tree","confidence":2.0,"source":"local"}])");
  const std::string of_b = f.text("get_tags", R"({"photoId":)" + std::to_string(b) + "}");
  EXPECT_NE(of_b.find(R"("source":"cloud")"), std::string::npos) << of_b;
  EXPECT_EQ(of_b.find(R"("source":"local")"), std::string::npos) << of_b;
  EXPECT_EQ(f.text("get_tags", R"({"photoId":999})"), "[]");
  EXPECT_EQ(f.text("tag_vocabulary", "{}"), R"(["sky","dog","tree"])");
}

TEST(KeywordQueries, WithoutAVocabularyTheListIsEmptyAndTheScoresSayWhy) {
  TaggedLibrary f({"sky"}, 4, false);
  const std::int64_t a = f.add_for(0);
  EXPECT_EQ(f.text("tag_vocabulary", "{}"), "[]");
  const std::string roots = f.state->model_roots().describe();
  const std::string want = "<failure: tag vocabulary not usable (tags_vocab.json not found in " + roots +
                           ") — run tools/build_vocab and copy tags_vocab.json + tags_vocab.bin into " + roots + ">";
  EXPECT_EQ(f.text("tag_scores", R"({"photoId":)" + std::to_string(a) + "}"), want);
  EXPECT_EQ(f.text("tag_keyword_report", "{}"), want);
}

// 24 one-hot keywords, more than tag_scores shows.
std::vector<std::string> many_words() {
  std::vector<std::string> out;
  for (int i = 0; i < 24; ++i) out.push_back(fmt::format("k{:02}", i));
  return out;
}

TEST(KeywordQueries, ScoresOfOnePhotoAndTheReportUseTheTaggingScale) {
  testing::ScopedSettings settings(tagging(1.5f, 1));
  TaggedLibrary f(many_words(), 24);
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < 5; ++i) ids.push_back(f.add_for(i % 2));
  const std::int64_t other = f.add(std::vector<float>(64, 0.1f));
  const std::int64_t unanalysed = f.add(std::nullopt);

  // Five matching photographs: no scale, each against its own scores; the
  // first 20 of 24, not cut at the threshold.
  auto scores = json::parse(f.text("tag_scores", R"({"photoId":)" + std::to_string(ids[0]) + "}"));
  ASSERT_TRUE(scores);
  const std::string text = json_text(*scores);
  EXPECT_TRUE(text.starts_with(R"({"scores":[{"tag":"k00","cos":1.0,"sigma":4.79)")) << text;
  EXPECT_TRUE(text.ends_with(R"(],"calibrated_on":0,"min_sigma":1.5})")) << text;
  EXPECT_EQ(scores->find("scores")->if_array()->size(), 20u);
  EXPECT_TRUE(json_text(scores->find("scores")->if_array()->at(1)).starts_with(R"({"tag":"k01","cos":0.0,"sigma":-0.2085)"));

  struct Case {
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {R"({"photoId":999})", "<failure: no such photo>"},
      {R"({"photoId":)" + std::to_string(unanalysed) + "}", "<failure: this photo has not been analyzed yet>"},
      {R"({"photoId":)" + std::to_string(other) + "}",
       "<failure: embedding is 64-dim but the vocabulary is 24-dim - re-analyze the library>"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.text("tag_scores", c.args), c.want) << c.args;

  // The report: three photos choose k00, two k01 (limit 1); without a scale
  // every mean sigma is 0, and the rest keep vocabulary order.
  const std::string report = f.text("tag_keyword_report", "{}");
  EXPECT_TRUE(report.starts_with(R"({"keywords":[{"tag":"k00","mean_sigma":0.0,"hits":3},)"
                                 R"({"tag":"k01","mean_sigma":0.0,"hits":2},{"tag":"k02","mean_sigma":0.0,"hits":0},)"))
      << report;
  EXPECT_TRUE(report.ends_with(R"({"tag":"k23","mean_sigma":0.0,"hits":0}],"photos":5})")) << report;
}

TEST(KeywordQueries, TheReportNeedsMatchingEmbeddings) {
  TaggedLibrary f;
  f.add(std::vector<float>(64, 0.1f));
  EXPECT_EQ(f.text("tag_keyword_report", "{}"), "<failure: no analyzed photos with matching embeddings - re-analyze first>");
}

// ---------------------------------------------------------------- cloud

constexpr std::string_view kKey = "sk-ant-secret-5f1e2d3c4b5a69788796";

lx_core::settings::AppSettings cloud_settings(bool on = true, std::string key = std::string(kKey)) {
  lx_core::settings::AppSettings s;
  s.cloud_tagging = on;
  s.anthropic_api_key = std::move(key);
  s.cloud_tag_model = "claude-test";
  return s;
}

std::string answer(std::string_view text) {
  json::Value block;
  block.set("type", "text");
  block.set("text", text);
  json::Value doc;
  doc.set("content", json::Value::Array{block});
  return json_text(doc);
}

// The fake service first, so that it outlives the state's jobs.
struct FakeService {
  std::optional<lx_ml::testing::HttpsServer> server{std::in_place};
};

// A library whose photographs have previews in the cache, asking the fake
// service for cloud keywords.
struct CloudLibrary : FakeService, TaggedLibrary {
  CloudLibrary()
      : TaggedLibrary({"sky"}, 4, false, [this](state::AppStateOptions& o) {
          o.cloud_service = lx_ml::cloud::service_at(server->url(""), server->options());
        }) {}
  std::int64_t photo() {
    const std::int64_t id = add(std::nullopt);
    const std::string jpeg = testing_jobs::tiny_jpeg();
    testing::put_file(lx_core::pipeline::proxy_path(state->cache_dir(), id), jpeg);
    testing::put_file(lx_core::pipeline::mid_path(state->cache_dir(), id), jpeg);
    return id;
  }
  std::string key_of(std::int64_t id) { return (*state->catalog()->get_photo(id))->pair_key; }
  std::vector<std::string> words_of(std::int64_t id) {
    std::vector<std::string> out;
    for (const auto& t : tags(id)) {
      EXPECT_EQ(t.source, TagSource::Cloud);
      EXPECT_EQ(t.confidence, 1.0f);
      out.push_back(t.tag);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(CloudKeywordsCommand, RefusesWithoutTheSwitchOrAKey) {
  struct Case {
    lx_core::settings::AppSettings settings;
    std::string want;
  };
  const Case cases[] = {
      {cloud_settings(false), "<failure: cloud tagging is disabled in settings>"},
      {cloud_settings(true, " \t "), "<failure: no API key configured in settings>"},
  };
  for (const Case& c : cases) {
    testing::ScopedSettings settings(c.settings);
    CloudLibrary f;
    f.photo();
    EXPECT_EQ(f.text("tag_photos_cloud", "{}"), c.want);
    EXPECT_EQ(f.state->jobs().running(), 0u);
    EXPECT_TRUE(f.server->received().empty());
  }
}

TEST(CloudKeywordsCommand, SendsEachKeeperWithoutCloudKeywordsOnce) {
  testing::ScopedSettings settings(cloud_settings());
  CloudLibrary f;
  const std::int64_t rejected = f.photo(), tagged = f.photo(), no_mid = f.photo(), no_picture = f.photo(),
                     plain = f.photo();
  ASSERT_TRUE(f.state->catalog()->set_grade(rejected, lx_core::model::Grade::Reject, std::nullopt));
  ASSERT_TRUE(f.state->catalog()->set_grade(no_mid, lx_core::model::Grade::Good, std::nullopt));
  ASSERT_TRUE(f.state->catalog()->set_tags(
      tagged, {{tagged, "old", 1.0f, TagSource::Cloud}, {tagged, "sky", 2.0f, TagSource::Local}}, TagSource::Cloud));
  const fs::path cache = f.state->cache_dir();
  fs::remove(lx_core::pipeline::mid_path(cache, no_mid));
  fs::remove(lx_core::pipeline::mid_path(cache, no_picture));
  fs::remove(lx_core::pipeline::proxy_path(cache, no_picture));
  f.server->route("/v1/messages", lx_ml::testing::Reply::text(answer("```json\n[\"Dog\", \"beach\"]\n```")));

  lx_core::log::ScopedCapture capture;
  const auto events = f.run("tag_photos_cloud");
  EXPECT_EQ(Emitted::text(events.front(), "job_kind"), "cloud-tagging");
  EXPECT_EQ(phase(events), "done");
  EXPECT_EQ(Emitted::text(events.back(), "stage"), "");
  // The photograph without any picture counts, but sends nothing and reports nothing.
  std::vector<std::string> progress;
  for (const auto& e : events)
    if (Emitted::text(e, "phase") == "progress")
      progress.push_back(std::to_string(Emitted::number(e, "done")) + "/" +
                         std::to_string(Emitted::number(e, "total")) + " " + message(e));
  EXPECT_EQ(progress, (std::vector<std::string>{"1/3 " + f.key_of(no_mid), "3/3 " + f.key_of(plain)}));
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Warn, "quillmere_lib::commands::tags",
                                "no image for cloud tagging of " + f.key_of(no_picture) + ": "));

  const auto sent = f.server->received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].body.find(R"("model":"claude-test")"), std::string::npos);
  EXPECT_NE(sent[0].head.find("\r\nx-api-key: " + std::string(kKey) + "\r\n"), std::string::npos);
  EXPECT_EQ(f.words_of(no_mid), (std::vector<std::string>{"beach", "dog"}));
  EXPECT_EQ(f.words_of(plain), (std::vector<std::string>{"beach", "dog"}));
  EXPECT_TRUE(fs::exists(lx_core::pipeline::mid_path(cache, no_mid)));  // made again from the proxy
  EXPECT_TRUE(f.tags(rejected).empty());
  EXPECT_TRUE(f.tags(no_picture).empty());
  EXPECT_EQ(f.tags(tagged).size(), 2u);

  // A second run finds nothing new to send: every keeper has cloud keywords
  // but the one without a picture, which is tried again.
  const auto again = f.run("tag_photos_cloud");
  EXPECT_EQ(phase(again), "done");
  EXPECT_EQ(f.server->received().size(), 2u);
}

// Every file under `folder` whose bytes hold `secret`.
std::vector<std::string> files_holding(const fs::path& folder, std::string_view secret) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && testing::slurp(entry.path()).find(secret) != std::string::npos)
      out.push_back(entry.path().string());
  return out;
}

TEST(CloudKeywordsCommand, AFailureStopsTheJobKeepsEarlierKeywordsAndNeverShowsTheKey) {
  testing::ScopedSettings settings(cloud_settings());
  // Every record of the run goes through the application's own logger:
  // its console lines into a file, its developer log into the ring.
  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  auto previous = lx_core::log::set_subscriber(std::make_shared<logging::Logger>(
      lx_core::log::Filter(lx_core::log::Level::Trace), lx_core::log::Filter(lx_core::log::Level::Trace), false,
      console));
  {
    CloudLibrary f;
    const std::int64_t a = f.photo(), b = f.photo(), c = f.photo(), d = f.photo();
    const std::string ok = answer(R"(["sky"])");
    f.server->script("/v1/messages",
                     {lx_ml::testing::Reply::text(ok), lx_ml::testing::Reply::text(ok),
                      lx_ml::testing::Reply::text(R"({"error":"invalid x-api-key )" + std::string(kKey) + R"("})", 401)});
    const auto events = f.run("tag_photos_cloud");
    EXPECT_EQ(phase(events), "error");
    EXPECT_EQ(message(events.back()), "cloud tagging failed on " + f.key_of(c) +
                                          R"(: api error 401 Unauthorized: {"error":"invalid x-api-key [key removed]"})");
    EXPECT_EQ(f.server->received().size(), 3u);  // the fourth is never sent
    EXPECT_EQ(f.words_of(a), (std::vector<std::string>{"sky"}));
    EXPECT_EQ(f.words_of(b), (std::vector<std::string>{"sky"}));
    EXPECT_TRUE(f.tags(c).empty());
    EXPECT_TRUE(f.tags(d).empty());

    // The key is in no event, reply, log line, developer log record or file.
    for (const auto& e : events) EXPECT_EQ(json_text(e).find(kKey), std::string::npos) << json_text(e);
    for (const char* command : {"get_app_settings", "dev_log", "tag_counts", "system_report"}) {
      const std::string reply = f.text(command, "{}");
      EXPECT_EQ(reply.find(kKey), std::string::npos) << command;
    }
    for (const auto& r : devlog::since(0)) EXPECT_EQ(r.message.find(kKey), std::string::npos) << r.message;
    EXPECT_EQ(files_holding(f.dir.path(), kKey), std::vector<std::string>{});
    EXPECT_EQ(testing::slurp(lx_core::settings::process_store()->path()).find(kKey), std::string::npos);
  }
  lx_core::log::set_subscriber(previous);
  std::fflush(console);
  std::rewind(console);
  std::string logged;
  for (int ch; (ch = std::fgetc(console)) != EOF;) logged.push_back(static_cast<char>(ch));
  std::fclose(console);
  EXPECT_NE(logged.find("model search path"), std::string::npos) << logged;  // the run was captured
  EXPECT_EQ(logged.find(kKey), std::string::npos);
}

TEST(CloudKeywordsCommand, ASecondRequestWhileOneRunsJoinsIt) {
  testing::ScopedSettings settings(cloud_settings());
  CloudLibrary f;
  f.photo();
  // The service never answers: the first job waits in its request.
  lx_ml::testing::Reply stalled = lx_ml::testing::Reply::text(answer(R"(["sky"])"));
  stalled.stall_after = 0;
  f.server->route("/v1/messages", stalled);
  const std::uint64_t first = f.job("tag_photos_cloud", "{}");
  EXPECT_EQ(f.job("tag_photos_cloud", "{}"), first);
  // A cancel reaches the job inside its request.
  EXPECT_EQ(f.text("cancel_job", R"({"jobId":)" + std::to_string(first) + "}"), "null");
  EXPECT_EQ(phase(f.emitted->until_end(first)), "cancelled");
  // Once it has ended, a new request starts a new job.
  f.server->route("/v1/messages", lx_ml::testing::Reply::text(answer(R"(["sky"])")));
  const std::uint64_t next = f.job("tag_photos_cloud", "{}");
  EXPECT_NE(next, first);
  EXPECT_EQ(phase(f.emitted->until_end(next)), "done");
}

}  // namespace
}  // namespace quillmere_lib::commands
