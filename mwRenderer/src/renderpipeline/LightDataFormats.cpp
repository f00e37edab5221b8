/*
 * Packs light data into the layouts shaders read, one function building a light record and the
 * other placing a shadow pair within its row.
 */
#include "mwRenderer/src/renderpipeline/LightDataFormats.h"

namespace mwRenderer {

GpuLightRecord makeLightRecord(LightData const& data, std::uint64_t index) {
    glm::vec4 const& p = data.positionAndRadius[index];
    LightData::LightDirIntFalloff const& d = data.directionIntensityFalloff[index];
    GpuLightRecord record;
    record.positionRadius[0] = p.x;
    record.positionRadius[1] = p.y;
    record.positionRadius[2] = p.z;
    record.positionRadius[3] = p.w;
    record.negatedDirection[0] = -d.direction.x;
    record.negatedDirection[1] = -d.direction.y;
    record.negatedDirection[2] = -d.direction.z;
    // The two falloff values fill the fourth component after each three-component vector, at bytes
    // 28 and 44, so the record needs no padding.
    record.falloffInner = d.falloff.x;
    record.intensity[0] = d.intensity.x;
    record.intensity[1] = d.intensity.y;
    record.intensity[2] = d.intensity.z;
    record.falloffOuter = d.falloff.y;
    return record;
}

void storeShadowIndexPair(GpuShadowIndexRow* rows, std::uint64_t k,
                          ShadowMapUpdateData::ShadowMapIndices pair) {
    GpuShadowIndexRow& row = rows[k / 2];
    // For k = 3 the row is 1 and first is 2, so the pair fills values[2] and values[3].
    std::uint64_t const first = (k % 2) * 2;
    row.values[first] = pair.firstFrustum;
    row.values[first + 1] = pair.frustumCount;
}

} // namespace mwRenderer
