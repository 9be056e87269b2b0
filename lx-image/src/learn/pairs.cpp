// Pair discovery: walking the trees, keying files by stem, and pairing
// across folders, by name suffix, or against a finals folder.
#include "lx_image/learn/pairs.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "lx_core/log.hpp"
#include "lx_core/text.hpp"

namespace lx_image::learn::pairs {

namespace fs = std::filesystem;

namespace {

// Passed as the first argument of the log call that reports a skipped subfolder.
constexpr std::string_view kTarget = "lx_image::learn::pairs";
constexpr std::string_view kRawExtensions[] = {"cr2", "cr3", "nef", "nrw", "arw", "raf", "orf",
                                               "rw2", "pef", "dng", "srw", "iiq", "3fr"};
constexpr std::string_view kJpegExtensions[] = {"jpg", "jpeg"};
// The RAW and JPEG lists joined, so that one walk finds both kinds. It has to stay their exact
// union: discover puts whatever is not in kRawExtensions among the JPEGs, so an extension added
// only here would be handled as a JPEG.
constexpr std::string_view kRawAndJpegExtensions[] = {"cr2", "cr3", "nef", "nrw", "arw", "raf", "orf", "rw2",
                                                      "pef", "dng", "srw", "iiq", "3fr", "jpg", "jpeg"};

// Changes only the bytes A to Z, so the bytes of a multi-byte UTF-8 character pass through
// unaltered and the locale plays no part.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool wanted(const fs::path& file, std::span<const std::string_view> extensions) {
  const std::string ext = file.extension().native();
  // The extension includes its dot, so a size under 2 means there is none or only a trailing dot.
  // "a.JPG" goes on as ".JPG" and is compared as "jpg".
  if (ext.size() < 2 || !lx_core::text::is_utf8(ext)) return false;
  const std::string lower = ascii_lower(std::string_view(ext).substr(1));
  return std::find(extensions.begin(), extensions.end(), lower) != extensions.end();
}

// Compares the paths as written, without asking the file system, so two spellings of one file
// count as different.
bool same_path(const fs::path& a, const fs::path& b) { return a.compare(b) == 0; }

void sort_paths(std::vector<fs::path>& paths) { std::stable_sort(paths.begin(), paths.end(), path_less); }

using Clock = std::chrono::steady_clock;
// How many entries are read between two looks at the clock and the cancel.
constexpr std::size_t kCheckEvery = 64;

// A path as an error quotes it: cut as every outside text is.
std::string shown(const fs::path& p) { return lx_core::text::excerpt(p.native()); }

// A path the system would read only up to its NUL, so it would list one
// folder while every path made from it named another.
bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

// One discovery's limits as it goes: the entries read and when it began.
class Budget {
 public:
  // The clock starts at construction, so time spent before the Budget exists is not counted.
  explicit Budget(const WalkLimits& limits) : limits_(limits), start_(Clock::now()) {}

  // Counts one entry read under `root`; the error once a limit is passed.
  std::optional<Error> spend(const fs::path& root) {
    // Counts first and compares after, so exactly max_entries entries pass and the next one fails.
    // With a limit of 1000, the 1001st entry gives the error.
    if (++entries_ > limits_.max_entries)
      return Error::message(fmt::format("{} holds more than {} files and folders; pairs are looked for among at most "
                                        "that many, so choose a smaller folder",
                                        shown(root), limits_.max_entries));
    if (entries_ % kCheckEvery == 0) return check(root);
    return std::nullopt;
  }

  // The error when the caller has cancelled or the time is up.
  std::optional<Error> check(const fs::path& root) const {
    // The cancel is looked at before the clock, so a caller who cancels after the time has run out
    // still gets the cancel message. An unset function means the walk cannot be cancelled.
    if (limits_.cancelled && limits_.cancelled()) return Error::message(std::string(kWalkCancelled));
    if (Clock::now() - start_ > limits_.max_time)
      return Error::message(fmt::format("looking for pairs under {} took longer than {:g} seconds; choose a smaller "
                                        "folder",
                                        shown(root), static_cast<double>(limits_.max_time.count()) / 1000.0));
    return std::nullopt;
  }

 private:
  // Held by reference, so the limits have to outlive the Budget.
  const WalkLimits& limits_;
  const Clock::time_point start_;
  std::size_t entries_ = 0;
};

// One folder's step of the walk: its wanted files, and its subfolders
// pushed with their depth. The error once the budget is spent.
std::optional<Error> collect(fs::directory_iterator& listing, std::span<const std::string_view> extensions,
                             std::size_t depth, const fs::path& root, Budget& budget, std::vector<fs::path>& files,
                             std::vector<std::pair<fs::path, std::size_t>>& folders) {
  std::error_code ec;
  // A read error partway ends this folder only: the files and subfolders found so far are kept and
  // no error is returned.
  for (auto it = std::move(listing); it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Spent before the entry is examined, so entries of other types and unwanted files count
    // towards the limit too.
    if (auto spent = budget.spend(root)) return spent;
    const fs::directory_entry& entry = *it;
    std::error_code status_ec;
    // symlink_status does not follow links, so a link is neither a regular file nor a folder here
    // and is passed over. That keeps a link to a parent folder from sending the walk round in
    // circles.
    const fs::file_status status = entry.symlink_status(status_ec);
    if (status_ec) continue;
    if (fs::is_regular_file(status)) {
      if (wanted(entry.path(), extensions)) files.push_back(entry.path());
    } else if (fs::is_directory(status)) {
      folders.emplace_back(entry.path(), depth + 1);
    }
  }
  return std::nullopt;
}

// Walks with an explicit stack instead of recursion, so deep trees do not use up the call stack. A
// root that cannot be opened is an error, while a subfolder that cannot be opened is logged and
// skipped. A spent budget ends the whole walk and drops the files found so far.
Result<std::vector<fs::path>> walk_within(const fs::path& root, std::span<const std::string_view> extensions,
                                          Budget& budget) {
  if (has_nul(root)) return std::unexpected(Error::message(fmt::format("{} is not a folder", shown(root))));
  std::vector<fs::path> files;
  std::vector<std::pair<fs::path, std::size_t>> folders;
  {
    std::error_code ec;
    fs::directory_iterator listing(root, ec);
    if (ec) return std::unexpected(Error::message(fmt::format("{}: {}", shown(root), ec.message())));
    if (auto spent = collect(listing, extensions, 0, root, budget, files, folders)) return std::unexpected(*spent);
  }
  while (!folders.empty()) {
    // The entry is moved out before pop_back because collect pushes onto this same vector, and a
    // reference into it would not survive that.
    auto [folder, depth] = std::move(folders.back());
    folders.pop_back();
    // The root is depth 0 and its subfolders are depth 1. A folder at exactly kMaxDepth is still
    // listed, and those below it are dropped without a message.
    if (depth > kMaxDepth) continue;
    // Looks at the clock and the cancel before each subfolder is opened, since folders with few
    // entries may go a long while before collect reaches its next 64th entry.
    if (auto spent = budget.check(root)) return std::unexpected(*spent);
    std::error_code ec;
    fs::directory_iterator listing(folder, ec);
    if (ec) {
      lx_core::log::warn(kTarget, "skipping {}: {}", shown(folder), ec.message());
      continue;
    }
    if (auto spent = collect(listing, extensions, depth, root, budget, files, folders)) return std::unexpected(*spent);
  }
  // Directory listings come in no fixed order. Sorting makes every later choice of the first match
  // repeatable from run to run.
  sort_paths(files);
  return files;
}

fs::path folder_of(const fs::path& file) { return file.parent_path(); }

}  // namespace

bool path_less(const fs::path& a, const fs::path& b) { return a.compare(b) < 0; }

// The key under which files are matched by name: "IMG_1.CR2" and "img_1.jpg" both give "img_1".
// Only the last extension is removed, so "a.b.jpg" gives "a.b".
std::string stem_key(const fs::path& file) {
  return lx_core::text::to_lower(lx_core::text::utf8_lossy(file.stem().native()));
}

Result<std::vector<fs::path>> walk(const fs::path& root, std::span<const std::string_view> extensions,
                                   const WalkLimits& limits) {
  Budget budget(limits);
  return walk_within(root, extensions, budget);
}

// Each list keeps the order of the input. With files from a walk the front is therefore the first
// in path order, which nearest relies on as its fallback.
std::map<std::string, std::vector<fs::path>> by_stem(std::span<const fs::path> files) {
  std::map<std::string, std::vector<fs::path>> out;
  for (const fs::path& f : files) out[stem_key(f)].push_back(f);
  return out;
}

// Prefers the candidate whose folder sits at the same place under `root` as `relative` names. With
// relative "day2" and candidates day1/a.nef and day2/a.nef, the second is returned; with relative
// "day3" neither fits and the front one is. A null or empty list gives nothing.
std::optional<fs::path> nearest(const std::vector<fs::path>* candidates, const std::optional<fs::path>& relative,
                                const fs::path& root) {
  if (!candidates || candidates->empty()) return std::nullopt;
  if (!relative) return candidates->front();
  for (const fs::path& c : *candidates) {
    const fs::path folder = folder_of(c);
    if (folder.empty()) continue;
    std::error_code ec;
    // fs::relative resolves links and reads the disk, so it can fail; such a candidate is passed
    // over here but may still be the fallback. A file directly in the root gives ".", which
    // matches a final lying directly in its own root.
    const fs::path rel = fs::relative(folder, root, ec);
    // A first element of ".." means the folder lies outside `root`, so its position cannot be
    // compared.
    if (ec || rel.empty() || *rel.begin() == "..") continue;
    if (same_path(rel, *relative)) return c;
  }
  return candidates->front();
}

// Tries four spellings in a fixed order and returns the first that exists, so a mixed one such as
// ".Jpg" is not tried by name. When `source` is itself a JPEG the result can be `source`, which
// callers have to rule out where that may happen.
std::optional<fs::path> sibling_jpeg(const fs::path& source) {
  for (const char* ext : {".jpg", ".JPG", ".jpeg", ".JPEG"}) {
    fs::path candidate = source;
    candidate.replace_extension(ext);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

Result<std::vector<PairCandidate>> discover(const fs::path& sources, const std::optional<fs::path>& finals,
                                            const WalkLimits& limits) {
  auto is_folder = [](const fs::path& p) {
    std::error_code ec;
    // The NUL test comes first so that the system is never asked about a cut-off path. An error
    // while asking counts as not a folder.
    return !has_nul(p) && fs::is_directory(p, ec);
  };
  if (!is_folder(sources)) return std::unexpected(Error::message(fmt::format("{} is not a folder", shown(sources))));
  if (finals && !is_folder(*finals))
    return std::unexpected(Error::message(fmt::format("{} is not a folder", shown(*finals))));
  // One budget serves both walks, so the entry and time limits cover the sources and the finals
  // together.
  Budget budget(limits);
  // One walk of the sources for both kinds, split afterwards in path order.
  auto both = walk_within(sources, kRawAndJpegExtensions, budget);
  if (!both) return std::unexpected(std::move(both.error()));
  std::vector<fs::path> raws, jpegs;
  // Splitting keeps the path order, so both lists are still sorted. The paths are moved out of
  // `both`, which is not used again.
  for (fs::path& f : *both) (wanted(f, kRawExtensions) ? raws : jpegs).push_back(std::move(f));
  const auto raw_by_key = by_stem(raws);
  const auto jpeg_by_key = by_stem(jpegs);
  // The pointer leads into the map itself, so the map has to stay alive and unchanged while the
  // result is in use.
  auto find_key = [](const auto& map, const std::string& key) -> const std::vector<fs::path>* {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  };

  std::vector<PairCandidate> out;
  // With a finals folder, each finished JPEG looks for its own source. Several finals may share
  // one source, for example two exports of the same name in different subfolders, because nothing
  // here records which sources are taken.
  if (finals) {
    auto finished = walk_within(*finals, kJpegExtensions, budget);
    if (!finished) return std::unexpected(std::move(finished.error()));
    for (const fs::path& f : *finished) {
      const std::string key = stem_key(f);
      std::optional<fs::path> relative;
      std::error_code ec;
      fs::path rel = fs::relative(folder_of(f), *finals, ec);
      if (!ec && !rel.empty()) relative = std::move(rel);
      // A RAW of the same name wins over a JPEG wherever it lies; JPEGs are tried only when no RAW
      // has the key.
      auto source = nearest(find_key(raw_by_key, key), relative, sources);
      if (!source) source = nearest(find_key(jpeg_by_key, key), relative, sources);
      // When the finals folder lies inside the sources, the JPEG found can be the final itself,
      // which makes no pair.
      if (!source || same_path(*source, f)) continue;
      auto sibling = sibling_jpeg(*source);
      // The sibling is meant as a third file, so it is dropped when it is the source or the final.
      if (sibling && (same_path(*sibling, *source) || same_path(*sibling, f))) sibling.reset();
      out.push_back({*source, f, std::move(sibling)});
    }
    // Already in order of the finished path, since the finals were walked in that order.
    return out;
  }

  // Pass 1: a JPEG in another folder than the RAW of its name.
  std::set<fs::path> paired;
  for (const fs::path& j : jpegs) {
    const auto* same_key = find_key(raw_by_key, stem_key(j));
    if (!same_key) continue;
    const auto raw = std::find_if(same_key->begin(), same_key->end(),
                                  [&](const fs::path& r) { return !same_path(folder_of(r), folder_of(j)); });
    // Each RAW is paired once, and the JPEGs come in path order, so the first JPEG by path gets
    // it.
    if (raw == same_key->end() || paired.contains(*raw)) continue;
    paired.insert(*raw);
    auto sibling = sibling_jpeg(*raw);
    if (sibling && same_path(*sibling, j)) sibling.reset();
    out.push_back({*raw, j, std::move(sibling)});
  }

  // Pass 3: names extending another name within one folder.
  std::map<fs::path, std::vector<fs::path>, decltype(&path_less)> jpegs_in(&path_less);
  for (const fs::path& j : jpegs) jpegs_in[folder_of(j)].push_back(j);
  std::map<fs::path, std::vector<fs::path>, decltype(&path_less)> raws_in(&path_less);
  for (const fs::path& r : raws) raws_in[folder_of(r)].push_back(r);
  for (const auto& [folder, folder_jpegs] : jpegs_in) {
    static const std::vector<fs::path> kNone;
    const auto raws_here = raws_in.find(folder);
    // Both branches name existing vectors, so this binds without a copy; kNone is static so that
    // the reference stays valid.
    const std::vector<fs::path>& folder_raws = raws_here == raws_in.end() ? kNone : raws_here->second;
    std::vector<std::string> raw_keys, jpeg_keys;
    // The key lists run parallel to the file lists: raw_keys[i] belongs to folder_raws[i], and
    // jpeg_keys[i] to folder_jpegs[i].
    for (const fs::path& r : folder_raws) raw_keys.push_back(stem_key(r));
    for (const fs::path& j : folder_jpegs) jpeg_keys.push_back(stem_key(j));
    std::vector<std::string> all = raw_keys;
    all.insert(all.end(), jpeg_keys.begin(), jpeg_keys.end());

    // A base is a name that others may extend. Each RAW name is one; a JPEG name is one only if no
    // shorter name in the folder begins it. JPEGs "a", "a-edit" and "a-edit-2" without a RAW give
    // the single base "a".
    std::vector<std::string> bases = raw_keys;
    for (const std::string& k : jpeg_keys) {
      const bool extends = std::any_of(all.begin(), all.end(), [&](const std::string& o) {
        // Strictly shorter, so a name does not rule itself out.
        return o.size() < k.size() && k.compare(0, o.size(), o) == 0;
      });
      if (!extends) bases.push_back(k);
    }
    std::sort(bases.begin(), bases.end());
    // unique removes only neighbours, hence the sort before it. Repeats occur when a.nef and a.dng
    // share a key.
    bases.erase(std::unique(bases.begin(), bases.end()), bases.end());

    for (const std::string& base : bases) {
      std::optional<std::size_t> best;
      for (std::size_t i = 0; i < folder_jpegs.size(); ++i) {
        const std::string& k = jpeg_keys[i];
        if (k.size() <= base.size() || k.compare(0, base.size(), base) != 0) continue;
        // The shortest extension wins, and on equal length the first in path order. For base "a",
        // "a-edit" is taken before "a-edit-2".
        if (!best || k.size() < jpeg_keys[*best].size()) best = i;
      }
      if (!best) continue;
      std::optional<fs::path> camera;
      for (std::size_t i = 0; i < folder_jpegs.size() && !camera; ++i)
        if (jpeg_keys[i] == base) camera = folder_jpegs[i];
      std::optional<fs::path> source;
      for (std::size_t i = 0; i < folder_raws.size() && !source; ++i)
        if (raw_keys[i] == base) source = folder_raws[i];
      // With a RAW, the JPEG of exactly the base name is its sibling; without one, that JPEG
      // becomes the source and there is no sibling. DSC1.NEF, DSC1.JPG and DSC1-edit.jpg give the
      // NEF as source, the edit as finished and DSC1.JPG as sibling.
      std::optional<fs::path> sibling = camera;
      if (!source) {
        source = camera;
        sibling.reset();
      }
      // A RAW already paired across folders keeps that pair and gets no second one here.
      if (!source || paired.contains(*source)) continue;
      paired.insert(*source);
      out.push_back({*source, folder_jpegs[*best], std::move(sibling)});
    }
  }
  // Brings the pairs of both passes into one order by finished path; on a tie the cross-folder
  // pair stays first.
  std::stable_sort(out.begin(), out.end(),
                   [](const PairCandidate& a, const PairCandidate& b) { return path_less(a.finished, b.finished); });
  return out;
}

}  // namespace lx_image::learn::pairs
