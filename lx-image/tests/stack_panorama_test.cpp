#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>

#include "lx_image/luma.hpp"
#include "lx_image/parallel.hpp"
#include "lx_image/stack.hpp"
#include "lx_image/stack/panorama.hpp"
#include "panorama_scenes.hpp"

namespace lx_image::stack::panorama {
namespace {

constexpr double kDeg = M_PI / 180.0;
constexpr Mat3 kId{1, 0, 0, 0, 1, 0, 0, 0, 1};

// ------------------------------------------------------------ scenes

using test::view;
using test::turned_camera;

// The six views of the test panorama at 1200 x 800, f = 900.
struct Panorama {
  std::vector<Mat3> cameras;  // camera to world
  std::vector<Img> views;
};
const Panorama& panorama() {
  static const Panorama p = [] {
    Panorama out;
    for (std::size_t k = 0; k < test::kPanoramaViews; ++k) {
      out.cameras.push_back(test::panorama_camera(k));
      out.views.push_back(view(out.cameras.back(), 1200, 800, 900));
    }
    return out;
  }();
  return p;
}

// A crop of the flat sheet: w x h pixels centred on (cx, cy), turned by
// `angle` degrees, at linear exposure `gain`.
struct Piece {
  double cx, cy, angle;
};
Img crop(const Piece& p, std::size_t w, std::size_t h, double gain = 1.0) {
  Img out(w, h, 3);
  const double c = std::cos(p.angle * kDeg), s = std::sin(p.angle * kDeg);
  parallel::for_rows(static_cast<std::uint32_t>(h), w * 32, [&](std::uint32_t y0, std::uint32_t y1) {
    for (std::size_t v = y0; v < y1; ++v)
      for (std::size_t u = 0; u < w; ++u) {
        const double du = static_cast<double>(u) - (w - 1) / 2.0, dv = static_cast<double>(v) - (h - 1) / 2.0;
        const double x = p.cx + c * du - s * dv, y = p.cy + s * du + c * dv;
        for (int ch = 0; ch < 3; ++ch)
          out.px(u, v)[ch] = merge::encode(static_cast<float>(std::min(1.0, test::sheet(x, y, ch) * gain)));
      }
  });
  return out;
}

// Three crops of 1200 x 900 of a 3000 x 1000 sheet.
const Piece kPieces[3] = {{650, 500, 0}, {1500, 500, 1.5}, {2350, 500, -1}};

// The sheet point a centred position of piece p shows.
Point on_sheet(const Piece& p, Point c) {
  const double co = std::cos(p.angle * kDeg), si = std::sin(p.angle * kDeg);
  return {p.cx + co * c.x - si * c.y, p.cy + si * c.x + co * c.y};
}

struct Calls {
  std::vector<std::size_t> loads;
  std::vector<std::tuple<std::string, std::size_t, std::size_t>> progress;
};

FrameLoader loader(const std::vector<Img>& frames, Calls* run = nullptr) {
  return [&frames, run](std::size_t i) -> Result<Img> {
    if (run) run->loads.push_back(i);
    return frames[i];
  };
}
Progress recorder(Calls* run) {
  return [run](std::string_view s, std::size_t d, std::size_t t) {
    if (run) run->progress.emplace_back(std::string(s), d, t);
  };
}
const Cancelled kNever = [] { return false; };

double angle_of(const Mat3& r) { return std::acos(std::clamp((r[0] + r[4] + r[8] - 1) / 2, -1.0, 1.0)) / kDeg; }

// ------------------------------------------------------------ sampling

TEST(PanoramaSampling, SampleRgbIsBilinearInsideAndNothingOutside) {
  Img img(3, 2, 4);  // four channels: the fourth is stride only
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<float>(i);
  struct Case { double x, y; std::optional<std::array<float, 3>> want; };
  const Case cases[] = {
      {0, 0, std::array<float, 3>{0, 1, 2}},
      {2, 1, std::array<float, 3>{20, 21, 22}},          // the last pixel exactly
      {0.5, 0, std::array<float, 3>{2, 3, 4}},
      {1, 0.5, std::array<float, 3>{10, 11, 12}},
      {2.001, 1, std::nullopt},
      {-0.0001, 0.5, std::nullopt},
      {1, 1.2, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = sample_rgb(img, c.x, c.y);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.x << "," << c.y;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.x << "," << c.y;
    }
  }
  const Img one(1, 1, 3, {0.25f, 0.5f, 0.75f});
  EXPECT_EQ(sample_rgb(one, 0, 0), (std::array<float, 3>{0.25f, 0.5f, 0.75f}));
}

TEST(PanoramaSampling, GrayBorderAndThinning) {
  const Img g = gray(Img(1, 1, 3, {1.0f, 0.5f, 0.25f}));
  EXPECT_EQ(g.channels, 1u);
  EXPECT_FLOAT_EQ(g.data[0], (0.2126f + 0.7152f * 0.5f) + 0.0722f * 0.25f);

  const auto b = border(3, 2, 64);
  ASSERT_EQ(b.size(), 256u);
  const std::pair<double, double> first[4] = {{0, 0}, {2, 0}, {2, 1}, {0, 1}};
  for (int i = 0; i < 4; ++i) EXPECT_EQ((std::pair{b[i].x, b[i].y}), first[i]);
  // Step 1 of 4: a quarter along each edge, in walking order.
  const auto q = border(5, 9, 4);
  EXPECT_EQ((std::pair{q[4].x, q[4].y}), (std::pair{1.0, 0.0}));
  EXPECT_EQ((std::pair{q[5].x, q[5].y}), (std::pair{4.0, 2.0}));
  EXPECT_EQ((std::pair{q[6].x, q[6].y}), (std::pair{3.0, 8.0}));
  EXPECT_EQ((std::pair{q[7].x, q[7].y}), (std::pair{0.0, 6.0}));

  struct Case { std::size_t n; std::vector<std::size_t> head; std::size_t last; std::size_t size; };
  for (const Case& c : {Case{0, {}, 0, 0}, Case{40, {0, 1, 2}, 39, 40}, Case{41, {0, 1, 2}, 39, 40},
                        Case{80, {0, 2, 4}, 78, 40}, Case{100, {0, 2, 5, 7, 10}, 97, 40}}) {
    std::vector<Correspondence> pairs;
    for (std::size_t i = 0; i < c.n; ++i) pairs.push_back({{static_cast<double>(i), 0}, {0, 0}});
    const auto kept = sample(pairs);
    ASSERT_EQ(kept.size(), c.size) << c.n;
    for (std::size_t k = 0; k < c.head.size(); ++k) EXPECT_EQ(kept[k].p.x, static_cast<double>(c.head[k])) << c.n;
    if (c.size) {
      EXPECT_EQ(kept.back().p.x, static_cast<double>(c.last)) << c.n;
    }
  }
}

// ------------------------------------------------------------ cameras

TEST(PanoramaCameras, FocalResidualAndSurfaceRules) {
  EXPECT_EQ(choose_focal({1100, 800, 1000, 900}, 1), 1000);
  EXPECT_EQ(choose_focal({}, 1440), 1440);
  EXPECT_EQ(choose_focal({-5, -3, -1}, 1440), 1440);
  EXPECT_EQ(choose_focal({NAN, 700}, 1440), 1440);  // NaN sorts last and is the upper median

  EXPECT_EQ(robust(0, 8), (std::pair{0.0, 4.0}));
  EXPECT_EQ(robust(2, 0), (std::pair{2.0, 0.0}));
  const auto [rx, ry] = robust(6, 8);
  EXPECT_NEAR(std::hypot(rx, ry), std::sqrt(20.0), 1e-12);
  EXPECT_NEAR(rx / ry, 0.75, 1e-12);

  using P = Projection;
  struct Case { P p; double lon, lat; Surface want; };
  for (const Case& c : {Case{P::Auto, 120, 40, Surface::Cylinder}, {P::Auto, 120, 110, Surface::Sphere},
                        {P::Auto, 60, 85, Surface::Cylinder}, {P::Auto, 60, 40, Surface::Plane},
                        {P::Auto, 60, NAN, Surface::Sphere}, {P::Flat, 160, 40, Surface::Cylinder},
                        {P::Flat, 120, 110, Surface::Plane}, {P::Sphere, 10, 10, Surface::Sphere},
                        {P::Cylinder, 10, 10, Surface::Cylinder}})
    EXPECT_EQ(choose_surface(c.p, c.lon * kDeg, c.lat * kDeg), c.want) << c.lon << " x " << c.lat;

  // With no candidate, turned cameras fall back on the reference frame's own
  // size: 0.9 of its longer side, in the pixels it was detected at. The
  // other member's size plays no part.
  struct Fallback { FrameSize reference; double want; };
  for (const Fallback& c : {Fallback{{3200, 2134, 1}, 1440}, {{2134, 3200, 1}, 1440}, {{3200, 2134, 0}, 2880},
                            {{1200, 800, 2}, 270}}) {
    Tree t;
    t.frames = {{640, 480, 0}, c.reference};
    t.members = {0, 1};
    t.reference = 1;
    const Cameras cams = turned(t, Projection::Auto, kNever);
    EXPECT_DOUBLE_EQ(std::get<Turned>(cams.model).focal, c.want)
        << c.reference.width << " x " << c.reference.height << " at level " << c.reference.level;
  }
}

TEST(PanoramaCameras, ForwardOnEachSurface) {
  const Cameras sideways{Turned{{turned_camera(90, 0, 0)}, 100, Surface::Plane}};
  // Camera turned 90 degrees: its centre looks along world x, square to the plane's axis.
  EXPECT_FALSE(sideways.forward(0, 0, 0).has_value());
  const Cameras sphere{Turned{{geometry::transpose(turned_camera(90, 0, 0))}, 100, Surface::Sphere}};
  const auto s = sphere.forward(0, 0, 0);
  ASSERT_TRUE(s.has_value());
  EXPECT_NEAR(s->x, M_PI / 2, 1e-12);
  EXPECT_NEAR(s->y, 0, 1e-12);
  const Cameras cyl{Turned{{kId}, 100, Surface::Cylinder}};
  const auto c = cyl.forward(0, 100, 50);  // 45 degrees right, half a focal length down
  ASSERT_TRUE(c.has_value());
  EXPECT_NEAR(c->x, M_PI / 4, 1e-12);
  EXPECT_NEAR(c->y, 0.5 / std::sqrt(2.0), 1e-12);
  const Cameras behind{Flat{{Mat3{1, 0, 0, 0, 1, 0, 0.01, 0, 1}}}};
  EXPECT_FALSE(behind.forward(0, -100, 0).has_value());
  EXPECT_TRUE(behind.forward(0, -99, 0).has_value());
}

// ------------------------------------------------------------ refinement

// A frame whose pixel q shows the flat sheet at h(q) + (400, 300), grey, at
// linear exposure `gain`; `edge` shows a straight edge down the frame
// instead, `flat` one grey.
enum class Seen { Sheet, Edge, Flat };
Img sheet_frame(std::size_t w, std::size_t h, const Homography& to_sheet, double gain, Seen seen) {
  Img out(w, h, 3);
  for (std::size_t v = 0; v < h; ++v)
    for (std::size_t u = 0; u < w; ++u) {
      const Point s = geometry::apply(to_sheet, {double(u), double(v)});
      double lin = 0.3;
      if (seen == Seen::Sheet) lin = test::sheet(s.x + 400, s.y + 300, 1);
      if (seen == Seen::Edge) lin = 0.3 + 0.2 * std::tanh((s.x - 100) / 3);
      const float e = merge::encode(static_cast<float>(std::min(1.0, lin * gain)));
      for (int c = 0; c < 3; ++c) out.px(u, v)[c] = e;
    }
  return out;
}

TEST(PanoramaRefinement, FindsThePointInTheOtherFrameBelowThePixel) {
  const Point pa{100.3, 99.6};
  // b's pixel q shows what a shows at back(q): a shift below the pixel, and a
  // turned, stretched and tilted view.
  const Homography shift{1, 0, 0.37, 0, 1, -0.61, 0, 0, 1};
  const double c = std::cos(4 * kDeg), s = std::sin(4 * kDeg);
  const Homography tilted{1.15 * c, -1.15 * s, -12.4, 1.1 * s, 1.1 * c, 9.7, 0.0004, -0.0002, 1};
  struct Case {
    const char* what;
    Homography a_to_b;
    Point feature_off;  // where b's feature was found, from the truth (full-resolution pixels)
    std::uint32_t level;
    double gain;
    Seen seen;
    bool placed;
  };
  for (const Case& k : {Case{"shift", shift, {3.2, -2.7}, 0, 1, Seen::Sheet, true},
                        Case{"turned and tilted, darker", tilted, {-2.1, 3.4}, 0, 0.6, Seen::Sheet, true},
                        Case{"found two halvings down", tilted, {9.5, -11.25}, 2, 1, Seen::Sheet, true},
                        Case{"an edge alone", shift, {1, 1}, 0, 1, Seen::Edge, false},
                        Case{"flat", shift, {1, 1}, 0, 1, Seen::Flat, false}}) {
    const Img a = sheet_frame(200, 200, kId, 1, k.seen);
    const Homography back = geometry::inverse(k.a_to_b).value();
    const Img b = sheet_frame(200, 200, back, k.gain, k.seen);
    const Point truth = geometry::apply(k.a_to_b, pa);
    const Point pb{truth.x + k.feature_off.x, truth.y + k.feature_off.y};
    const double d = std::ldexp(1.0, -static_cast<int>(k.level));
    features::Feature fa, fb;
    fa.x = static_cast<float>(pa.x * d), fa.y = static_cast<float>(pa.y * d);
    fb.x = static_cast<float>(pb.x * d), fb.y = static_cast<float>(pb.y * d);
    const Patches ka = cut_patches(a, std::vector{fa}, k.level), kb = cut_patches(b, std::vector{fb}, k.level);
    // The link's homography as RANSAC gives it, a pixel off: the frames'
    // own pixels decide where the point lies.
    Homography h = geometry::multiply({1, 0, 0.8, 0, 1, -0.6, 0, 0, 1}, k.a_to_b);
    const auto got = refine_point(ka, 0, {fa.x / d, fa.y / d}, kb, 0, {fb.x / d, fb.y / d}, h, k.level);
    ASSERT_EQ(got.has_value(), k.placed) << k.what;
    if (!got) continue;
    const Point want = geometry::apply(k.a_to_b, {fa.x / d, fa.y / d});
    EXPECT_NEAR(got->x, want.x, 0.05) << k.what;
    EXPECT_NEAR(got->y, want.y, 0.05) << k.what;
  }
}

// ------------------------------------------------------------ layout

Link link(std::size_t a, std::size_t b, std::size_t weight, double shift = 100) {
  Link l;
  l.a = a;
  l.b = b;
  l.homography = {1, 0, -shift, 0, 1, 0, 0, 0, 1};
  for (std::size_t i = 0; i < weight; ++i) l.pairs.push_back({{double(i), 0}, {double(i) - shift, 0}});
  return l;
}

TEST(PanoramaLayout, LinkAcceptance) {
  struct Case { std::size_t matches, inliers; bool want; };
  for (const Case& c : {Case{11, 11, false}, {12, 15, true}, {12, 14, false}, {20, 15, true}, {20, 14, false},
                        {40, 20, true}, {40, 19, false}, {100, 38, true}, {100, 37, false}})
    EXPECT_EQ(accepted(c.matches, c.inliers), c.want) << c.matches << " / " << c.inliers;
}

TEST(PanoramaLayout, GroupsReferenceAndWalk) {
  struct Case {
    std::string name;
    std::size_t count;
    std::vector<Link> links;
    std::vector<std::size_t> members;
    std::size_t reference;
    std::vector<std::pair<std::size_t, std::size_t>> steps;
  };
  const Case cases[] = {
      {"one frame", 1, {}, {}, 0, {}},
      {"no link", 3, {}, {}, 0, {}},
      {"only 0 and 1 overlap", 3, {link(0, 1, 30)}, {0, 1}, 1, {{1, 0}}},
      {"two pairs: the later root wins", 4, {link(0, 1, 30), link(2, 3, 30)}, {2, 3}, 3, {{3, 2}}},
      {"a chain: the middle has most weight, the stronger link walked first", 3, {link(0, 1, 30), link(1, 2, 40)},
       {0, 1, 2}, 1, {{1, 2}, {1, 0}}},
      {"the strongest links make the tree", 3, {link(0, 1, 50), link(0, 2, 20), link(1, 2, 40)}, {0, 1, 2}, 1,
       {{1, 0}, {1, 2}}},
      {"equal weight: the later member", 3, {link(0, 1, 30), link(0, 2, 30), link(1, 2, 30)}, {0, 1, 2}, 2,
       {{2, 0}, {0, 1}}},
  };
  for (const Case& c : cases) {
    const Joined j = join(c.count, c.links);
    if (c.members.empty()) {
      EXPECT_LT(j.members.size(), 2u) << c.name;
      continue;
    }
    EXPECT_EQ(j.members, c.members) << c.name;
    EXPECT_EQ(j.reference, c.reference) << c.name;
    std::vector<std::pair<std::size_t, std::size_t>> steps;
    for (const Step& s : j.steps) steps.emplace_back(s.parent, s.child);
    EXPECT_EQ(steps, c.steps) << c.name;
  }
  // A step walked against its link carries the inverse homography.
  const Joined j = join(2, {link(0, 1, 30, 100), link(0, 1, 10, 0)});
  ASSERT_EQ(j.steps.size(), 1u);
  EXPECT_EQ(j.reference, 1u);
  EXPECT_NEAR(j.steps[0].h[2], 100, 1e-12);
  EXPECT_EQ(j.links.size(), 2u);
}

Tree two_frames(std::size_t w, std::size_t h, std::uint32_t level = 0) {
  Tree t;
  t.frames = {{w, h, level}, {w, h, level}};
  t.members = {0, 1};
  t.reference = 0;
  return t;
}

TEST(PanoramaLayout, CanvasSizeBudgetAndFailures) {
  // A mosaic of two 400 x 300 frames, the second 300 px to the right.
  const Tree tree = two_frames(400, 300);
  const Cameras side{Flat{{kId, Mat3{1, 0, 300, 0, 1, 0, 0, 0, 1}}}};
  auto big = place(tree, side, true, 100);
  ASSERT_TRUE(big.has_value()) << big.error().to_string();
  EXPECT_EQ(big->scale, 1.0);
  EXPECT_EQ(big->width, 700u);
  EXPECT_EQ(big->height, 300u);
  EXPECT_EQ(big->origin.x, -199.5);
  // Spans of 699 x 299 pixels under a budget of a 25th: a fifth on each axis.
  auto small = place(tree, side, true, 699.0 * 299.0 / 25 / 1e6);
  ASSERT_TRUE(small.has_value());
  EXPECT_NEAR(small->scale, 5.0, 1e-9);
  EXPECT_EQ(small->width, 141u);
  EXPECT_EQ(small->height, 61u);

  // Detection after one halving: canvas units are half pixels.
  auto halved = place(two_frames(400, 300, 1), Cameras{Flat{{kId, Mat3{1, 0, 150, 0, 1, 0, 0, 0, 1}}}}, true, 100);
  ASSERT_TRUE(halved.has_value());
  EXPECT_EQ(halved->unit, 0.5);
  EXPECT_EQ(halved->width, 700u);

  // A wildly wrong homography would make a canvas of 50 times the pixels.
  const Cameras wild{Flat{{kId, Mat3{60, 0, 0, 0, 60, 0, 0, 0, 1}}}};
  const auto too_big = place(tree, wild, true, 100);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().to_string(), "the photos would not fit together");
  const Cameras flat_line{Flat{{Mat3{1, 0, 0, 0, 0, 0, 0, 0, 1}, Mat3{1, 0, 0, 0, 0, 0, 0, 0, 1}}}};
  const auto degenerate = place(tree, flat_line, true, 100);
  ASSERT_FALSE(degenerate.has_value());
  EXPECT_EQ(degenerate.error().to_string(), "the photos would not fit together");

  // No room at all is refused, not answered with a canvas of one pixel.
  for (const double none : {0.0, -1.0, std::nan("")}) {
    const auto refused = place(tree, side, true, none);
    ASSERT_FALSE(refused.has_value()) << none;
    EXPECT_EQ(refused.error().to_string(), "the canvas limit must be more than 0 megapixels");
  }

  // A panorama: one output pixel is one reference pixel at its centre.
  Tree turned_tree = two_frames(400, 300);
  const Cameras turned_cams{Turned{{kId, geometry::transpose(turned_camera(20, 0, 0))}, 500, Surface::Cylinder}};
  auto pano = place(turned_tree, turned_cams, false, 100);
  ASSERT_TRUE(pano.has_value());
  EXPECT_EQ(pano->unit, 1.0 / 500);
  EXPECT_EQ(pano->scale, 1.0 / 500);
  EXPECT_NEAR(static_cast<double>(pano->width), 2 * 500 * std::atan(199.5 / 500) + 20 * kDeg * 500 + 1, 1.5);
}

TEST(PanoramaLayout, AMosaicsClosestFrameSetsTheCanvasStep) {
  // Frame 0 (the reference) is 400 x 300; frame 1, the same size, lands as
  // given. The canvas step is what the finest frame's pixel spans at its
  // centre along its finer direction, in reference pixels.
  struct Case {
    const char* name;
    Mat3 second;
    double step;
    std::size_t width, height;
  };
  const std::vector<Case> cases{
      // A detail taken from twice as close, inside the reference: twice the pixels on each axis.
      {"a detail at half the reference's step", {0.5, 0, 50, 0, 0.5, 0, 0, 0, 1}, 0.5, 799, 599},
      // Squeezed on one axis only: no direction of any frame loses pixels.
      {"finer along x only", {0.5, 0, 50, 0, 1, 0, 0, 0, 1}, 0.5, 799, 599},
      // Perspective: x' = (x + 300) / (1 + x / 1000), so dx'/dx = 0.7 at the centre.
      {"perspective at the centre", {1, 0, 300, 0, 1, 0, 0.001, 0, 1}, 0.7, 0, 0},
      // A step within 1 % of the reference's is the fit's noise: the reference's step stays.
      {"the fit's noise", {0.995, 0, 300, 0, 0.995, 0, 0, 0, 1}, 1, 700, 300},
      // Ten times closer: the canvas stops at four times the reference's pixels per side.
      {"a detail ten times closer", {0.1, 0, 50, 0, 0.1, 0, 0, 0, 1}, 0.25, 1597, 1197},
      // A coarser frame (taken from farther) does not coarsen the canvas.
      {"a frame from farther", {2, 0, 300, 0, 2, 0, 0, 0, 1}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    auto l = place(two_frames(400, 300), Cameras{Flat{{kId, c.second}}}, true, 100);
    ASSERT_TRUE(l.has_value()) << c.name << ": " << l.error().to_string();
    EXPECT_NEAR(l->scale, c.step, 1e-9) << c.name;
    EXPECT_EQ(l->unit, 1.0) << c.name;  // still the reference's own pixel
    if (c.width) {
      EXPECT_EQ(l->width, c.width) << c.name;
      EXPECT_EQ(l->height, c.height) << c.name;
    }
  }

  // The canvas limit still bounds the whole: a 16th of the detail's canvas
  // gives a quarter of its size on each axis, coarser than the reference.
  const Cameras detail{Flat{{kId, Mat3{0.5, 0, 50, 0, 0.5, 0, 0, 0, 1}}}};
  auto limited = place(two_frames(400, 300), detail, true, 798.0 * 598.0 / 16 / 1e6);
  ASSERT_TRUE(limited.has_value());
  EXPECT_NEAR(limited->scale, 2.0, 1e-9);
  EXPECT_EQ(limited->width, 201u);
  // A wildly wrong camera is still judged at the reference's step: a frame
  // that would span 60 reference pixels per pixel is refused, and a detail
  // frame is not.
  EXPECT_FALSE(place(two_frames(400, 300), Cameras{Flat{{kId, Mat3{60, 0, 0, 0, 60, 0, 0, 0, 1}}}}, true, 100));
  EXPECT_TRUE(place(two_frames(400, 300), Cameras{Flat{{kId, Mat3{0.1, 0, 0, 0, 0.1, 0, 0, 0, 1}}}}, true, 100));
}

TEST(PanoramaLayout, BoundsAndSource) {
  const Tree tree = two_frames(400, 300);
  auto l = place(tree, Cameras{Flat{{kId, Mat3{1, 0, 300, 0, 1, 0, 0, 0, 1}}}}, true, 100);
  ASSERT_TRUE(l.has_value());
  for (const Mat3& h : std::get<Flat>(l->cameras.model).homographies) l->inverses.push_back(*geometry::inverse(h));
  // Frame 0 covers output x 0 ... 399 (+2 past the last pixel); frame 1 x 300 ... 699, clipped.
  EXPECT_EQ(l->bounds(0, 1.0), (std::array<std::size_t, 4>{0, 0, 401, 300}));
  EXPECT_EQ(l->bounds(1, 1.0), (std::array<std::size_t, 4>{300, 0, 700, 300}));
  EXPECT_EQ(l->bounds(1, 0.5), (std::array<std::size_t, 4>{150, 0, 350, 150}));
  const auto p = l->source(1, 350, 10, 1.0);
  ASSERT_TRUE(p.has_value());
  EXPECT_NEAR(p->x, 50, 1e-9);
  EXPECT_NEAR(p->y, 10, 1e-9);
  const auto q = l->source(1, 175, 5, 0.5);
  ASSERT_TRUE(q.has_value());
  EXPECT_NEAR(q->x, 50, 1e-9);
  EXPECT_FALSE(l->source(1, 299, 10, 1.0).has_value());  // left of frame 1
  EXPECT_TRUE(l->source(0, 299, 10, 1.0).has_value());

  // A frame behind the camera of a plane has no rectangle and no source.
  Tree t = two_frames(400, 300);
  auto pano = place(t, Cameras{Turned{{kId, geometry::transpose(turned_camera(10, 0, 0))}, 500, Surface::Plane}}, false, 100);
  ASSERT_TRUE(pano.has_value());
  std::get<Turned>(pano->cameras.model).rotations[1] = geometry::transpose(turned_camera(180, 0, 0));
  EXPECT_FALSE(pano->bounds(1, 1.0).has_value());
  EXPECT_FALSE(pano->source(1, 10, 10, 1.0).has_value());
}

// ------------------------------------------------------------ stitching rules

Small small(std::size_t left, std::size_t top, std::size_t w, std::size_t h, float lum, float weight) {
  Small s;
  s.left = left;
  s.top = top;
  s.width = w;
  s.luminance.assign(w * h, lum);
  s.weight.assign(w * h, weight);
  return s;
}

TEST(PanoramaStitch, BlendLevels) {
  struct Case { std::size_t w, h, levels; };
  for (const Case& c : {Case{1, 1, 1}, {500, 32, 1}, {33, 500, 2}, {64, 64, 2}, {65, 900, 3}, {128, 128, 3},
                        {1025, 5000, 7}, {2048, 3000, 7}, {2049, 9000, 8}, {100000, 100000, 8}})
    EXPECT_EQ(blend_levels(c.w, c.h), c.levels) << c.w << " x " << c.h;
}

TEST(PanoramaStitch, BlendTilesWidenByTheMarginAndStartOnWholePixelsOfEveryLevel) {
  using R = std::array<std::size_t, 4>;
  struct Case { R bounds; std::size_t w, h, levels; R want; };
  for (const Case& c : {Case{{10, 20, 30, 40}, 100, 100, 1, {8, 18, 32, 42}},       // margin 2, no rounding
                        {{0, 0, 10, 10}, 100, 100, 2, {0, 0, 14, 14}},              // clipped at the left and top
                        {{13, 9, 50, 60}, 55, 62, 3, {4, 0, 55, 62}},               // 5 rounds down to 4; the far edges clip
                        {{1000, 300, 2000, 900}, 5000, 1000, 8, {640, 0, 2256, 1000}},
                        {{256, 257, 300, 300}, 5000, 5000, 8, {0, 0, 556, 556}}}) {  // 0 and 1 both round to 0
    EXPECT_EQ(blend_tile(c.bounds, c.w, c.h, c.levels), c.want) << c.levels << ": " << c.bounds[0] << "," << c.bounds[1];
    const R t = blend_tile(c.bounds, c.w, c.h, c.levels);
    EXPECT_EQ(t[0] % (std::size_t{1} << (c.levels - 1)), 0u);
    EXPECT_EQ(t[1] % (std::size_t{1} << (c.levels - 1)), 0u);
  }
}

TEST(PanoramaStitch, GainsEvenOutOverlapsAndStayInRange) {
  // Without evening every gain is exactly 1.
  EXPECT_EQ(gains({small(0, 0, 4, 4, 0.2f, 1), small(2, 0, 4, 4, 0.4f, 1)}, false), (std::vector<float>{1, 1}));
  // Two overlapping frames: the darker one is raised, the brighter lowered,
  // and the solution is that of the normal equations.
  const auto g = gains({small(0, 0, 4, 4, 0.2f, 1), small(2, 0, 4, 4, 0.4f, 1), small(50, 50, 2, 2, 0.9f, 1)}, true);
  ASSERT_EQ(g.size(), 3u);
  const double N = 8, I0 = 255 * 0.2, I1 = 255 * 0.4;
  const double a00 = 100 * N + 0.02 * N * I0 * I0, a01 = -0.02 * N * I0 * I1, a11 = 100 * N + 0.02 * N * I1 * I1, a10 = -0.02 * N * I1 * I0;
  const double det = a00 * a11 - a01 * a10;
  EXPECT_NEAR(g[0], (100 * N * a11 - a01 * 100 * N) / det, 1e-5);
  EXPECT_NEAR(g[1], (a00 * 100 * N - a10 * 100 * N) / det, 1e-5);
  EXPECT_GT(g[0], 1.0f);
  EXPECT_LT(g[1], 1.0f);
  EXPECT_EQ(g[2], 1.0f);  // overlaps nothing
  // Pixels whose weight is 0 in either frame do not count as overlap.
  EXPECT_EQ(gains({small(0, 0, 4, 4, 0.2f, 1), small(2, 0, 4, 4, 0.4f, 0)}, true)[0], 1.0f);
  // A gain far outside the range is clamped to [0.25, 4]: the bright frame
  // beside a nearly black one solves to about 0.07.
  const auto wide = gains({small(0, 0, 4, 4, 0.001f, 1), small(0, 0, 4, 4, 1.0f, 1)}, true);
  EXPECT_LE(wide[0], 4.0f);
  EXPECT_EQ(wide[1], 0.25f);
  // A dark frame that overlaps, in one corner, two far brighter frames which
  // overlap each other everywhere solves to about 10.4 (they to 0.92). The
  // rule takes luminance as it comes, also above white.
  const auto raised =
      gains({small(98, 98, 4, 4, 0.3f, 1), small(0, 0, 100, 100, 6.0f, 1), small(0, 0, 100, 100, 6.0f, 1)}, true);
  EXPECT_EQ(raised[0], 4.0f);
  EXPECT_NEAR(raised[1], 0.92, 0.01);
  EXPECT_EQ(raised[1], raised[2]);
}

TEST(PanoramaStitch, LabelsAndCrop) {
  // Two frames with equal weight where they overlap: the earlier owns it.
  const auto l = labels({small(0, 0, 3, 2, 0, 0.5f), small(2, 0, 3, 2, 0, 0.5f)}, 6, 3);
  const std::vector<std::uint16_t> want{0, 0, 0, 1, 1, kNoOwner, 0, 0, 0, 1, 1, kNoOwner,
                                        kNoOwner, kNoOwner, kNoOwner, kNoOwner, kNoOwner, kNoOwner};
  EXPECT_EQ(l, want);
  EXPECT_EQ(labels({small(0, 0, 2, 1, 0, 0.2f), small(0, 0, 2, 1, 0, 0.7f)}, 2, 1), (std::vector<std::uint16_t>{1, 1}));

  struct Case { std::string name; std::size_t w, h; std::vector<int> valid; std::optional<Crop> want; };
  const Case cases[] = {
      {"nothing valid", 3, 3, {0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"all valid", 4, 2, {1, 1, 1, 1, 1, 1, 1, 1}, Crop{0, 0, 1, 1}},
      {"a hole erodes its neighbours",
       5, 5,
       {1, 1, 1, 1, 1,  //
        1, 1, 1, 1, 1,  //
        1, 1, 1, 1, 1,  //
        1, 1, 1, 0, 1,  //
        1, 1, 1, 1, 1},
       Crop{0, 0, 1, 0.4f}},
      {"the first of equal areas", 4, 3, {1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 1}, Crop{0, 0, 0.5f, 1 / 3.0f}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint16_t> lab;
    for (int v : c.valid) lab.push_back(v ? 0 : kNoOwner);
    const auto got = crop_of(lab, c.w, c.h);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_FLOAT_EQ(got->x, c.want->x) << c.name;
      EXPECT_FLOAT_EQ(got->y, c.want->y) << c.name;
      EXPECT_FLOAT_EQ(got->width, c.want->width) << c.name;
      EXPECT_FLOAT_EQ(got->height, c.want->height) << c.name;
    }
  }
}

// ------------------------------------------------------------ ground truth

TEST(PanoramaGroundTruth, SixViewsGiveYawFocalLevelHorizonAndTheSurface) {
  const Panorama& p = panorama();
  auto l = lay_out(loader(p.views), 6, false, Projection::Auto, 10, recorder(nullptr), kNever);
  ASSERT_TRUE(l.has_value()) << l.error().to_string();
  EXPECT_EQ(l->members, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(l->left_out.empty());
  const auto& t = std::get<Turned>(l->cameras.model);
  EXPECT_NEAR(t.focal, 900, 27);
  // Spans of about 307 by 50 degrees.
  EXPECT_EQ(t.surface, Surface::Cylinder);
  for (std::size_t k = 0; k + 1 < 6; ++k) {
    const Mat3 est = geometry::multiply(t.rotations[k + 1], geometry::transpose(t.rotations[k]));
    const Mat3 truth = geometry::multiply(geometry::transpose(p.cameras[k + 1]), p.cameras[k]);
    EXPECT_LT(angle_of(geometry::multiply(est, geometry::transpose(truth))), 0.3) << k;
  }
  // The world the layout chose differs from the true one by a turn about
  // the vertical only: its y axis is the true y axis.
  for (std::size_t k = 0; k < 6; ++k) {
    const Mat3 g = geometry::multiply(p.cameras[k], t.rotations[k]);  // (true R)^T x estimated R
    EXPECT_GT(g[4], std::cos(0.5 * kDeg)) << k;
  }
  // The reference's centre lands near the canvas's, one pixel a pixel.
  EXPECT_NEAR(l->unit, 1 / t.focal, 1e-12);
  // 5 x 48 degrees plus one view's 67.35, on a cylinder of radius f.
  EXPECT_NEAR(static_cast<double>(l->width), (240 + 67.35) * kDeg * t.focal, 0.02 * 4828);
}

TEST(PanoramaGroundTruth, LargeViewsAreSolvedAtTheirOwnResolution) {
  // Views found on copies halved once and twice: their matched points are
  // placed again on the views' own pixels, so the cameras come out as they
  // would from features found there. The same on one thread and on many
  // (checked on the smaller views, to keep the test short).
  struct Case { std::size_t w, h; std::uint32_t level; };
  for (const Case& c : {Case{1700, 600, 1}, Case{3300, 1100, 2}}) {
    const double f = 0.75 * static_cast<double>(c.w);
    std::vector<Mat3> cameras;
    std::vector<Img> views;
    for (std::size_t k = 0; k < 3; ++k) {
      cameras.push_back(test::panorama_camera(k));
      views.push_back(view(cameras.back(), c.w, c.h, f));
    }
    Result<Layout> many = std::unexpected(Error::message("")), one = many;
    parallel::with_threads(16, [&] { many = lay_out(loader(views), 3, false, Projection::Auto, 1, recorder(nullptr), kNever); });
    ASSERT_TRUE(many.has_value()) << many.error().to_string();
    ASSERT_EQ(many->members.size(), 3u);
    EXPECT_EQ(many->frames[0].level, c.level);
    const auto& t = std::get<Turned>(many->cameras.model);
    const double focal = t.focal * std::ldexp(1.0, static_cast<int>(c.level));
    // Found on the halved copies alone, the focal length was 0.2 to 0.7 %
    // off and the turns a tenth of a degree and more.
    EXPECT_NEAR(focal / f, 1, 5e-4) << c.w;
    for (std::size_t k = 0; k + 1 < 3; ++k) {
      const Mat3 est = geometry::multiply(t.rotations[k + 1], geometry::transpose(t.rotations[k]));
      const Mat3 truth = geometry::multiply(geometry::transpose(cameras[k + 1]), cameras[k]);
      EXPECT_LT(angle_of(geometry::multiply(est, geometry::transpose(truth))), 0.01) << c.w << " " << k;
    }
    if (c.level != 1) continue;
    parallel::with_threads(1, [&] { one = lay_out(loader(views), 3, false, Projection::Auto, 1, recorder(nullptr), kNever); });
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(std::get<Turned>(one->cameras.model).rotations, t.rotations);
    EXPECT_EQ(std::get<Turned>(one->cameras.model).focal, t.focal);
  }
}

TEST(PanoramaGroundTruth, MosaicPiecesLandWhereTheyWereCut) {
  std::vector<Img> frames;
  for (const Piece& piece : kPieces) frames.push_back(crop(piece, 1200, 900));
  auto l = lay_out(loader(frames), 3, true, Projection::Auto, 10, recorder(nullptr), kNever);
  ASSERT_TRUE(l.has_value()) << l.error().to_string();
  ASSERT_EQ(l->members.size(), 3u);
  const auto& h = std::get<Flat>(l->cameras.model).homographies;
  std::size_t ref = 3;
  for (std::size_t i = 0; i < 3; ++i)
    if (h[i] == kId) ref = i;
  ASSERT_EQ(ref, 1u);  // linked to both others
  const Piece& r = kPieces[ref];
  const double co = std::cos(r.angle * kDeg), si = std::sin(r.angle * kDeg);
  for (std::size_t i = 0; i < 3; ++i) {
    // Where frame i's centre lands on the canvas, by the layout and by the cut.
    const Point got = geometry::apply(h[i], {0, 0});
    const Point s = on_sheet(kPieces[i], {0, 0});
    const Point want{co * (s.x - r.cx) + si * (s.y - r.cy), -si * (s.x - r.cx) + co * (s.y - r.cy)};
    EXPECT_LT(std::hypot(got.x - want.x, got.y - want.y), 0.5) << i;
  }

  // Stitched without evening, the picture is the sheet.
  Settings plain;
  plain.even_exposure = false;
  auto out = stitch(loader(frames), 3, true, plain, 10, recorder(nullptr), kNever);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  const Img& img = out->image;
  EXPECT_EQ(img.width, l->width);
  double err = 0, n = 0;
  for (std::size_t y = 0; y < img.height; y += 3)
    for (std::size_t x = 0; x < img.width; x += 3) {
      const Point s = on_sheet(kPieces[ref], {l->origin.x + x * l->scale, l->origin.y + y * l->scale});
      if (s.x < 150 || s.x > 2850 || s.y < 150 || s.y > 850) continue;
      for (int c = 0; c < 3; ++c) err += std::fabs(img.px(x, y)[c] - merge::encode(test::sheet(s.x, s.y, c)));
      n += 3;
    }
  ASSERT_GT(n, 100000);
  EXPECT_LT(err / n, 0.01);
  ASSERT_TRUE(out->crop.has_value());
  EXPECT_GT(out->crop->width * out->crop->height, 0.8f);
}

TEST(PanoramaGroundTruth, ADarkenedPieceIsEvenedAcrossTheSeam) {
  std::vector<Img> frames;
  for (int k = 0; k < 3; ++k) frames.push_back(crop(kPieces[k], 1200, 900, k == 2 ? 0.6 : 1.0));
  auto l = lay_out(loader(frames), 3, true, Projection::Auto, 1, recorder(nullptr), kNever);
  ASSERT_TRUE(l.has_value()) << l.error().to_string();
  const auto& h = std::get<Flat>(l->cameras.model).homographies;
  std::size_t ref = 0;
  for (std::size_t i = 0; i < 3; ++i)
    if (h[i] == kId) ref = i;
  // Picture over sheet in linear light, right of the seam between pieces 1
  // and 2 (sheet x 1925) over left of it, each band well inside one piece.
  const auto ratio = [&](bool even, const Banding& banding) {
    Settings s;
    s.even_exposure = even;
    auto out = stitch(loader(frames), 3, true, s, 1, recorder(nullptr), kNever, banding);
    EXPECT_TRUE(out.has_value());
    if (!out) return 0.0;
    EXPECT_EQ(out->image.width, l->width);
    double pic[2] = {0, 0}, truth[2] = {0, 0};
    for (std::size_t y = 0; y < out->image.height; ++y)
      for (std::size_t x = 0; x < out->image.width; ++x) {
        const Point p = on_sheet(kPieces[ref], {l->origin.x + x * l->scale, l->origin.y + y * l->scale});
        const int band = p.x > 1550 && p.x < 1750 ? 0 : p.x > 2100 && p.x < 2300 ? 1 : -1;
        if (band < 0 || p.y < 200 || p.y > 800) continue;
        const float* px = out->image.px(x, y);
        const float lin[3] = {merge::decode(px[0]), merge::decode(px[1]), merge::decode(px[2])};
        const float sheet[3] = {test::sheet(p.x, p.y, 0), test::sheet(p.x, p.y, 1), test::sheet(p.x, p.y, 2)};
        pic[band] += luma::rec709(lin);
        truth[band] += luma::rec709(sheet);
      }
    return (pic[1] / truth[1]) / (pic[0] / truth[0]);
  };
  // Whole, and in bands of 48 rows (the canvas is about 1700 x 570).
  for (const Banding& banding : {Banding{}, Banding{0, 48}}) {
    const double off = ratio(false, banding), on = ratio(true, banding);
    EXPECT_NEAR(off, 0.6, 0.03) << banding.band_rows;
    EXPECT_GT(on, off + 0.1) << banding.band_rows;
    EXPECT_LT(on, 1.05) << banding.band_rows;
  }
}

TEST(PanoramaGroundTruth, SpreadIsTheStepAlongAsAFractionOfTheWidth) {
  const Panorama& p = panorama();
  // Where each view's centre lies in the next, over the width.
  std::vector<std::optional<double>> truth;
  for (std::size_t k = 0; k + 1 < 6; ++k) {
    const Mat3 m = geometry::multiply(geometry::transpose(p.cameras[k + 1]), p.cameras[k]);
    truth.push_back(std::hypot(900 * m[2] / m[8], 900 * m[5] / m[8]) / 1200);
  }
  const auto got = spread(p.views);
  ASSERT_TRUE(got.has_value());
  EXPECT_NEAR(*got, *median_step(truth), 0.01);

  std::vector<Img> pieces;
  for (const Piece& piece : kPieces) pieces.push_back(crop(piece, 1200, 900));
  const auto flat = spread(pieces);
  ASSERT_TRUE(flat.has_value());
  EXPECT_NEAR(*flat, 850.0 / 1200, 0.01);
  const std::vector<Img> same{pieces[0], pieces[0]};
  EXPECT_NEAR(spread(same).value_or(1), 0.0, 0.002);
  const Img blank(300, 200, 3, std::vector<float>(300 * 200 * 3, 0.5f));
  EXPECT_FALSE(spread(std::vector<Img>{blank, blank}).has_value());
  EXPECT_FALSE(spread(std::vector<Img>{pieces[0]}).has_value());
}

TEST(PanoramaSpread, ALongSetIsTheMedianOfEveryNeighbouringPair) {
  // Frames go a window at a time; the pairs that cross from one window to
  // the next (63 to 64, 127 to 128) are the ones the median turns on here:
  // 65 pairs of a frame and itself (a step of about 0), 64 of two frames
  // 100 pixels apart (about 0.31). Losing either crossing pair, or pairing
  // it with another frame, would make it 0.31 or 1.
  const Img a = crop({650, 500, 0}, 320, 240), b = crop({750, 500, 0}, 320, 240);
  std::vector<const Img*> frames(65, &a);
  for (std::size_t k = 65; k < 128; ++k) frames.push_back((k - 64) % 2 ? &b : &a);
  frames.push_back(&b);
  frames.push_back(&a);
  ASSERT_EQ(frames.size(), 130u);
  const auto pair = [](const Img& x, const Img& y) { return spread(std::vector<Img>{x, y}); };
  const auto aa = pair(a, a), ab = pair(a, b), ba = pair(b, a), bb = pair(b, b);
  ASSERT_TRUE(aa && ab && ba && bb);
  EXPECT_LT(*aa, 0.01);
  EXPECT_NEAR(*ab, 100.0 / 320, 0.01);
  std::vector<std::optional<double>> steps;
  for (std::size_t k = 0; k + 1 < frames.size(); ++k) {
    const bool from_a = frames[k] == &a, to_a = frames[k + 1] == &a;
    steps.push_back(from_a ? (to_a ? aa : ab) : (to_a ? ba : bb));
  }
  const auto want = median_step(steps);
  ASSERT_TRUE(want.has_value());
  EXPECT_LT(*want, 0.01);

  std::atomic<std::size_t> furthest = 0;
  const auto reach = [&](std::size_t i) {
    std::size_t seen = furthest.load();
    while (i > seen && !furthest.compare_exchange_weak(seen, i)) {
    }
  };
  const auto got = spread(frames.size(), [&](std::size_t i) -> Result<Img> {
    reach(i);
    return *frames[i];
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);

  // A frame that cannot be loaded ends it within its window: nothing past
  // that window is read.
  furthest = 0;
  const auto failed = spread(frames.size(), [&](std::size_t i) -> Result<Img> {
    reach(i);
    if (i == 70) return std::unexpected(Error::message("gone"));
    return *frames[i];
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "gone");
  EXPECT_LT(furthest.load(), 128u);
}

TEST(PanoramaSpread, AVeryLongSetIsTheMedianOfAnEvenSampleOfItsPairsAndLoadsOnlyTheirFrames) {
  // 1,000 frames, all the same but the second of each sampled pair, a step
  // of about 0.31 from the first: the sampled pairs all step, every other
  // pair but the ones leaving those frames does not. A median over every
  // pair would be about 0; over the sample it is the step.
  const Img a = crop({650, 500, 0}, 320, 240), b = crop({750, 500, 0}, 320, 240);
  constexpr std::size_t kFrames = 1000, kPairs = 64;
  const std::vector<std::size_t> starts = evenly_spread(kFrames - 1, kPairs);
  ASSERT_EQ(starts.size(), kPairs);
  std::vector<const Img*> frames(kFrames, &a);
  for (const std::size_t p : starts) frames[p + 1] = &b;
  std::set<std::size_t> needed;
  for (const std::size_t p : starts) needed.insert({p, p + 1});

  std::mutex m;
  std::multiset<std::size_t> loaded;
  const auto load = [&](std::size_t i) -> Result<Img> {
    std::lock_guard lock(m);
    loaded.insert(i);
    return *frames[i];
  };
  const auto got = spread(kFrames, load, kPairs);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_NEAR(**got, 100.0 / 320, 0.01);
  // Each frame of the sample once, and none besides.
  EXPECT_EQ(std::set<std::size_t>(loaded.begin(), loaded.end()), needed);
  EXPECT_EQ(loaded.size(), needed.size());

  // A bound at or past the pairs there are is every pair.
  std::vector<Img> few;
  for (const std::size_t k : {0, 1, 1, 0, 1}) few.push_back(k ? b : a);
  const auto all = spread(few);
  const auto loaded_few = [&](std::size_t i) -> Result<Img> { return few[i]; };
  EXPECT_EQ(spread(few.size(), loaded_few, 4).value(), all);
  EXPECT_EQ(spread(few.size(), loaded_few, 99).value(), all);
}

TEST(PanoramaSpread, MedianOfTheSteps) {
  using S = std::vector<std::optional<double>>;
  struct Case { S steps; std::optional<double> want; };
  for (const Case& c : {Case{{}, std::nullopt}, {{std::nullopt}, std::nullopt}, {{0.2, std::nullopt}, 1.0},
                        {{0.30, 0.35, std::nullopt}, 0.35}, {{0.4, 0.1, 0.3}, 0.3}, {{0.25}, 0.25}})
    EXPECT_EQ(median_step(c.steps), c.want);
}

// ------------------------------------------------------------ the stitch as a whole

// Three small overlapping pieces and one of somewhere else.
std::vector<Img> small_set() {
  std::vector<Img> f;
  for (const Piece& p : {Piece{300, 300, 0}, Piece{580, 300, 3}, Piece{860, 300, -2}}) f.push_back(crop(p, 400, 300));
  f.insert(f.begin() + 1, crop({20000, 9000, 30}, 400, 300));
  return f;
}

TEST(PanoramaStitch, ProgressLeftOutAndCancellation) {
  const std::vector<Img> frames = small_set();
  Calls run;
  auto out = stitch(loader(frames, &run), 4, true, {}, 10, recorder(&run), kNever);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->used, (std::vector<std::size_t>{0, 2, 3}));
  ASSERT_EQ(out->left_out.size(), 1u);
  EXPECT_EQ(out->left_out[0], (std::pair<std::size_t, std::string>{1, "shares too little with the others"}));
  using P = std::tuple<std::string, std::size_t, std::size_t>;
  EXPECT_EQ(run.progress, (std::vector<P>{{"Finding shared points", 1, 8}, {"Finding shared points", 2, 8},
                                          {"Finding shared points", 3, 8}, {"Finding shared points", 4, 8},
                                          {"Blending", 5, 8}, {"Blending", 6, 8}, {"Blending", 7, 8}}));
  EXPECT_EQ(run.loads, (std::vector<std::size_t>{0, 1, 2, 3, 0, 2, 3}));

  // Cancelled after the k-th member's blend: no further frame is loaded.
  for (std::size_t k = 0; k < 2; ++k) {
    Calls r;
    std::atomic<bool> stop{false};
    auto cut = stitch(
        loader(frames, &r), 4, true, {}, 10,
        [&](std::string_view s, std::size_t d, std::size_t) {
          if (s == "Blending" && d == 5 + k) stop = true;
        },
        [&] { return stop.load(); });
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().to_string(), "cancelled");
    EXPECT_EQ(r.loads.size(), 4 + k + 1) << k;
  }
  // Cancelled just after the layout is made, before the first member's
  // blend: the cancel answers the first poll that comes after all of the
  // layout's own (counted on an uncancelled run up to the first member's
  // load), so the layout runs to its end and no member is loaded again.
  std::atomic<std::size_t> polls{0};  // the pairs are linked on pool threads
  std::size_t polls_before_blend = 0;
  Calls full;
  auto counted = stitch(
      [&](std::size_t i) -> Result<Img> {
        if (full.loads.size() == 4) polls_before_blend = polls;
        full.loads.push_back(i);
        return frames[i];
      },
      4, true, {}, 10, recorder(nullptr), [&] {
        ++polls;
        return false;
      });
  ASSERT_TRUE(counted.has_value());
  ASSERT_GT(polls_before_blend, 4u);
  {
    Calls r;
    std::atomic<std::size_t> n{0};
    auto cut = stitch(loader(frames, &r), 4, true, {}, 10, recorder(&r), [&] { return ++n >= polls_before_blend; });
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().to_string(), "cancelled");
    EXPECT_EQ(n.load(), polls_before_blend);
    EXPECT_EQ(r.loads, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_EQ(r.progress.size(), 4u);
    EXPECT_EQ(std::get<0>(r.progress.back()), "Finding shared points");
  }
  // Cancelled while the frames are prepared.
  Calls r;
  auto early = stitch(loader(frames, &r), 4, true, {}, 10, recorder(nullptr), [&] { return r.loads.size() >= 2; });
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().to_string(), "cancelled");
  EXPECT_EQ(r.loads.size(), 2u);
  // A failed load is returned unchanged.
  auto bad = stitch([&](std::size_t i) -> Result<Img> {
    if (i == 2) return std::unexpected(Error::message("gone"));
    return frames[i];
  }, 4, true, {}, 10, recorder(nullptr), kNever);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "gone");
}

TEST(PanoramaStitch, SameBitsOnOneAndManyThreads) {
  const std::vector<Img> frames = small_set();
  Result<Outcome> one = std::unexpected(Error::message("")), many = std::unexpected(Error::message(""));
  parallel::with_threads(1, [&] { one = stitch(loader(frames), 4, true, {}, 10, recorder(nullptr), kNever); });
  parallel::with_threads(16, [&] { many = stitch(loader(frames), 4, true, {}, 10, recorder(nullptr), kNever); });
  ASSERT_TRUE(one.has_value() && many.has_value());
  EXPECT_EQ(one->image, many->image);
  EXPECT_EQ(one->crop, many->crop);
}

TEST(PanoramaStitch, CanvasPixelsNoFrameReachesAreBlack) {
  const std::vector<Img> frames = small_set();
  Settings s;
  s.crop = false;
  auto out = stitch(loader(frames), 4, true, s, 10, recorder(nullptr), kNever);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->crop.has_value());
  // The turned middle piece reaches above the first, whose top left corner
  // is the canvas's left edge: the canvas corner is no frame's.
  const Img& img = out->image;
  EXPECT_EQ(img.px(0, 0)[0] + img.px(0, 0)[1] + img.px(0, 0)[2], 0.0f);
  const float* mid = img.px(img.width / 2, img.height / 2);
  EXPECT_GT(mid[0] + mid[1] + mid[2], 0.05f);
}

// The largest and the mean difference of two pictures of one size.
std::pair<float, double> difference(const Img& a, const Img& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  if (a.data.size() != b.data.size()) return {1.0f, 1.0};
  float most = 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.data.size(); ++i) {
    const float d = std::fabs(a.data[i] - b.data[i]);
    most = std::max(most, d);
    sum += d;
  }
  return {most, sum / static_cast<double>(a.data.size())};
}

TEST(PanoramaStitch, BandsGiveTheWholeBlendWithoutJoins) {
  std::vector<Img> frames;
  for (const Piece& piece : kPieces) frames.push_back(crop(piece, 1200, 900));
  auto whole = stitch(loader(frames), 3, true, {}, 10, recorder(nullptr), kNever);
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  const std::size_t W = whole->image.width, H = whole->image.height;
  ASSERT_GT(W * H, 2'000'000u);  // the whole blend has 6 levels here, 2 of them coarse in bands

  // Rows come in order, each band's once, the canvas wide.
  std::vector<std::size_t> starts;
  std::size_t next = 0;
  const RowSink check = [&](Img rows, std::size_t y0, const Stitched& head) -> Result<void> {
    EXPECT_EQ(head.used, whole->used);
    EXPECT_EQ(y0, next);
    EXPECT_EQ(rows.width, W);
    EXPECT_EQ(rows.channels, 3u);
    starts.push_back(y0);
    next = y0 + rows.height;
    return {};
  };
  auto streamed = stitch_rows(loader(frames), 3, true, {}, 10, recorder(nullptr), kNever, check, Banding{0, 100});
  ASSERT_TRUE(streamed.has_value()) << streamed.error().to_string();
  EXPECT_EQ(next, H);
  EXPECT_EQ(streamed->width, W);
  EXPECT_EQ(streamed->height, H);
  EXPECT_EQ(starts.size(), (H + 111) / 112);  // 100 rows rounded up to whole pixels of level 4
  EXPECT_EQ(streamed->crop, whole->crop);

  // Two splits into bands agree but for rounding: nothing marks where a
  // band ends. Against the whole blend only the coarse levels differ (they
  // come from frames reduced before the warp, not after it): a little, and
  // nowhere much.
  auto narrow = stitch(loader(frames), 3, true, {}, 10, recorder(nullptr), kNever, Banding{0, 48});
  auto wide = stitch(loader(frames), 3, true, {}, 10, recorder(nullptr), kNever, Banding{0, 208});
  ASSERT_TRUE(narrow.has_value() && wide.has_value());
  const auto [joins, joins_mean] = difference(narrow->image, wide->image);
  EXPECT_LT(joins, 1.0f / 4096) << joins_mean;
  const auto [most, mean] = difference(narrow->image, whole->image);
  EXPECT_LT(mean, 0.001);
  EXPECT_LT(most, 0.05f);  // at the canvas's uncovered corners
  // 32 pixels or more inside the covered canvas.
  const auto lit = [&](long x, long y) {
    if (x < 0 || y < 0 || x >= static_cast<long>(W) || y >= static_cast<long>(H)) return false;
    const float* q = whole->image.px(static_cast<std::size_t>(x), static_cast<std::size_t>(y));
    return q[0] + q[1] + q[2] > 0;
  };
  float inner = 0;
  for (long y = 0; y < static_cast<long>(H); y += 2)
    for (long x = 0; x < static_cast<long>(W); x += 2) {
      bool inside = true;
      for (long dy : {-32L, 0L, 32L})
        for (long dx : {-32L, 0L, 32L}) inside = inside && lit(x + dx, y + dy);
      if (!inside) continue;
      const float *a = narrow->image.px(static_cast<std::size_t>(x), static_cast<std::size_t>(y)),
                  *b = whole->image.px(static_cast<std::size_t>(x), static_cast<std::size_t>(y));
      for (int c = 0; c < 3; ++c) inner = std::max(inner, std::fabs(a[c] - b[c]));
    }
  EXPECT_LT(inner, 0.01f);

  // Uncovered canvas pixels stay black in bands too.
  const Img& img = narrow->image;
  for (std::size_t y = 0; y < H; ++y)
    for (std::size_t x = 0; x < W; x += 7) {
      const float* a = whole->image.px(x, y);
      const float* b = img.px(x, y);
      if (a[0] + a[1] + a[2] == 0.0f) {
        ASSERT_EQ(b[0] + b[1] + b[2], 0.0f) << x << "," << y;
      }
    }
}

TEST(PanoramaStitch, BandsStopOnCancellationAndOnTheSinksError) {
  const std::vector<Img> frames = small_set();
  // Cancelled after the first band: nothing more is handed on.
  std::size_t bands = 0;
  bool stop = false;
  const RowSink count = [&](Img, std::size_t, const Stitched&) -> Result<void> {
    ++bands;
    stop = true;
    return {};
  };
  auto cut = stitch_rows(loader(frames), 4, true, {}, 10, recorder(nullptr), [&] { return stop; }, count, Banding{0, 16});
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().to_string(), "cancelled");
  EXPECT_EQ(bands, 1u);
  // The sink's failure ends the stitch with it.
  std::size_t calls = 0;
  const RowSink full = [&](Img, std::size_t, const Stitched&) -> Result<void> {
    ++calls;
    return std::unexpected(Error::message("disk full"));
  };
  auto failed = stitch_rows(loader(frames), 4, true, {}, 10, recorder(nullptr), kNever, full, Banding{0, 16});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "disk full");
  EXPECT_EQ(calls, 1u);
  // Progress runs on to the members' last position, never backwards.
  Calls run;
  auto done = stitch(loader(frames, &run), 4, true, {}, 10, recorder(&run), kNever, Banding{0, 16});
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(run.loads, (std::vector<std::size_t>{0, 1, 2, 3, 0, 2, 3}));
  std::size_t last = 0;
  for (const auto& [stage, d, total] : run.progress) {
    EXPECT_GE(d, last);
    EXPECT_EQ(total, 8u);
    last = d;
  }
  EXPECT_EQ(last, 7u);
}

}  // namespace
}  // namespace lx_image::stack::panorama
