#pragma once

// The light stage of the default pipelines. Every frame it takes the lights visible in the first view
// (through its own ViewFrustumLightCuller, which also asks the shadow routine for the shadow frusta of the
// shadow-casting lights), writes them into the light buffers (LightDataFormats.h) that the lit routines
// read through SinkSharedCommonLightData, and runs one compute dispatch, one thread per 32 x 32-pixel
// screen tile, that lists for every tile the point and spot lights reaching it. The tile lists are the
// routine's LightData output.
//
// Besides the light counts, the light parameters carry the render width at byte 12 and the render height
// at byte 28, so that the culling shader places the tile edges exactly whatever the render size.
//
// Lights beyond the capacity, and shadow-casting lights beyond the 64 that the shadow-index buffer holds,
// are dropped by the light culler with a warning; the upload clamps again so that the buffers can never
// overrun.

#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/RenderPipeline.h"
#include "mwRenderer/src/RenderUtility.h"
#include "mwRenderer/src/renderpipeline/LightDataFormats.h"
#include "mwRenderer/src/renderpipeline/RenderRoutine.h"
#include "mwRenderer/src/renderpipeline/ShadowMapProvider.h"
#include "mwRenderer/src/renderpipeline/ViewFrustumLightCuller.h"

#include <cstdint>
#include <vector>

namespace mwGfx {
class MwCommandGroup;
class MwComputeNode;
class MwComputeCommandRecorder;
struct _MwDescriptorSet;
} // namespace mwGfx

namespace mwRenderer {

class Effect;
class Renderer;
struct SinkSharedCommonLightData;
struct SinkSharedCommonTechniqueData;

class ClusteredLightCullerRoutine final : public RenderRoutine {
public:
    static char const* const s_routineID;

    static constexpr std::uint64_t kUpdateOrder = 300;
    static constexpr std::uint64_t kUniformBufferLightCapacity = 256;
    static constexpr std::uint32_t kTileSize = 32;
    static constexpr std::uint32_t kTileRecordSize = 1040;
    static constexpr std::uint32_t kShadowIndexRows = 32;
    static constexpr std::uint32_t kShadowIndexPairCapacity = 2 * kShadowIndexRows;
    static constexpr std::uint32_t kShadowIndexBufferSize = kShadowIndexRows * sizeof(GpuShadowIndexRow);
    // Slot 0 of the compute node "Clustered Light Culler".
    static constexpr std::uint64_t kLightTileSlot = 0;

    // With uniformBufferVariant the light array and the cull data are uniform buffers of 256 lights
    // whatever maxLights says; otherwise storage buffers of maxLights lights. The light manager and the
    // shadow provider may be null (see ViewFrustumLightCuller).
    ClusteredLightCullerRoutine(LightManager* lights, ShadowMapProvider* shadows, bool uniformBufferVariant,
                                std::uint64_t maxLights);
    ~ClusteredLightCullerRoutine() override;
    ClusteredLightCullerRoutine(ClusteredLightCullerRoutine const&) = delete;
    ClusteredLightCullerRoutine& operator=(ClusteredLightCullerRoutine const&) = delete;

    // Tile grid from the render size, buffer requests from the pipeline's pool, the compute node with its
    // "Light Tile Data" slot and the pipeline's SinkSharedCommonLightData record.
    void initialize(RenderRoutineInitContext const& context) override;
    // The culling effect, its compute recorder and its set-0 bindings. A missing effect or technique data,
    // or an effect that gives no compute pipeline, is logged as an error; the routine then dispatches
    // nothing and its set-up fails (hasSetupFailed): the lit passes would read tiles nobody wrote.
    void postInitialize(SharedDataSink& sink) override;
    bool hasSetupFailed() const override { return setupFailed_; }
    void deinitialize() override;
    // Takes no input.
    void setInput(RenderRoutineDependencyDefinition const& definition,
                  RenderRoutineInput const& input) override;
    // LightData: the whole light tile buffer.
    RenderRoutineOutput getOutput(RenderRoutineDependencyDefinition const& definition) const override;
    // Copies the first view, culls the lights against it and uploads the light data. Without a view no
    // light is uploaded.
    void update(RenderRoutineUpdateContext const& context) override;
    // One dispatch of ceil(tiles / work-group x) groups.
    void execute() override;
    std::uint64_t getUpdateOrder() const override { return kUpdateOrder; }
    char const* getID() const override { return s_routineID; }

    // A new size rebuilds the compute recorder (once there is one); the current size does nothing. A zero
    // component is refused with an error.
    void setLocalWorkGroupSize(std::uint64_t x, std::uint64_t y, std::uint64_t z);
    ViewFrustumLightCuller& getLightCuller() { return lightCuller_; }

    // Observers.
    std::uint64_t getLightCapacity() const { return lightCapacity_; }
    bool isUniformBufferVariant() const { return uniformBufferVariant_; }
    std::uint32_t getTilesX() const { return tiles_[0]; }
    std::uint32_t getTilesY() const { return tiles_[1]; }
    std::uint32_t getTilesZ() const { return tiles_[2]; }
    std::uint64_t getLightTileBufferSize() const;
    std::uint32_t getWorkGroupSizeX() const { return workGroupSize_[0]; }
    // The groups execute dispatches.
    std::uint32_t getDispatchGroupCount() const;
    GpuLightParameters const& getParameterBlock() const { return parameters_; }
    std::vector<GpuLightRecord> const& getLightStaging() const { return lightStaging_; }
    std::vector<GpuLightCullRecord> const& getCullStaging() const { return cullStaging_; }
    std::vector<GpuShadowIndexRow> const& getShadowIndexStaging() const { return shadowIndexStaging_; }
    // What the last update wrote into the staging vectors.
    std::uint64_t getLightRecordCount() const { return lightRecordCount_; }
    std::uint64_t getCullRecordCount() const { return cullRecordCount_; }
    std::uint64_t getShadowPairCount() const { return shadowPairCount_; }
    mwGfx::MwComputeNode* getComputeNode() const { return computeNode_; }
    mwGfx::MwComputeCommandRecorder* getComputeRecorder() const { return recorder_; }
    mwGfx::_MwDescriptorSet* getDescriptorSet() const { return descriptorSet_; }
    Effect const* getCullingEffect() const { return effect_; }
    RenderUtility::DynamicMappableBuffer const& getLightParametersBuffer() const { return lightParameters_; }
    RenderUtility::DynamicNonMappableBuffer const& getLightArrayBuffer() const { return lightArray_; }
    RenderUtility::DynamicNonMappableBuffer const& getShadowIndexBuffer() const { return shadowIndices_; }
    RenderUtility::DynamicNonMappableBuffer const& getCullDataBuffer() const { return cullData_; }
    SinkSharedCommonLightData const* getSharedRecord() const { return sharedRecord_; }

private:
    // Fills the parameter block and the staging vectors from the light culler's lists.
    void fillStaging(bool haveView);
    void upload();
    void createRecorder();

    RenderUtility::DynamicMappableBuffer lightParameters_;
    RenderUtility::DynamicNonMappableBuffer lightArray_;
    RenderUtility::DynamicNonMappableBuffer shadowIndices_;
    RenderUtility::DynamicNonMappableBuffer cullData_;
    mwGfx::MwComputeNode* computeNode_ = nullptr;
    mwGfx::MwComputeCommandRecorder* recorder_ = nullptr;
    Effect* effect_ = nullptr; // kept alive by the resource manager
    mwGfx::_MwDescriptorSet* descriptorSet_ = nullptr;
    std::uint32_t dynamicOffsets_[2] = {0, 0};
    ViewSetup view_;
    ViewFrustumLightCuller lightCuller_;
    mwGfx::MwCommandGroup* commandGroup_ = nullptr;
    Renderer* renderer_ = nullptr;
    SinkSharedCommonLightData* sharedRecord_ = nullptr; // ours
    std::uint64_t lightCapacity_ = 0;
    std::uint32_t tiles_[3] = {0, 0, 1};
    std::uint32_t workGroupSize_[3] = {64, 1, 1};
    std::uint32_t renderSize_[2] = {0, 0};
    GpuLightParameters parameters_{};
    std::vector<GpuLightRecord> lightStaging_;
    std::vector<GpuLightCullRecord> cullStaging_;
    std::vector<GpuShadowIndexRow> shadowIndexStaging_;
    std::uint64_t lightRecordCount_ = 0;
    std::uint64_t cullRecordCount_ = 0;
    std::uint64_t shadowPairCount_ = 0;
    // Lights the upload had to leave out in the last update, to warn only when that changes.
    std::uint64_t reportedUploadExcess_ = 0;
    bool uniformBufferVariant_ = false;
    bool setupFailed_ = false;
};

} // namespace mwRenderer
