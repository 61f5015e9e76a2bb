/*
 * Builds a matrix with common::rotation_matrix and common::trs_matrix for each table row, moves
 * one point through it and compares every axis to a hand-worked result within 1e-12.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/transform.h"

namespace {

glm::dvec3 apply(const glm::dmat4& m, const glm::dvec3& p) { return glm::dvec3(m * glm::dvec4(p, 1.0)); }

}  // namespace

// The point is scaled first, then turned, then moved; quaternions turn as glTF and Unity mean.
TEST(Transform, ScaleThenRotationThenTranslation)
{
    // sin 45° and cos 45° alike, so {0, 0, h, h} is a unit quaternion for a 90° turn about Z.
    const double h = std::sqrt(0.5);
    struct Case {
        const char* what;
        glm::dvec3 t;
        double q[4];  // x, y, z, w
        glm::dvec3 s, in, out;
    };
    // "scaled before turning": (1, 1, 0) scales to (2, 3, 0), then turns to (-3, 2, 0). Turning
    // first would give (-2, 3, 0).
    const Case cases[] = {
        {"identity", {0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}, {1, 2, 3}, {1, 2, 3}},
        {"a quarter turn about Y takes X to -Z", {0, 0, 0}, {0, h, 0, h}, {1, 1, 1}, {1, 0, 0}, {0, 0, -1}},
        {"a quarter turn about Z takes X to Y", {0, 0, 0}, {0, 0, h, h}, {1, 1, 1}, {1, 0, 0}, {0, 1, 0}},
        {"scaled before turning", {0, 0, 0}, {0, 0, h, h}, {2, 3, 1}, {1, 1, 0}, {-3, 2, 0}},
        {"moved last", {10, 20, 30}, {0, 0, h, h}, {2, 1, 1}, {1, 0, 0}, {10, 22, 30}},
    };
    for (const Case& c : cases) {
        const glm::dvec3 got = apply(common::trs_matrix(c.t, common::rotation_matrix(c.q[0], c.q[1], c.q[2], c.q[3]), c.s), c.in);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], c.out[i], 1e-12) << c.what << " axis " << i;
    }
}
