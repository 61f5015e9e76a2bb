// Terrain typing and placement maths: the terrain type of a nickname, the table surface test,
// the key under which pieces share a GLB and the scale along the axes of a baked mesh.
#include "maps/maps.h"

#include <cmath>
#include <numbers>

namespace build_maps {

const std::array<TypeRule, 11> _TYPE_RULES = {{
    {R"(\briver|stream)", "river"},
    {R"(\bswamp|marsh|\bbog\b|\bmud)", "swamp"},
    {R"(water|lake|pond|\bsea\b|ocean|pool|river bed)", "water"},
    {R"(crater|impact|blast)", "crater"},
    {R"(\bhill|mound|plateau|\bmesa|berm|\bdune)", "hill"},
    {R"(woods|forest|\btree|jungle|kaktus|cactus|grove|foliage|\bplant)", "woods"},
    {R"(barricade|\bfence|sandbag|\bwall\b|obstacle|\bgate\b|tank trap)", "barricade"},
    {R"(container|refinery|\btank\b|pipe|machinery|generator|industrial|\bfuel|\bsilo|reactor|\bcog|promethium|manufactor)",
     "industrial"},
    {R"(bunker|building|structure|\btower|\bhab\b|temple|cathedral|sanctum|shrine|bastion|\bspire)", "building"},
    {R"(\bruin|rubble|debris|detritus|wreck|destroyed|\bbroken|corpse|scatter)", "ruins"},
    {R"(impassable|\brock|boulder|\bcliff|monolith|menhir|\bstone\b)", "impassable"},
}};

std::string infer_terrain_type(std::string_view nickname)
{
    const std::string clean = clean_nick(nickname);
    for (const TypeRule& rule : _TYPE_RULES)
        if (rule.re.search(clean)) return rule.type;
    return "ruins";
}

bool _is_board(const PlacedPiece& piece, const std::array<double, 3>& bbox)
{
    const double s = piece.scale;  // the X scale stands for all three axes
    const double width = bbox[0] * s, height = bbox[1] * s, depth = bbox[2] * s;
    const double footprint = std::max(width, depth);
    const bool near_origin = std::abs(piece.x) < 4 && std::abs(piece.y) < 4;
    const bool flat = footprint > 0 && height < 0.2 * footprint;
    return near_origin && flat && footprint >= 40;
}

Identity _identity(const PlacedPiece& p)
{
    Identity id{p.mesh, p.diffuse, {}};
    for (const common::ChildPart& c : p.children) id.children.emplace_back(c.mesh, c.diffuse);
    return id;
}

namespace {

// Whole degrees, ties to even, in 0..359.
int whole_degrees(double angle)
{
    double r = std::fmod(std::nearbyint(angle), 360.0);
    if (r < 0) r += 360.0;
    return static_cast<int>(r);
}

}  // namespace

BakeKey _bake_key(const PlacedPiece& p) { return {_identity(p), whole_degrees(p.rot_x), whole_degrees(p.rot_z)}; }

std::array<double, 3> _world_scale(double rot_x, double rot_z, double s_x, double s_y, double s_z)
{
    const double a = rot_x * std::numbers::pi / 180.0, b = rot_z * std::numbers::pi / 180.0;
    const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
    // Diagonal of R·diag(s)·Rᵀ with R = Rx(a)·Rz(b).
    return {
        std::abs(cb * cb * s_x + sb * sb * s_y),
        std::abs(ca * ca * sb * sb * s_x + ca * ca * cb * cb * s_y + sa * sa * s_z),
        std::abs(sa * sa * sb * sb * s_x + sa * sa * cb * cb * s_y + ca * ca * s_z),
    };
}

}  // namespace build_maps
