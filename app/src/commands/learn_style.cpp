// Teaching the style a folder: the command that starts the "learning-style"
// job, and the job that finds the pairs, then fits, embeds and stores every
// one of them.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "lx_core/log.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/paths.hpp"
#include "lx_core/settings/app_settings.hpp"
#include "lx_core/style_store.hpp"
#include "lx_core/system.hpp"
#include "lx_core/text.hpp"
#include "lx_image/decode.hpp"
#include "lx_image/learn/analyze.hpp"
#include "lx_image/learn/geometry.hpp"
#include "lx_image/learn/pairs.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/resize.hpp"
#include "lx_ml/embed.hpp"
#include "lx_ml/models.hpp"
#include "lx_ml/segment.hpp"
#include "lx_ml/tags.hpp"
#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/commands/style.hpp"
#include "quillmere_lib/state/app_state.hpp"

namespace quillmere_lib::commands {

namespace {

namespace fs = std::filesystem;
using lx_core::jobs::JobCtx;
using lx_image::learn::pairs::PairCandidate;

// Tag under which this command and its job write their log lines.
constexpr std::string_view kTarget = "quillmere_lib::commands::learn_style";
// The size pass in run opens at most this many pairs, so the baseline and the largest frame come
// from the front of the list: 500 pairs are sized from 40, 12 pairs from all 12.
constexpr std::size_t kSizedPairs = 40;
// Ceiling on the chunk size, however many cores or however large a memory budget there is.
constexpr std::size_t kMostAtOnce = 8;
// A learned pair carries at most this many keywords, each standing at least
// kLeastSigma deviations above the usual score.
constexpr std::size_t kMostKeywords = 6;
constexpr float kLeastSigma = 1.5f;

std::string text_of(const fs::path& p) { return lx_core::text::utf8_lossy(p.native()); }

// Water, earth and air from one segmentation of the frame, each a mask at
// the frame's size (nearest label); a class that covers nothing is absent.
class LiveElementFinder final : public lx_image::learn::ElementFinder {
 public:
  // Takes ownership. The pointer must not be null, because find uses it unchecked; run builds a
  // finder only once a segmenter has loaded.
  explicit LiveElementFinder(std::unique_ptr<lx_ml::segment::FrameSegmenter> segmenter)
      : segmenter_(std::move(segmenter)) {}

  // Segments once and cuts all three masks from that one label map. A failed segmentation is not
  // passed on as an error: the caller just gets a result with nothing set.
  Found find(const lx_image::RgbImage& frame) const override {
    std::expected<lx_ml::segment::LabelMap, lx_ml::Error> map;
    {
      // The workers of a chunk share this one segmenter, so its calls take turns. The lock ends
      // before the masks are built, which touch only local data and can run side by side.
      std::lock_guard lock(mutex_);
      map = segmenter_->segment(frame);
    }
    Found found;
    if (!map || map->width == 0 || map->height == 0) return found;
    using lx_ml::segment::Preset;
    // Collects the label ids of the wanted presets, so that one mask can cover several of them, as
    // earth does with vegetation and ground.
    auto classes = [](std::initializer_list<Preset> which) {
      std::vector<std::uint16_t> ids;
      for (const auto& p : lx_ml::segment::presets())
        if (std::find(which.begin(), which.end(), p.preset) != which.end())
          ids.insert(ids.end(), p.class_ids.begin(), p.class_ids.end());
      return ids;
    };
    auto at_frame = [&](const std::vector<std::uint16_t>& ids) -> std::optional<lx_image::Mask> {
      const std::vector<std::uint8_t> small = map->mask(ids);
      // Tested on the small mask, before the frame-sized one is allocated.
      if (std::none_of(small.begin(), small.end(), [](std::uint8_t v) { return v != 0; })) return std::nullopt;
      lx_image::Mask m(frame.width, frame.height);
      for (std::uint32_t y = 0; y < frame.height; ++y)
        for (std::uint32_t x = 0; x < frame.width; ++x) {
          // Scales the position down with integer division. At a frame width of 6000 and a map
          // width of 150, x = 5999 gives 899850 / 6000 = 149, the last column, so the index stays
          // inside the map. The size_t operand keeps the product from wrapping at 32 bits.
          const std::size_t mx = std::size_t{x} * map->width / frame.width;
          const std::size_t my = std::size_t{y} * map->height / frame.height;
          m.data[std::size_t{y} * frame.width + x] = small[my * map->width + mx];
        }
      return m;
    };
    found.water = at_frame(classes({Preset::Water}));
    found.earth = at_frame(classes({Preset::Vegetation, Preset::Ground}));
    found.air = at_frame(classes({Preset::Sky}));
    return found;
  }

 private:
  // Mutable because find is const yet has to lock it.
  mutable std::mutex mutex_;
  std::unique_ptr<lx_ml::segment::FrameSegmenter> segmenter_;
};

// One analysed pair, held in memory until the whole set is done, since keywords need a calibration
// over all embeddings. The embedding serves only that step and is not handed to the store; it is
// empty when embedding failed.
struct Learned {
  lx_core::style_store::NewSample sample;
  std::optional<std::vector<float>> embedding;
};

// Everything the job needs, gathered before it starts, so that it does not depend on the call that
// started it. It is built by position in learn_style, so the order of the fields matters.
struct Job {
  fs::path sources;
  std::optional<fs::path> finals;
  std::string session_name;
  std::string source_dir;
  // When false, no segmenter is loaded and the fit runs with its fast option.
  bool elements = true;
  lx_ml::models::ModelRoots roots;
  std::shared_ptr<lx_core::style_store::StyleStore> store;
};

// Gives every learned pair with an embedding the keywords its source frame
// scores highest on, over one calibration of all of them. An embedding the
// vocabulary cannot score (the fallback embedder's) leaves every pair
// without keywords: mixing scored and unscored pairs would skew the match.
void name_what_they_show(const lx_ml::tags::ZeroShotTagger& tagger, std::vector<Learned>& learned) {
  // The first pass only checks and collects. No keyword is written until every embedding has
  // passed, so an early return leaves the samples as they were.
  std::vector<std::vector<float>> embeddings;
  for (const Learned& l : learned) {
    if (!l.embedding) continue;
    if (l.embedding->size() != tagger.dimension()) {
      lx_core::log::warn(kTarget,
                         "learning without keywords: these were embedded by the fallback embedder, whose vectors the "
                         "vocabulary cannot score");
      return;
    }
    embeddings.push_back(*l.embedding);
  }
  if (embeddings.empty()) return;
  const lx_ml::tags::Calibration calibration = tagger.calibrate(embeddings);
  for (Learned& l : learned) {
    if (!l.embedding) continue;
    for (auto& [keyword, sigma] : tagger.tag(*l.embedding, calibration, kMostKeywords, kLeastSigma))
      l.sample.tags.push_back(std::move(keyword));
  }
}

// The pairs of the job's folders, found inside the job: the walk may read a
// large tree, and it stops when the job is cancelled.
lx_core::Result<std::vector<PairCandidate>> find_pairs(const Job& job, JobCtx& ctx) {
  lx_image::learn::pairs::WalkLimits limits;
  limits.cancelled = [&ctx] { return ctx.is_cancelled(); };
  auto found = lx_image::learn::pairs::discover(job.sources, job.finals, limits);
  // Asked before looking at the result, so that a walk cut short is reported as cancelled and not
  // as a failed walk or a folder without pairs.
  if (ctx.is_cancelled()) return lx_core::error::fail(lx_core::Error::cancelled());
  if (!found) return lx_core::error::fail(std::move(found.error()));
  if (found->empty())
    return lx_core::error::fail(lx_core::Error::message(
        "no RAW + finished-JPEG pairs found under that folder — an export is recognised either by sitting in a "
        "separate folder under its source's name (a finals folder, or any other subfolder) or by extending it, like "
        "IMG_0042-Edit.jpg beside IMG_0042.CR3. A JPEG sitting next to a RAW under exactly its name is taken as the "
        "camera's own rendering, not an edit."));
  return std::move(*found);
}

// Works in stages: find the pairs, size a few of them, open the session, load the models, analyse
// chunk by chunk, then add keywords and store. Missing models only reduce what is learned;
// cancellation, a store error or a record that cannot be written ends the job.
lx_core::Result<void> run(const Job& job, JobCtx& ctx) {
  auto found = find_pairs(job, ctx);
  if (!found) return lx_core::error::fail(std::move(found.error()));
  const std::vector<PairCandidate>& pairs = *found;
  const std::size_t n = pairs.size();
  const std::size_t m = std::min(n, kSizedPairs);
  std::vector<std::array<float, 2>> ratios;
  double largest_mp = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    if (ctx.is_cancelled()) return lx_core::error::fail(lx_core::Error::cancelled());
    ctx.progress(i, m, fmt::format("preparing {} of {}", i + 1, m));
    const auto s = lx_image::decode::upright_dims(pairs[i].source);
    // The finished file is opened only if the source could be read. A pair skipped here is merely
    // left out of the sizing; the main loop still tries to load it.
    const auto f = s ? lx_image::decode::upright_dims(pairs[i].finished) : std::nullopt;
    if (!s || !f) continue;
    // Finished size over source size, per axis: a 3000 x 2000 export of a 6000 x 4000 source gives
    // 0.5 and 0.5, and that source counts as 24 MP below. The max keeps a zero dimension from
    // dividing by zero.
    ratios.push_back({static_cast<float>(f->first) / static_cast<float>(std::max(s->first, 1u)),
                      static_cast<float>(f->second) / static_cast<float>(std::max(s->second, 1u))});
    largest_mp = std::max(largest_mp, static_cast<double>(s->first) * s->second / 1e6);
  }
  if (ratios.empty())
    return lx_core::error::fail(lx_core::Error::message(
        "none of those files could be opened — check that the RAWs are a format this app can decode"));
  const float baseline = lx_image::learn::geometry::learn_baseline(ratios);
  // Opened only after at least one pair could be sized, so a folder of unreadable files creates no
  // session.
  auto session = job.store->open_session(job.session_name, job.source_dir, job.elements, false);
  if (!session) return lx_core::error::fail(std::move(session.error()));

  // One embedder serves every worker, and unlike the segmenter it is called without a lock here.
  const lx_ml::embed::Embedder embedder = lx_ml::embed::Embedder::load_or_fallback(job.roots);
  std::optional<lx_ml::tags::ZeroShotTagger> tagger;
  if (auto loaded = lx_ml::tags::ZeroShotTagger::load(job.roots)) {
    tagger = std::move(*loaded);
  } else {
    lx_core::log::warn(kTarget,
                       "learning without keywords: the tag vocabulary is not loaded, so these pairs will only be "
                       "matched on tone");
  }
  // Stays null when the elements are skipped or the model is not loaded; analyze is then given a
  // null finder.
  std::unique_ptr<LiveElementFinder> finder;
  if (job.elements) {
    if (auto segmenter = lx_ml::segment::onnx::Segmenter::load(job.roots)) {
      finder = std::make_unique<LiveElementFinder>(std::move(segmenter));
    } else {
      lx_core::log::warn(kTarget,
                         "learning without the elements: the segmentation model is not loaded, so the Water, Earth and "
                         "Air dials will read zero on every pair");
    }
  }

  const unsigned cores = lx_core::system::available_parallelism().value_or(4);
  const std::uint64_t budget = lx_core::settings::AppSettings::load().memory_budget_mb;
  // Estimated memory of one pair in MB: 18 per megapixel, at least 400. A 45 MP source needs 810,
  // so a budget of 4096 allows 5 pairs at once. A 24 MP source needs 432, which allows 9, cut to 8
  // or to the number of cores.
  const double per_pair = std::max(18.0 * largest_mp, 400.0);
  std::size_t at_a_time = static_cast<std::size_t>(std::floor(static_cast<double>(budget) / per_pair));
  // A budget smaller than one pair rounds down to 0. The lower bound of 1 matters because this is
  // also the step of the chunk loop, which would never advance by 0.
  at_a_time = std::clamp<std::size_t>(at_a_time, 1, std::min<std::size_t>(cores, kMostAtOnce));
  lx_core::log::info(kTarget, "learning from {} pairs, {} at a time ({} cores, {:.0f} MP, {} MB budget)", n, at_a_time,
                     cores, largest_mp, budget);

  lx_image::learn::FitOptions options;
  options.fast = !job.elements;
  const lx_image::learn::Cancelled cancelled = [&ctx] { return ctx.is_cancelled(); };
  // Atomic because the workers of a chunk count at the same time.
  std::atomic<std::uint64_t> finished{0}, not_loaded{0};
  std::vector<Learned> learned;
  // A chunk ends completely before the next begins, which limits how many loaded pairs are in
  // memory. Ten pairs at 4 a time run as 4, 4 and 2.
  for (std::size_t start = 0; start < n; start += at_a_time) {
    const std::size_t count = std::min(at_a_time, n - start);
    // One slot per pair, written only by the worker that has that index, so no lock is needed. The
    // outer optional is just the unfilled slot; an error inside ends the job, and an empty inner
    // optional means the pair is skipped.
    std::vector<std::optional<lx_core::Result<std::optional<Learned>>>> results(count);
    auto work = [&](std::size_t k) -> lx_core::Result<std::optional<Learned>> {
      const PairCandidate& c = pairs[start + k];
      if (ctx.is_cancelled()) return lx_core::error::fail(lx_core::Error::cancelled());
      const std::string name = text_of(c.source.filename());
      ctx.progress(finished.load(), n, name);
      // The pairs of a chunk start together and take seconds each, so the
      // count moves when each one ends, not only when the next one begins.
      const auto done = [&] { ctx.progress(++finished, n, name); };
      // A pair that cannot be loaded costs only itself: it is logged, counted for the final
      // message and still moves the progress on.
      auto pair = lx_image::learn::load_pair(c.source, c.finished, c.sibling_jpeg);
      if (!pair) {
        lx_core::log::warn(kTarget, "learn: {} could not be loaded: {}", text_of(c.source), pair.error().to_string());
        ++not_loaded;
        done();
        return std::optional<Learned>();
      }
      std::optional<std::vector<float>> embedding;
      if (auto e = embedder.embed(pair->source_frame)) embedding = std::move(*e);
      const auto record = lx_image::learn::analyze(*pair, baseline, finder.get(), cancelled, options);
      // An analysis interrupted by cancellation may have returned early, so its record is dropped
      // here before it is turned into a sample.
      if (ctx.is_cancelled()) return lx_core::error::fail(lx_core::Error::cancelled());
      auto text = record.to_json_bytes();
      if (!text) return lx_core::error::fail(std::move(text.error()));
      done();
      Learned l;
      l.sample.source_path = text_of(c.source);
      l.sample.finished_path = text_of(c.finished);
      l.sample.record_json = std::move(*text);
      l.sample.rmse = record.fit.rmse;
      l.sample.tone_p01 = record.source_stats.p01;
      l.sample.tone_p50 = record.source_stats.p50;
      l.sample.tone_p99 = record.source_stats.p99;
      l.sample.reliable = record.fit.reliable;
      l.embedding = std::move(embedding);
      return std::optional<Learned>(std::move(l));
    };
    lx_image::parallel::for_rows(static_cast<std::uint32_t>(count),
                                 lx_image::parallel::Options{count == 1 ? 1u : 0u, lx_image::parallel::kStripWork},
                                 [&](std::uint32_t k0, std::uint32_t k1) {
                                   for (std::uint32_t k = k0; k < k1; ++k) results[k] = work(k);
                                 });
    // Read in slot order once the workers are done, so the samples keep the order of the pairs
    // whichever finished first.
    for (auto& r : results) {
      if (!*r) return lx_core::error::fail(std::move(r->error()));
      if (**r) learned.push_back(std::move(***r));
    }
  }

  ctx.progress(n, n, std::string("reading what these photographs are of"));
  if (tagger && !learned.empty()) name_what_they_show(*tagger, learned);
  // Nothing is stored before this point, so a job cancelled or failed during the analysis adds no
  // samples.
  for (const Learned& l : learned) {
    if (auto r = job.store->add_sample(*session, l.sample); !r) return lx_core::error::fail(std::move(r.error()));
  }
  ctx.progress(n, n);
  // Unreliable pairs are stored as well; the job succeeds if at least one is reliable. When no
  // pair could be loaded the list is empty, any_of is false, and the job fails here too.
  const bool any_reliable =
      std::any_of(learned.begin(), learned.end(), [](const Learned& l) { return l.sample.reliable; });
  if (!any_reliable)
    return lx_core::error::fail(lx_core::Error::message(fmt::format(
        "none of the {} pairs could be used — {} could not be opened, and the rest did not match their source closely "
        "enough to be the same photograph. Check that the exports really are of these RAWs.",
        n, not_loaded.load())));
  return {};
}

// The last name of `dir`, or `dir` itself for the root.
std::string folder_name(const fs::path& dir) {
  return lx_core::text::utf8_lossy(lx_core::paths::file_name(dir).value_or(dir.native()));
}

}  // namespace

// Checks the arguments and starts the job, then answers with the job's id without waiting. Bad
// arguments are refused here; an empty folder or unreadable files show up only as the job's
// failure.
Reply learn_style(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto source = call.path("sourceDir", "source folder");
  if (!source) return refuse(source.error());
  auto finals = call.optional_path("finalsDir", "finals folder");
  if (!finals) return refuse(finals.error());
  auto name = call.arg<std::optional<std::string>>("sessionName");
  if (!name) return refuse(name.error());
  auto skip = call.arg<std::optional<bool>>("skipElements");
  if (!skip) return refuse(skip.error());

  // A missing name and one made only of spaces both fall back to the folder's name.
  std::string session_name;
  if (*name) session_name = std::string(lx_core::text::trim(**name));
  if (session_name.empty()) session_name = folder_name(*source);

  auto job = std::make_shared<Job>(Job{*source, *finals, std::move(session_name), lx_core::paths::display(*source),
                                       !skip->value_or(false), (*app)->model_roots(), (*app)->style_store()});
  // The lambda holds its own reference to the job data, which keeps it alive after this command
  // has returned.
  const std::uint64_t id =
      (*app)->jobs().spawn_blocking("learning-style", [job](JobCtx& ctx) { return run(*job, ctx); });
  return Answer{lx_core::json::Value(id)};
}

}  // namespace quillmere_lib::commands
