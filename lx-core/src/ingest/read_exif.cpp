// Which EXIF fields make a photograph's facts, how each is converted, and
// how the two files of a pair are merged.
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "lx_core/exif.hpp"
#include "lx_core/ingest/exif.hpp"
#include "lx_core/paths.hpp"

namespace lx_core::ingest {

namespace fs = std::filesystem;
using exif::Ifd;

namespace {

// Model and LensModel as stored: the display text without its quotes and
// surrounding white space. Kept even when that leaves nothing.
std::string text_of(const exif::Value& value, exif::Type type) {
  const std::string shown = exif::display(value, type);
  std::string_view s = shown;
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The first value of a RATIONAL or SRATIONAL field as a quotient. A zero
// denominator gives no value: 1/0 is a camera's way of writing "unknown",
// not an infinite exposure.
std::optional<float> quotient(const exif::Value& value) {
  auto q = [](double num, double den) -> std::optional<float> {
    if (den == 0.0) return std::nullopt;
    return static_cast<float>(num / den);
  };
  if (const auto* r = std::get_if<std::vector<exif::Rational>>(&value); r && !r->empty()) {
    return q(r->front().num, r->front().den);
  }
  if (const auto* r = std::get_if<std::vector<exif::SRational>>(&value); r && !r->empty()) {
    return q(r->front().num, r->front().den);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> first_unsigned(const exif::Value& value, exif::Type type) {
  if (type == exif::Type::Undefined) return std::nullopt;  // shares the byte list with Byte
  if (const auto* v = std::get_if<std::vector<std::uint8_t>>(&value); v && !v->empty()) return v->front();
  if (const auto* v = std::get_if<std::vector<std::uint16_t>>(&value); v && !v->empty()) return v->front();
  if (const auto* v = std::get_if<std::vector<std::uint32_t>>(&value); v && !v->empty()) {
    if (type == exif::Type::Long) return v->front();
  }
  return std::nullopt;
}

}  // namespace

Result<model::ExifMeta> read_exif_file(const fs::path& path) {
  auto ex = exif::Exif::open(path);
  auto reader_error = [&](const Error& e) {
    return fail(Error::message(fmt::format("exif {}: {}", paths::display(path), e.to_string())));
  };
  if (!ex) {
    if (ex.error().kind() == Error::Kind::Io) return fail(ex.error());
    return reader_error(ex.error());
  }
  model::ExifMeta meta;

  // The value of a field, or nothing when absent; a read failure fails the file.
  std::optional<Error> failure;
  auto value_of = [&](const exif::Field* f) -> std::optional<exif::Value> {
    if (f == nullptr || failure) return std::nullopt;
    auto v = ex->value(*f);
    if (!v) {
      failure = v.error();
      return std::nullopt;
    }
    return std::move(*v);
  };

  // Only when DateTimeOriginal is absent does DateTime stand in; one of
  // another type gives no time at all.
  const exif::Field* when = ex->find(exif::tag::DateTimeOriginal, Ifd::Exif);
  if (when == nullptr) when = ex->find(exif::tag::DateTime, Ifd::Primary);
  if (when != nullptr && when->type == exif::Type::Ascii) {
    if (const auto v = value_of(when)) {
      const auto& strings = std::get<std::vector<std::string>>(*v);
      if (!strings.empty()) meta.captured_at = exif::parse_date(strings.front());
    }
  }
  if (const exif::Field* f = ex->find(exif::tag::Model, Ifd::Primary)) {
    if (const auto v = value_of(f)) meta.camera = text_of(*v, f->type);
  }
  if (const exif::Field* f = ex->find(exif::tag::LensModel, Ifd::Exif)) {
    if (const auto v = value_of(f)) meta.lens = text_of(*v, f->type);
  }
  if (const exif::Field* f = ex->find(exif::tag::PhotographicSensitivity, Ifd::Exif)) {
    if (const auto v = value_of(f)) meta.iso = first_unsigned(*v, f->type);
  }
  const std::pair<std::uint16_t, std::optional<float> model::ExifMeta::*> ratios[] = {
      {exif::tag::ExposureTime, &model::ExifMeta::shutter},
      {exif::tag::FNumber, &model::ExifMeta::aperture},
      {exif::tag::FocalLength, &model::ExifMeta::focal_mm},
      {exif::tag::ExposureBiasValue, &model::ExifMeta::exposure_bias},
  };
  for (const auto& [tag, member] : ratios) {
    if (const auto v = value_of(ex->find(tag, Ifd::Exif))) meta.*member = quotient(*v);
  }
  if (failure) return reader_error(*failure);
  return meta;
}

model::ExifMeta read_exif(const PendingPhoto& photo) {
  model::ExifMeta meta;
  auto fill = [](auto& into, const auto& from) {
    if (!into && from) into = from;
  };
  for (const auto* path : {&photo.jpeg_path, &photo.raw_path}) {
    if (!*path) continue;
    const auto got = read_exif_file(**path);
    if (!got) continue;  // this file contributes nothing; the other is still read
    fill(meta.captured_at, got->captured_at);
    fill(meta.camera, got->camera);
    fill(meta.lens, got->lens);
    fill(meta.iso, got->iso);
    fill(meta.shutter, got->shutter);
    fill(meta.aperture, got->aperture);
    fill(meta.focal_mm, got->focal_mm);
    fill(meta.exposure_bias, got->exposure_bias);
  }
  return meta;
}

}  // namespace lx_core::ingest
