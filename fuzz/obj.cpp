// OBJ reader: any bytes as a model file, then its part (normals, measures) as the converter
// builds it. The file is also read cut into small pieces: the result, or the failure, must be
// the same as in one piece.
#include <cstdlib>
#include <cstring>

#include "convert/convert.h"
#include "fuzz.h"

namespace {

// The geometry read, or the failure's message.
std::string outcome(const std::filesystem::path& file, std::size_t piece, pipeline::ObjData& out)
{
    try {
        out = pipeline::_parse_obj(file, piece);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

bool same(const common::RawVector<double>& a, const common::RawVector<double>& b)
{
    // Bit for bit: NaN coordinates must match too.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::filesystem::path file = fuzzing::as_file(fuzzing::text(data, size), ".obj");
    pipeline::_obj_meta(file);

    pipeline::ObjData whole, cut;
    const std::string a = outcome(file, 0, whole), b = outcome(file, 1 + size % 23, cut);
    if (a != b || whole.faces != cut.faces || !same(whole.vertices, cut.vertices) || !same(whole.uv, cut.uv) ||
        !same(whole.normals, cut.normals) || whole.has_uv != cut.has_uv || whole.has_normals != cut.has_normals)
        std::abort();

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
