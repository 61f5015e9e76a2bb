// Unity's built-in meshes, which bundles reference in Unity's own resources file instead of
// carrying them: built here with Unity's shapes and sizes. Cube of side 1, sphere of diameter
// 1, cylinder and capsule 2 high and 1 wide, all centred on the origin; plane of 10 × 10 in XZ
// facing +Y; quad of 1 × 1 in XY facing -Z. Texture coordinates as Unity lays them: each cube
// face and cylinder cap holds the whole image, sphere, capsule and cylinder body wrap it once
// around, plane and quad hold it once.
#include "assetbundle/assetbundle.h"
#include "convert/convert.h"

#include <cmath>
#include <numbers>

namespace assetbundle {

namespace {

enum class Shape { cube, cylinder, sphere, capsule, plane, quad };

// Path ids of the meshes in Unity's built-in resources.
constexpr std::pair<std::int64_t, Shape> BUILTIN_IDS[] = {
    {10202, Shape::cube},    {10206, Shape::cylinder}, {10207, Shape::sphere},
    {10208, Shape::capsule}, {10209, Shape::plane},    {10210, Shape::quad},
};

constexpr int AROUND = 24;  // segments around the round shapes
constexpr int RINGS = 16;   // rings from pole to pole of the sphere (half of them per capsule end)

struct Builder {
    pipeline::ObjData d;

    std::uint32_t vertex(glm::dvec3 p, glm::dvec3 n, double u, double v)
    {
        const auto i = std::uint32_t(d.vertex_count());
        d.vertices.insert(d.vertices.end(), {p.x, p.y, p.z});
        n = glm::length(n) > 0 ? glm::normalize(n) : n;
        d.normals.insert(d.normals.end(), {n.x, n.y, n.z});
        d.uv.insert(d.uv.end(), {u, v});
        return i;
    }

    glm::dvec3 at(std::uint32_t i) const { return {d.vertices[3 * i], d.vertices[3 * i + 1], d.vertices[3 * i + 2]}; }

    // A triangle turned to face `outward`, in the winding a Mesh of a bundle stores (the one
    // the conversion reverses after mirroring X). A triangle without area is left out.
    void triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c, glm::dvec3 outward)
    {
        const glm::dvec3 n = glm::cross(at(b) - at(a), at(c) - at(a));
        if (glm::length(n) < 1e-12) return;
        if (glm::dot(n, outward) < 0) std::swap(b, c);
        d.faces.insert(d.faces.end(), {a, b, c});
    }

    // A closed convex shape around the origin: faces turn away from it.
    void away(std::uint32_t a, std::uint32_t b, std::uint32_t c) { triangle(a, b, c, at(a) + at(b) + at(c)); }

    // Two triangles over four corners given around the quad.
    void quad(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t e, const glm::dvec3* outward = nullptr)
    {
        if (outward) {
            triangle(a, b, c, *outward);
            triangle(a, c, e, *outward);
        } else {
            away(a, b, c);
            away(a, c, e);
        }
    }
};

// A grid of `cols` × `rows` cells over (u, v) in [0, 1]², its points placed by `place`.
template <class Place>
void grid(Builder& b, int cols, int rows, Place place, const glm::dvec3* outward = nullptr)
{
    std::vector<std::uint32_t> ids;
    for (int r = 0; r <= rows; ++r)
        for (int c = 0; c <= cols; ++c) {
            const double u = double(c) / cols, v = double(r) / rows;
            const auto [p, n] = place(u, v);
            ids.push_back(b.vertex(p, n, u, v));
        }
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const auto i = std::size_t(r * (cols + 1) + c);
            b.quad(ids[i], ids[i + 1], ids[i + std::size_t(cols) + 2], ids[i + std::size_t(cols) + 1], outward);
        }
}

void cube(Builder& b)
{
    for (int axis = 0; axis < 3; ++axis)
        for (double side : {-1.0, 1.0}) {
            glm::dvec3 n(0.0);
            n[axis] = side;
            const int ua = (axis + 1) % 3, va = (axis + 2) % 3;
            grid(b, 1, 1, [&](double u, double v) {
                glm::dvec3 p = 0.5 * n;
                p[ua] = u - 0.5;
                p[va] = v - 0.5;
                return std::pair{p, n};
            });
        }
}

// A disc of radius 0.5 at height y facing `side` (+1 up, -1 down), the image laid over it.
void cap(Builder& b, double y, double side)
{
    const glm::dvec3 n(0, side, 0);
    const std::uint32_t centre = b.vertex({0, y, 0}, n, 0.5, 0.5);
    std::vector<std::uint32_t> rim;
    for (int k = 0; k <= AROUND; ++k) {
        const double a = 2 * std::numbers::pi * k / AROUND;
        rim.push_back(b.vertex({0.5 * std::cos(a), y, 0.5 * std::sin(a)}, n, 0.5 + 0.5 * std::cos(a), 0.5 + 0.5 * std::sin(a)));
    }
    for (int k = 0; k < AROUND; ++k) b.triangle(centre, rim[std::size_t(k)], rim[std::size_t(k) + 1], n);
}

// A body of revolution of radius 0.5 whose profile runs from y = -1 to 1 (v = 0 to 1):
// `profile(v)` gives (radius, height) and the normal's (radial, vertical) parts.
template <class Profile>
void revolve(Builder& b, int rows, Profile profile)
{
    grid(b, AROUND, rows, [&](double u, double v) {
        const auto [r, y, nr, ny] = profile(v);
        const double a = 2 * std::numbers::pi * u;
        const glm::dvec3 radial(-std::sin(a), 0, -std::cos(a));
        return std::pair{glm::dvec3(r * radial.x, y, r * radial.z), nr * radial + glm::dvec3(0, ny, 0)};
    });
}

void sphere(Builder& b)
{
    revolve(b, RINGS, [](double v) {
        const double t = std::numbers::pi * (v - 0.5);  // latitude
        return std::array<double, 4>{0.5 * std::cos(t), 0.5 * std::sin(t), std::cos(t), std::sin(t)};
    });
}

void capsule(Builder& b)
{
    // The profile in three stretches of equal share: lower half sphere, body, upper half sphere.
    revolve(b, RINGS + 2, [](double v) {
        const double s = v * (RINGS + 2);
        const double half = RINGS / 2.0;
        if (s <= half) {
            const double t = std::numbers::pi / 2 * (s / half - 1);
            return std::array<double, 4>{0.5 * std::cos(t), -0.5 + 0.5 * std::sin(t), std::cos(t), std::sin(t)};
        }
        if (s >= half + 2) {
            const double t = std::numbers::pi / 2 * ((s - half - 2) / half);
            return std::array<double, 4>{0.5 * std::cos(t), 0.5 + 0.5 * std::sin(t), std::cos(t), std::sin(t)};
        }
        return std::array<double, 4>{0.5, -0.5 + (s - half) / 2, 1, 0};
    });
}

void cylinder(Builder& b)
{
    revolve(b, 1, [](double v) { return std::array<double, 4>{0.5, 2 * v - 1, 1, 0}; });
    cap(b, 1, 1);
    cap(b, -1, -1);
}

void plane(Builder& b)
{
    const glm::dvec3 up(0, 1, 0);
    grid(b, 10, 10, [&](double u, double v) { return std::pair{glm::dvec3(5 - 10 * u, 0, 5 - 10 * v), up}; }, &up);
}

void quad(Builder& b)
{
    const glm::dvec3 front(0, 0, -1);
    grid(b, 1, 1, [&](double u, double v) { return std::pair{glm::dvec3(u - 0.5, v - 0.5, 0), front}; }, &front);
}

}  // namespace

std::optional<pipeline::ObjData> builtin_mesh(std::int64_t path_id)
{
    for (const auto& [id, shape] : BUILTIN_IDS) {
        if (id != path_id) continue;
        Builder b;
        switch (shape) {
        case Shape::cube: cube(b); break;
        case Shape::cylinder: cylinder(b); break;
        case Shape::sphere: sphere(b); break;
        case Shape::capsule: capsule(b); break;
        case Shape::plane: plane(b); break;
        case Shape::quad: quad(b); break;
        }
        b.d.has_uv = b.d.has_normals = true;
        return std::move(b.d);
    }
    return std::nullopt;
}

}  // namespace assetbundle
