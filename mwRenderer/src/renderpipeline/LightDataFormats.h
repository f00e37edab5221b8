#pragma once

// The GPU records through which the light handlers (the clustered light culler and the
// directional-lights-only handler) hand lights to the lit shaders: the 64-byte light parameters, the
// 48-byte light record of the light array, the 16-byte cull record and the shadow-index rows.
// Little-endian; every field is 4 bytes.
//
// Light array order: point lights without shadow, spot lights without shadow, directional lights without
// shadow, then the shadow-casting point, spot and directional lights.

#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/renderpipeline/ShadowMapProvider.h"

#include <cstddef>
#include <cstdint>

namespace mwRenderer {

struct GpuLightParameters {
    // Lights without shadow: point, spot, directional, reserved.
    std::uint32_t plainCounts[4];
    // Shadow-casting lights: point, spot, directional, reserved.
    std::uint32_t shadowCounts[4];
    // Screen tiles in x, y and z (1), then 0.
    std::uint32_t tiles[4];
    // Strides of the tile grid: 1, tiles in x, tiles in x times tiles in y, then 0.
    std::uint32_t tileStrides[4];
};
static_assert(sizeof(GpuLightParameters) == 64);
static_assert(offsetof(GpuLightParameters, shadowCounts) == 16);
static_assert(offsetof(GpuLightParameters, tiles) == 32);
static_assert(offsetof(GpuLightParameters, tileStrides) == 48);

struct GpuLightRecord {
    float positionRadius[4];
    float negatedDirection[3];
    float falloffInner; // first spot cosine
    float intensity[3];
    float falloffOuter; // second spot cosine
};
static_assert(sizeof(GpuLightRecord) == 48);
static_assert(offsetof(GpuLightRecord, negatedDirection) == 16);
static_assert(offsetof(GpuLightRecord, falloffInner) == 28);
static_assert(offsetof(GpuLightRecord, intensity) == 32);
static_assert(offsetof(GpuLightRecord, falloffOuter) == 44);

// Point and spot lights only: the light's position in view space and its radius.
struct GpuLightCullRecord {
    float viewPosition[3];
    float radius;
};
static_assert(sizeof(GpuLightCullRecord) == 16);

// Four u32 of the shadow-index buffer, two ShadowMapIndices pairs: pair k lies in row k / 2, in the first
// two components for even k and in the last two for odd k. Pairs therefore sit 8 bytes apart, in order.
struct GpuShadowIndexRow {
    std::uint32_t values[4];
};
static_assert(sizeof(GpuShadowIndexRow) == 16);
static_assert(sizeof(ShadowMapUpdateData::ShadowMapIndices) == 8);

constexpr std::uint32_t kLightParametersSize = sizeof(GpuLightParameters);
constexpr std::uint32_t kLightRecordSize = sizeof(GpuLightRecord);
constexpr std::uint32_t kLightCullRecordSize = sizeof(GpuLightCullRecord);

// The record of light index of data, every field from the light's entry (the direction negated).
GpuLightRecord makeLightRecord(LightData const& data, std::uint64_t index);

// Writes pair k into rows (which must hold at least k / 2 + 1 rows).
void storeShadowIndexPair(GpuShadowIndexRow* rows, std::uint64_t k,
                          ShadowMapUpdateData::ShadowMapIndices pair);

} // namespace mwRenderer
