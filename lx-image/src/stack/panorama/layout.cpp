// Where every frame of a panorama or mosaic lands on the canvas: see
// lx_image/stack/panorama.hpp.
#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>

#include "lx_image/parallel.hpp"
#include "lx_image/stack/panorama.hpp"

namespace lx_image::stack::panorama {

namespace {

// Turns a set of overlapping photos into a canvas layout, and maps canvas pixels back to frame
// pixels. lay_out loads and shrinks each frame, matches features between pairs, has the pairs
// refined, and hands the links to join, which picks the largest connected group, its reference
// frame and the steps outward from it. Cameras are solved from that tree, and place measures the
// frames' outlines to fix canvas scale, origin and size. Layout::bounds and Layout::source then
// read that geometry. Links, homographies and cameras work in centred units, pixels of the
// detection level counted from the frame's centre, so level and size must travel with each frame.
constexpr std::string_view kNoOverlap = "none of the photos overlap enough to be stitched";
constexpr std::string_view kNoFit = "the photos would not fit together";
// A limit of 0 (or one that is not a number) would shrink the canvas to a
// single pixel: a caller's fault, refused rather than answered with a dot.
constexpr std::string_view kNoCanvas = "the canvas limit must be more than 0 megapixels";
// NaN fails the first test and infinity the second, so the area limit in place is a finite
// positive number.
bool canvas_allowed(double megapixels) { return megapixels > 0 && std::isfinite(megapixels); }
constexpr Mat3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

struct Extent {
  // The later initialisers read x0, so it must stay declared first. The box starts inside out,
  // which lets the first point set all four sides.
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  bool any = false;
  void add(Point q) {
    x0 = std::min(x0, q.x);
    y0 = std::min(y0, q.y);
    x1 = std::max(x1, q.x);
    y1 = std::max(y1, q.y);
    any = true;
  }
};

// The canvas points of a frame's outline, 64 per side.
void outline(const Cameras& cameras, std::size_t f, const FrameSize& s, const std::function<void(Point)>& out) {
  for (const Point& p : border(s.width, s.height, 64)) {
    const Point c = centred(s, p);
    // An outline point the camera cannot put on the canvas is skipped, so the extent covers only
    // the part that maps.
    if (const auto q = cameras.forward(f, c.x, c.y)) out(*q);
  }
}

}  // namespace

// From full-resolution pixels to centred units. With a width of 4001 and level 1 the centre is
// 2000, so x = 4000 becomes (4000 - 2000) / 2 = 1000.
Point centred(const FrameSize& s, Point p) {
  const double k = std::ldexp(1.0, -static_cast<int>(s.level));
  return {(p.x - (static_cast<double>(s.width) - 1) / 2) * k, (p.y - (static_cast<double>(s.height) - 1) / 2) * k};
}

// The exact reverse of centred: in the same frame 1000 goes back to 2000 + 1000 * 2 = 4000. The
// two must change together.
Point full_resolution(const FrameSize& s, Point c) {
  const double k = std::ldexp(1.0, static_cast<int>(s.level));
  return {(static_cast<double>(s.width) - 1) / 2 + c.x * k, (static_cast<double>(s.height) - 1) / 2 + c.y * k};
}

// The inliers needed grow with the matches tried: 100 matches need 0.3 * 100 + 8 = 38, while 20
// would need only 14 by that rule and so fall under the floor of 15.
bool accepted(std::size_t matches, std::size_t inliers) {
  if (matches < 12) return false;
  return inliers >= 15 && static_cast<double>(inliers) >= 0.3 * static_cast<double>(matches) + 8;
}

Joined join(std::size_t count, const std::vector<Link>& links) {
  std::vector<std::size_t> order(links.size());
  std::iota(order.begin(), order.end(), 0);
  // Strongest links first, so the tree built below is a maximum spanning tree by pair count. The
  // stable sort keeps equal links in their given order, which makes the result repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return links[a].pairs.size() > links[b].pairs.size(); });
  std::vector<std::size_t> parent(count);
  std::iota(parent.begin(), parent.end(), 0);
  // Union-find lookup: the first loop climbs to the root, the second points each index passed
  // straight at it.
  const auto find = [&](std::size_t i) {
    std::size_t r = i;
    while (parent[r] != r) r = parent[r];
    while (parent[i] != r) i = std::exchange(parent[i], r);
    return r;
  };
  std::vector<std::size_t> tree;
  for (std::size_t k : order) {
    const std::size_t ra = find(links[k].a), rb = find(links[k].b);
    // Both ends are already connected by stronger links, so this one would only close a loop.
    if (ra == rb) continue;
    parent[ra] = rb;
    tree.push_back(k);
  }

  Joined out;
  std::vector<std::size_t> size(count, 0);
  for (std::size_t i = 0; i < count; ++i) ++size[find(i)];
  std::size_t group = 0;
  // Only roots have a size above zero, so group ends as the root of the largest group; on a tie
  // the later root wins.
  for (std::size_t r = 0; r < count; ++r)
    if (size[r] >= size[group]) group = r;
  // Members come out in ascending order, which lay_out relies on when it lists the frames left
  // out.
  for (std::size_t i = 0; i < count; ++i)
    if (find(i) == group) out.members.push_back(i);
  if (out.members.size() < 2) return out;

  // The reference is the member with the most matched pairs over all its links, not just the
  // tree's; a tie goes to the later frame.
  std::vector<std::size_t> weight(count, 0);
  for (const Link& l : links) {
    weight[l.a] += l.pairs.size();
    weight[l.b] += l.pairs.size();
  }
  out.reference = out.members.front();
  for (std::size_t m : out.members)
    if (weight[m] >= weight[out.reference]) out.reference = m;

  std::vector<bool> seen(count, false);
  std::deque<std::size_t> queue{out.reference};
  seen[out.reference] = true;
  // Breadth first from the reference, so a frame's own step is listed before any step that starts
  // from it.
  while (!queue.empty()) {
    const std::size_t p = queue.front();
    queue.pop_front();
    for (std::size_t k : tree) {
      const Link& l = links[k];
      if (l.a == p && !seen[l.b]) {
        out.steps.push_back({p, l.b, l.homography});
      } else if (l.b == p && !seen[l.a]) {
        // A link maps a to b. When the walk goes from b to a the homography is inverted, so that a
        // step maps parent to child.
        const auto inv = geometry::inverse(l.homography);
        if (!inv) continue;
        out.steps.push_back({p, l.a, *inv});
      } else {
        continue;
      }
      seen[out.steps.back().child] = true;
      queue.push_back(out.steps.back().child);
    }
  }
  // All links inside the group are kept, including those the tree passed over.
  for (const Link& l : links)
    if (find(l.a) == group && find(l.b) == group) out.links.push_back(l);
  return out;
}

namespace {

// The step, in the reference's centred units, that one full-resolution pixel
// of mosaic frame `f` spans at its centre along its most finely sampled
// direction (the smaller singular value of its homography's derivative
// there); infinite when the homography gives none.
double mosaic_step(const Flat& model, std::size_t f, const FrameSize& s) {
  const Mat3& h = model.homographies[f];
  if (!(std::abs(h[8]) > 1e-12)) return std::numeric_limits<double>::infinity();
  // The frame's centre is (0, 0) in its own units, so it lands at (h[2], h[5]) / h[8], and a to d
  // are the map's derivative there by the quotient rule.
  const double x = h[2] / h[8], y = h[5] / h[8];
  const double a = (h[0] - x * h[6]) / h[8], b = (h[1] - x * h[7]) / h[8];
  const double c = (h[3] - y * h[6]) / h[8], d = (h[4] - y * h[7]) / h[8];
  const double q = a * a + b * b + c * c + d * d, det = a * d - b * c;
  // The squared singular values add up to q and multiply to det squared. For a = 2, d = 1 and b =
  // c = 0, q is 5 and det 2, giving (5 - 3) / 2 = 1. The inner max calls keep rounding from
  // putting a negative number under a root.
  const double smallest = std::sqrt(std::max(0.0, (q - std::sqrt(std::max(0.0, q * q - 4 * det * det))) / 2));
  if (!(smallest > 0) || !std::isfinite(smallest)) return std::numeric_limits<double>::infinity();
  return std::ldexp(smallest, -static_cast<int>(s.level));
}

}  // namespace

Result<Layout> place(const Tree& tree, Cameras cameras, bool mosaic, double megapixels) {
  if (!canvas_allowed(megapixels)) return std::unexpected(Error::message(std::string(kNoCanvas)));
  const FrameSize& ref = tree.frames[tree.reference];
  // One full-resolution pixel of the reference in centred units: 0.5 at level 1. A turned camera's
  // canvas is measured in focal lengths, hence the division below.
  double u = std::ldexp(1.0, -static_cast<int>(ref.level));
  if (!mosaic) u /= std::get<Turned>(cameras.model).focal;
  // The reference's own step, by which a wildly wrong camera is judged below.
  const double reference_step = u;
  // A mosaic's frames need not be taken from one distance: on a canvas at the
  // reference's step a closer frame (a detail) would lose what it holds, so the
  // canvas takes the finest frame's step at its centre, and the canvas limit
  // below still bounds the whole. A step within 1 % of the reference's is the
  // fit's noise, not a closer frame. A frame from much closer (or a fit that
  // only thinks so) gives at most four times the reference's pixels per side:
  // past that the whole canvas would grow for one frame's sake, and the canvas
  // limit would shrink every other frame to pay for it. A panorama's frames
  // share one focal length: the reference's centre is already the finest.
  if (mosaic) {
    double finest = u;
    for (std::size_t f : tree.members)
      finest = std::min(finest, mosaic_step(std::get<Flat>(cameras.model), f, tree.frames[f]));
    // With u = 1, a finest step of 0.995 changes nothing, 0.5 is taken as it is, and 0.1 is held
    // at 0.25.
    if (finest < u / 1.01) u = std::max(finest, u / 4);
  }
  Extent e;
  double pixels = 0;
  for (std::size_t f : tree.members) {
    const FrameSize& s = tree.frames[f];
    outline(cameras, f, s, [&](Point q) { e.add(q); });
    pixels += static_cast<double>(s.width) * static_cast<double>(s.height);
  }
  // Measured in the reference's step, so a finer mosaic step does not count against the size test.
  // The negated comparisons also catch NaN, and an extent that received no point, whose span is
  // minus infinity.
  const double rx = (e.x1 - e.x0) / reference_step, ry = (e.y1 - e.y0) / reference_step;
  if (!(rx >= 2) || !(ry >= 2) || !std::isfinite(rx) || !std::isfinite(ry))
    return std::unexpected(Error::message(std::string(kNoFit)));
  // A wildly wrong camera must fail here, before anything of its size is made.
  if (rx * ry > 50 * pixels) return std::unexpected(Error::message(std::string(kNoFit)));
  // The same area in pixels of step u: halving the step makes it four times as large.
  const double area = rx * ry * (reference_step / u) * (reference_step / u);
  // The shrink per side, never an enlargement. An area of 400 megapixels under a limit of 100
  // gives t = 0.5, which doubles the step in out.scale.
  const double t = std::min(1.0, std::sqrt(megapixels * 1e6 / area));
  Layout out;
  out.cameras = std::move(cameras);
  out.members = tree.members;
  out.scale = u / t;
  out.unit = reference_step;
  out.origin = {e.x0, e.y0};
  // The extra pixel gives both ends of the span a place: 99.5 steps make 101 pixels.
  out.width = static_cast<std::size_t>(std::ceil((e.x1 - e.x0) / out.scale)) + 1;
  out.height = static_cast<std::size_t>(std::ceil((e.y1 - e.y0) / out.scale)) + 1;
  out.frames.resize(tree.frames.size());
  for (std::size_t i = 0; i < tree.frames.size(); ++i) {
    out.frames[i].width = tree.frames[i].width;
    out.frames[i].height = tree.frames[i].height;
    out.frames[i].level = tree.frames[i].level;
    out.frames[i].reduced_level = tree.frames[i].level;
  }
  if (mosaic) {
    // One inverse for each homography, in the same order, because source looks them up by frame
    // number. A homography without an inverse still fills its slot. The cameras were moved into
    // out above, so they are read from there.
    for (const Mat3& h : std::get<Flat>(out.cameras.model).homographies)
      out.inverses.push_back(geometry::inverse(h).value_or(kIdentity));
  }
  return out;
}

// The frame's box as left, top, right, bottom on a canvas scaled by factor. At factor 0.5 an
// outline from x = 10.3 to 700.2 on a canvas 1000 wide spans 5.15 to 350.1 and gives 5 and 353.
std::optional<std::array<std::size_t, 4>> Layout::bounds(std::size_t frame, double factor) const {
  const Frame& fr = frames[frame];
  Extent e;
  outline(cameras, frame, {fr.width, fr.height, fr.level}, [&](Point q) {
    e.add({(q.x - origin.x) / scale * factor, (q.y - origin.y) / scale * factor});
  });
  if (!e.any) return std::nullopt;
  const double wf = std::ceil(static_cast<double>(width) * factor), hf = std::ceil(static_cast<double>(height) * factor);
  // Limited before the cast, since converting a negative double to an unsigned type is undefined.
  const auto clamp = [](double v, double hi) { return static_cast<std::size_t>(std::min(std::max(v, 0.0), hi)); };
  return std::array<std::size_t, 4>{clamp(std::floor(e.x0), wf), clamp(std::floor(e.y0), hf),
                                    clamp(std::ceil(e.x1) + 2, wf), clamp(std::ceil(e.y1) + 2, hf)};
}

std::optional<Point> Layout::source(std::size_t frame, double x, double y, double factor) const {
  // Undoes the canvas placement: from a pixel of the scaled canvas back to the units of the
  // cameras' forward map.
  const double ex = origin.x + x * scale / factor, ey = origin.y + y * scale / factor;
  Point c;
  if (const auto* t = std::get_if<Turned>(&cameras.model)) {
    std::array<double, 3> d{};
    // The viewing direction for a point of the surface. At (0, 0) all three give (0, 0, 1),
    // straight ahead.
    switch (t->surface) {
      case Surface::Plane: d = {ex, ey, 1}; break;
      case Surface::Cylinder: d = {std::sin(ex), ey, std::cos(ex)}; break;
      case Surface::Sphere: d = {std::sin(ex) * std::cos(ey), std::sin(ey), std::cos(ex) * std::cos(ey)}; break;
    }
    const Mat3& R = t->rotations[frame];
    const double z = R[6] * d[0] + R[7] * d[1] + R[8] * d[2];
    // A direction at or behind the camera plane would divide by zero or project mirrored, so it
    // has no source.
    if (!(z > 1e-6)) return std::nullopt;
    c = {t->focal * (R[0] * d[0] + R[1] * d[1] + R[2] * d[2]) / z, t->focal * (R[3] * d[0] + R[4] * d[1] + R[5] * d[2]) / z};
  } else {
    const Mat3& G = inverses[frame];
    const double w = G[6] * ex + G[7] * ey + G[8];
    if (!(w > 1e-9)) return std::nullopt;
    c = {(G[0] * ex + G[1] * ey + G[2]) / w, (G[3] * ex + G[4] * ey + G[5]) / w};
  }
  const Frame& fr = frames[frame];
  const Point p = full_resolution({fr.width, fr.height, fr.level}, c);
  // Both edge pixels count as inside. The negated tests turn away NaN as well.
  if (!(p.x >= 0) || !(p.y >= 0) || p.x > static_cast<double>(fr.width) - 1 || p.y > static_cast<double>(fr.height) - 1)
    return std::nullopt;
  return p;
}

Result<Layout> lay_out(const FrameLoader& load, std::size_t count, bool mosaic, Projection projection,
                       double megapixels, const Progress& progress, const Cancelled& cancelled) {
  if (!canvas_allowed(megapixels)) return std::unexpected(Error::message(std::string(kNoCanvas)));
  std::vector<Frame> frames(count);
  std::vector<Patches> patches(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (cancelled()) return std::unexpected(Error::message("cancelled"));
    Result<Img> loaded = load(i);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    Frame& f = frames[i];
    f.width = loaded->width;
    f.height = loaded->height;
    const Img full = std::move(*loaded);
    Img img;
    // Points at the loaded frame until the first halving, so no copy is needed to start. A long
    // side of 6000 goes to 3000 and then 1500, level 2.
    const Img* at = &full;
    while (std::max(at->width, at->height) > 1600) {
      img = pyramid::down(*at);
      at = &img;
      ++f.level;
    }
    f.features = features::detect(gray(*at), 600);
    // The full-resolution samples its matched points are placed by.
    patches[i] = cut_patches(full, f.features, f.level);
    // No halving took place, so img is still empty and takes the frame itself for the reduction
    // below.
    if (at == &full) img = full;
    f.reduced_level = f.level;
    while (std::max(img.width, img.height) > 800) {
      img = pyramid::down(img);
      ++f.reduced_level;
    }
    f.reduced = std::move(img);
    progress("Finding shared points", i + 1, 2 * count);
  }

  std::vector<std::pair<std::size_t, std::size_t>> candidates;
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t j = i + 1; j < count; ++j) candidates.emplace_back(i, j);
  // One slot for each candidate lets the strips write without locking and keeps the links in
  // candidate order however the work is divided.
  std::vector<std::optional<Refining>> found(candidates.size());
  // Features are found in pixels of the halved frame, so the full-resolution centre is scaled down
  // to meet them. This agrees with centred at the feature's position times 2^level.
  const auto position = [&](std::size_t i, const features::Feature& ft) {
    const Frame& f = frames[i];
    const double k = std::ldexp(1.0, -static_cast<int>(f.level));
    return Point{ft.x - (static_cast<double>(f.width) - 1) / 2 * k, ft.y - (static_cast<double>(f.height) - 1) / 2 * k};
  };
  parallel::for_rows(static_cast<std::uint32_t>(candidates.size()), parallel::kStripWork,
                     [&](std::uint32_t k0, std::uint32_t k1) {
    for (std::size_t k = k0; k < k1; ++k) {
      if (cancelled()) continue;
      const auto [i, j] = candidates[k];
      const auto matches = features::match_features(frames[i].features, frames[j].features);
      if (matches.size() < 12) continue;
      std::vector<Correspondence> pairs;
      pairs.reserve(matches.size());
      for (const auto& [a, b] : matches)
        pairs.push_back({position(i, frames[i].features[a]), position(j, frames[j].features[b])});
      const auto fit = geometry::ransac_homography(pairs, 3.0);
      if (!fit || !accepted(matches.size(), fit->second.size())) continue;
      Refining link{{{}, i, j, fit->first}, {}};
      for (std::size_t m : fit->second) {
        // Pairs and features are filled in step, because refine_links looks up both by the same
        // index.
        link.link.pairs.push_back(pairs[m]);
        link.features.push_back(matches[m]);
      }
      found[k] = std::move(link);
    }
  });
  // Must come before found is read: a pair skipped on cancelling looks the same as one that does
  // not overlap.
  if (cancelled()) return std::unexpected(Error::message("cancelled"));
  std::vector<Refining> refining;
  for (auto& l : found)
    if (l) refining.push_back(std::move(*l));
  found.clear();
  std::vector<FrameSize> sizes;
  for (const Frame& f : frames) sizes.push_back({f.width, f.height, f.level});
  // Runs before join, since it can drop pairs and change homographies, and join ranks links by
  // their pair count.
  refine_links(refining, sizes, patches);
  patches.clear();
  std::vector<Link> links;
  for (auto& l : refining) links.push_back(std::move(l.link));
  refining.clear();

  Joined joined = join(count, links);
  links.clear();
  if (joined.members.size() < 2) return std::unexpected(Error::message(std::string(kNoOverlap)));
  Tree tree;
  tree.frames = std::move(sizes);
  tree.members = std::move(joined.members);
  tree.reference = joined.reference;
  tree.steps = std::move(joined.steps);
  tree.links = std::move(joined.links);
  Cameras cameras = mosaic ? flat(tree, cancelled) : turned(tree, projection, cancelled);
  Result<Layout> out = place(tree, std::move(cameras), mosaic, megapixels);
  if (!out) return out;
  // Walks all frames beside the ascending members: with members 0 and 2 of four frames, 1 and 3
  // are left out.
  for (std::size_t i = 0, m = 0; i < count; ++i) {
    if (m < out->members.size() && out->members[m] == i) {
      ++m;
      continue;
    }
    out->left_out.emplace_back(i, "shares too little with the others");
  }
  // Replaces the size-only records made by place with the full ones, which hold the features and
  // reduced images.
  out->frames = std::move(frames);
  return out;
}

}  // namespace lx_image::stack::panorama
