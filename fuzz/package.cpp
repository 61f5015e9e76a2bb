// Package reader: any bytes, read as a GLB (its facts, its footprint, its drawing), as an
// image head, a PNG and a WebP decoded small, and as a package ZIP with its manifest and the heads
// of its GLB files.
#include "fuzz.h"

#include <algorithm>

#include "package/package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzing::small_budget();
    const std::string_view bytes = fuzzing::text(data, size);
    const package::GlbFacts facts = package::glb_facts(bytes, bytes.size());
    package::glb_footprint(bytes, bytes.size());
    try {
        const package::Drawing d = package::read_glb(bytes);
        // What is drawn was counted from the same checked accessors.
        if (facts.ok && d.triangles > facts.triangles) __builtin_trap();
        for (const auto& b : d.batches)
            for (std::uint32_t i : b.indices)
                if (std::size_t(i) * 8 >= b.vertices.size()) __builtin_trap();
    } catch (const std::exception&) {
    }
    const package::ImageHead head = package::image_head(bytes);
    package::decode_bytes(head, 8);
    try {
        const package::Pixels p = package::png_scaled(bytes, 64);
        if (p.width > 64 || p.height > 64 || p.rgba.size() != std::size_t(p.width) * p.height * 4) __builtin_trap();
    } catch (const std::exception&) {
    }
    // WebP scaled while decoding, when its decoding fits the budget the browser checks first.
    if (head.format == package::ImageFormat::webp && head.known() && package::decode_bytes(head, 8) <= std::uint64_t(64) << 20) {
        try {
            package::webp_scaled(bytes, std::max(1u, head.width / 8), std::max(1u, head.height / 8));
        } catch (const std::exception&) {
        }
    }
    if (size >= 4 && bytes.substr(0, 2) == "PK") {
        try {
            const package::Package pkg = package::read_package(fuzzing::as_file(bytes, ".zip"));
            for (const auto& m : pkg.models)
                if (!m.entry.empty()) package::read_entry(pkg.path, m.entry, std::uint64_t(1) << 20);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
