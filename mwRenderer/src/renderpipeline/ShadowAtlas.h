#pragma once

// The layout of the shadow frusta over the shadow textures and the projectors that compute them: the
// pipeline passes one distribution per point light (six faces), spot light (one frustum) and directional
// light (its cascades); the atlas numbers the frusta point faces first, then spot frusta, then cascades,
// and records for each frustum its rectangle and its projector. It also places a frustum's projection in
// its rectangle of a shadow texture.
//
// Main thread only; the shadow routine's worker tasks read the tables and projectors while the main
// thread waits for them.

#include "mwRenderer/src/renderpipeline/CascadedProjector.h"
#include "mwRenderer/src/renderpipeline/LightProjector.h"
#include "mwRenderer/src/renderpipeline/PointLightProjector.h"
#include "mwRenderer/src/renderpipeline/ShadowAtlasTypes.h"
#include "mwRenderer/src/renderpipeline/SpotLightProjector.h"

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include <cstdint>
#include <vector>

namespace mwRenderer {

struct CommonTechniqueData;

// The matrices of one shadow frustum, from its projector.
struct ShadowFrustumMatrices {
    glm::mat4 caster;
    glm::mat4 view;
    glm::mat4 projection;
};

class ShadowAtlas {
public:
    // Frustum records the shadow receiver buffer has room for.
    static constexpr std::uint64_t kMaxFrustumCount = 64;

    // Resizes the projector lists to the counts (existing projectors stay, new ones start fresh, surplus
    // ones are destroyed), rebuilds the frustum tables, and hands every cascaded projector its cascades'
    // distributions. All projectors start inactive. A layout of more than kMaxFrustumCount frusta is
    // refused with an error and changes nothing; then the result is false.
    bool setup(std::uint64_t pointCount, PointLightDistribution const* points, std::uint64_t spotCount,
               SpotLightDistribution const* spots, std::uint64_t directionalCount,
               DirectionalLightDistribution const* directionals);

    std::uint64_t getFrustumCount() const { return distributions.size(); }
    std::uint64_t getProjectorCount() const { return ranges.size(); }
    bool isProjectorActive(std::uint64_t projector) const { return inactive[projector] == 0; }
    bool isFrustumActive(std::uint64_t frustum) const {
        return isProjectorActive(mappings[frustum].projectorIndex);
    }

    // Caster, view and projection matrix of frustum f from the projector its mapping names.
    ShadowFrustumMatrices getFrustumMatrices(std::uint64_t f) const;

    // One entry per frustum, in frustum order.
    std::vector<ShadowMapFrustumDistribution> distributions;
    std::vector<ShadowProjectorMapping> mappings;
    // One entry per projector: point, then spot, then directional.
    std::vector<ShadowProjectorFrustumRange> ranges;
    std::vector<std::uint8_t> inactive;

    std::vector<ShadowMapPointLightProjector> pointProjectors;
    std::vector<ShadowMapSpotLightProjector> spotProjectors;
    std::vector<ShadowMapCascadedProjector> cascadedProjectors;
};

// (T(1, 1, 1, 1) - T(-1, -1, -1, 1)).xy of the NDC-to-texture-space matrix T: (1, -1) when texture space
// runs opposite to NDC y.
glm::vec2 calculateTextureSpaceSpan();

// M becomes S x M, where S takes NDC x and y to texture u and v inside d's rectangle (x, y, w, h) of a
// texture of textureSize (W, H): x from -1 to 1 onto u from x / W to (x + w) / W, and y onto v from
// y / H to (y + h) / H (NDC y = 1 at the top when the span's y is negative); z and w pass through.
void applyCropMatrixForShadowFrustum(ShadowMapFrustumDistribution const& d, glm::vec2 const& textureSize,
                                     glm::vec2 const& textureSpaceSpan, glm::mat4& M);

// (left u, top v, right u, bottom v) of d's rectangle.
glm::vec4 calculateShadowFrustumTextureBounds(ShadowMapFrustumDistribution const& d,
                                              glm::vec2 const& textureSize);

// The per-frustum update, run by one worker task per active frustum; each writes only its own memory.
//
// For every element in material-sorted order, visible or not: casterMatrix x the element's model matrix
// (the render set's transform of its primitive), one 64-byte matrix every stride bytes from destination.
void updateShadowCasterData(LightProjector::SortedElements const& elements, glm::mat4 const& casterMatrix,
                            char* destination, std::uint32_t stride);
// The same for the count elements from position first of that order (fewer at the end), at their own
// places from destination.
void updateShadowCasterData(LightProjector::SortedElements const& elements, glm::mat4 const& casterMatrix,
                            char* destination, std::uint32_t stride, std::uint64_t first,
                            std::uint64_t count);
// The frustum's 292-byte technique data: the view, projection and caster matrices in place of the
// camera's view, projection and view-projection, the rest copied from the camera's common data.
void updateCommonTechniqueDataForShadowCasters(CommonTechniqueData const* common, glm::mat4 const& view,
                                               glm::mat4 const& projection, glm::mat4 const& casterMatrix,
                                               char* destination);

} // namespace mwRenderer
