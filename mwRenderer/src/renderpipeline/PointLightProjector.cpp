/*
 * Builds the view and caster matrices of a point light's six shadow faces and decides, per face,
 * which material-sorted elements are drawn. setLight stores the light and its projection,
 * calculateShadowFrustums derives the matrices from them, and cullElementsToFrustums reads those
 * matrices, so a new light needs the calls in that order. Culling gathers the elements within the
 * light's range once, then runs the plane tests of each face on that list alone.
 */
#include "mwRenderer/src/renderpipeline/PointLightProjector.h"

#include "foundation/Frustum.h"
#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/RenderSet.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"

#include <glm/geometric.hpp>

namespace mwRenderer {

ShadowMapPointLightProjector::ShadowMapPointLightProjector() {
    // A starting capacity, not a limit; clear() in the culling keeps the memory for the next call.
    candidates_.reserve(200);
    for (std::uint32_t j = 0; j < kFaceCount; ++j) {
        casterMatrices_[j] = glm::mat4(0.0f);
        viewMatrices_[j] = glm::mat4(1.0f);
    }
}

void ShadowMapPointLightProjector::setLight(LightData const* data, std::uint64_t index) {
    glm::vec4 const& positionAndRadius = data->positionAndRadius[index];
    lightPosition_ = glm::vec3(positionAndRadius);
    lightRadius_ = positionAndRadius.w;
    // Written so that a NaN radius is refused too: the projection would divide by r - n.
    usable_ = lightRadius_ > kNearDistance;
    projection_ = usable_ ? getFromEngineToPlatformNDC() *
                                LightProjector::perspective(1.0f, 1.0f, kNearDistance, lightRadius_)
                          : glm::mat4(0.0f);
}

glm::vec3 ShadowMapPointLightProjector::getFaceDirection(std::uint32_t face) {
    glm::vec3 direction(0.0f);
    // The axis is face / 2 and parity gives the sign: face 3 sets component 1 to -1, which is -Y.
    direction[face / 2] = (face % 2 == 0) ? 1.0f : -1.0f;
    return direction;
}

void ShadowMapPointLightProjector::calculateShadowFrustums() {
    for (std::uint32_t j = 0; j < kFaceCount; ++j) {
        viewMatrices_[j] = LightProjector::lookAt(lightPosition_, getFaceDirection(j));
        casterMatrices_[j] = projection_ * viewMatrices_[j];
    }
}

void ShadowMapPointLightProjector::cullElementsToFrustums(LightProjector::SortedElements const& elements,
                                                          LightProjector::CullOutput const* outputs,
                                                          std::uint64_t faceCount) {
    RenderSet::RenderSetData const& data = elements.set->data;
    candidates_.clear();
    std::uint64_t total = 0;
    if (!usable_) {
        for (std::uint64_t g = 0; g < elements.groupCount; ++g) {
            total += elements.groups[g].count;
        }
        for (std::uint64_t i = 0; i < faceCount; ++i) {
            for (std::uint64_t k = 0; k < total; ++k) {
                outputs[i].data[k * outputs[i].stride] = 0;
            }
        }
        return;
    }
    for (std::uint64_t g = 0; g < elements.groupCount; ++g) {
        RenderElementByMaterialSorter::PerMaterialEntry const& group = elements.groups[g];
        // total advances for skipped elements too, so it stays the position in sorted order: with
        // groups of 3 and 2, the second element of the second group is at 4.
        for (std::uint64_t e = 0; e < group.count; ++e, ++total) {
            std::uint32_t const primitive =
                elements.set->getElementForHandle(group.elementHandles[e]).primitiveIndex;
            if ((data.visibilityMasks[primitive] & RenderSet::kVisibleBit) == 0) {
                continue;
            }
            glm::vec4 const& sphere = data.worldBoundingSpheres[primitive];
            glm::vec3 const d = glm::vec3(sphere) - lightPosition_;
            float const reach = sphere.w + lightRadius_;
            // Comparing squares avoids a root. With light radius 10 and sphere radius 2, distance
            // 11 passes (121 < 144), while spheres that just touch at 12 do not.
            if (glm::dot(d, d) < reach * reach) {
                candidates_.emplace_back(total, sphere);
            }
        }
    }
    for (std::uint64_t i = 0; i < faceCount; ++i) {
        mwMath::Frustum frustum;
        // faceCount must not exceed kFaceCount, the size of this array.
        frustum.calculateFromMatrix(casterMatrices_[i]);
        LightProjector::CullOutput const& out = outputs[i];
        std::uint64_t next = 0;
        // Candidates are in ascending position, so one pass writes each slot once: with candidates
        // at 1 and 4 of 6 elements, slots 0, 2, 3 and 5 get 0 and the other two get the test
        // result.
        for (auto const& [position, sphere] : candidates_) {
            for (; next < position; ++next) {
                out.data[next * out.stride] = 0;
            }
            out.data[position * out.stride] =
                LightProjector::sphereInsidePlanes(frustum.planes, sphere) ? 1u : 0u;
            next = position + 1;
        }
        for (; next < total; ++next) {
            out.data[next * out.stride] = 0;
        }
    }
}

} // namespace mwRenderer
