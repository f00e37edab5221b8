#pragma once

// The six cube-face shadow frusta of one point light, in the face order +X, -X, +Y, -Y, +Z, -Z. The
// caster matrices map depth to the platform's [0, 1], as the cascades do. A light whose radius does not
// exceed the near distance has no usable frustum: its matrices are zero and its culling draws nothing.

#include "mwRenderer/src/renderpipeline/LightProjector.h"

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace mwRenderer {

struct LightData;

class ShadowMapPointLightProjector {
public:
    static constexpr std::uint32_t kFaceCount = 6;
    static constexpr float kNearDistance = 0.001f;

    ShadowMapPointLightProjector();

    // Position and radius of point light index of data; rebuilds the shared projection (90 degrees,
    // aspect 1, near 0.001, far the light's radius, depth mapped to [0, 1]).
    void setLight(LightData const* data, std::uint64_t index);
    // Recomputes the view and caster matrices of the six faces.
    void calculateShadowFrustums();

    // Unit direction face j looks along.
    static glm::vec3 getFaceDirection(std::uint32_t face);

    glm::mat4 const& getCasterMatrixForFrustum(std::uint32_t face) const { return casterMatrices_[face]; }
    glm::mat4 const& getReceiverMatrixForFrustum(std::uint32_t face) const { return casterMatrices_[face]; }
    glm::mat4 const& getFrustumViewMatrix(std::uint32_t face) const { return viewMatrices_[face]; }
    glm::mat4 const& getFrustumProjectionMatrix(std::uint32_t) const { return projection_; }
    glm::vec2 const& getWorldTexelSize(std::uint32_t) const { return worldTexelSize_; }
    glm::vec3 const& getShadowDepthBiasParams() const { return depthBiasParams_; }
    glm::vec3 const& getLightPosition() const { return lightPosition_; }
    float getLightRadius() const { return lightRadius_; }
    // False before setLight and for a radius not above the near distance (or NaN).
    bool hasUsableFrustum() const { return usable_; }

    // Writes outputs[i] for faces 0 .. faceCount - 1. Elements whose sphere does not reach the light's
    // range, and invisible ones, get 0 in every face without a plane test; without a usable frustum
    // every element gets 0.
    void cullElementsToFrustums(LightProjector::SortedElements const& elements,
                                LightProjector::CullOutput const* outputs, std::uint64_t faceCount);

private:
    glm::mat4 projection_{0.0f};
    glm::mat4 casterMatrices_[kFaceCount];
    glm::mat4 viewMatrices_[kFaceCount];
    glm::vec3 depthBiasParams_{0.00001f, 0.001f, 0.00002f};
    glm::vec2 worldTexelSize_{1.0f, 1.0f};
    glm::vec3 lightPosition_{0.0f};
    float lightRadius_ = 0.0f;
    bool usable_ = false;
    // (position in material-sorted order, world bounding sphere) of the elements within range.
    std::vector<std::pair<std::uint64_t, glm::vec4>> candidates_;
};

} // namespace mwRenderer
