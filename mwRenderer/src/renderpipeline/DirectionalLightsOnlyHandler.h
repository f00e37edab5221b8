#pragma once

// The light data of pipelines without a light-culling stage: a light-change listener of the light
// manager that keeps the directional lights only, splits them into lights with and without shadow, asks
// an optional shadow-map provider for the shadow frusta of the shadow-casting ones, and writes the light
// parameters, the light array and the shadow-index pairs (LightDataFormats.h) into GPU buffers that it
// publishes as the pipeline's SinkSharedCommonLightData. There are no per-tile light lists.
//
// All its work happens inside the light manager's update, once a frame, on the main thread.

#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/RenderUtility.h"
#include "mwRenderer/src/renderpipeline/LightDataFormats.h"
#include "mwRenderer/src/renderpipeline/ShadowMapProvider.h"

#include <cstdint>
#include <vector>

namespace mwRenderer {

class RenderResourceManager;
class SharedDataSink;
struct SinkSharedCommonLightData;

class DirectionalLightsOnlyHandler : public LightManager::LightsChangedListener {
public:
    static constexpr std::uint64_t kMinimumLightCapacity = 256;
    // Shadow-index pairs the shadow-index buffer holds.
    static constexpr std::uint32_t kShadowIndexCapacity = 2;

    // The light capacity is the larger of maxLights and 256. Registers with the light manager (which may
    // be null: then the handler never hears of any light); the provider may be null.
    DirectionalLightsOnlyHandler(LightManager* lights, ShadowMapProvider* shadows, std::uint64_t maxLights);
    // Unregisters, returns the three buffers to the resource manager and deletes the shared record.
    ~DirectionalLightsOnlyHandler() override;
    DirectionalLightsOnlyHandler(DirectionalLightsOnlyHandler const&) = delete;
    DirectionalLightsOnlyHandler& operator=(DirectionalLightsOnlyHandler const&) = delete;

    // Allocates the light parameters (64 bytes, uniform), the light array (capacity x 48 bytes) and the
    // shadow indices (16 bytes), each in a pool of its own, and publishes them in the sink with the light
    // array marked as a uniform buffer. Without a manager the record is published without buffers.
    void initialize(RenderResourceManager* manager, SharedDataSink& sink);

    // LightManager::LightsChangedListener: keeps the update's directional data, then filterLights and
    // updateData.
    void lightsUpdated(LightManager::LightUpdate const& update) override;

    // Splits the directional lights: excluded ones (flag bit 2) are skipped, shadow-casting ones (bit 0)
    // go to the shadow-casting list while it has fewer than two entries, all others to the plain list.
    // Shadow-casting lights beyond the two that the shadow indices can describe are lit as plain lights,
    // and lights beyond the capacity are dropped; both with a warning whenever the excess changes. Then
    // asks the provider, if any, for the shadow pairs and rebuilds the index staging from the answers.
    void filterLights();
    // Writes this frame's light parameters and uploads the light records and the shadow pairs.
    void updateData();

    std::uint64_t getLightCapacity() const { return lightCapacity_; }
    std::vector<std::uint64_t> const& getPlainLights() const { return plainLights_; }
    std::vector<std::uint64_t> const& getShadowCastingLights() const { return shadowCastingLights_; }
    GpuLightParameters const& getParameterBlock() const { return parameters_; }
    // The records of the last updateData, one per light (at least one record is always kept).
    std::vector<GpuLightRecord> const& getLightStaging() const { return lightStaging_; }
    std::uint64_t getLightRecordCount() const { return lightRecordCount_; }
    std::vector<ShadowMapUpdateData::ShadowMapIndices> const& getShadowAnswers() const {
        return shadowAnswers_;
    }
    // One 8-byte pair per shadow-casting light, as uploaded.
    std::vector<ShadowMapUpdateData::ShadowMapIndices> const& getIndexStaging() const {
        return indexStaging_;
    }
    RenderUtility::DynamicMappableBuffer const& getLightParametersBuffer() const { return lightParameters_; }
    RenderUtility::DynamicNonMappableBuffer const& getLightArrayBuffer() const { return lightArray_; }
    RenderUtility::DynamicNonMappableBuffer const& getShadowIndexBuffer() const { return shadowIndices_; }
    SinkSharedCommonLightData const* getSharedRecord() const { return sharedRecord_; }

private:
    RenderUtility::DynamicMappableBuffer lightParameters_;
    RenderUtility::DynamicNonMappableBuffer lightArray_;
    RenderUtility::DynamicNonMappableBuffer shadowIndices_;
    RenderResourceManager* manager_ = nullptr;
    LightData const* directionalLights_ = nullptr;
    LightManager* lightManager_ = nullptr;
    ShadowMapProvider* shadowProvider_ = nullptr;
    std::uint64_t lightCapacity_ = kMinimumLightCapacity;
    std::vector<std::uint64_t> plainLights_;
    std::vector<std::uint64_t> shadowCastingLights_;
    GpuLightParameters parameters_{};
    std::vector<GpuLightRecord> lightStaging_;
    std::uint64_t lightRecordCount_ = 0;
    std::vector<ShadowMapUpdateData::ShadowMapIndices> shadowAnswers_;
    std::vector<ShadowMapUpdateData::ShadowMapIndices> indexStaging_;
    SinkSharedCommonLightData* sharedRecord_ = nullptr;
    // The excess reported by the last warning, so that a lasting excess is reported once.
    std::uint64_t reportedDemoted_ = 0;
    std::uint64_t reportedDropped_ = 0;
};

} // namespace mwRenderer
