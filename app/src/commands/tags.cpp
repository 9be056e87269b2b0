/*
 * Puts keywords on photographs and answers queries about them. Local tagging compares stored
 * embeddings with a vocabulary: matching picks the embeddings of the right length, calibrate sets
 * a scale from them, and tag chooses words against it. Cloud tagging sends one preview per
 * photograph to a service and stores the words returned. The commands start both as background
 * jobs and reply with the job's id; results are stored photo by photo, so a stopped job keeps what
 * it had finished. A mutex-guarded map, shared by the cloud command and its jobs, holds one
 * running cloud job per catalogue.
 */
#include "quillmere_lib/commands/tags.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "lx_core/catalog.hpp"
#include "lx_core/files.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/log.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_core/text.hpp"
#include "lx_image/proxy.hpp"
#include "lx_ml/cloud.hpp"
#include "lx_ml/models.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace quillmere_lib::commands {
namespace {

using lx_core::catalog::Catalog;
using lx_core::jobs::JobCtx;
using lx_core::model::TagSource;
using lx_ml::tags::ZeroShotTagger;
using state::AppState;

constexpr std::string_view kTarget = "quillmere_lib::commands::tags";
// How many scores tag_scores shows.
constexpr std::size_t kShownScores = 20;

Reply job_reply(std::uint64_t id) { return Answer{lx_core::json::Value(id)}; }

std::string vocabulary_unusable(const lx_ml::Error& e, const lx_ml::models::ModelRoots& roots) {
  return fmt::format(
      "tag vocabulary not usable ({}) — run tools/build_vocab and copy tags_vocab.json + tags_vocab.bin into {}",
      e.to_string(), roots.describe());
}

// A photograph that can be scored: its id and its embedding.
struct Scorable {
  std::int64_t id = 0;
  std::vector<float> embedding;
};

// The embeddings of `photos` whose length is the vocabulary's, in order.
std::vector<Scorable> matching(std::vector<lx_core::model::Photo>& photos, std::size_t dim) {
  std::vector<Scorable> out;
  // The vectors are moved out, not copied, so the photos passed in must not be asked for their
  // embeddings afterwards.
  for (auto& p : photos)
    if (p.embedding && p.embedding->size() == dim) out.push_back(Scorable{p.id, std::move(*p.embedding)});
  return out;
}

// Keeps the order, so index i of the result belongs to photos[i], which keeps its id but gives up
// its vector. tag_local_pass relies on that pairing.
std::vector<std::vector<float>> embeddings_of(std::vector<Scorable>& photos) {
  std::vector<std::vector<float>> out;
  out.reserve(photos.size());
  for (auto& p : photos) out.push_back(std::move(p.embedding));
  return out;
}

// The cloud job running for each library's catalogue, so that a second
// request while one runs joins it instead of sending every photograph (and
// the user's cost) twice.
struct RunningCloudJobs {
  // Guards ids. tag_photos_cloud holds it from the lookup until the new entry is written, so two
  // requests cannot both find no entry and both start a job.
  std::mutex mutex;
  // The bare address is a fit key because the job owns a shared_ptr to its catalogue and drops the
  // entry first, so the address cannot be reused while it is listed.
  std::map<const Catalog*, std::uint64_t> ids;
};
RunningCloudJobs& running_cloud_jobs() {
  static RunningCloudJobs running;
  return running;
}

// Forgets the job's entry however the job ends (a fault included).
struct CloudJobEntry {
  const Catalog* catalog;
  std::uint64_t id;
  ~CloudJobEntry() {
    auto& running = running_cloud_jobs();
    std::lock_guard lock(running.mutex);
    // The id is compared too, so a job removes its own entry and not one written for another job
    // on the same catalogue.
    if (auto it = running.ids.find(catalog); it != running.ids.end() && it->second == id) running.ids.erase(it);
  }
};

// The picture sent for a photograph: its mid-size preview, made again from
// the proxy when it cannot be read.
lx_core::Result<std::vector<std::uint8_t>> mid_picture(const std::filesystem::path& cache_dir, std::int64_t id) {
  if (auto bytes = lx_core::files::read_file(lx_core::pipeline::mid_path(cache_dir, id)))
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
  return lx_image::proxy::generate_mid_from_proxy(cache_dir, id);
}

// Leaves out rejected photographs and those that already have a cloud tag, so a run started after
// a failure or a cancel carries on with the rest. A photograph whose picture cannot be had is
// skipped, whereas a failed request or a failed store ends the pass.
lx_core::Result<void> cloud_pass(const std::shared_ptr<Catalog>& catalog, const std::filesystem::path& cache_dir,
                                 const lx_ml::cloud::Service& service, const std::string& key, const std::string& model,
                                 const JobCtx& ctx) {
  using lx_core::Error;
  auto photos = catalog->list_photos();
  if (!photos) return std::unexpected(std::move(photos.error()));
  auto verdicts = catalog->verdicts();
  if (!verdicts) return std::unexpected(std::move(verdicts.error()));
  std::map<std::int64_t, lx_core::model::Grade> grades;
  for (const auto& v : *verdicts) grades[v.photo_id] = v.grade;
  std::vector<const lx_core::model::Photo*> keep;
  for (const auto& p : *photos) {
    if (auto g = grades.find(p.id); g != grades.end() && g->second == lx_core::model::Grade::Reject) continue;
    auto tags = catalog->tags(p.id);
    // With its tags unreadable, a photograph might already have cloud tags, so it is left out
    // instead of being sent again.
    if (!tags) continue;
    if (std::any_of(tags->begin(), tags->end(), [](const auto& t) { return t.source == TagSource::Cloud; })) continue;
    // Points into photos, which must stay unchanged until the second loop is done.
    keep.push_back(&p);
  }
  const std::uint64_t total = keep.size();
  std::uint64_t done = 0;
  for (const auto* p : keep) {
    if (ctx.is_cancelled()) return std::unexpected(Error::cancelled());
    // Counted before the picture is read, so a skipped photograph still takes its place: if the
    // second of three has no picture, progress reports 1 and then 3 of 3.
    ++done;
    auto picture = mid_picture(cache_dir, p->id);
    if (!picture) {
      lx_core::log::warn(kTarget, "no image for cloud tagging of {}: {}", p->pair_key, picture.error().to_string());
      continue;
    }
    auto words = lx_ml::cloud::tag_image(service, key, model, *picture, [&ctx] { return ctx.is_cancelled(); });
    // A request that fails once the job is cancelled is reported as the cancel, not as a fault of
    // the service.
    if (!words && ctx.is_cancelled()) return std::unexpected(Error::cancelled());
    if (!words)
      return std::unexpected(
          Error::message(fmt::format("cloud tagging failed on {}: {}", p->name(), words.error().to_string())));
    std::vector<lx_core::model::Tag> rows;
    // The words come without a score, so confidence is fixed at 1.0; local tags store their sigma
    // in the same field.
    for (auto& w : *words) rows.push_back({p->id, std::move(w), 1.0f, TagSource::Cloud});
    if (auto stored = catalog->set_tags(p->id, rows, TagSource::Cloud); !stored)
      return std::unexpected(std::move(stored.error()));
    ctx.progress(done, total, p->name());
  }
  return {};
}

}  // namespace

// With only_untagged false each matching photograph is scored again; with true, those that already
// have a local tag are passed over. Loading, listing and the length checks come first, so an
// unusable vocabulary or library ends the pass before anything is stored.
lx_core::Result<void> tag_local_pass(const std::shared_ptr<Catalog>& catalog, const lx_ml::models::ModelRoots& roots,
                                     const JobCtx& ctx, bool only_untagged) {
  using lx_core::Error;
  ctx.enter("keywords");
  auto tagger = ZeroShotTagger::load(roots);
  if (!tagger) return std::unexpected(Error::message(vocabulary_unusable(tagger.error(), roots)));
  auto photos = catalog->list_photos();
  if (!photos) return std::unexpected(std::move(photos.error()));
  // Tells two failures apart: no embedding at all means nothing was analysed, while embeddings
  // that all have another length point to a different embedder.
  const auto first_analysed =
      std::find_if(photos->begin(), photos->end(), [](const auto& p) { return p.embedding.has_value(); });
  if (first_analysed == photos->end())
    return std::unexpected(Error::message("no analyzed photos to tag - ingest a folder first"));
  // Read before matching, which may move this vector out and leave its size meaningless.
  const std::size_t first_dim = first_analysed->embedding->size();
  std::vector<Scorable> list = matching(*photos, tagger->dimension());
  if (list.empty())
    return std::unexpected(Error::message(
        fmt::format("photos were analyzed with a different embedder ({}-dim embeddings vs the vocabulary's {}-dim) — "
                    "download the ML models and re-analyze first",
                    first_dim, tagger->dimension())));
  photos->clear();

  // The whole library sets the scale, whichever photographs are tagged.
  std::vector<std::vector<float>> embeddings = embeddings_of(list);
  const lx_ml::tags::Calibration calibration = tagger->calibrate(embeddings);
  const auto settings = lx_core::settings::AppSettings::load();

  // Positions in list and in embeddings, which run in step. With 100 embeddings of which 97 belong
  // to photographs with local tags, order holds 3 positions, although calibrate was given all 100.
  std::vector<std::size_t> order;
  if (only_untagged) {
    auto tagged = catalog->photos_with_tags(TagSource::Local);
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    for (std::size_t i = 0; i < list.size(); ++i)
      if (!tagged->contains(list[i].id)) order.push_back(i);
  } else {
    for (std::size_t i = 0; i < list.size(); ++i) order.push_back(i);
  }

  const std::uint64_t total = order.size();
  std::uint64_t done = 0, tagged = 0;
  for (std::size_t i : order) {
    if (ctx.is_cancelled()) return std::unexpected(Error::cancelled());
    ++done;
    const auto chosen = tagger->tag(embeddings[i], calibration, settings.local_tag_max_count,
                                    settings.local_tag_min_sigma);
    if (!chosen.empty()) {
      std::vector<lx_core::model::Tag> rows;
      for (const auto& [word, sigma] : chosen) rows.push_back({list[i].id, word, sigma, TagSource::Local});
      if (auto stored = catalog->set_tags(list[i].id, rows, TagSource::Local); !stored)
        return std::unexpected(std::move(stored.error()));
      ++tagged;
    }
    // Called for a photograph that got no words too, so done reaches total while tagged may stay
    // lower.
    ctx.progress(done, total,
                 calibration.photos != 0
                     ? fmt::format("tagged {} photos (scale from {})", tagged, calibration.photos)
                     : fmt::format("tagged {} of {}, each against its own keywords", tagged, total));
  }
  return {};
}

// For callers that go on whatever happens here: errors, a cancel included, are logged and dropped.
void auto_tag(const std::shared_ptr<Catalog>& catalog, const lx_ml::models::ModelRoots& roots, const JobCtx& ctx,
              bool only_untagged) {
  if (auto r = tag_local_pass(catalog, roots, ctx, only_untagged); !r)
    lx_core::log::warn(kTarget, "automatic tagging did not run: {}", r.error().to_string());
}

Reply tag_photos_local(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  // The job takes its own share of the catalogue and its own copy of the roots, so it does not
  // depend on this call, which ends once the job is started. The false makes it score photographs
  // that are already tagged as well.
  const std::uint64_t id = (*app)->jobs().spawn_blocking(
      std::string(kTaggingKind), [catalog = (*app)->catalog(), roots = (*app)->model_roots()](JobCtx& ctx) {
        return tag_local_pass(catalog, roots, ctx, false);
      });
  return job_reply(id);
}

Reply tag_photos_cloud(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto catalog = (*app)->catalog();
  const auto settings = lx_core::settings::AppSettings::load();
  if (!settings.cloud_tagging) return refuse("cloud tagging is disabled in settings");
  std::string key(lx_core::text::trim(settings.anthropic_api_key));
  if (key.empty()) return refuse("no API key configured in settings");

  auto& running = running_cloud_jobs();
  std::lock_guard lock(running.mutex);
  // A joined job keeps the key, model and service it was started with, whatever the settings say
  // now.
  if (auto it = running.ids.find(catalog.get()); it != running.ids.end()) return job_reply(it->second);
  // Taken before the capture below moves catalog away; catalog.get() would be null by the time the
  // entry is written.
  const Catalog* entry = catalog.get();
  // The key travels only inside this job; settings changed later do not
  // reach it. The entry is written before the body can end, since the
  // body's last step waits for this lock.
  const std::uint64_t id = (*app)->jobs().spawn_blocking(
      std::string(kCloudTaggingKind),
      [catalog = std::move(catalog), cache_dir = (*app)->cache_dir(), service = (*app)->cloud_service(),
       key = std::move(key), model = settings.cloud_tag_model](JobCtx& ctx) {
        const CloudJobEntry forget{catalog.get(), ctx.id()};
        return cloud_pass(catalog, cache_dir, service, key, model, ctx);
      });
  running.ids[entry] = id;
  return job_reply(id);
}

Reply tag_vocabulary(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto tagger = ZeroShotTagger::load((*app)->model_roots());
  // No usable vocabulary gives an empty list here, not a refusal as in tag_scores and
  // tag_keyword_report.
  if (!tagger) {
    lx_core::log::debug(kTarget, "no keyword vocabulary to list: {}", tagger.error().to_string());
    return json_reply(std::vector<std::string>{});
  }
  return json_reply(tagger->keywords());
}

Reply tag_counts(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto counts = (*app)->catalog()->tag_counts();
  if (!counts) return refuse(err(counts.error()));
  std::vector<TagCountDto> out;
  out.reserve(counts->size());
  for (auto& [tag, photos] : *counts) out.push_back(TagCountDto{std::move(tag), photos});
  return json_reply(out);
}

Reply photos_by_tag(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto tag = call.arg<std::string>("tag");
  if (!tag) return refuse(tag.error());
  auto ids = (*app)->catalog()->photos_by_tag(*tag);
  if (!ids) return refuse(err(ids.error()));
  return json_reply(*ids);
}

Reply get_tags(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto id = call.arg<std::int64_t>("photoId");
  if (!id) return refuse(id.error());
  auto tags = (*app)->catalog()->tags(*id);
  if (!tags) return refuse(err(tags.error()));
  std::vector<TagDto> out;
  out.reserve(tags->size());
  for (auto& t : *tags)
    out.push_back(TagDto{std::move(t.tag), t.confidence, t.source == TagSource::Cloud ? "cloud" : "local"});
  return json_reply(out);
}

Reply tag_scores(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  auto id = call.arg<std::int64_t>("photoId");
  if (!id) return refuse(id.error());
  const auto catalog = (*app)->catalog();
  const auto& roots = (*app)->model_roots();
  auto photo = catalog->get_photo(*id);
  if (!photo) return refuse(err(photo.error()));
  // Two layers: the outer result fails on a catalogue error, the inner one is empty when the id is
  // unknown.
  if (!*photo) return refuse("no such photo");
  if (!(*photo)->embedding) return refuse("this photo has not been analyzed yet");
  auto tagger = ZeroShotTagger::load(roots);
  if (!tagger) return refuse(vocabulary_unusable(tagger.error(), roots));
  const std::vector<float> embedding = std::move(*(*photo)->embedding);
  if (embedding.size() != tagger->dimension())
    return refuse(fmt::format("embedding is {}-dim but the vocabulary is {}-dim - re-analyze the library",
                              embedding.size(), tagger->dimension()));
  // The whole library is read for one photograph, because its scores are measured against the
  // calibration of all matching embeddings.
  auto photos = catalog->list_photos();
  if (!photos) return refuse(err(photos.error()));
  auto list = matching(*photos, tagger->dimension());
  const auto calibration = tagger->calibrate(embeddings_of(list));
  TagScoresDto out;
  out.calibrated_on = calibration.photos;
  out.min_sigma = lx_core::settings::AppSettings::load().local_tag_min_sigma;
  for (const auto& s : tagger->score_all(embedding, calibration)) {
    if (out.scores.size() == kShownScores) break;
    out.scores.push_back(TagScoreDto{std::string(s.keyword), s.cos, s.sigma});
  }
  return json_reply(out);
}

// Gives the keyword statistics the same count limit and sigma threshold that tag_local_pass uses,
// over the same choice of matching embeddings, so the report and the tagging go by equal settings.
Reply tag_keyword_report(Call& call) {
  auto app = call.managed<AppState>();
  if (!app) return refuse(app.error());
  const auto& roots = (*app)->model_roots();
  auto tagger = ZeroShotTagger::load(roots);
  if (!tagger) return refuse(vocabulary_unusable(tagger.error(), roots));
  auto photos = (*app)->catalog()->list_photos();
  if (!photos) return refuse(err(photos.error()));
  auto list = matching(*photos, tagger->dimension());
  if (list.empty()) return refuse("no analyzed photos with matching embeddings - re-analyze first");
  const auto embeddings = embeddings_of(list);
  const auto calibration = tagger->calibrate(embeddings);
  const auto settings = lx_core::settings::AppSettings::load();
  KeywordReportDto out;
  out.keywords =
      tagger->keyword_stats(embeddings, calibration, settings.local_tag_max_count, settings.local_tag_min_sigma);
  out.photos = embeddings.size();
  return json_reply(out);
}

}  // namespace quillmere_lib::commands
