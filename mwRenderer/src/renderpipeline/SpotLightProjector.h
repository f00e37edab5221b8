#pragma once

// The perspective shadow frustum of one spot light: field of view twice the cone's outer half-angle,
// near 0.01, far the light's radius. The caster matrix maps depth to the platform's [0, 1], as the
// cascades do. A light whose radius does not exceed the near distance has no usable frustum: its
// matrices are zero and its culling draws nothing. The getters take a frustum index only to match the
// other projectors and ignore it.

#include "mwRenderer/src/renderpipeline/LightProjector.h"
#include "mwRenderer/src/renderpipeline/ShadowAtlasTypes.h"

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include <cstdint>

namespace mwRenderer {

struct LightData;

class ShadowMapSpotLightProjector {
public:
    static constexpr float kNearDistance = 0.01f;

    // Direction and cosine falloff, position and radius of spot light index of data.
    void setLight(LightData const* data, std::uint64_t index);
    // Recomputes view, projection and caster matrix from the light; the camera is not used.
    void calculateShadowFrustum(glm::vec3 const& cameraPosition, glm::mat4 const& view,
                                glm::mat4 const& cameraProjection);
    void setShadowFrustumResolution(ShadowMapFrustumDistribution const& distribution);

    glm::mat4 const& getCasterMatrixForFrustum(std::uint32_t = 0) const { return casterMatrix_; }
    glm::mat4 const& getReceiverMatrixForFrustum(std::uint32_t = 0) const { return casterMatrix_; }
    glm::mat4 const& getFrustumViewMatrix(std::uint32_t = 0) const { return viewMatrix_; }
    glm::mat4 const& getFrustumProjectionMatrix(std::uint32_t = 0) const { return projection_; }
    glm::vec2 const& getWorldTexelSize(std::uint32_t = 0) const { return worldTexelSize_; }
    glm::vec3 const& getShadowDepthBiasParams() const { return depthBiasParams_; }
    glm::vec2 const& getCosineFalloff() const { return cosineFalloff_; }
    glm::uvec2 const& getResolution() const { return resolution_; }
    // False before setLight and for a radius not above the near distance (or NaN).
    bool hasUsableFrustum() const { return usable_; }

    // Writes outputs[i] for i below count (1 for a spot light): 1 for visible elements whose sphere lies
    // inside the frustum, else 0; without a usable frustum every element gets 0.
    void cullElementsToFrustums(LightProjector::SortedElements const& elements,
                                LightProjector::CullOutput const* outputs, std::uint64_t count);

private:
    glm::mat4 casterMatrix_{0.0f};
    glm::mat4 viewMatrix_{1.0f};
    glm::mat4 projection_{0.0f};
    glm::vec3 lightPosition_{0.0f};
    glm::vec3 lightDirection_{0.0f, 0.0f, -1.0f};
    glm::vec2 cosineFalloff_{1.0f, 0.0f};
    glm::vec3 depthBiasParams_{0.00001f, 0.001f, 0.00002f};
    glm::vec2 worldTexelSize_{1.0f, 1.0f};
    glm::uvec2 resolution_{0, 0};
    float lightRadius_ = 0.0f;
    bool usable_ = false;
};

} // namespace mwRenderer
