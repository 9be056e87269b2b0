// Small keyword vocabularies for tests of the tagger and of the passes that
// use it: "tags_vocab.json" (version 2) and "tags_vocab.bin" written into a
// folder that tests then name as a model root.
#pragma once

#include <bit>
#include <cmath>
#include <random>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lx_core/json.hpp"

namespace lx_ml::testing {

// The little-endian bytes of `values`, as "tags_vocab.bin" holds them.
inline std::string vocab_bytes(const std::vector<std::vector<float>>& vectors) {
  std::string out;
  for (const auto& v : vectors)
    for (float f : v) {
      const auto bits = std::bit_cast<std::uint32_t>(f);
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>((bits >> (8 * b)) & 0xff));
    }
  return out;
}

// Writes both files of a version-2 vocabulary into `folder`.
inline void write_vocab(const std::filesystem::path& folder, const std::vector<std::string>& keywords,
                        const std::vector<std::vector<float>>& vectors) {
  std::filesystem::create_directories(folder);
  lx_core::json::Value list;
  for (const auto& k : keywords) list.push(k);
  lx_core::json::Value doc;
  doc.set("version", 2);
  doc.set("keywords", list);
  std::ofstream(folder / "tags_vocab.json", std::ios::binary) << lx_core::json::json_text(doc);
  std::ofstream(folder / "tags_vocab.bin", std::ios::binary) << vocab_bytes(vectors);
}

// A unit vector of `dim` values along axis `axis` (with an optional second
// component), the easy way to make embeddings with known similarities.
inline std::vector<float> axis_vector(std::size_t dim, std::size_t axis, float along = 1.0f,
                                      std::size_t second = 0, float second_value = 0.0f) {
  std::vector<float> v(dim, 0.0f);
  v[axis] = along;
  if (second_value != 0.0f) v[second] += second_value;
  return v;
}

// `n` random vectors of `dim` values, each of unit length (normally
// distributed components, then scaled), as embeddings are.
inline std::vector<std::vector<float>> unit_vectors(std::size_t n, std::size_t dim, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    double norm = 0.0;
    for (float& x : v) {
      x = normal(rng);
      norm += double{x} * x;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  }
  return out;
}

}  // namespace lx_ml::testing
