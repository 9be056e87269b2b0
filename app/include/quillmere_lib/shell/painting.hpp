// How the web view paints the page.
#pragma once

#include <filesystem>

namespace quillmere_lib::shell {

// Whether the machine has a GPU to draw with: a DRM render node
// ("renderD128", …) in `dri`. Without one the only GL is Mesa's software
// rasterizer (a virtual machine, a remote or virtual X display), on which
// WebKit's compositor costs each frame a software GL pass over the whole
// window on top of the painting, and keeps a texture per layer tile: the
// page is then drawn without it.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace quillmere_lib::shell
