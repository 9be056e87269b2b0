/*
 * Turns a request path into the content of an embedded file, by a lookup and then a Brotli
 * decompression that callers chain, and builds the policy limiting what the page may load.
 */
#include "quillmere_lib/shell/page.hpp"

#include <brotli/decode.h>

namespace quillmere_lib::shell {

// script_hash is pasted in as it is, so it must be a complete source expression, quotes included.
std::string content_security_policy(std::string_view script_hash) {
  std::string p = "default-src 'none'; script-src 'self' ";
  p += script_hash;
  p += "; style-src 'self' 'unsafe-inline'; img-src 'self' photo: data: blob:; connect-src photo:; font-src 'self'; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return p;
}

const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path) {
  std::string key;
  // Keys begin with a slash: "app.js" is looked up as "/app.js".
  if (path.empty() || path == "/") {
    key = "/index.html";
  } else if (path.front() != '/') {
    key.reserve(path.size() + 1);
    key += '/';
    key += path;
  } else {
    key = path;
  }
  for (const EmbeddedFile& f : files)
    if (f.path == key) return &f;
  return nullptr;
}

std::optional<std::string> unpack(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  std::size_t decoded = out.size();
  const auto result =
      BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &decoded, reinterpret_cast<uint8_t*>(out.data()));
  // A stream shorter than the recorded size also counts as a failure.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) return std::nullopt;
  return out;
}

}  // namespace quillmere_lib::shell
