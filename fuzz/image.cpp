// Image decoders (JPEG, PNG, WebP by content) and the content sniffing of downloads.
#include "convert/convert.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzing::small_budget();
    const std::string_view bytes = fuzzing::text(data, size);
    pipeline::sniff_ext(bytes);
    try {
        pipeline::Image img = pipeline::decode_image(bytes);
        if (img.pixels.size() != std::size_t(img.width) * std::size_t(img.height) * std::size_t(img.channels))
            __builtin_trap();
        pipeline::to_rgba(img);
        pipeline::to_rgb(img);
    } catch (const std::exception&) {
    }
    return 0;
}
