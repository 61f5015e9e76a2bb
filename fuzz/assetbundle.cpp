// libFuzzer target: a bundle file through the container, the serialized file, every object's
// value tree and the Mesh and Texture2D decoders. Any input must end in success or in an
// exception carrying a message; never a crash, a hang or an allocation beyond the set limits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "assetbundle/assetbundle.h"
#include "convert/convert.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzing::small_budget();
    try {
        assetbundle::LoadedBundle lb =
            assetbundle::load_bundle_bytes(std::string(reinterpret_cast<const char*>(data), size));
        for (const assetbundle::Asset& a : lb.objects) {
            try {
                const assetbundle::ReadObject r = assetbundle::read_object(lb, a);
                if (a.type == "Mesh") assetbundle::mesh_obj(lb, a.file, *r.value);
                if (a.type == "Texture2D") assetbundle::decode_texture(lb, a.file, *r.value);
            } catch (const std::runtime_error&) {
            }
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
