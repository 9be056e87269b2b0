// The merge entry, frame loading and the merged picture's outputs: see
// lx_image/stack.hpp.
#include "lx_image/stack.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numeric>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include "lx_core/files.hpp"
#include "lx_core/system.hpp"
#include "lx_image/dither.hpp"
#include "lx_image/numeric.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/stack/panorama.hpp"
#include "scratch.hpp"

namespace lx_image::stack {

using pyramid::Img;

// ------------------------------------------------------------ the entry

std::pair<align::Signal, unsigned> signal(const Img& frame, std::size_t side) {
  unsigned n = 0;
  if (std::max(frame.width, frame.height) <= side) return {align::align_signal(frame), 0};
  Img small = pyramid::down(frame);
  ++n;
  while (std::max(small.width, small.height) > side) {
    small = pyramid::down(small);
    ++n;
  }
  return {align::align_signal(small), n};
}

namespace {
// A loaded frame brought to the reference's geometry. A frame of 16-bit
// levels is warped from a 16-bit copy of itself, the floats let go first:
// the loaded and the warped frame are then never both held as floats. The
// copy goes to `keep` when one is asked for.
std::pair<Img, pyramid::Samples> warped(Img frame, const align::Homography& h, std::size_t W, std::size_t H,
                                        std::optional<align::Compact>* keep) {
  if (std::optional<align::Compact> small = align::compact(frame)) {
    frame = Img();
    auto out = align::warp(*small, h, W, H);
    if (keep) *keep = std::move(small);
    return out;
  }
  return align::warp(frame, h, W, H);
}

// The frames a merge of more than one pass keeps from its first for the
// later ones, as their 16-bit levels (6 bytes a pixel, where the job's plan
// books far more for the merge's own work): the reference and two others,
// all of a bracket of three; the rest are loaded again. A reload is the
// slowest step of a later pass (a whole file read and converted) and a kept
// frame gives the same samples, so the picture is the same.
constexpr std::size_t kKeptFrames = 3;
// A frame whose floats take this much (some 4 megapixels) is large.
constexpr std::size_t kLargeFrameBytes = 48u << 20;
}  // namespace

Result<Outcome> merge_frames(const FrameLoader& load, std::size_t count, std::size_t reference, merge::Mode mode,
                             const Settings& settings, double budget, const Progress& progress,
                             const Cancelled& cancelled, std::size_t at_once, std::size_t align_side) {
  if (count < 2) return std::unexpected(Error::message("a merge needs at least two photos"));
  at_once = std::max<std::size_t>(at_once, 1);
  if (mode == merge::Mode::Panorama || mode == merge::Mode::Mosaic)
    return panorama::stitch(load, count, mode == merge::Mode::Mosaic, settings, budget, progress, cancelled);

  Outcome out;
  std::size_t W = 0, H = 0;
  std::optional<merge::Merger> merger;
  std::size_t passes = 1;
  // Per merged frame, in the order of out.used: its samples kept from the
  // first pass, if they are.
  std::vector<std::optional<align::Compact>> kept;
  std::size_t kept_count = 0;
  // Makes the next merged frame's slot; whether its samples are to be kept.
  const auto keeping = [&] {
    kept.emplace_back();
    return passes > 1 && kept_count < kKeptFrames;
  };
  const auto store = [&](std::optional<align::Compact> samples) {
    if (samples) ++kept_count;
    kept.back() = std::move(samples);
  };
  align::Signal ref_signal;
  unsigned halvings = 0;
  // The coverage of a frame that is not warped: made once, and kept only
  // while frames go in unwarped.
  pyramid::Samples full;
  // What the image library and the heaps keep idle from earlier work would
  // sit beside the merge's own memory from its first frame on.
  scratch::release_idle();
  lx_core::system::release_heap();
  {
    Result<Img> ref = load(reference);
    if (!ref) return std::unexpected(std::move(ref.error()));
    W = ref->width;
    H = ref->height;
    if (settings.align) std::tie(ref_signal, halvings) = signal(*ref, align_side);
    merger.emplace(mode, W, H, settings);
    passes = merger->passes();
    if (keeping()) {
      // The hold on movement keeps the reference's levels anyway: it takes
      // these, and they are not kept twice.
      std::optional<align::Compact> levels = align::compact(*ref);
      if (levels) merger->offer_levels(levels->samples);
      if (levels && levels->samples.empty()) {
        levels.reset();
        ++kept_count;
      }
      store(std::move(levels));
    }
    full.assign(W * H, 1.0f);
    // Kept for the frames to come only while they go in unwarped.
    if (settings.align) merger->add(std::move(*ref), std::move(full));
    else merger->add(std::move(*ref), full);
  }
  // A merger that takes the frames twice counts both passes in its
  // progress: the first to count, the second from count + 1 to twice count.
  const std::size_t total = passes * count;
  out.used.push_back(reference);
  progress("Lined up", 1, total);

  // Between frames the idle buffers and the heaps' free pages go back to
  // the system, where a frame is large enough for them to matter. A walk
  // of the heaps holds each heap's lock, and every other walk, while it
  // goes: for the small frames of a preview it gave back next to nothing
  // and held up the rest of the program once a frame.
  const auto between_frames = [large = W * H * 3 * sizeof(float) >= kLargeFrameBytes] {
    if (!large) return;
    scratch::release_idle();
    lx_core::system::release_heap();
  };

  // The homography (at full resolution) of each merged frame after the
  // reference, for the passes after the first.
  std::vector<std::optional<align::Homography>> placed;
  // The frames after the reference in order, `at_once` of them loaded and
  // lined up before they go in.
  std::vector<std::size_t> others;
  for (std::size_t j = 0; j < count; ++j)
    if (j != reference) others.push_back(j);
  std::vector<Result<Img>> batch;
  std::vector<align::Aligned> lined;
  for (std::size_t b = 0; b < others.size(); ++b) {
    const std::size_t j = others[b];
    if (cancelled()) return std::unexpected(Error::message("cancelled"));
    const std::size_t slot = b % at_once;
    if (slot == 0) {
      // The buffers the image library keeps idle for its renders, and the
      // heaps' free pages, would sit beside these frames, at the merge's
      // peak of memory.
      between_frames();
      const std::size_t n = std::min(at_once, others.size() - b);
      batch.clear();
      for (std::size_t k = 0; k < n; ++k) batch.push_back(load(others[b + k]));
      lined.assign(n, align::Aligned{});
      if (settings.align) {
        const auto line_up = [&](std::size_t k) {
          if (batch[k] && batch[k]->width == W && batch[k]->height == H)
            lined[k] = align::align(ref_signal, signal(*batch[k], align_side).first);
        };
        if (n == 1) {
          line_up(0);
        } else {
          parallel::for_rows(static_cast<std::uint32_t>(n), parallel::kStripWork, [&](std::uint32_t k0, std::uint32_t k1) {
            for (std::size_t k = k0; k < k1; ++k) line_up(k);
          });
        }
      }
    }
    Result<Img> frame = std::move(batch[slot]);
    batch[slot] = Result<Img>(Img());
    if (!frame) {
      out.left_out.emplace_back(j, fmt::format("could not be read: {}", frame.error().to_string()));
      continue;
    }
    if (frame->width != W || frame->height != H) {
      out.left_out.emplace_back(j, fmt::format("is {}\u00d7{}, not {}\u00d7{}", frame->width, frame->height, W, H));
      continue;
    }
    if (settings.align) {
      const align::Aligned a = lined[slot];
      if (!std::isfinite(a.score) || a.score < 0.5) {
        out.left_out.emplace_back(j, "would not line up with the others");
        continue;
      }
      const align::Homography h = align::rescale(a.homography, std::ldexp(1.0, static_cast<int>(halvings)));
      std::optional<align::Compact> copy;
      auto [image, coverage] = warped(std::move(*frame), h, W, H, keeping() ? &copy : nullptr);
      frame = Img();
      store(std::move(copy));
      merger->add(std::move(image), std::move(coverage));
      placed.emplace_back(h);
    } else {
      if (keeping()) store(align::compact(*frame));
      merger->add(std::move(*frame), full);
      placed.emplace_back();
    }
    out.used.push_back(j);
    progress("Lined up", out.left_out.size() + out.used.size(), total);
  }
  if (out.used.size() < 2) return std::unexpected(Error::message("none of the other photos lined up with the first one"));

  // The later passes take the same frames again, kept or loaded afresh (so
  // that no pass holds more than one frame as floats), placed as the first
  // pass placed them. A kept frame is let go once the second pass has used
  // it (a later pass, were there one, would load it).
  for (std::size_t pass = 1; pass < passes; ++pass) {
    merger->next_pass();
    for (std::size_t k = 0; k < out.used.size(); ++k) {
      if (cancelled()) return std::unexpected(Error::message("cancelled"));
      between_frames();
      if (kept[k] && k > 0 && placed[k - 1]) {
        auto [image, coverage] = align::warp(*kept[k], *placed[k - 1], W, H);
        kept[k].reset();
        merger->add(std::move(image), std::move(coverage));
        progress("Blending", pass * count + k + 1, total);
        continue;
      }
      const std::span<const std::uint16_t> held = k == 0 ? merger->reference_levels() : std::span<const std::uint16_t>();
      Result<Img> frame = kept[k]         ? Result<Img>(align::expanded(kept[k]->samples, W, H, 3))
                          : !held.empty() ? Result<Img>(align::expanded(held, W, H, 3))
                                          : load(out.used[k]);
      kept[k].reset();
      if (!frame) return std::unexpected(std::move(frame.error()));
      if (frame->width != W || frame->height != H)
        return std::unexpected(Error::message("the photo changed size while it was merged"));
      if (k > 0 && placed[k - 1]) {
        auto [image, coverage] = warped(std::move(*frame), *placed[k - 1], W, H, nullptr);
        frame = Img();
        merger->add(std::move(image), std::move(coverage));
      } else {
        if (full.empty()) full.assign(W * H, 1.0f);
        if (settings.align) merger->add(std::move(*frame), std::move(full));
        else merger->add(std::move(*frame), full);
      }
      progress("Blending", pass * count + k + 1, total);
    }
  }
  out.image = std::move(*merger).finish();
  return out;
}

std::size_t reference_for(merge::Mode mode, std::span<const std::optional<float>> exposures) {
  const std::size_t middle = exposures.size() / 2;
  if (mode != merge::Mode::Hdr) return middle;
  if (std::any_of(exposures.begin(), exposures.end(), [](const auto& e) { return !e.has_value(); })) return middle;
  std::vector<std::size_t> order(exposures.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return num::total_key(*exposures[a]) < num::total_key(*exposures[b]);
  });
  return order[middle];
}

std::vector<std::size_t> evenly_spread(std::size_t count, std::size_t limit, std::optional<std::size_t> keep) {
  std::vector<std::size_t> out;
  if (count <= limit) {
    out.resize(count);
    std::iota(out.begin(), out.end(), 0);
    return out;
  }
  if (limit == 0) return out;
  if (keep && *keep >= count) keep.reset();
  // k of the m candidates, the first and the last among them when k > 1:
  // candidate round(i (m - 1) / (k - 1)), a step of more than one, so no
  // two picks meet. With a position to keep, the others are picked among
  // the rest and it goes in between.
  const std::size_t m = keep ? count - 1 : count, k = keep ? limit - 1 : limit;
  out.reserve(limit);
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t c = k == 1 ? (m - 1) / 2 : (i * (m - 1) + (k - 1) / 2) / (k - 1);
    out.push_back(keep && c >= *keep ? c + 1 : c);
  }
  if (keep) out.insert(std::lower_bound(out.begin(), out.end(), *keep), *keep);
  return out;
}

Result<Img> load(const std::optional<std::filesystem::path>& raw, const std::optional<std::filesystem::path>& image) {
  Result<decode::Loaded> loaded = decode::load_for_render_with(raw, image, std::nullopt);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  DynamicImage upright = decode::apply_orientation(std::move(loaded->image), loaded->orientation);
  return std::visit(
      []<class T, unsigned C>(const Image<T, C>& f) {
        Img out = Img::unfilled(f.width, f.height, 3);
        const std::size_t n = f.pixel_count();
        const float scale = std::is_same_v<T, std::uint8_t> ? 1.0f / 255.0f
                            : std::is_same_v<T, std::uint16_t> ? 1.0f / 65535.0f
                                                               : 1.0f;
        parallel::for_rows(f.height, std::size_t{f.width} * 3, [&](std::uint32_t y0, std::uint32_t y1) {
          for (std::size_t p = std::size_t{y0} * f.width; p < std::size_t{y1} * f.width && p < n; ++p)
            for (unsigned c = 0; c < 3; ++c) {
              const unsigned src = C >= 3 ? c : 0;  // grey into all three, alpha dropped
              const float v = static_cast<float>(f.data[p * C + src]);
              out.data[p * 3 + c] = std::is_same_v<T, float> ? v : v * scale;
            }
        });
        return Result<Img>(std::move(out));
      },
      upright);
}

// ------------------------------------------------------------ outputs

std::string exif_time(std::int64_t s) {
  std::int64_t days = s / 86400, t = s % 86400;
  if (t < 0) {
    t += 86400;
    --days;
  }
  // Days to civil date over 400-year eras (146097 days), from 0000-03-01.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return fmt::format("{:04}:{:02}:{:02} {:02}:{:02}:{:02}", y, m, d, t / 3600, t / 60 % 60, t % 60);
}

RgbImage to_rgb8(const Img& picture) {
  const auto w = static_cast<std::uint32_t>(picture.width), h = static_cast<std::uint32_t>(picture.height);
  RgbImage out(w, h);
  parallel::for_rows(h, std::size_t{w} * 3, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        for (std::uint32_t c = 0; c < 3; ++c)
          out.data[(std::size_t{y} * w + x) * 3 + c] =
              num::to_u8(255.0f * picture.data[(std::size_t{y} * w + x) * 3 + c] + dither::at(x, y, c));
  });
  return out;
}

namespace {

// A little-endian TIFF file being assembled: values that do not fit in a
// directory entry are appended (at even offsets) as they are met. What is
// assembled so far can be taken away (to a file) with `drain`; offsets
// count from the file's start all the same.
class TiffFile {
 public:
  enum Type : std::uint16_t { Ascii = 2, Short = 3, Long = 4, Rational = 5 };
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;  // the value itself when it fits, else its offset
  };

  TiffFile() { bytes_ = {'I', 'I', 42, 0, 0, 0, 0, 0}; }

  void shorts(std::uint16_t tag, std::initializer_list<std::uint16_t> v) {
    std::vector<std::uint8_t> b;
    for (auto s : v) put16(b, s);
    add(tag, Short, static_cast<std::uint32_t>(v.size()), b);
  }
  void longs(std::uint16_t tag, const std::vector<std::uint32_t>& v) {
    std::vector<std::uint8_t> b;
    for (auto s : v) put32(b, s);
    add(tag, Long, static_cast<std::uint32_t>(v.size()), b);
  }
  void rational(std::uint16_t tag, std::uint32_t num, std::uint32_t den) {
    std::vector<std::uint8_t> b;
    put32(b, num);
    put32(b, den);
    add(tag, Rational, 1, b);
  }
  void ascii(std::uint16_t tag, std::string_view text) {
    std::vector<std::uint8_t> b(text.begin(), text.end());
    b.push_back(0);
    add(tag, Ascii, static_cast<std::uint32_t>(b.size()), b);
  }
  std::uint64_t append(std::span<const std::uint8_t> data) {
    align();
    const std::uint64_t at = size();
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return at;
  }
  std::uint64_t size() const noexcept { return drained_ + bytes_.size(); }
  std::vector<std::uint8_t> drain() {
    drained_ += bytes_.size();
    return std::exchange(bytes_, {});
  }
  // The rest of the file; `directory` is where its directory starts, which
  // the header at offset 4 must hold (it is written here when nothing was
  // drained).
  std::vector<std::uint8_t> finish(std::uint32_t& directory) && {
    align();
    directory = static_cast<std::uint32_t>(size());
    if (drained_ == 0) std::memcpy(bytes_.data() + 4, &directory, 4);  // little-endian host (checked below)
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    put16(bytes_, static_cast<std::uint16_t>(entries_.size()));
    for (const Entry& e : entries_) {
      put16(bytes_, e.tag);
      put16(bytes_, e.type);
      put32(bytes_, e.count);
      put32(bytes_, e.value);
    }
    put32(bytes_, 0);
    return std::move(bytes_);
  }

 private:
  static void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  static void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void align() {
    if (size() % 2 != 0) bytes_.push_back(0);
  }
  void add(std::uint16_t tag, std::uint16_t type, std::uint32_t count, const std::vector<std::uint8_t>& b) {
    std::uint32_t value = 0;
    if (b.size() <= 4) std::memcpy(&value, b.data(), b.size());  // left-justified in the field
    else value = static_cast<std::uint32_t>(append(b));
    entries_.push_back({tag, type, count, value});
  }

  std::vector<std::uint8_t> bytes_;
  std::uint64_t drained_ = 0;
  std::vector<Entry> entries_;
};
static_assert(std::endian::native == std::endian::little);

std::optional<std::string> not_ascii(std::string_view what, std::string_view text) {
  for (unsigned char ch : text)
    if (ch == 0 || ch > 0x7f) return fmt::format("the {} holds a byte that is not 7-bit ASCII", what);
  return std::nullopt;
}

Error tiff_error(std::string_view why) { return Error::message(fmt::format("tiff: {}", why)); }

// Rows of about a million bytes make a strip.
std::size_t strip_rows(std::size_t width) {
  const std::size_t row = 6 * width;
  return row <= 1'000'000 ? (1'000'000 + row - 1) / row : 1;
}

// The checks of a picture to be written, then the tags that come before its
// strips.
std::optional<Error> tiff_head(TiffFile& f, std::size_t W, std::size_t H, const Provenance& provenance) {
  if (W == 0 || H == 0) return tiff_error("an image needs at least one pixel on each side");
  if (W > 0xffffffffu || H > 0xffffffffu) return tiff_error("the image is too large for TIFF");
  if (auto why = not_ascii("description", provenance.description)) return tiff_error(*why);
  if (provenance.model)
    if (auto why = not_ascii("camera model", *provenance.model)) return tiff_error(*why);
  f.longs(256, {static_cast<std::uint32_t>(W)});
  f.longs(257, {static_cast<std::uint32_t>(H)});
  f.shorts(259, {8});
  f.shorts(317, {2});
  f.shorts(262, {2});
  f.longs(278, {static_cast<std::uint32_t>(strip_rows(W))});
  f.shorts(277, {3});
  f.rational(282, 1, 1);
  f.rational(283, 1, 1);
  f.shorts(296, {1});
  f.ascii(305, "Quillmere");
  f.ascii(270, provenance.description);
  f.shorts(274, {1});
  if (provenance.model) f.ascii(272, *provenance.model);
  if (provenance.taken) f.ascii(306, exif_time(*provenance.taken));
  return std::nullopt;
}

// Each strip is its own zlib stream of its rows' samples in 16 bits with
// the horizontal difference already taken, as little-endian bytes. Strips
// are independent, so they are made and compressed side by side and the
// file is the same whatever the split. `rows` of `block` are packed, from
// its first.
//
// The compressed strips go into one block, each in its own slot of the
// bound of its compressed size: a megabyte's buffer per strip, made on the
// worker that compressed it, would stay resident in that worker's heap once
// freed (about a picture's compressed size over all workers, long after the
// file is written).
struct Packed {
  lx_image::samples::Vector<std::uint8_t> block;
  std::size_t slot = 0;
  std::vector<std::size_t> sizes;
  std::span<const std::uint8_t> strip(std::size_t s) const { return {block.data() + s * slot, sizes[s]}; }
};
Result<Packed> pack_strips(const Img& block, std::size_t rows) {
  const std::size_t W = block.width, R = strip_rows(W), row = 6 * W;
  const std::size_t strips = (rows + R - 1) / R;
  Packed packed;
  packed.slot = compressBound(static_cast<uLong>(std::min(R, rows) * row));
  packed.block = lx_image::samples::Vector<std::uint8_t>(strips * packed.slot);
  packed.sizes.assign(strips, 0);
  std::vector<int> status(strips, Z_OK);
  parallel::for_rows(static_cast<std::uint32_t>(strips), parallel::kStripWork, [&](std::uint32_t s0, std::uint32_t s1) {
    std::vector<std::uint8_t> raw(std::min(R, rows) * row);
    for (std::size_t s = s0; s < s1; ++s) {
      const std::size_t first = s * R, n = std::min(R, rows - first);
      for (std::size_t r = 0; r < n; ++r) {
        const std::size_t y = first + r;
        std::uint16_t prev[3] = {0, 0, 0};
        std::uint8_t* out = raw.data() + r * row;
        for (std::size_t x = 0; x < W; ++x)
          for (std::size_t c = 0; c < 3; ++c) {
            const std::uint16_t v = merge::to_u16(block.data[(y * W + x) * 3 + c]);
            const auto d = static_cast<std::uint16_t>(v - prev[c]);
            prev[c] = v;
            out[(x * 3 + c) * 2] = static_cast<std::uint8_t>(d);
            out[(x * 3 + c) * 2 + 1] = static_cast<std::uint8_t>(d >> 8);
          }
      }
      uLongf cap = static_cast<uLongf>(packed.slot);
      status[s] = compress2(packed.block.data() + s * packed.slot, &cap, raw.data(), static_cast<uLong>(n * row), 6);
      packed.sizes[s] = cap;
    }
  });
  for (int st : status)
    if (st != Z_OK) return std::unexpected(tiff_error("the strips could not be compressed"));
  return packed;
}

// The tags that come after the strips.
void tiff_tail(TiffFile& f, const std::vector<std::uint32_t>& offsets, const std::vector<std::uint32_t>& counts) {
  f.shorts(258, {16, 16, 16});
  f.shorts(339, {1, 1, 1});
  f.longs(273, offsets);
  f.longs(279, counts);
}

constexpr std::string_view kTooLarge = "the image is past the 4 GB of a classic TIFF file";

int write_all(int fd, std::span<const std::uint8_t> bytes) {
  return lx_core::files::write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

Result<std::vector<std::uint8_t>> tiff16(const Img& picture, const Provenance& provenance) {
  TiffFile f;
  if (auto refused = tiff_head(f, picture.width, picture.height, provenance)) return std::unexpected(std::move(*refused));
  auto packed = pack_strips(picture, picture.height);
  if (!packed) return std::unexpected(std::move(packed.error()));
  std::size_t total = 4096;
  for (std::size_t size : packed->sizes) total += size + 8;
  if (total > 0xffffffffu) return std::unexpected(tiff_error(kTooLarge));
  std::vector<std::uint32_t> offsets, counts;
  for (std::size_t k = 0; k < packed->sizes.size(); ++k) {
    offsets.push_back(static_cast<std::uint32_t>(f.append(packed->strip(k))));
    counts.push_back(static_cast<std::uint32_t>(packed->sizes[k]));
  }
  tiff_tail(f, offsets, counts);
  std::uint32_t directory = 0;
  return std::move(f).finish(directory);
}

// ------------------------------------------------------------ the streamed TIFF

struct TiffStream::State {
  TiffFile file;
  int fd = -1;
  std::filesystem::path path;
  std::size_t width = 0, height = 0, written = 0;
  Img pending;  // rows short of a whole strip
  std::vector<std::uint32_t> offsets, counts;

  ~State() {
    if (fd >= 0) ::close(fd);
  }
  Result<void> flush() {
    const std::vector<std::uint8_t> bytes = file.drain();
    if (const int err = write_all(fd, bytes); err != 0)
      return std::unexpected(Error::message(fmt::format("could not write {}: {}", path.string(), std::strerror(err))));
    return {};
  }
  Result<void> strips(const Img& block, std::size_t rows) {
    auto packed = pack_strips(block, rows);
    if (!packed) return std::unexpected(std::move(packed.error()));
    for (std::size_t k = 0; k < packed->sizes.size(); ++k) {
      const std::span<const std::uint8_t> p = packed->strip(k);
      if (file.size() + p.size() + 8 * (offsets.size() + 1) + 4096 > 0xffffffffu)
        return std::unexpected(tiff_error(kTooLarge));
      offsets.push_back(static_cast<std::uint32_t>(file.append(p)));
      counts.push_back(static_cast<std::uint32_t>(p.size()));
      if (auto w = flush(); !w) return w;
    }
    return {};
  }
};

TiffStream::TiffStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
TiffStream::TiffStream(TiffStream&&) noexcept = default;
TiffStream& TiffStream::operator=(TiffStream&&) noexcept = default;
TiffStream::~TiffStream() = default;

Result<TiffStream> TiffStream::create(const std::filesystem::path& path, std::size_t width, std::size_t height,
                                      const Provenance& provenance) {
  auto state = std::make_unique<State>();
  if (auto refused = tiff_head(state->file, width, height, provenance)) return std::unexpected(std::move(*refused));
  state->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (state->fd < 0)
    return std::unexpected(Error::message(fmt::format("could not write {}: {}", path.string(), std::strerror(errno))));
  state->path = path;
  state->width = width;
  state->height = height;
  if (auto w = state->flush(); !w) return std::unexpected(std::move(w.error()));
  return TiffStream(std::move(state));
}

Result<void> TiffStream::rows(const Img& rows) {
  State& s = *state_;
  if (rows.width != s.width || rows.channels != 3 || s.written + s.pending.height + rows.height > s.height)
    return std::unexpected(tiff_error("the rows do not fit the picture"));
  const std::size_t R = strip_rows(s.width);
  // The rows short of a strip from before go first.
  Img joined;
  if (s.pending.height > 0) {
    joined = Img::unfilled(s.width, s.pending.height + rows.height, 3);
    std::copy(s.pending.data.begin(), s.pending.data.end(), joined.data.begin());
    std::copy(rows.data.begin(), rows.data.end(), joined.data.begin() + static_cast<std::ptrdiff_t>(s.pending.data.size()));
  }
  const Img& block = s.pending.height > 0 ? joined : rows;
  const bool last = s.written + block.height == s.height;
  const std::size_t whole = last ? block.height : block.height / R * R;
  if (whole > 0)
    if (auto w = s.strips(block, whole); !w) return w;
  s.written += whole;
  const std::size_t left = block.height - whole;
  Img rest = Img::unfilled(s.width, left, 3);
  std::copy_n(block.data.begin() + static_cast<std::ptrdiff_t>(whole * s.width * 3), left * s.width * 3, rest.data.begin());
  s.pending = std::move(rest);
  return {};
}

Result<void> TiffStream::finish() {
  State& s = *state_;
  if (s.written != s.height) return std::unexpected(tiff_error("the picture's rows did not all come"));
  tiff_tail(s.file, s.offsets, s.counts);
  std::uint32_t directory = 0;
  const std::vector<std::uint8_t> rest = std::move(s.file).finish(directory);
  std::uint8_t at[4];
  std::memcpy(at, &directory, 4);
  const auto fail = [&](int err) {
    return std::unexpected(Error::message(fmt::format("could not write {}: {}", s.path.string(), std::strerror(err))));
  };
  if (const int err = write_all(s.fd, rest); err != 0) return fail(err);
  if (::pwrite(s.fd, at, 4, 4) != 4) return fail(errno);
  const int fd = std::exchange(s.fd, -1);
  if (::close(fd) != 0) return fail(errno);
  return {};
}

}  // namespace lx_image::stack
