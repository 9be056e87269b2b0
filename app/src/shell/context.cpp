#include "quillmere_lib/shell/context.hpp"

#include <cmath>

#include "quillmere_lib/version.hpp"

namespace quillmere_lib::shell {

std::vector<std::uint8_t> window_icon() {
  constexpr int kSize = 32;
  constexpr Rgba kTile{27, 25, 23, 255};
  constexpr Rgba kMark{224, 122, 82, 255};
  std::vector<std::uint8_t> px(kSize * kSize * 4);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // Six transparent pixels in each corner: 3 + 2 + 1 along the edges.
      const int cx = std::min(x, kSize - 1 - x), cy = std::min(y, kSize - 1 - y);
      Rgba c = cx + cy < 3 ? Rgba{0, 0, 0, 0} : kTile;
      // The mark: a ring with a tail to the lower right, a quill's Q.
      const double dx = x + 0.5 - 15.0, dy = y + 0.5 - 15.0;
      const double r = std::sqrt(dx * dx + dy * dy);
      const bool ring = r >= 6.5 && r <= 9.5;
      const bool tail = x >= 17 && x <= 25 && y >= 17 && y <= 25 && std::abs((x - 17) - (y - 17)) <= 1;
      if (c.a != 0 && (ring || tail)) c = kMark;
      std::uint8_t* p = &px[(y * kSize + x) * 4];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  }
  return px;
}

AppContext build_context(std::span<const EmbeddedFile> assets) {
  AppContext c;
  c.identity = {std::string(kProductName), std::string(kVersion), "com.dorvane.quillmere"};
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Quillmere";
  w.width = 1440, w.height = 900;
  w.min_width = 960, w.min_height = 600;
  w.visible = false;  // shown once the page has painted, or after the wait
  w.background = Rgba{27, 25, 23, 255};
  c.windows.push_back(std::move(w));
  c.package = {"Quillmere", {0, 6, 0}, "",
               "Batch photo processing: smart culling, key-image style editing, album slice", "quillmere"};
  c.window_icon = window_icon();
  c.authority = page_authority();
  c.assets = assets;
  c.security.content_security_policy = content_security_policy(embedded_script_hash());
  return c;
}

}  // namespace quillmere_lib::shell
