// Wavefront OBJ reading: triangles, identity hints, image lookup.
#include "convert/convert.h"

namespace pipeline {

ObjData _parse_obj(const fs::path&) { throw std::runtime_error("lecteur OBJ non disponible"); }

ObjMeta _obj_meta(const fs::path&) { return {}; }

std::optional<std::string> _find(const fs::path&, const std::string&) { return std::nullopt; }

}  // namespace pipeline
