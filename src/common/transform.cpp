/*
 * Composes a node's matrix by scaling the rotation's columns in place, and turns quaternions into
 * rotations.
 */
#include "common/transform.h"

namespace common {

glm::dmat4 trs_matrix(const glm::dvec3& translation, const glm::dmat3& rotation, const glm::dvec3& scale)
{
    glm::dmat4 m(rotation);
    m[0] *= scale.x;
    m[1] *= scale.y;
    m[2] *= scale.z;
    m[3] = glm::dvec4(translation, 1.0);
    return m;
}

// glm::dquat's constructor takes w first.
glm::dmat3 rotation_matrix(double x, double y, double z, double w) { return glm::mat3_cast(glm::dquat(w, x, y, z)); }

}  // namespace common
