// The learning record's JSON text, the RAW-name test and the record of a
// known edit.
#include <algorithm>
#include <cctype>
#include <iterator>

#include "lx_core/text.hpp"
#include "lx_image/learn.hpp"

namespace lx_image::learn {

namespace json = lx_core::json;

namespace detail {

// Writes the plain name only; the object form is accepted on reading but not produced.
void VerdictCodec::write(json::Writer& w, geometry::CropVerdict v) { w.string(json::enum_name(v)); }

json::Status VerdictCodec::read(const json::Value& v, geometry::CropVerdict& out) {
  // Besides the plain name, a one-key object {"cropped": null} (the form
  // some writers give an enumeration without data).
  if (const json::Value::Object* o = v.if_object()) {
    // Exactly one member is allowed and its value has to be null, so an empty object or one
    // carrying data is refused.
    if (o->size() != 1 || !o->front().value.is_null())
      return std::unexpected(json::invalid_type(v, "enum CropVerdict"));
    // The key is wrapped as a JSON value and read like a plain name, so both forms accept the same
    // names.
    return json::Codec<geometry::CropVerdict>::read(json::Value(o->front().key), out);
  }
  return json::Codec<geometry::CropVerdict>::read(v, out);
}

}  // namespace detail

// The paths are checked before any text is made, because file names can hold bytes that are not
// UTF-8 and JSON text cannot. A missing sibling passes the check.
std::expected<std::string, lx_core::Error> PairRecord::to_json_bytes() const {
  const bool paths_are_text = lx_core::text::is_utf8(source) && lx_core::text::is_utf8(finished) &&
                              (!sibling_jpeg || lx_core::text::is_utf8(*sibling_jpeg));
  if (!paths_are_text) return std::unexpected(lx_core::Error::message("path contains invalid UTF-8 characters"));
  auto text = json::to_text(*this);
  if (!text) return std::unexpected(lx_core::Error(std::move(text.error())));
  return std::move(*text);
}

std::expected<PairRecord, json::JsonError> PairRecord::from_json(std::string_view text) {
  return json::from_text<PairRecord>(text);
}

// Judges by the name alone and does not touch the file. The last dot decides: "shot.jpg.NEF" is
// RAW and "shot.nef.jpg" is not. A name whose only dot comes first, such as ".nef", has no
// extension and is not RAW.
bool is_raw(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // The same extensions as the RAW list in pairs.cpp; a change to one belongs in the other, or
  // discovery and this test would disagree.
  static constexpr std::string_view kRaw[] = {"cr2", "cr3", "nef", "nrw", "arw", "raf", "orf",
                                              "rw2", "pef", "dng", "srw", "iiq", "3fr"};
  return std::find(std::begin(kRaw), std::end(kRaw), ext) != std::end(kRaw);
}

// Builds a record without measuring anything: the edit and sizes are given, so the match values
// are set to those of a perfect fit.
PairRecord record_of_known_edit(std::string_view source, std::string_view finished,
                                std::optional<std::string_view> sibling_jpeg, const lx_core::model::EditParams& edit,
                                std::uint32_t source_width, std::uint32_t source_height, std::uint32_t final_width,
                                std::uint32_t final_height, const lx_core::model::PhotoStats& source_stats,
                                std::optional<std::array<float, 2>> asshot_wb) {
  PairRecord r;
  r.source = std::string(source);
  r.finished = std::string(finished);
  if (sibling_jpeg) r.sibling_jpeg = std::string(*sibling_jpeg);
  r.geometry.source_dims = {source_width, source_height};
  r.geometry.final_dims = {final_width, final_height};
  // A source size of 0 is divided as 1, which avoids a division by zero. A 6000 x 4000 source with
  // a 3000 x 2000 final gives 0.5 and 0.5.
  r.geometry.dim_ratio = {static_cast<float>(final_width) / static_cast<float>(std::max(source_width, 1u)),
                          static_cast<float>(final_height) / static_cast<float>(std::max(source_height, 1u))};
  r.geometry.baseline = 1.0f;
  r.geometry.peak_correlation = 1.0f;
  r.geometry.crop = edit.crop;
  // The verdict follows from whether a crop is present, so the two cannot disagree.
  r.geometry.verdict = edit.crop ? geometry::CropVerdict::Cropped : geometry::CropVerdict::FullFrame;
  r.fitted_edit = edit;
  r.source_stats = source_stats;
  r.asshot_wb = asshot_wb;
  // Zero error, marked reliable and with the current fitter version, so the style code uses the
  // record and does not count it as stale.
  r.fit = FitRecord{0.0f, 0, true, std::nullopt, kFitterVersion};
  return r;
}

}  // namespace lx_image::learn
