// A node's translation, rotation and scale as one matrix: the one place every reader of
// placed meshes (asset bundles, model parts, GLB nodes) builds it.
#pragma once

#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace common {

// T * R * S on column vectors (glm's m[column][row]): the scale first, then the rotation,
// then the translation; each column of R scaled by its factor, nothing else computed.
glm::dmat4 trs_matrix(const glm::dvec3& translation, const glm::dmat3& rotation, const glm::dvec3& scale);

// The rotation of a quaternion (x, y, z, w), as glm::mat3_cast gives it: a quaternion that is
// not of unit length also scales.
glm::dmat3 rotation_matrix(double x, double y, double z, double w);

}  // namespace common
