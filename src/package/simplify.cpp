// A drawing too big to turn smoothly in a software renderer, made lighter for display by
// vertex clustering: corners falling in one cell of a grid over the model become one, and
// triangles left with fewer than three distinct corners go. The shape and the bounds stay.
#include "package/package.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace package {

namespace {

// One batch clustered on cubic cells of side `edge` from the drawing's lowest corner.
Drawing::Batch clustered(const Drawing::Batch& b, const float* lo, double edge)
{
    Drawing::Batch out;
    out.material = b.material;
    out.normals = b.normals;
    std::unordered_map<std::uint64_t, std::uint32_t> cluster;
    std::vector<std::uint32_t> remap(b.vertices.size() / 8);
    for (std::size_t i = 0; i < remap.size(); ++i) {
        const float* v = &b.vertices[i * 8];
        std::uint64_t key = 0;
        for (int c = 0; c < 3; ++c)  // at most 2^21 cells per axis
            key = key << 21 | std::uint64_t(std::clamp((double(v[c]) - lo[c]) / edge, 0.0, double((1 << 21) - 1)));
        auto [it, fresh] = cluster.emplace(key, std::uint32_t(out.vertices.size() / 8));
        if (fresh) out.vertices.insert(out.vertices.end(), v, v + 8);  // the cell's first corner stands for it
        remap[i] = it->second;
    }
    for (std::size_t t = 0; t + 2 < b.indices.size(); t += 3) {
        const std::uint32_t a = remap[b.indices[t]], c = remap[b.indices[t + 1]], d = remap[b.indices[t + 2]];
        if (a != c && c != d && a != d) out.indices.insert(out.indices.end(), {a, c, d});
    }
    return out;
}

}  // namespace

std::uint64_t simplify(Drawing& d, std::uint64_t max_triangles)
{
    if (d.triangles <= max_triangles) return d.triangles;
    double extent = 0;
    for (int c = 0; c < 3; ++c) extent = std::max(extent, double(d.max[c]) - double(d.min[c]));
    if (!(extent > 0) || !std::isfinite(extent)) return d.triangles;
    // About max_triangles / 2 cells across the model's largest face, cubic cells.
    double cells = std::clamp(std::sqrt(double(max_triangles) / 2.0), 8.0, 1e6);
    std::vector<Drawing::Batch> batches;
    std::uint64_t kept = 0;
    for (;;) {
        batches.clear();
        kept = 0;
        for (const auto& b : d.batches) {
            batches.push_back(clustered(b, d.min, extent / cells));
            kept += batches.back().indices.size() / 3;
            if (batches.back().indices.empty()) batches.pop_back();
        }
        if (kept <= max_triangles || cells <= 8) break;
        cells = std::max(cells * 0.75, 8.0);
    }
    d.batches = std::move(batches);
    return kept;
}

}  // namespace package
