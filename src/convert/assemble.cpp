// One model: download, meta.json, assembly of body and parts, GLB.
#include "convert/convert.h"

namespace pipeline {

json download_and_convert_mesh(const json& m, const fs::path& folder, const fs::path&, double, double)
{
    fs::create_directories(folder);
    try {
        _download_mesh_assets(m, folder);
    } catch (const std::exception& e) {
        throw common::StagedFailure(e.what(), "download");
    }
    throw common::StagedFailure("conversion non disponible", "convert");
}

ConvertResult convert_to_glb(const fs::path&, const fs::path&, const std::vector<ChildEntry>&, const json&, double,
                             double)
{
    throw std::runtime_error("conversion non disponible");
}

glm::dmat4 _unity_matrix(const json&) { return glm::dmat4(1.0); }

glm::dmat4 _bake_matrix(double, double) { return glm::dmat4(1.0); }

}  // namespace pipeline
