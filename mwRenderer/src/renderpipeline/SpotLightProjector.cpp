/*
 * Builds the view and projection of a spot light's shadow map and culls casters against them.
 * setLight has to come first, since it stores the cone, position and radius that
 * calculateShadowFrustum turns into matrices; culling then tests against the caster matrix made
 * there. The flag set from the radius steers both later steps.
 */
#include "mwRenderer/src/renderpipeline/SpotLightProjector.h"

#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/RenderSet.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"

#include <glm/geometric.hpp>

#include <cmath>

namespace mwRenderer {

void ShadowMapSpotLightProjector::setLight(LightData const* data, std::uint64_t index) {
    LightData::LightDirIntFalloff const& entry = data->directionIntensityFalloff[index];
    lightDirection_ = entry.direction;
    cosineFalloff_ = entry.falloff;
    glm::vec4 const& positionAndRadius = data->positionAndRadius[index];
    lightPosition_ = glm::vec3(positionAndRadius);
    lightRadius_ = positionAndRadius.w;
    // Written so that a NaN radius is refused too: the projection would divide by r - n.
    usable_ = lightRadius_ > kNearDistance;
}

void ShadowMapSpotLightProjector::calculateShadowFrustum(glm::vec3 const&, glm::mat4 const&,
                                                         glm::mat4 const&) {
    glm::vec3 const forward = glm::normalize(lightDirection_);
    viewMatrix_ = LightProjector::lookAt(lightPosition_, forward);
    if (!usable_) {
        projection_ = glm::mat4(0.0f);
        casterMatrix_ = glm::mat4(0.0f);
        return;
    }
    // The y component is the cosine of the outer half-angle, and the scale is that angle's
    // cotangent. A cosine of 0.7071 means 45 degrees, tangent 1 and scale 1; a narrower cone gives
    // a larger scale.
    float const scale = 1.0f / std::tan(std::acos(cosineFalloff_.y));
    projection_ =
        getFromEngineToPlatformNDC() * LightProjector::perspective(scale, scale, kNearDistance, lightRadius_);
    casterMatrix_ = projection_ * viewMatrix_;
}

void ShadowMapSpotLightProjector::setShadowFrustumResolution(
    ShadowMapFrustumDistribution const& distribution) {
    resolution_ = glm::uvec2(distribution.width, distribution.height);
}

void ShadowMapSpotLightProjector::cullElementsToFrustums(LightProjector::SortedElements const& elements,
                                                         LightProjector::CullOutput const* outputs,
                                                         std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        if (usable_) {
            LightProjector::cullElementsToFrustum(elements, casterMatrix_, outputs[i]);
            continue;
        }
        // The index runs on across groups instead of restarting: with groups of 3 and 2 elements,
        // the second group writes entries 3 and 4, each multiplied by the stride.
        std::uint64_t k = 0;
        for (std::uint64_t g = 0; g < elements.groupCount; ++g) {
            for (std::uint64_t e = 0; e < elements.groups[g].count; ++e, ++k) {
                outputs[i].data[k * outputs[i].stride] = 0;
            }
        }
    }
}

} // namespace mwRenderer
