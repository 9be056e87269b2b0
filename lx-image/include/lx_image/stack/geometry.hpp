// The small numerical toolkit of panorama work: homographies from point
// correspondences (normalised DLT, and RANSAC with a seeded generator), a
// dense linear solver, a Levenberg-Marquardt minimiser with a numerical
// Jacobian, the eigen-decomposition of a symmetric 3 x 3 matrix, the
// nearest rotation, the rotation vector and the focal lengths implied by a
// rotating camera's homography. Pure and deterministic; failure is an
// absent result.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace lx_image::stack::geometry {

struct Point {
  double x = 0, y = 0;
};
struct Correspondence {
  Point p, q;  // p in the first image, q in the second
};
using Homography = std::array<double, 9>;  // row-major, h8 = 1
using Mat3 = std::array<double, 9>;        // row-major

Mat3 multiply(const Mat3& a, const Mat3& b);
double determinant(const Mat3& m);
// The adjugate over the determinant; nothing when |det| < 1e-300.
std::optional<Mat3> inverse(const Mat3& m);
Mat3 transpose(const Mat3& m);
// (h0 x + h1 y + h2, h3 x + h4 y + h5) / (h6 x + h7 y + h8).
Point apply(const Homography& h, Point p);

std::optional<Homography> fit_homography(std::span<const Correspondence> pairs);
// The model with the most inliers (squared distance strictly below t^2),
// refitted twice on its inliers; inliers ascending.
std::optional<std::pair<Homography, std::vector<std::size_t>>> ransac_homography(std::span<const Correspondence> pairs,
                                                                                  double t);
// Gaussian elimination with partial pivoting; nothing when a pivot is below 1e-14.
std::optional<std::vector<double>> solve(std::vector<double> a, std::vector<double> b, std::size_t n);

using Residuals = std::function<std::vector<double>(std::span<const double>)>;
// Minimises the sum of squared residuals over `params` (changed in place);
// returns the RMS residual at the returned parameters. The residual function
// is called from several pool threads at once while the Jacobian is built.
// Without `bounded` the Jacobian is taken by forward differences of a
// millionth and the parameters are free.
struct Bounded {
  // One per parameter, all three: the parameters stay in [lo, hi], and the
  // Jacobian is taken by central differences `step` wide each way (cut at
  // the bounds), for residuals that move in steps such as values rounded
  // to code values.
  std::span<const double> step, lo, hi;
  double damping = 0.001;  // the first step's (otherwise 0.001)
};
double levenberg_marquardt(std::vector<double>& params, const Residuals& residuals, std::size_t iterations,
                           const std::function<bool()>& stop, const Bounded& bounded = {});

struct Eigen {
  std::array<double, 3> values;              // ascending
  std::array<std::array<double, 3>, 3> vectors;  // unit vector of each value
};
Eigen symmetric_eigen(const Mat3& m);
Mat3 nearest_rotation(const Mat3& m);
std::array<double, 3> rotation_vector(const Mat3& r);
std::pair<std::optional<double>, std::optional<double>> focals_from_homography(const Homography& h);

}  // namespace lx_image::stack::geometry
