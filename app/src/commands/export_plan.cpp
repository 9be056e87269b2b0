// Planning an export: every photograph's name, folders and metadata,
// decided before a pixel is developed.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <map>
#include <set>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "lx_core/paths.hpp"
#include "lx_core/text.hpp"
#include "quillmere_lib/commands/export.hpp"
#include "quillmere_lib/state/photo_edit.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
using lx_core::Error;
using lx_core::error::fail;
using lx_core::settings::ExportFormat;

// Names Windows keeps for devices; a folder of that name cannot be opened
// there, so it gets an underscore.
constexpr std::string_view kReservedNames[] = {"CON", "PRN", "AUX", "NUL", "COM1", "LPT1"};
constexpr int kLastNumber = 9999;

bool becomes_blank(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
  }
}

std::string_view trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// The files of the library's photographs, by device and inode: an export
// never writes over one, whatever name or link leads to it.
using FileId = std::pair<dev_t, ino_t>;
std::optional<FileId> file_id(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

lx_core::Result<std::set<FileId>> source_files(const lx_core::catalog::Catalog& catalog) {
  auto files = catalog.list_photo_files();
  if (!files) return fail(std::move(files.error()));
  std::set<FileId> ids;
  for (const auto& f : *files)
    for (const auto& p : {f.raw_path, f.jpeg_path})
      if (p)
        if (auto id = file_id(*p)) ids.insert(*id);
  return ids;
}

// The photo's folders, from its label folder texts: each below the
// destination, or the destination itself; a folder that repeats an earlier
// one is dropped, so no copy is ever made onto the written file.
std::vector<fs::path> folders_of(const std::vector<std::string>& texts, const fs::path& dest) {
  std::vector<fs::path> folders;
  {
    for (const std::string& text : texts) {
      fs::path folder = dest;
      bool any = false;
      std::size_t start = 0;
      for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '/' && text[i] != '\\') continue;
        if (auto piece = safe_folder(std::string_view(text).substr(start, i - start))) {
          folder /= *piece;
          any = true;
        }
        start = i + 1;
      }
      if (!any) continue;
      const bool repeated = std::any_of(folders.begin(), folders.end(),
                                        [&](const fs::path& f) { return lx_core::paths::equal(f, folder); });
      if (!repeated) folders.push_back(std::move(folder));
    }
  }
  if (folders.empty()) folders.push_back(dest);
  return folders;
}

// A name as a case-folding file system may find it: ASCII letters in lower
// case. Only names for which that is the whole story are folded (see
// Planner::Folder).
std::string folded(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether a folder's listing settles that `name` is not there: a name of
// printable ASCII without "~" (which a FAT volume may read as a short name
// of another file). Other names are looked for one by one.
bool listing_settles(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '~'; });
}

// (folder / name).native(), without taking a path apart: a name beneath a
// folder joins it after one separator.
std::string joined(const fs::path& folder, std::string_view name) {
  const std::string& f = folder.native();
  if (name.starts_with('/') || f.empty()) return (folder / name).native();
  std::string out;
  out.reserve(f.size() + 1 + name.size());
  out += f;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// Sets and maps of texts looked up by a view, without a copy. Not noexcept
// on purpose: the standard library then keeps each text's hash beside it,
// so a lookup among the hundreds of thousands of names planned in one
// folder compares stored hashes along its bucket instead of hashing every
// name it passes (which took a third of naming an archive).
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

struct Planner {
  const PlanInputs& in;
  // Read the first time a name is found taken on disk: an export into a
  // fresh folder never needs it.
  mutable std::optional<std::set<FileId>> sources;

  // One folder that names are planned in: the names planned there (compared
  // byte for byte, letter case included) and, read once, the folded names
  // of what it held. A name its listing does not hold is not there, so a
  // whole archive is not looked for name by name; a name it holds, or one
  // it cannot settle, is looked for as it is.
  struct Folder {
    TextSet planned;
    std::optional<TextSet> listing;  // none: not read yet
    bool listed = false;                                     // read and complete
  };
  std::unordered_map<std::string, Folder, TextHash, std::equal_to<>> folders;
  // The folder of the last lookup, the usual next one.
  std::string last_key;
  Folder* last = nullptr;

  Folder& folder_at(std::string_view key) {
    if (!last || key != last_key) {
      last_key.assign(key);
      last = &folders.try_emplace(last_key).first->second;
    }
    return *last;
  }

  // The folder that `name` joined to `folder` (as `joined` does) lies in,
  // and its last component, without joining them when the name is plain.
  std::pair<Folder*, std::string_view> place(const fs::path& folder, std::string_view name, std::string& scratch) {
    const std::string& f = folder.native();
    if (!f.empty() && name.find('/') == std::string_view::npos) {
      const std::string_view key = f.back() == '/' ? std::string_view(f).substr(0, f.size() - 1) : std::string_view(f);
      return {&folder_at(key), name};
    }
    scratch = joined(folder, name);
    const std::string_view whole = scratch;
    const std::size_t slash = whole.rfind('/');
    const std::string_view key = slash == std::string_view::npos ? std::string_view() : whole.substr(0, slash);
    const std::string_view leaf = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
    return {&folder_at(key), leaf};
  }

  void read_listing(Folder& f, const std::string& key) const {
    f.listing.emplace();
    f.listed = false;
    std::error_code ec;
    fs::directory_iterator it(key.empty() ? fs::path("/") : fs::path(key), ec);
    if (ec) {
      // A folder not made yet holds nothing; any other failure settles nothing.
      f.listed = ec == std::errc::no_such_file_or_directory;
      return;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return;
      f.listing->insert(folded(it->path().filename().native()));
    }
    f.listed = !ec;
  }

  // Forgets the listings of `folder` and of each folder above it, which
  // making it may have changed. A folder that was `created` just now holds
  // nothing: its listing is known without reading it.
  void made(const fs::path& folder, bool created) {
    last = nullptr;
    for (fs::path p = folder; p.has_relative_path(); p = p.parent_path()) {
      const std::string& text = p.native();
      const std::size_t slash = text.rfind('/');
      if (slash == std::string::npos) break;
      if (auto it = folders.find(std::string_view(text).substr(0, slash)); it != folders.end()) it->second.listing.reset();
      if (auto it = folders.find(text); it != folders.end()) it->second.listing.reset();
    }
    if (created) {
      const std::string& text = folder.native();
      Folder& f = folder_at(text.size() > 1 && text.back() == '/' ? std::string_view(text).substr(0, text.size() - 1)
                                                                  : std::string_view(text));
      f.listing.emplace();
      f.listed = true;
    }
  }

  void plan(const fs::path& folder, std::string_view name) {
    auto [f, leaf] = place(folder, name, scratch);
    f->planned.emplace(leaf);
  }
  std::string scratch;

  lx_core::Result<bool> is_source(const fs::path& p) const {
    if (!sources) {
      auto read = source_files(in.catalog);
      if (!read) return fail(std::move(read.error()));
      sources = std::move(*read);
    }
    const auto id = file_id(p);
    return id && sources->contains(*id);
  }

  // Whether `name` may be written in every one of the folders.
  lx_core::Result<bool> free(const std::vector<fs::path>& folders, const std::string& name) {
    for (const fs::path& folder : folders) {
      auto [f, leaf] = place(folder, name, scratch);
      if (f->planned.contains(leaf)) return false;
      if (listing_settles(leaf)) {
        if (!f->listing) read_listing(*f, last_key);
        if (f->listed && (f->listing->empty() || !f->listing->contains(folded(leaf)))) continue;  // nothing there
      }
      const std::string p = joined(folder, name);
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) continue;  // nothing there
      if (!in.request.overwrite) return false;
      // Replacing is allowed, but never a source photograph, and a folder
      // cannot be replaced by a file.
      if (S_ISDIR(st.st_mode)) return false;
      auto source = is_source(p);
      if (!source) return fail(std::move(source.error()));
      if (*source) return false;
    }
    return true;
  }

  lx_core::Result<std::string> clash_free(const std::vector<fs::path>& folders, const std::string& candidate) {
    auto first = free(folders, candidate);
    if (!first) return fail(std::move(first.error()));
    if (*first) return candidate;
    const auto parts = lx_core::paths::split_name(candidate);
    const std::string ext = parts.extension ? fmt::format(".{}", *parts.extension) : std::string();
    for (int k = 2; k <= kLastNumber; ++k) {
      std::string numbered = fmt::format("{}-{}{}", parts.stem, k, ext);
      auto taken = free(folders, numbered);
      if (!taken) return fail(std::move(taken.error()));
      if (*taken) return numbered;
    }
    return fail(Error::message(fmt::format("every name from {}-2{} to {}-{}{} is taken in {}", parts.stem, ext,
                                           parts.stem, kLastNumber, ext, lx_core::paths::display(folders.front()))));
  }
};

// The destination's texts (folder, file) in their one spelling, or the
// refusal; see read_destination.
lx_core::Result<std::pair<std::string, std::optional<std::string>>> destination_of(
    std::size_t photos, const std::string& dir, const std::optional<std::string>& file) {
  std::pair<std::string, std::optional<std::string>> read{dir, std::nullopt};
  if (file) {
    if (photos > 1)
      return fail(Error::message(fmt::format("an export to one named file takes one photograph, not {}", photos)));
    auto path = read_path(*file, "file");
    if (!path) return fail(Error::message(std::move(path.error())));
    read.second = path->native();
    return read;  // the file names its folder: a dest_dir beside it is not used
  }
  if (dir.empty()) {
    return fail(Error::message("choose a folder to export to"));
  }
  auto folder = read_path(dir, "export folder");
  if (!folder) return fail(Error::message(std::move(folder.error())));
  read.first = folder->native();
  return read;
}

}  // namespace

lx_core::Result<void> read_destination(ExportRequest& req) {
  auto read = destination_of(req.photo_ids.size(), req.dest_dir, req.dest_file);
  if (!read) return fail(std::move(read.error()));
  req.dest_dir = std::move(read->first);
  req.dest_file = std::move(read->second);
  return {};
}

std::string name_basis(std::string own_name) { return own_name.empty() ? std::string("photo") : own_name; }

std::optional<std::string> safe_folder(std::string_view name) {
  std::string cleaned;
  cleaned.reserve(name.size());
  while (!name.empty()) {
    if (auto cp = lx_core::text::front_code_point(name)) {
      if (becomes_blank(cp->first))
        cleaned.push_back(' ');
      else
        cleaned.append(name.substr(0, cp->second));
      name.remove_prefix(cp->second);
    } else {
      cleaned.push_back(name.front());
      name.remove_prefix(1);
    }
  }
  const std::string_view tidy = lx_core::text::trim(trim_dots(lx_core::text::trim(cleaned)));
  if (tidy.empty()) return std::nullopt;
  std::string out(tidy);
  std::string upper = out;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (std::find(std::begin(kReservedNames), std::end(kReservedNames), upper) != std::end(kReservedNames)) out += '_';
  return out;
}

std::string_view extension_of(ExportFormat format) {
  switch (format) {
    case ExportFormat::Jpeg: return "jpg";
    case ExportFormat::Png: return "png";
    case ExportFormat::Tiff: return "tif";
    case ExportFormat::Webp: return "webp";
  }
  return "jpg";
}

lx_core::settings::ExportOptions saved_export_options(const lx_core::settings::AppSettings& settings) {
  lx_core::settings::ExportOptions options = settings.export_options;
  if (options.jpeg_quality == 95) options.jpeg_quality = settings.export_quality;
  return options;
}

lx_core::Result<NamePlan> plan_names(const PlanInputs& in) {
  const ExportRequest& req = in.request;
  if (auto ok = destination_of(req.photo_ids.size(), req.dest_dir, req.dest_file); !ok)
    return fail(std::move(ok.error()));
  Planner planner{in, std::nullopt, {}, {}, nullptr, {}};

  const fs::path dest = fs::path(req.dest_dir);
  const fs::path dest_normal = dest.lexically_normal();
  const std::string ext(extension_of(in.options.format));
  NamePlan plan;
  if (req.dest_file) plan.file = fs::path(*req.dest_file);
  std::map<std::vector<std::string>, std::uint32_t> lists;  // each folder list's place, by its folders' spellings
  std::vector<bool> list_made;                               // by list: its folders are made
  std::optional<std::uint32_t> dest_only;                    // the list of the destination alone
  std::vector<bool> list_inside;                             // by list: its folders lie under the destination
  std::unordered_set<std::string> inside;                    // folders found to lie under the destination
  // Each distinct label folder texts' list, and the last one looked up:
  // an archive's photographs come a folder's worth at a time, so most
  // share the list of the photograph before them.
  std::map<std::vector<std::string>, std::uint32_t> by_texts;
  const std::vector<std::string>* last_texts = nullptr;
  std::uint32_t last_texts_list = 0;
  // Where the last photograph's label folders were found: the request's
  // ids usually come in the order of the map's.
  auto last_subdirs = req.subdirs.by_photo.end();
  std::optional<Error> failed;
  std::string stem;

  const auto intern = [&](std::vector<fs::path> folders) -> std::uint32_t {
    std::vector<std::string> spelled;
    spelled.reserve(folders.size());
    for (const fs::path& f : folders) spelled.push_back(f.native());
    const auto [list, added] = lists.try_emplace(std::move(spelled), static_cast<std::uint32_t>(plan.folder_lists.size()));
    if (added) {
      plan.folder_lists.push_back(std::move(folders));
      list_made.push_back(false);
      list_inside.push_back(false);
    }
    return list->second;
  };

  // One photograph, in list order: its folders and its name, free of every
  // name before it. False when planning must stop (`failed` says why).
  const auto plan_one = [&](std::size_t place, const lx_core::catalog::NamingFacts& facts) -> bool {
    std::uint32_t list = 0;
    std::string name;
    if (plan.file) {
      auto source = planner.is_source(*plan.file);
      if (!source) return failed = std::move(source.error()), false;
      if (*source) {
        failed = Error::message(fmt::format("{} is one of the library's photographs; an export never replaces one",
                                            lx_core::paths::display(*plan.file)));
        return false;
      }
      const fs::path parent = plan.file->parent_path();
      list = intern({parent.empty() ? dest : parent});
      name = plan.file->filename().string();
    } else {
      const auto& by_photo = req.subdirs.by_photo;
      auto texts = by_photo.end();
      if (last_subdirs != by_photo.end() && std::next(last_subdirs) != by_photo.end() &&
          std::next(last_subdirs)->first == facts.id)
        texts = std::next(last_subdirs);
      else
        texts = by_photo.find(facts.id);
      if (texts != by_photo.end()) {
        last_subdirs = texts;
        if (!last_texts || (last_texts != &texts->second && *last_texts != texts->second)) {
          auto known = by_texts.find(texts->second);
          if (known == by_texts.end()) known = by_texts.emplace(texts->second, intern(folders_of(texts->second, dest))).first;
          last_texts_list = known->second;
        }
        last_texts = &texts->second;
        list = last_texts_list;
      } else {
        if (!dest_only) dest_only = intern({dest});
        list = *dest_only;
      }
      const std::vector<fs::path>& folders = plan.folder_lists[list];
      stem.clear();
      req.naming.append_stem(stem, name_basis(facts.name()), facts.captured_at, place + 1, req.sequence_prefix);
      stem += '.';
      stem += ext;
      auto free_name = planner.clash_free(folders, stem);
      if (!free_name) return failed = std::move(free_name.error()), false;
      // A name without a separator lies in its folder, whatever it is, so
      // each folder is checked once.
      const bool plain = free_name->find('/') == std::string::npos;
      const bool settled = plain && list_inside[list];
      for (const fs::path& folder : folders) {
        if (!settled && (!plain || !inside.contains(folder.native()))) {
          const fs::path p = folder / *free_name;
          // Cleaned names and folders cannot climb out; this says so for certain.
          if (!lx_core::paths::starts_with(p.parent_path().lexically_normal(), dest_normal)) {
            failed = Error::message(fmt::format("{} would lie outside the export folder {}", lx_core::paths::display(p),
                                                lx_core::paths::display(dest)));
            return false;
          }
          if (plain) inside.insert(folder.native());
        }
        planner.plan(folder, *free_name);
      }
      if (plain) list_inside[list] = true;
      name = std::move(*free_name);
    }
    if (!list_made[list]) {
      for (const fs::path& folder : plan.folder_lists[list]) {
        std::error_code ec;
        const bool created = fs::create_directories(folder, ec);
        if (ec) return failed = Error::io(folder, ec), false;
        planner.made(folder, created);
      }
      list_made[list] = true;
    }
    plan.photos.push_back(NamePlan::Named{facts.id, list, static_cast<std::uint32_t>(name.size()), plan.names.size()});
    plan.names += name;
    plan.largest_mp = std::max(plan.largest_mp, static_cast<double>(facts.width) * facts.height / 1e6);
    return true;
  };

  // A slice at a time, so a cancel is seen within one. Each slice's facts
  // are read beside the naming of the one before: the two take about as
  // long, so the whole list is named in about the time of its reading.
  static constexpr std::size_t kSlice = 4096;
  const std::span<const std::int64_t> ids(req.photo_ids);
  using Slice = std::vector<std::pair<std::size_t, lx_core::catalog::NamingFacts>>;
  const auto read_slice = [&in, ids](std::size_t first) -> lx_core::Result<Slice> {
    Slice slice;
    const auto part = ids.subspan(first, std::min(kSlice, ids.size() - first));
    slice.reserve(part.size());
    auto read = in.catalog.each_naming(part, [&](std::size_t place, const lx_core::catalog::NamingFacts& facts) {
      slice.emplace_back(first + place, facts);
    });
    if (!read) return fail(std::move(read.error()));
    return slice;
  };
  std::future<lx_core::Result<Slice>> next;
  if (!ids.empty()) next = std::async(std::launch::async, read_slice, 0);
  for (std::size_t first = 0; first < ids.size(); first += kSlice) {
    if (in.cancelled && in.cancelled()) return fail(Error::cancelled());
    auto slice = next.get();
    if (first + kSlice < ids.size()) next = std::async(std::launch::async, read_slice, first + kSlice);
    if (!slice) return fail(std::move(slice.error()));
    for (const auto& [place, facts] : *slice)
      if (!plan_one(place, facts)) return fail(std::move(*failed));
  }
  return plan;
}

lx_core::Result<std::optional<Plan>> plan_of(const PlanInputs& in, const NamePlan& names, std::size_t i) {
  auto photo = in.catalog.get_photo(names.photos[i].id);
  if (!photo) return fail(std::move(photo.error()));
  if (!*photo) return std::optional<Plan>();
  auto plan = plan_of(in, names, i, std::move(**photo));
  if (!plan) return fail(std::move(plan.error()));
  return std::optional<Plan>(std::move(*plan));
}

lx_core::Result<Plan> plan_of(const PlanInputs& in, const NamePlan& names, std::size_t i, lx_core::model::Photo row) {
  const std::int64_t id = row.id;
  auto text = in.catalog.edit_json(id);
  if (!text) return fail(std::move(text.error()));
  auto stored = in.catalog.get_edit(id);
  if (!stored) return fail(std::move(stored.error()));

  Plan plan;
  plan.photo = std::move(row);
  plan.edit = *stored ? (*stored)->params : state::starting_edit(in.settings);
  plan.edit_text = *stored ? *text : std::nullopt;
  plan.folders = names.folders(i);
  plan.output = names.output(i);
  plan.name = plan.output.filename().string();
  if (in.options.metadata.keywords)
    if (auto tags = in.catalog.tags(id))
      for (const auto& t : *tags) plan.keywords.push_back(t.tag);
  if (auto g = in.grades.find(id); g != in.grades.end()) plan.grade = g->second;
  return plan;
}

lx_core::Result<std::vector<Plan>> plan_exports(const PlanInputs& in) {
  auto names = plan_names(in);
  if (!names) return fail(std::move(names.error()));
  std::vector<Plan> plans;
  plans.reserve(names->photos.size());
  for (std::size_t i = 0; i < names->photos.size(); ++i) {
    if (in.cancelled && in.cancelled()) return fail(Error::cancelled());
    auto plan = plan_of(in, *names, i);
    if (!plan) return fail(std::move(plan.error()));
    if (*plan) plans.push_back(std::move(**plan));
  }
  return plans;
}

}  // namespace quillmere_lib::commands

void lx_core::json::Codec<quillmere_lib::commands::Subdirs>::write(Writer& w,
                                                                   const quillmere_lib::commands::Subdirs& s) {
  w.begin_object();
  for (const auto& [id, folders] : s.by_photo) {
    w.key(fmt::format("{}", id));
    Codec<std::vector<std::string>>::write(w, folders);
  }
  w.end_object();
}

lx_core::json::Status lx_core::json::Codec<quillmere_lib::commands::Subdirs>::read(
    const Value& v, quillmere_lib::commands::Subdirs& out) {
  const Value::Object* o = v.if_object();
  if (!o) return fail(invalid_type(v, "a map of photo ids to folder lists"));
  quillmere_lib::commands::Subdirs read;
  for (const Member& m : *o) {
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(m.key.data(), m.key.data() + m.key.size(), id);
    if (m.key.empty() || ec != std::errc() || end != m.key.data() + m.key.size()) {
      Value key(m.key);
      key.set_offset(v.offset());
      return fail(invalid_value(key, "a photo id"));
    }
    if (auto st = Codec<std::vector<std::string>>::read(m.value, read.by_photo[id]); !st) return st;
  }
  out = std::move(read);
  return {};
}
