/*
 * Lays the shadow frusta of all lights out in flat tables and does the matrix arithmetic for each
 * frustum. The setup step numbers frusta and projectors and fills the tables through which a
 * frustum later finds its projector. The free functions keep no state: some write caster matrices
 * and technique data into memory the caller provides, others turn a pixel rectangle into a crop
 * matrix or texture bounds. Frustum indices are the common key, so whatever is sized or indexed by
 * them has to be rebuilt after a new layout.
 */
#include "mwRenderer/src/renderpipeline/ShadowAtlas.h"

#include "foundation/Log.h"
#include "mwRenderer/src/RenderSet.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"

#include <cstring>

namespace mwRenderer {

// For two point lights, one spot light and one directional light with four cascades, the frusta
// are 0 to 5, 6 to 11, 12, and 13 to 16, and the projectors are 0 to 3. Each point entry must
// supply six faces and each spot entry a frustum.
bool ShadowAtlas::setup(std::uint64_t pointCount, PointLightDistribution const* points,
                        std::uint64_t spotCount, SpotLightDistribution const* spots,
                        std::uint64_t directionalCount, DirectionalLightDistribution const* directionals) {
    std::uint64_t frustumCount = 6 * pointCount + spotCount;
    for (std::uint64_t l = 0; l < directionalCount; ++l) {
        frustumCount += directionals[l].cascadeCount;
    }
    // Tested before anything is resized, so a refused layout leaves the previous tables whole.
    if (frustumCount > kMaxFrustumCount) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, 2048,
            "Shadow atlas with %llu frusta refused: at most %llu fit the shadow receiver data",
            static_cast<unsigned long long>(frustumCount), static_cast<unsigned long long>(kMaxFrustumCount));
        return false;
    }

    pointProjectors.resize(pointCount);
    spotProjectors.resize(spotCount);
    cascadedProjectors.resize(directionalCount);

    std::uint64_t const projectorCount = pointCount + spotCount + directionalCount;
    distributions.resize(frustumCount);
    mappings.resize(frustumCount);
    ranges.resize(projectorCount);
    inactive.assign(projectorCount, 1);

    std::uint32_t j = 0;
    for (std::uint64_t i = 0; i < pointCount; ++i) {
        for (std::uint32_t face = 0; face < 6; ++face) {
            distributions[j + face] = points[i].faces[face];
            mappings[j + face] = {PointProjector, i, i};
        }
        ranges[i] = {j, 6};
        j += 6;
    }
    for (std::uint64_t k = 0; k < spotCount; ++k) {
        distributions[j] = *spots[k].frustum;
        mappings[j] = {SpotProjector, k, pointCount + k};
        ranges[pointCount + k] = {j, 1};
        j += 1;
    }
    for (std::uint64_t l = 0; l < directionalCount; ++l) {
        std::uint32_t const n = static_cast<std::uint32_t>(directionals[l].cascadeCount);
        std::uint64_t const projector = pointCount + spotCount + l;
        for (std::uint32_t c = 0; c < n; ++c) {
            distributions[j + c] = directionals[l].cascades[c];
            mappings[j + c] = {DirectionalProjector, l, projector};
        }
        // The table already has its final size, so this pointer is not invalidated by later passes
        // of the loop.
        cascadedProjectors[l].setFrustumCountAndResolutions(n, distributions.data() + j);
        ranges[projector] = {j, n};
        j += n;
    }
    return true;
}

ShadowFrustumMatrices ShadowAtlas::getFrustumMatrices(std::uint64_t f) const {
    ShadowProjectorMapping const& m = mappings[f];
    // Turns the overall frustum index into one local to the projector: with two point lights,
    // frustum 7 belongs to projector 1, whose range starts at 6, so j is 1.
    std::uint32_t const j = static_cast<std::uint32_t>(f - ranges[m.projectorIndex].firstFrustum);
    switch (m.type) {
    case PointProjector: {
        ShadowMapPointLightProjector const& p = pointProjectors[m.indexInType];
        return {p.getCasterMatrixForFrustum(j), p.getFrustumViewMatrix(j), p.getFrustumProjectionMatrix(j)};
    }
    case SpotProjector: {
        ShadowMapSpotLightProjector const& p = spotProjectors[m.indexInType];
        return {p.getCasterMatrixForFrustum(j), p.getFrustumViewMatrix(j), p.getFrustumProjectionMatrix(j)};
    }
    default: {
        ShadowMapCascadedProjector const& p = cascadedProjectors[m.indexInType];
        return {p.getCasterMatrixForFrustum(j), p.getFrustumViewMatrix(j), p.getFrustumProjectionMatrix(j)};
    }
    }
}

void updateShadowCasterData(LightProjector::SortedElements const& elements, glm::mat4 const& casterMatrix,
                            char* destination, std::uint32_t stride) {
    updateShadowCasterData(elements, casterMatrix, destination, stride, 0, ~std::uint64_t(0));
}

void updateShadowCasterData(LightProjector::SortedElements const& elements, glm::mat4 const& casterMatrix,
                            char* destination, std::uint32_t stride, std::uint64_t first,
                            std::uint64_t count) {
    glm::mat4 const* transforms = elements.set->data.transforms;
    // Uses first while it still counts from the start of the whole order; the loop below reduces
    // it to a position within one group.
    destination += first * stride;
    for (std::uint64_t g = 0; g < elements.groupCount && count > 0; ++g) {
        RenderElementByMaterialSorter::PerMaterialEntry const& group = elements.groups[g];
        if (first >= group.count) {
            first -= group.count;
            continue;
        }
        // Compared as a difference because count can be the largest 64-bit value: with 10
        // elements, first 4 and that count, first + count would wrap to 3, whereas 6 < count picks
        // 10.
        std::uint64_t const end = group.count - first < count ? group.count : first + count;
        for (std::uint64_t k = first; k < end; ++k) {
            std::uint32_t const primitive =
                elements.set->getElementForHandle(group.elementHandles[k]).primitiveIndex;
            glm::mat4 const matrix = casterMatrix * transforms[primitive];
            std::memcpy(destination, &matrix, sizeof(matrix));
            destination += stride;
        }
        count -= end - first;
        first = 0;
    }
}

void updateCommonTechniqueDataForShadowCasters(CommonTechniqueData const* common, glm::mat4 const& view,
                                               glm::mat4 const& projection, glm::mat4 const& casterMatrix,
                                               char* destination) {
    static_assert(sizeof(glm::mat4) == 64);
    std::memcpy(destination + offsetof(CommonTechniqueData, viewMatrix), &view, 64);
    std::memcpy(destination + offsetof(CommonTechniqueData, projectionMatrix), &projection, 64);
    std::memcpy(destination + offsetof(CommonTechniqueData, viewProjectionMatrix), &casterMatrix, 64);
    // One copy takes everything from this member to the end of the struct, so a member added
    // behind it comes along without a change here.
    std::size_t const rest = offsetof(CommonTechniqueData, ndcToTextureScaleBias);
    std::memcpy(destination + rest, reinterpret_cast<char const*>(common) + rest,
                sizeof(CommonTechniqueData) - rest);
}

glm::vec2 calculateTextureSpaceSpan() {
    glm::mat4 const& T = getFromPlatformNDCToTextureSpace();
    return glm::vec2(T * glm::vec4(1.0f, 1.0f, 1.0f, 1.0f) - T * glm::vec4(-1.0f, -1.0f, -1.0f, 1.0f));
}

void applyCropMatrixForShadowFrustum(ShadowMapFrustumDistribution const& d, glm::vec2 const& textureSize,
                                     glm::vec2 const& textureSpaceSpan, glm::mat4& M) {
    float const W = textureSize.x;
    float const H = textureSize.y;
    float const x = static_cast<float>(d.x);
    float const y = static_cast<float>(d.y);
    float const w = static_cast<float>(d.width);
    float const h = static_cast<float>(d.height);
    float const sx = w / W;
    float const sy = h / H;
    // With W = 2048, x = 1024 and w = 1024, sx and tx are both 0.5, so NDC -1 to 1 becomes 0 to 1,
    // which T takes to u from 0.5 to 1.
    float const tx = w / W - 1.0f + 2.0f * x / W;
    float ty = h / H - 1.0f + 2.0f * y / H;
    // Rectangles count y downwards from the top. When v runs against NDC y the offset must change
    // sign, or a rectangle in the top half would land in the bottom half.
    if (textureSpaceSpan.y < 0.0f) {
        ty = -ty;
    }
    glm::mat4 const& T = getFromPlatformNDCToTextureSpace();
    glm::mat4 S;
    S[0] = sx * T[0];
    S[1] = sy * T[1];
    S[2] = T[2];
    S[3] = tx * T[0] + ty * T[1] + T[3];
    M = S * M;
}

glm::vec4 calculateShadowFrustumTextureBounds(ShadowMapFrustumDistribution const& d,
                                              glm::vec2 const& textureSize) {
    float const left = static_cast<float>(d.x) / textureSize.x;
    float const top = static_cast<float>(d.y) / textureSize.y;
    return glm::vec4(left, top, left + static_cast<float>(d.width) / textureSize.x,
                     top + static_cast<float>(d.height) / textureSize.y);
}

} // namespace mwRenderer
