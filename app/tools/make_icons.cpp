// Draws the bundle's icons from the one drawing of the mark
// (quillmere_lib/shell/icon.hpp) into the folder it is given: three PNGs
// named by their size, the large PNG, a Windows icon and a macOS icon set,
// each holding PNG images. Run by the build.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/files.hpp"
#include "lx_image/encode.hpp"
#include "quillmere_lib/shell/icon.hpp"

namespace {

namespace icon = quillmere_lib::shell::icon;
using Bytes = std::vector<std::uint8_t>;

// At the window's own size the window's crisp pixels; smoothed elsewhere.
Bytes png_at(int side) {
  lx_image::RgbaImage frame(static_cast<std::uint32_t>(side), static_cast<std::uint32_t>(side),
                            icon::draw(side, side == icon::kWindowIconSide ? 1 : 4));
  auto png = lx_image::encode::png(frame, lx_core::settings::PngCompression::Best);
  if (!png) {
    std::fprintf(stderr, "make_icons: %s\n", png.error().c_str());
    std::exit(1);
  }
  return std::move(*png);
}

void put_le(Bytes& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_be32(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A Windows icon: a directory of PNG images (256 is written as 0).
Bytes ico(const std::vector<int>& sides) {
  std::vector<Bytes> images;
  for (int side : sides) images.push_back(png_at(side));
  Bytes out;
  put_le(out, 0, 2), put_le(out, 1, 2), put_le(out, static_cast<std::uint32_t>(sides.size()), 2);
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(sides.size());
  for (std::size_t i = 0; i < sides.size(); ++i) {
    const auto side = static_cast<std::uint32_t>(sides[i] >= 256 ? 0 : sides[i]);
    put_le(out, side, 1), put_le(out, side, 1), put_le(out, 0, 1), put_le(out, 0, 1);
    put_le(out, 1, 2), put_le(out, 32, 2);
    put_le(out, static_cast<std::uint32_t>(images[i].size()), 4), put_le(out, offset, 4);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const Bytes& image : images) out.insert(out.end(), image.begin(), image.end());
  return out;
}

// A macOS icon set: "icns", its length, then typed PNG entries.
Bytes icns(const std::vector<std::pair<std::string_view, int>>& entries) {
  Bytes body;
  for (const auto& [type, side] : entries) {
    const Bytes image = png_at(side);
    body.insert(body.end(), type.begin(), type.end());
    put_be32(body, static_cast<std::uint32_t>(image.size() + 8));
    body.insert(body.end(), image.begin(), image.end());
  }
  Bytes out{'i', 'c', 'n', 's'};
  put_be32(out, static_cast<std::uint32_t>(body.size() + 8));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void write(const std::filesystem::path& file, const Bytes& bytes) {
  const auto written = lx_core::files::replace_file(
      file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!written) {
    std::fprintf(stderr, "make_icons: %s\n", written.error().to_string().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icons FOLDER\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  write(out / "32x32.png", png_at(32));
  write(out / "128x128.png", png_at(128));
  write(out / "128x128@2x.png", png_at(256));
  write(out / "icon.png", png_at(512));
  write(out / "icon.ico", ico({16, 24, 32, 48, 64, 256}));
  write(out / "icon.icns", icns({{"ic07", 128}, {"ic08", 256}, {"ic09", 512}, {"ic10", 1024}}));
  return 0;
}
