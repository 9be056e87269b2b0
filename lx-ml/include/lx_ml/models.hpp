// The model manifest, the folders model files are found in, and the
// download of one manifest entry.
//
// The built-in manifest is release configuration compiled into the program
// (lx-ml/models.json): each entry's name, file name, size, digest and
// download addresses, in download order. Addresses are formed at build time
// from one HTTPS base (the CMake cache variable QUILLMERE_DOWNLOAD_BASE,
// empty by default) and the file name; a build without a base carries no
// address, and its models are used once their files are placed in a model
// folder.
//
// Model roots are plain values: the folder installed with the program
// (kept only when it was a folder when the roots were made), extra folders,
// and the user's own folder, searched in that order. Any thread may search
// a copy; the file system may change between a search and an open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lx_core/jobs.hpp"
#include "lx_core/json.hpp"
#include "lx_core/json_record.hpp"
#include "lx_ml/error.hpp"
#include "lx_ml/net.hpp"

namespace lx_ml::models {

struct ModelEntry {
  std::string name;               // the entry's identifier
  std::string file;               // the model file's name, the same in every root
  std::vector<std::string> urls;  // HTTPS addresses, tried in order; empty: not downloadable
  std::string sha256;             // 64 hexadecimal characters, or empty (not checked)
  std::uint64_t size_bytes = 0;   // the expected size; the download's total when the server gives none

  bool operator==(const ModelEntry&) const = default;
};

struct Manifest {
  std::uint32_t version = 0;
  std::vector<ModelEntry> models;  // in download order

  // The manifest compiled into the program, parsed afresh at every call.
  // It is a constant of the build: a build whose manifest does not parse
  // stops here with "builtin manifest parses".
  static Manifest builtin();
  // The same with addresses formed from `base` instead of the build's own
  // (shows what a build configured with that base carries).
  static Manifest builtin_for(std::string_view base);

  // Reads a manifest's JSON text: "name", "file" and "urls" are required in
  // every entry, "sha256" and "size_bytes" default to empty and 0, other
  // keys are documentation and skipped. Besides the JSON reader's own
  // refusals ("missing field `urls`", "duplicate field `file`"), an entry
  // whose file is not a plain file name or whose digest is malformed is
  // refused, naming the entry.
  static std::expected<Manifest, lx_core::json::JsonError> parse(std::string_view text);

  // The entry called `name`, or nullptr.
  const ModelEntry* find(std::string_view name) const;

  bool operator==(const Manifest&) const = default;
};

// The manifest's addresses with `base` (an HTTPS address without a trailing
// separator) in place of "{base}" and each entry's file name in place of
// "{file}". With an empty base, addresses naming "{base}" are dropped.
Manifest with_base(Manifest manifest, std::string_view base);

// The download base this build was configured with ("" when none).
std::string_view download_base();

// The release digest of the add-on `id` from the built-in manifest ("" when
// none was configured).
std::string builtin_addon_digest(std::string_view id);

// True for a file name that stays in its folder: not empty, not "." or
// "..", no separator, no NUL.
bool is_plain_file_name(std::string_view name) noexcept;

// True for a digest the downloader can compare: empty (not checked) or 64
// hexadecimal characters of either case.
bool is_digest(std::string_view sha256) noexcept;

// Each byte as two lower-case hexadecimal digits, in order.
std::string hex(std::span<const std::uint8_t> bytes);

class ModelRoots {
 public:
  // `builtin` is kept only when it is a folder now; `user` is kept as given,
  // whether or not it exists. No extra folders.
  ModelRoots(std::optional<std::filesystem::path> builtin, std::filesystem::path user);

  // The same roots with `extra` appended when it is given and is a folder
  // now; otherwise unchanged.
  ModelRoots with_extra(std::optional<std::filesystem::path> extra) const;

  // The first regular file (links followed) called `name` in builtin, the
  // extra folders in order, then user. A folder of that name, a broken link
  // or an unreadable entry counts as absent and the search goes on; a name
  // that is not a plain file name finds nothing.
  std::optional<std::filesystem::path> find_file(std::string_view name) const;

  // True when the builtin folder holds the entry's file as a regular file.
  bool is_bundled(const ModelEntry& entry) const;

  // Every root in search order, joined with ", " ("models folder not
  // present in {describe}").
  std::string describe() const;

  const std::optional<std::filesystem::path>& builtin() const noexcept { return builtin_; }
  const std::vector<std::filesystem::path>& extra() const noexcept { return extra_; }
  const std::filesystem::path& user() const noexcept { return user_; }

  bool operator==(const ModelRoots&) const = default;

 private:
  std::optional<std::filesystem::path> builtin_;
  std::vector<std::filesystem::path> extra_;
  std::filesystem::path user_;
};

// ------------------------------------------------------------ load outcomes

// Every loader of a model file reports here what opening it came to, so
// that a file which is there but does not load is told apart from one that
// works and from one that is missing. Process-wide; any thread.

// What `file`'s load came to: `failure` is its error's text, or null when
// the model loaded. A failure is logged as a warning ("model file {} is
// there but does not load: {}") and remembered while the file stays as it
// was (same size and modification time); a load that works forgets it.
void note_load(const std::filesystem::path& file, const std::string* failure);

// The reason of an empty model file, which nothing can load.
inline constexpr std::string_view kEmptyModelFile = "the file is empty";

// Why the model file at `file` does not load, as far as is known: the
// reason its last load gave while the file is unchanged since, or
// kEmptyModelFile for an empty file. None for a file that loaded, that no
// loader has opened yet, or that is not there.
std::optional<std::string> load_failure(const std::filesystem::path& file);

// ------------------------------------------------------------ downloads

// Called after every piece written: bytes of this attempt so far, and the
// total (the server's exact length, else the entry's size_bytes).
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct DownloadOptions {
  net::Options net;
  // Asked between pieces; true stops the transfer, removes its partial file
  // and answers Error::message("cancelled") without trying another address.
  std::function<bool()> cancelled;
};

// The partial file of a destination: its extension replaced by "part"
// ("x.onnx" is written as "x.part").
std::filesystem::path partial_path(const std::filesystem::path& destination);

// Fetches `entry` into `folder` (made with its parents) and answers the
// file's path; a file already there is answered at once without a request.
// The addresses are tried in order; each failed attempt is logged as a
// warning "download of {name} from {url} failed: {error}" and the last
// failure is answered. The body goes to the partial file in 64 KiB pieces
// while its SHA-256 is taken, and is renamed into place only when it
// matches a given digest (compared ignoring case); a mismatch removes the
// partial file ("checksum mismatch for {name}"). A body of more than twice
// size_bytes is cut off. Refused before any request: a file that is not a
// plain file name, a digest that is neither empty nor 64 hexadecimal
// characters. One download per partial file at a time in the process: a
// second waits for the first, then finds its file.
Result<std::filesystem::path> download_one(const ModelEntry& entry, const std::filesystem::path& folder,
                                           const Progress& progress, const DownloadOptions& options = {});

// The page event of the model download, and its payload's keys in order:
// {"done", "model", "total"}.
inline constexpr std::string_view kProgressEvent = "models:download_progress";
lx_core::json::Value progress_payload(std::string_view model, std::uint64_t done, std::uint64_t total);

// Sends one event to the page; failures are the emitter's to ignore.
using Emit = std::function<void(std::string_view event, const lx_core::json::Value& payload)>;

// The model download job's body (kind "model-download"): every entry of
// `manifest` in order with an address and whose file is in none of the
// roots is fetched into the user folder, sending kProgressEvent after every
// piece. Cancellation is looked at before each entry and between pieces
// (the job then ends cancelled and the partial file is gone); the first
// entry that fails ends the job with its error's text.
lx_core::Result<void> run_model_download(const Manifest& manifest, const ModelRoots& roots,
                                         const net::Options& net, const lx_core::jobs::JobCtx& ctx, const Emit& emit);

// The model of the built-in manifest's entry `name` opened from the roots
// with `open` (path -> Result of a unique_ptr): none when the manifest has no
// such entry; none after `absent` (given the roots' description) when no
// root holds its file; none after `refused` (given the error's text) when
// it does not open.
template <class Open>
auto load_builtin(const ModelRoots& roots, std::string_view name, Open&& open,
                  const std::function<void(const std::string& roots)>& absent,
                  const std::function<void(const std::string& why)>& refused) ->
    typename std::invoke_result_t<Open&, const std::filesystem::path&>::value_type {
  using Model = typename std::invoke_result_t<Open&, const std::filesystem::path&>::value_type;
  const Manifest manifest = Manifest::builtin();
  const ModelEntry* entry = manifest.find(name);
  if (!entry) return Model();
  const auto path = roots.find_file(entry->file);
  if (!path) {
    absent(roots.describe());
    return Model();
  }
  auto model = open(*path);
  if (!model) {
    refused(model.error().to_string());
    return Model();
  }
  return std::move(*model);
}

}  // namespace lx_ml::models

template <>
struct lx_core::json::Describe<lx_ml::models::ModelEntry> {
  using R = lx_ml::models::ModelEntry;
  static constexpr std::string_view name = "ModelEntry";
  static constexpr auto fields = std::tuple{
      json::field("name", &R::name).req(),
      json::field("file", &R::file).req(),
      json::field("urls", &R::urls).req(),
      json::field("sha256", &R::sha256),
      json::field("size_bytes", &R::size_bytes),
  };
};

template <>
struct lx_core::json::Describe<lx_ml::models::Manifest> {
  using R = lx_ml::models::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::tuple{
      json::field("version", &R::version).req(),
      json::field("models", &R::models).req(),
  };
};
