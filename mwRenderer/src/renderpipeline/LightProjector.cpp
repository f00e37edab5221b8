/*
 * Maths and culling behind the shadow projectors, as free functions that keep no state. A
 * projector builds its caster matrix from lookAt and perspective; cullElementsToFrustum then turns
 * that matrix into six planes and tests each element's bounding sphere against them through
 * sphereInsidePlanes. The result is a flat array in material-sorted order.
 */
#include "mwRenderer/src/renderpipeline/LightProjector.h"

#include "foundation/Frustum.h"
#include "foundation/MathConstants.h"
#include "mwRenderer/src/RenderSet.h"

#include <glm/geometric.hpp>

#include <cmath>

namespace mwRenderer::LightProjector {

glm::mat4 lookAt(glm::vec3 const& eye, glm::vec3 const& forward) {
    // Near-parallel vectors have a cross product close to zero, and normalizing it would give a
    // useless side axis, hence the second candidate axis.
    glm::vec3 const upAxis = std::fabs(glm::dot(forward, mwMath::up)) >= 0.99f ? mwMath::right : mwMath::up;
    glm::vec3 const s = glm::normalize(glm::cross(forward, upAxis));
    // Needs no normalizing as long as forward has unit length, because s is unit and perpendicular
    // to it.
    glm::vec3 const u = glm::cross(s, forward);
    glm::mat4 m(1.0f);
    m[0][0] = s.x;
    m[1][0] = s.y;
    m[2][0] = s.z;
    m[0][1] = u.x;
    m[1][1] = u.y;
    m[2][1] = u.z;
    m[0][2] = -forward.x;
    m[1][2] = -forward.y;
    m[2][2] = -forward.z;
    m[3][0] = -glm::dot(s, eye);
    m[3][1] = -glm::dot(u, eye);
    m[3][2] = glm::dot(forward, eye);
    return m;
}

glm::mat4 perspective(float gx, float gy, float nearDistance, float farDistance) {
    glm::mat4 m(0.0f);
    m[0][0] = gx;
    m[1][1] = gy;
    // With near 1 and far 3 this is -2 and the offset below is -3: view z -1 gives -1 / 1 = -1,
    // and view z -3 gives 3 / 3 = 1. Equal distances would divide by zero.
    m[2][2] = (-nearDistance - farDistance) / (farDistance - nearDistance);
    m[2][3] = -1.0f;
    m[3][2] = -2.0f * nearDistance * farDistance / (farDistance - nearDistance);
    return m;
}

bool sphereInsidePlanes(glm::vec4 const planes[6], glm::vec4 const& sphere) {
    glm::vec3 const centre(sphere);
    for (int i = 0; i < 6; ++i) {
        // Written as a negated "greater than" so that a NaN is culled; "less or equal" would let
        // it through. A centre 2 behind a plane with radius 2 compares -2 > -2 and fails.
        if (!(glm::dot(glm::vec3(planes[i]), centre) + planes[i].w > -sphere.w)) {
            return false;
        }
    }
    return true;
}

void cullElementsToFrustum(SortedElements const& elements, glm::mat4 const& casterMatrix, CullOutput out) {
    mwMath::Frustum frustum;
    frustum.calculateFromMatrix(casterMatrix);
    RenderSet::RenderSetData const& data = elements.set->data;
    std::uint64_t k = 0;
    for (std::uint64_t g = 0; g < elements.groupCount; ++g) {
        RenderElementByMaterialSorter::PerMaterialEntry const& group = elements.groups[g];
        // k is not reset between groups: after a group of 3, the next group's first element is
        // entry 3, at data[12] for a stride of 4.
        for (std::uint64_t e = 0; e < group.count; ++e, ++k) {
            std::uint32_t const primitive =
                elements.set->getElementForHandle(group.elementHandles[e]).primitiveIndex;
            bool const visible = (data.visibilityMasks[primitive] & RenderSet::kVisibleBit) != 0;
            // Hidden elements get an explicit 0, so no result from an earlier culling survives.
            out.data[k * out.stride] =
                visible && sphereInsidePlanes(frustum.planes, data.worldBoundingSpheres[primitive]) ? 1u : 0u;
        }
    }
}

} // namespace mwRenderer::LightProjector
