// OBJ reader: any bytes as a model file, then its part (normals, measures) as the converter
// builds it.
#include "convert/convert.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::filesystem::path file = fuzzing::as_file(fuzzing::text(data, size), ".obj");
    pipeline::_obj_meta(file);
    try {
        std::optional<pipeline::Part> part = pipeline::_load_part(file, std::nullopt);
        if (part) {
            pipeline::Model model;
            model.parts.push_back(pipeline::PlacedPart{"body", std::move(*part)});
            pipeline::_extents(model);
        }
    } catch (const std::exception&) {
    }
    return 0;
}
