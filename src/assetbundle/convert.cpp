// Asset-bundle conversion entry point.
#include "assetbundle/assetbundle.h"

namespace assetbundle {

bool bundle_to_glb(const fs::path&, const fs::path&)
{
    throw std::runtime_error("Lecteur d'asset bundles non disponible dans cette version");
}

}  // namespace assetbundle
