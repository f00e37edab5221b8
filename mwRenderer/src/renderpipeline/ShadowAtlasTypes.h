#pragma once

// How shadow frusta are placed on the shadow textures: one rectangle of one texture per frustum, as the
// pipeline configures it, and the tables that tie frusta to their projectors.

#include <cstdint>

namespace mwRenderer {

// The placement of one shadow frustum.
struct ShadowMapFrustumDistribution {
    std::int32_t x = 0; // top-left corner of the rectangle, in pixels of its texture
    std::int32_t y = 0;
    std::uint32_t width = 0; // also the frustum's resolution
    std::uint32_t height = 0;
    std::uint64_t textureIndex = 0;
};

// Six distributions, one per cube face in the order +X, -X, +Y, -Y, +Z, -Z.
struct PointLightDistribution {
    ShadowMapFrustumDistribution const* faces = nullptr;
};

struct SpotLightDistribution {
    ShadowMapFrustumDistribution const* frustum = nullptr;
};

struct DirectionalLightDistribution {
    ShadowMapFrustumDistribution const* cascades = nullptr;
    std::uint64_t cascadeCount = 0;
};

enum ShadowProjectorType : std::uint32_t {
    PointProjector = 0,
    SpotProjector = 1,
    DirectionalProjector = 2,
};

// Which projector a frustum belongs to.
struct ShadowProjectorMapping {
    std::uint32_t type = PointProjector;
    std::uint64_t indexInType = 0;    // index of the projector among those of its type
    std::uint64_t projectorIndex = 0; // index over all projectors: point, then spot, then directional
};

// The frusta of one projector.
struct ShadowProjectorFrustumRange {
    std::uint32_t firstFrustum = 0;
    std::uint32_t frustumCount = 0;
};

} // namespace mwRenderer
