#pragma once

// What the point, spot and cascaded shadow projectors share: their look-at and perspective matrices and
// the culling of shadow casters into the visibility of one pass per frustum.

#include "mwRenderer/src/MaterialSorter.h"

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <cstdint>

namespace mwRenderer {

class RenderSet;

namespace LightProjector {

// Where the culling of one frustum writes: one entry per element of the render set in material-sorted
// order (groups in order, elements in group order), entry k at data[k * stride]; nonzero = draw.
struct CullOutput {
    std::uint32_t* data = nullptr;
    std::uint64_t stride = 1;
};

// The elements of one render set in material-sorted order.
struct SortedElements {
    RenderSet const* set = nullptr;
    RenderElementByMaterialSorter::PerMaterialEntry const* groups = nullptr;
    std::uint64_t groupCount = 0;
};

// Right-handed look-at from eye along the unit direction forward. The up vector is the engine's up
// axis, or its right axis when forward is within about 8 degrees of up or down.
glm::mat4 lookAt(glm::vec3 const& eye, glm::vec3 const& forward);

// Perspective projection with depth in [-1, 1]: scales gx and gy, near and far distances.
glm::mat4 perspective(float gx, float gy, float nearDistance, float farDistance);

// True when the sphere (centre xyz, radius w) lies on the inner side of every plane by more than minus
// its radius. A sphere touching a plane from outside, and a NaN, fail.
bool sphereInsidePlanes(glm::vec4 const planes[6], glm::vec4 const& sphere);

// Writes, for every element, 1 when its primitive is visible (the render set's visible bit) and its
// world bounding sphere lies inside the frustum of casterMatrix, else 0.
void cullElementsToFrustum(SortedElements const& elements, glm::mat4 const& casterMatrix, CullOutput out);

} // namespace LightProjector
} // namespace mwRenderer
