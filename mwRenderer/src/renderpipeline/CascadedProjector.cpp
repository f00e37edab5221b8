/*
 * Cuts the camera frustum into depth slices and fits a light-space box and an orthographic
 * projection to each. setFrustumCountAndResolutions comes first, since it sizes the lists that the
 * other calls index; split points, bias and light follow. calculateCascades then fills the
 * matrices that culling reads.
 */
#include "mwRenderer/src/renderpipeline/CascadedProjector.h"

#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/ShadowMapUtility.h"

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include <algorithm>
#include <cmath>

namespace mwRenderer {

namespace {

float splitAt(float t, float lambda) {
    // Both terms run from 0 at t = 0 to 1 at t = 1, so the blend does too. For t = 0.5 and lambda
    // 0.5 it is 0.5 * 9 / 99 + 0.25, about 0.295, which leaves the nearer cascade the thinner
    // slice.
    return (1.0f - lambda) * (std::pow(100.0f, t) - 1.0f) / 99.0f + lambda * t;
}

} // namespace

void ShadowMapCascadedProjector::generateSplits(std::uint32_t count, float lambda, glm::vec2* out) {
    for (std::uint32_t i = 0; i < count; ++i) {
        float const t0 = static_cast<float>(i) / static_cast<float>(count);
        float const t1 = static_cast<float>(i + 1) / static_cast<float>(count);
        out[i] = glm::vec2(splitAt(t0, lambda), splitAt(t1, lambda));
    }
}

void ShadowMapCascadedProjector::setFrustumCountAndResolutions(
    std::uint32_t count, ShadowMapFrustumDistribution const* distributions) {
    // Changing the count discards custom split points and bias values, so they have to be set
    // again afterwards.
    splitPoints_.resize(count);
    generateSplits(count, 0.5f, splitPoints_.data());
    distanceRanges_.assign(count, glm::vec2(0.0f));
    worldTexelSizes_.assign(count, glm::vec2(0.0f));
    casterMatrices_.assign(count, glm::mat4(1.0f));
    viewMatrices_.assign(count, glm::mat4(1.0f));
    projectionMatrices_.assign(count, glm::mat4(1.0f));
    resolutions_.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        resolutions_[i] = glm::uvec2(distributions[i].width, distributions[i].height);
    }
    depthBiasParams_.assign(count, glm::vec3(0.0002f, 0.5f, 0.0005f));
}

void ShadowMapCascadedProjector::setSplitPoints(glm::vec2 const* points) {
    // Reads as many pairs as there are resolutions, so the cascade count must already be set.
    splitPoints_.assign(points, points + resolutions_.size());
}

void ShadowMapCascadedProjector::setShadowDepthBiasParams(std::uint64_t cascade, float a, float b, float c) {
    depthBiasParams_[cascade] = glm::vec3(a, b, c);
}

void ShadowMapCascadedProjector::setLight(LightData const* data, std::uint64_t index) {
    // The direction must not be zero, because normalising divides by its length.
    lightDirection_ = glm::normalize(data->directionIntensityFalloff[index].direction);
}

void ShadowMapCascadedProjector::calculateCascades(glm::vec3 const&, glm::mat4 const& view,
                                                   glm::mat4 const& cameraProjection) {
    using ShadowMapUtility::CameraFrustumBounds;

    glm::mat4 lightView;
    ShadowMapUtility::calculateWorldToLightViewMatrixForDirectionalLight(lightDirection_, lightView);

    CameraFrustumBounds bounds;
    bounds.calculateFrustumPointsFromCameraMatrix(cameraProjection);
    // A camera range of 1000 is cut to 500 with the default maximum, so the cascades spend their
    // texels on the shadowed part only.
    float const shadowedDepth = std::min(bounds.getDistanceBetweenNearFar(), maxShadowDistance);
    bounds.moveFarPlaneFromNearPlane(shadowedDepth);
    // The points start in camera space and reach light space by way of world space, so the order
    // of the two transforms matters.
    bounds.transformFrustumPoints(glm::inverse(view));
    bounds.transformFrustumPoints(lightView);
    float const depth = bounds.getDistanceBetweenNearFar();

    glm::mat4 const& toPlatform = getFromEngineToPlatformNDC();
    for (std::size_t i = 0; i < resolutions_.size(); ++i) {
        glm::vec2 const split = splitPoints_[i];
        CameraFrustumBounds cascade = bounds;
        // The far plane moves first because the near plane is then placed relative to it. With
        // split (0.25, 1) and depth 500, far lands at 500 and near 375.001 before it, at 124.999.
        cascade.moveFarPlaneFromNearPlane(split.y * depth);
        cascade.moveNearPlaneFromFarPlane((split.y - split.x) * depth + (i > 0 ? cascadeOverlap : 0.0f));

        glm::vec3 min;
        glm::vec3 max;
        ShadowMapUtility::calculateAABBAroundFrustum(cascade, stabilisation, min, max);
        max.z += lightSpaceDepthExtension;

        glm::vec2 const texel((max.x - min.x) / static_cast<float>(resolutions_[i].x),
                              (max.y - min.y) / static_cast<float>(resolutions_[i].y));
        worldTexelSizes_[i] = texel;
        if (stabilisation) {
            // Moving the box in whole texel steps keeps shadow edges from shimmering as the camera
            // moves.
            ShadowMapUtility::alignAABBToDiscreteSteps(min, max, glm::vec3(texel, 0.0f));
        }

        glm::mat4 crop;
        ShadowMapUtility::calculateCropMatrixFromAABB(min, max, crop);
        projectionMatrices_[i] = toPlatform * crop;
        // The light view applies first, then the crop, then the change to the platform's depth
        // range.
        casterMatrices_[i] = projectionMatrices_[i] * lightView;
        viewMatrices_[i] = lightView;
        distanceRanges_[i] = glm::vec2(split.x * shadowedDepth, split.y * shadowedDepth);
    }
}

void ShadowMapCascadedProjector::cullElementsToFrustums(LightProjector::SortedElements const& elements,
                                                        LightProjector::CullOutput const* outputs,
                                                        std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        // Uses the matrices of the latest calculateCascades call; count must not exceed the number
        // of cascades.
        LightProjector::cullElementsToFrustum(elements, casterMatrices_[i], outputs[i]);
    }
}

} // namespace mwRenderer
