#include "mwRenderer/src/renderpipeline/SpotLightProjector.h"

#include "mwRenderer/src/LightManager.h"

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
}

void ShadowMapSpotLightProjector::calculateShadowFrustum(glm::vec3 const&, glm::mat4 const&,
                                                         glm::mat4 const&) {
    glm::vec3 const forward = glm::normalize(lightDirection_);
    viewMatrix_ = LightProjector::lookAt(lightPosition_, forward);
    float const scale = 1.0f / std::tan(std::acos(cosineFalloff_.y));
    projection_ = LightProjector::perspective(scale, scale, kNearDistance, lightRadius_);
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
        LightProjector::cullElementsToFrustum(elements, casterMatrix_, outputs[i]);
    }
}

} // namespace mwRenderer
