#pragma once

// How a light handler asks the shadow routine for the shadow frusta of its shadow-casting lights: one
// request per frame, built on the caller's stack, that the provider answers in place.

#include <cstdint>

namespace mwRenderer {

struct LightData;

struct ShadowMapUpdateData {
    // The shadow frusta of one light: the index of its first frustum (its first record in the shadow
    // receiver data) and how many it has; both 0 when the light gets no shadow.
    struct ShadowMapIndices {
        std::uint32_t firstFrustum = 0;
        std::uint32_t frustumCount = 0;
    };

    // Each array is indexed by light type: point (0), spot (1), directional (2).
    // Indices into that type's LightData of the lights that need shadows; null for an empty list.
    std::uint64_t const* lightIndices[3] = {nullptr, nullptr, nullptr};
    // The light manager's data of each type.
    LightData const* lightData[3] = {nullptr, nullptr, nullptr};
    // One answer per requested light, written by the provider; null for an empty list.
    ShadowMapIndices* answers[3] = {nullptr, nullptr, nullptr};
    // The number of requested lights of each type.
    std::uint64_t counts[3] = {0, 0, 0};
};
static_assert(sizeof(ShadowMapUpdateData) == 12 * 8);

// Implemented by the shadow routine. Never deleted through this interface.
class ShadowMapProvider {
public:
    // Writes answers[t][i] for every requested light i of every type t.
    virtual void updateShadowMapDataForLights(ShadowMapUpdateData& data) = 0;

protected:
    ~ShadowMapProvider() = default;
};

} // namespace mwRenderer
