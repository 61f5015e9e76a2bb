// Unity asset bundle -> GLB.
#pragma once

#include "common/common.h"

namespace assetbundle {

namespace fs = std::filesystem;

// Writes out_glb from the bundle; returns true when some part got a texture. Throws on failure.
bool bundle_to_glb(const fs::path& bundle_path, const fs::path& out_glb);

}  // namespace assetbundle
