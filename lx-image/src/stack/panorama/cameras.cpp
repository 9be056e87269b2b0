// The two camera models of a panorama layout and their estimation: see
// lx_image/stack/panorama.hpp.
#include <algorithm>
#include <cmath>
#include <limits>

#include "lx_image/numeric.hpp"
#include "lx_image/stack/panorama.hpp"

namespace lx_image::stack::panorama {

namespace {

constexpr Mat3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr std::size_t kIterations = 60;

using Vec3 = std::array<double, 3>;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// Rotations here take world directions to camera directions, so row r of one is that camera's axis
// r written in world coordinates: 0 horizontal, 1 vertical, 2 viewing.
Vec3 row(const Mat3& m, int r) { return {m[r * 3], m[r * 3 + 1], m[r * 3 + 2]}; }
// Rᵀ v.
Vec3 back(const Mat3& r, const Vec3& v) {
  return {r[0] * v[0] + r[3] * v[1] + r[6] * v[2], r[1] * v[0] + r[4] * v[1] + r[7] * v[2],
          r[2] * v[0] + r[5] * v[1] + r[8] * v[2]};
}

std::optional<Point> on_surface(Surface s, const Vec3& d) {
  const double X = d[0], Y = d[1], Z = d[2];
  switch (s) {
    case Surface::Plane:
      // Written as a negated comparison so that a NaN depth is rejected along with directions
      // beside or behind the plane.
      if (!(Z > 1e-6)) return std::nullopt;
      return Point{X / Z, Y / Z};
    case Surface::Cylinder: {
      const double r = std::sqrt(X * X + Z * Z);
      if (!(r > 1e-9)) return std::nullopt;
      return Point{std::atan2(X, Z), Y / r};
    }
    case Surface::Sphere: {
      const double len = std::sqrt(X * X + Y * Y + Z * Z);
      // Rounding can push Y / len just past 1, where asin would give NaN, hence the clamp.
      return Point{std::atan2(X, Z), std::asin(std::clamp(Y / len, -1.0, 1.0))};
    }
  }
  return std::nullopt;
}

// Rodrigues' formula, with the first-order form for tiny angles.
Mat3 rotation_of(const double* v) {
  const double theta = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  // The general form divides by theta, so a zero vector, the usual value for an unturned frame,
  // has to leave here.
  if (theta < 1e-12) return {1, -v[2], v[1], v[2], 1, -v[0], -v[1], v[0], 1};
  const double kx = v[0] / theta, ky = v[1] / theta, kz = v[2] / theta;
  const double c = std::cos(theta), s = std::sin(theta), t = 1 - c;
  return {c + t * kx * kx,      t * kx * ky - s * kz, t * kx * kz + s * ky,
          t * ky * kx + s * kz, c + t * ky * ky,      t * ky * kz - s * kx,
          t * kz * kx - s * ky, t * kz * ky + s * kx, c + t * kz * kz};
}

// The frames placed besides the reference, ascending.
std::vector<std::size_t> others(const Tree& tree) {
  std::vector<std::size_t> out;
  for (std::size_t m : tree.members)
    if (m != tree.reference) out.push_back(m);
  return out;
}

// Every member link's refinement correspondences, link after link.
struct Sampled {
  // Frame indices: in each pair p is a point of frame a and q its match in frame b.
  std::size_t a, b;
  std::vector<Correspondence> pairs;
};
std::vector<Sampled> sampled_links(const Tree& tree) {
  std::vector<Sampled> out;
  // Sampling happens once, before refinement, so every residual evaluation sees the same points in
  // the same order.
  for (const Link& l : tree.links) out.push_back({l.a, l.b, sample(l.pairs)});
  return out;
}

std::size_t residual_count(const std::vector<Sampled>& links) {
  std::size_t n = 0;
  for (const auto& l : links) n += 2 * l.pairs.size();
  return n;
}

}  // namespace

// Within 2 units a residual passes unchanged; beyond that its squared length becomes 2 * len
// instead of len squared, so a bad match pulls linearly. For (6, 8), len is 10 and k is 0.447,
// giving about (2.68, 3.58), whose square sum is 20 rather than 100. The two forms meet at len 2,
// where both give 4.
std::pair<double, double> robust(double rx, double ry) {
  const double len = std::hypot(rx, ry);
  if (!(len > 2)) return {rx, ry};
  const double k = std::sqrt(2 / len);
  return {rx * k, ry * k};
}

double choose_focal(std::vector<double> candidates, double fallback) {
  if (candidates.empty()) return fallback;
  // Plain < is no valid sort order once a NaN is present, so the comparison goes through
  // integer-like keys from total_key.
  std::sort(candidates.begin(), candidates.end(),
            [](double a, double b) { return num::total_key(a) < num::total_key(b); });
  // With an even count this takes the upper of the two middle values: 800, 1000, 1200, 5000 gives
  // 1200. One wild estimate therefore cannot drag the result.
  const double f = candidates[candidates.size() / 2];
  return std::isfinite(f) && f > 0 ? f : fallback;
}

// dl and dp are the longitude and latitude spans in radians; the constants are 100, 80 and 150
// degrees. A span of 120 by 60 degrees gives a cylinder under Auto but stays a plane under Flat.
// Under Auto a NaN span counts as too wide for a plane.
Surface choose_surface(Projection projection, double dl, double dp) {
  constexpr double k100 = 1.7453292519943295, k80 = 1.3962634015954636, k150 = 2.6179938779914944;
  const auto flat_rule = [&] { return dl >= k150 || dp >= k150 ? Surface::Cylinder : Surface::Plane; };
  switch (projection) {
    case Projection::Sphere: return Surface::Sphere;
    case Projection::Cylinder: return Surface::Cylinder;
    case Projection::Flat: return flat_rule();
    case Projection::Auto:
      if (dl >= k100 || dp >= k80 || std::isnan(dl) || std::isnan(dp))
        return dp >= k100 || std::isnan(dp) ? Surface::Sphere : Surface::Cylinder;
      return flat_rule();
  }
  return Surface::Plane;
}

// Maps a centred pixel of frame i to the layout surface. The flat model answers in the reference
// frame's pixels, the turned one in angles or focal-length units. No value means the point has no
// image there.
std::optional<Point> Cameras::forward(std::size_t i, double x, double y) const {
  if (const auto* f = std::get_if<Flat>(&model)) {
    const Mat3& h = f->homographies[i];
    const double w = h[6] * x + h[7] * y + h[8];
    // The matrices are scaled to h[8] = 1, so w is 1 at the frame's centre and a point at or past
    // the horizon shows up as w near or below zero.
    if (!(w > 1e-9)) return std::nullopt;
    return Point{(h[0] * x + h[1] * y + h[2]) / w, (h[3] * x + h[4] * y + h[5]) / w};
  }
  const auto& t = std::get<Turned>(model);
  return on_surface(t.surface, back(t.rotations[i], {x / t.focal, y / t.focal, 1}));
}

Cameras flat(const Tree& tree, const Cancelled& cancelled) {
  const std::size_t n = tree.frames.size();
  std::vector<Mat3> hom(n, kIdentity);
  // Each step reads its parent's matrix, so steps must list a parent before its children.
  for (const Step& s : tree.steps) {
    const auto inv = geometry::inverse(s.h);
    if (!inv) continue;
    // s.h takes parent coordinates to child coordinates; its inverse followed by the parent's
    // matrix takes the child straight to the reference.
    Mat3 h = geometry::multiply(hom[s.parent], *inv);
    const double d = h[8];
    for (double& v : h) v /= d;
    hom[s.child] = h;
  }
  const std::vector<std::size_t> free = others(tree);
  std::vector<double> params;
  // Eight numbers per frame, as the ninth is fixed at 1. The reference is left out, which pins the
  // layout; otherwise all frames could drift or shrink together.
  for (std::size_t f : free) params.insert(params.end(), hom[f].begin(), hom[f].begin() + 8);
  const std::vector<Sampled> links = sampled_links(tree);
  const std::size_t m = residual_count(links);

  // Called from several pool threads at once: it reads only its inputs.
  const auto rebuild = [&](std::span<const double> p) {
    // Starting from a copy keeps the matrices of frames that have no parameters.
    std::vector<Mat3> h = hom;
    for (std::size_t k = 0; k < free.size(); ++k) {
      std::copy(p.begin() + 8 * k, p.begin() + 8 * k + 8, h[free[k]].begin());
      h[free[k]][8] = 1;
    }
    return h;
  };
  const geometry::Residuals residuals = [&](std::span<const double> p) {
    const std::vector<Mat3> h = rebuild(p);
    std::vector<double> r;
    r.reserve(m);
    for (const Sampled& l : links)
      for (const Correspondence& c : l.pairs) {
        const Point pa = geometry::apply(h[l.a], c.p), pb = geometry::apply(h[l.b], c.q);
        const auto [rx, ry] = robust(pa.x - pb.x, pa.y - pb.y);
        r.push_back(rx);
        r.push_back(ry);
      }
    return r;
  };
  if (!params.empty() && m > 0) geometry::levenberg_marquardt(params, residuals, kIterations, cancelled);
  return Cameras{Flat{rebuild(params)}};
}

std::vector<Mat3> levelled(std::vector<Mat3> rotations, std::span<const std::size_t> members, std::size_t reference) {
  // The world's y axis becomes the direction most nearly square to every
  // member's horizontal axis, and the members' summed view looks along
  // longitude 0.
  Mat3 A{};
  Vec3 down{}, S{};
  for (std::size_t f : members) {
    const Vec3 x = row(rotations[f], 0), y = row(rotations[f], 1), z = row(rotations[f], 2);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) A[i * 3 + j] += x[i] * x[j];
      down[i] += y[i];
      S[i] += z[i];
    }
  }
  // A sums the outer products of the horizontal axes, so the eigenvector wanted is the one with
  // the smallest eigenvalue, expected at index 0.
  const geometry::Eigen e = geometry::symmetric_eigen(A);
  Vec3 u = e.vectors[0];
  // An eigenvector's sign is arbitrary; matching it to the summed vertical axes keeps the panorama
  // from coming out upside down.
  if (dot(u, down) < 0) u = {-u[0], -u[1], -u[2]};
  const auto square_to_u = [&](const Vec3& s) {
    const double k = dot(u, s);
    return Vec3{s[0] - k * u[0], s[1] - k * u[1], s[2] - k * u[2]};
  };
  Vec3 z = square_to_u(S);
  // Views around a full circle cancel out in S, leaving no direction to normalise, so the
  // reference's own view serves instead.
  if (std::sqrt(dot(z, z)) < 1e-6) z = square_to_u(row(rotations[reference], 2));
  const double zl = std::sqrt(dot(z, z));
  z = {z[0] / zl, z[1] / zl, z[2] / zl};
  const Vec3 x{u[1] * z[2] - u[2] * z[1], u[2] * z[0] - u[0] * z[2], u[0] * z[1] - u[1] * z[0]};
  const Mat3 B{x[0], u[0], z[0], x[1], u[1], z[1], x[2], u[2], z[2]};
  // Every rotation gets the same factor on the world side, so relative rotations between frames,
  // and with them the refined fit, do not change.
  for (Mat3& r : rotations) r = geometry::multiply(r, B);
  return rotations;
}

Cameras turned(const Tree& tree, Projection projection, const Cancelled& cancelled) {
  const std::size_t n = tree.frames.size();
  const FrameSize& ref = tree.frames[tree.reference];

  std::vector<double> candidates;
  for (const Link& l : tree.links) {
    const auto [f0, f1] = geometry::focals_from_homography(l.homography);
    if (f0 && f1) candidates.push_back(std::sqrt(*f0 * *f1));
  }
  const double fallback = 0.9 * static_cast<double>(std::max(ref.width, ref.height)) / std::ldexp(1.0, static_cast<int>(ref.level));
  const double f0 = choose_focal(std::move(candidates), fallback);

  std::vector<Mat3> rot(n, kIdentity);
  const Mat3 K{f0, 0, 0, 0, f0, 0, 0, 0, 1}, Kinv{1 / f0, 0, 0, 0, 1 / f0, 0, 0, 0, 1};
  for (const Step& s : tree.steps) {
    // For a camera that only turns, Kinv * H * K is the relative rotation up to scale, here
    // chained onto the parent's rotation.
    Mat3 M = geometry::multiply(geometry::multiply(geometry::multiply(Kinv, s.h), K), rot[s.parent]);
    const double d = geometry::determinant(M);
    if (std::fabs(d) > 1e-300) {
      // A homography's scale and sign are arbitrary; this brings the determinant to 1. For a
      // determinant of -8, k is -0.5 and the new determinant is -0.125 * -8 = 1.
      const double k = (d < 0 ? -1.0 : 1.0) / std::cbrt(std::fabs(d));
      for (double& v : M) v *= k;
    }
    rot[s.child] = geometry::nearest_rotation(M);
  }

  const std::vector<std::size_t> free = others(tree);
  std::vector<double> params;
  for (std::size_t f : free) {
    const auto v = geometry::rotation_vector(rot[f]);
    params.insert(params.end(), v.begin(), v.end());
  }
  // The focal length goes last, where the residuals read it with p.back(); its logarithm keeps it
  // positive whatever step the solver takes.
  params.push_back(std::log(f0));
  const std::vector<Sampled> links = sampled_links(tree);
  const std::size_t m = residual_count(links);

  const auto rebuild = [&](std::span<const double> p) {
    std::vector<Mat3> r = rot;
    for (std::size_t k = 0; k < free.size(); ++k) r[free[k]] = rotation_of(p.data() + 3 * k);
    return r;
  };
  const geometry::Residuals residuals = [&](std::span<const double> p) {
    const double f = std::exp(p.back());
    const std::vector<Mat3> r = rebuild(p);
    std::vector<double> out;
    out.reserve(m);
    for (const Sampled& l : links) {
      // Takes directions in frame a's camera to frame b's, so the error below is measured in
      // pixels of frame b.
      const Mat3 M = geometry::multiply(r[l.b], geometry::transpose(r[l.a]));
      for (const Correspondence& c : l.pairs) {
        const Vec3 v{c.p.x / f, c.p.y / f, 1};
        const double z = dot(row(M, 2), v);
        // A point that lands behind frame b still fills its two slots, keeping the residual count
        // constant, with a large fixed error; robust turns each 1000 into about 37.6.
        double rx = 1000, ry = 1000;
        if (z > 1e-6) {
          rx = f * dot(row(M, 0), v) / z - c.q.x;
          ry = f * dot(row(M, 1), v) / z - c.q.y;
        }
        const auto [a, b] = robust(rx, ry);
        out.push_back(a);
        out.push_back(b);
      }
    }
    return out;
  };
  if (m > 0) geometry::levenberg_marquardt(params, residuals, kIterations, cancelled);
  Turned cam;
  cam.focal = std::exp(params.back());
  cam.rotations = rebuild(params);

  // Levelling has to precede the span measurement: longitudes jump at 180 degrees, so a narrow
  // view facing that way would read as almost a full turn.
  cam.rotations = levelled(std::move(cam.rotations), tree.members, tree.reference);

  // The surface, from the spans the members reach on a sphere.
  Cameras sphere{Turned{cam.rotations, cam.focal, Surface::Sphere}};
  // If no point is reached the spans come out as minus infinity, which falls below every threshold
  // in choose_surface.
  double lo_l = std::numeric_limits<double>::infinity(), hi_l = -lo_l, lo_p = lo_l, hi_p = -lo_l;
  for (std::size_t f : tree.members) {
    const FrameSize& s = tree.frames[f];
    for (const Point& p : border(s.width, s.height, 16)) {
      const Point c = centred(s, p);
      const auto q = sphere.forward(f, c.x, c.y);
      if (!q) continue;
      lo_l = std::min(lo_l, q->x);
      hi_l = std::max(hi_l, q->x);
      lo_p = std::min(lo_p, q->y);
      hi_p = std::max(hi_p, q->y);
    }
  }
  cam.surface = choose_surface(projection, hi_l - lo_l, hi_p - lo_p);
  return Cameras{std::move(cam)};
}

}  // namespace lx_image::stack::panorama
