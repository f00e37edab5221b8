#pragma once

#include <glm/vec3.hpp>

namespace mwMath {

// Engine axes: right-handed, the camera looks along -z with +y up. Every translation unit
// that includes this header has its own copy.
static const glm::vec3 forward = glm::vec3(0.0f, 0.0f, -1.0f);
static const glm::vec3 up = glm::vec3(0.0f, 1.0f, 0.0f);
static const glm::vec3 right = glm::vec3(1.0f, 0.0f, 0.0f);

} // namespace mwMath
