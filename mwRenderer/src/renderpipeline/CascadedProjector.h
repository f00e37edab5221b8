#pragma once

// The cascaded shadow frusta of one directional light. The camera frustum, clamped to the maximum shadow
// distance, is cut along its depth at the split points; each slice gets a light-space box (with
// stabilisation the cube around its bounding sphere, snapped to whole texels), extended towards the
// light, and an orthographic projection whose depth lands in the platform's [0, 1].

#include "mwRenderer/src/renderpipeline/LightProjector.h"
#include "mwRenderer/src/renderpipeline/ShadowAtlasTypes.h"

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include <cstdint>
#include <vector>

namespace mwRenderer {

struct LightData;

class ShadowMapCascadedProjector {
public:
    // count pairs (s(i / count), s((i + 1) / count)), s(t) = (1 - lambda) (100^t - 1) / 99 + lambda t: a
    // blend of a logarithmic (weight 1 - lambda) and a uniform split.
    static void generateSplits(std::uint32_t count, float lambda, glm::vec2* out);

    // Sizes every per-cascade list to count, takes the resolutions from the distributions, and resets
    // the split points (lambda 0.5) and the depth bias parameters (0.0002, 0.5, 0.0005).
    void setFrustumCountAndResolutions(std::uint32_t count,
                                       ShadowMapFrustumDistribution const* distributions);
    // One (near, far) pair per cascade, read from points.
    void setSplitPoints(glm::vec2 const* points);
    void setShadowDepthBiasParams(std::uint64_t cascade, float a, float b, float c);
    glm::vec3 const& getShadowDepthBiasParams(std::uint64_t cascade) const {
        return depthBiasParams_[cascade];
    }

    // The normalised direction of directional light index of data.
    void setLight(LightData const* data, std::uint64_t index);
    // The per-frame computation from the camera's view matrix and its projection (depth in [-1, 1]); the
    // camera position is not used.
    void calculateCascades(glm::vec3 const& cameraPosition, glm::mat4 const& view,
                           glm::mat4 const& cameraProjection);

    std::uint32_t getCascadeCount() const { return static_cast<std::uint32_t>(resolutions_.size()); }
    glm::mat4 const& getCasterMatrixForFrustum(std::uint32_t cascade) const {
        return casterMatrices_[cascade];
    }
    glm::mat4 const& getReceiverMatrixForFrustum(std::uint32_t cascade) const {
        return casterMatrices_[cascade];
    }
    glm::mat4 const& getFrustumViewMatrix(std::uint32_t cascade) const { return viewMatrices_[cascade]; }
    glm::mat4 const& getFrustumProjectionMatrix(std::uint32_t cascade) const {
        return projectionMatrices_[cascade];
    }
    glm::vec2 const& getWorldTexelSize(std::uint32_t cascade) const { return worldTexelSizes_[cascade]; }
    glm::vec2 const& getDistanceRange(std::uint32_t cascade) const { return distanceRanges_[cascade]; }
    glm::vec2 const& getSplitPoints(std::uint32_t cascade) const { return splitPoints_[cascade]; }
    glm::uvec2 const& getResolution(std::uint32_t cascade) const { return resolutions_[cascade]; }
    glm::vec3 const& getLightDirection() const { return lightDirection_; }

    // Writes outputs[i] for cascades 0 .. count - 1: 1 for visible elements whose sphere lies inside the
    // cascade's frustum, else 0.
    void cullElementsToFrustums(LightProjector::SortedElements const& elements,
                                LightProjector::CullOutput const* outputs, std::uint64_t count);

    // Shadows reach this far from the camera's near plane.
    float maxShadowDistance = 500.0f;
    // Every cascade but the first starts this much before the previous one ends.
    float cascadeOverlap = 0.001f;
    // Added to each light-space box towards the light, so that casters outside the view still cast.
    float lightSpaceDepthExtension = 100.0f;
    // Sphere fit and texel snapping.
    bool stabilisation = true;

private:
    glm::vec3 lightDirection_{0.0f, 0.0f, -1.0f};
    std::vector<glm::vec2> splitPoints_;
    std::vector<glm::vec2> distanceRanges_;
    std::vector<glm::vec2> worldTexelSizes_;
    std::vector<glm::uvec2> resolutions_;
    std::vector<glm::mat4> casterMatrices_;
    std::vector<glm::mat4> viewMatrices_;
    std::vector<glm::mat4> projectionMatrices_;
    std::vector<glm::vec3> depthBiasParams_;
};

} // namespace mwRenderer
