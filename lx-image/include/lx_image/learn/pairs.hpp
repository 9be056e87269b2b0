// Finding pairs of a source photograph and the finished picture made from
// it, by names and folders alone (no image is opened).
//
// A finished picture is recognised by sitting in another folder under its
// source's name (a finals folder, or any subfolder of the one tree), or by
// its name extending the source's (IMG_0042-Edit.jpg beside IMG_0042.CR3). A
// JPEG beside a RAW under exactly its name is the camera's rendering (the
// sibling), never the finished picture. Walks never follow links and stop
// 15 folder levels below the root.
//
// Walks are bounded (WalkLimits): in the entries they read and the time they
// take as well as in depth, and they stop when their caller cancels. A folder
// chosen by mistake (the whole disk) or on purpose (a tree that never ends)
// then costs seconds and an error saying so, never a thread for good.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lx_image/error.hpp"

namespace lx_image::learn::pairs {

struct PairCandidate {
  std::filesystem::path source;  // a RAW file, or a JPEG when there is no RAW
  std::filesystem::path finished;
  std::optional<std::filesystem::path> sibling_jpeg;  // the camera's JPEG beside the source
  bool operator==(const PairCandidate&) const = default;
};

inline constexpr std::size_t kMaxDepth = 15;
// A shoot of thousands of pairs is a few ten thousand entries; a folder of
// more than this is not one photographer's set of pairs.
inline constexpr std::size_t kMaxEntries = 250'000;
inline constexpr std::chrono::milliseconds kMaxWalkTime{15'000};

// What one discovery (all of its walks together) may read.
struct WalkLimits {
  std::size_t max_entries = kMaxEntries;        // folder entries read, of every kind
  std::chrono::milliseconds max_time = kMaxWalkTime;
  std::function<bool()> cancelled;              // asked between entries; may be empty
};

// The text of a walk stopped because its caller cancelled.
inline constexpr std::string_view kWalkCancelled = "job cancelled";

// Component by component, each byte-wise; a prefix path first.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

// The file stem as UTF-8 (invalid sequences replaced), fully lower-cased.
std::string stem_key(const std::filesystem::path& file);

// Every regular file under `root` whose extension (ASCII capitals made
// small) is one of `extensions`, in path order. Fails with "{root}: {error}"
// when the root cannot be listed, with "{root} is not a folder" for a root
// holding a NUL (the system would list the folder named by the part before
// it), and past the limits with "{root} holds more than {n} files and
// folders; …", "looking for pairs under {root} took longer than {s} seconds;
// …" or kWalkCancelled. A subfolder that cannot be listed is logged and
// passed over.
Result<std::vector<std::filesystem::path>> walk(const std::filesystem::path& root,
                                                std::span<const std::string_view> extensions,
                                                const WalkLimits& limits = {});

// Stem key to the files with that key, each list in the given order.
std::map<std::string, std::vector<std::filesystem::path>> by_stem(std::span<const std::filesystem::path> files);

// The first candidate whose folder, relative to `root`, is `relative`; else
// the first candidate; none for no candidates.
std::optional<std::filesystem::path> nearest(const std::vector<std::filesystem::path>* candidates,
                                             const std::optional<std::filesystem::path>& relative,
                                             const std::filesystem::path& root);

// The camera JPEG beside `source` (.jpg, .JPG, .jpeg, .JPEG, in that order).
std::optional<std::filesystem::path> sibling_jpeg(const std::filesystem::path& source);

// The pairs under `sources` (with finished pictures under `finals` when
// given), sorted by finished file in path order. Fails with "{} is not a
// folder" for a folder that is none, and as walk does; the limits hold for
// all of its walks together.
Result<std::vector<PairCandidate>> discover(const std::filesystem::path& sources,
                                            const std::optional<std::filesystem::path>& finals,
                                            const WalkLimits& limits = {});

}  // namespace lx_image::learn::pairs
