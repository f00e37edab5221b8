#pragma once

// The base of every pipeline of the system: the pipeline framework plus the pipeline configuration
// (name-to-integer settings), the pipeline output that receives the final image, and the producer of the
// common technique data: a 292-byte per-frame uniform buffer filled from the first view every frame and
// published in the shared-data sink, which every scene and post-processing pass binds.

#include "mwRenderer/src/RenderPipeline.h"
#include "mwRenderer/src/RenderUtility.h"
#include "mwRenderer/src/renderpipeline/RenderPipelineBase.h"

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace mwRenderer {

class RenderResourceManager;
class SharedDataSink;
struct SinkSharedCommonTechniqueData;

// Clip z from [-1, 1] to the platform's [0, 1]. Column-major.
glm::mat4 const& getFromEngineToPlatformNDC();
// NDC x and y to texture u and v, with v growing downwards.
glm::mat4 const& getFromPlatformNDCToTextureSpace();
// (1, 1, 0, 0).
glm::vec4 const& getPlatformAgnosticAssetUvScaleAndBias();

// The common technique data as shaders read it: little-endian, matrices column-major.
struct CommonTechniqueData {
    float viewMatrix[16];
    float projectionMatrix[16];     // already mapped to the platform's depth range
    float viewProjectionMatrix[16]; // projection x view
    float ndcToTextureScaleBias[4]; // x scale, y scale, x bias, y bias
    float assetUvScaleBias[4];
    float cameraPosition[4]; // w = 1
    float oscillationA;      // 0.01 cos(1.9 t)
    float oscillationB;      // 0.1 + 0.01 cos(0.2 t)
    float constantVector[4]; // (0.3, 0.9, 0.9, 0)
    std::uint32_t reserved[2];
    float nearPlane;
    float farPlane;
    float timeStep;
    float totalTime;
    float pipelineConstant; // written once by the concrete pipeline, never by the uniform
};
static_assert(sizeof(CommonTechniqueData) == 292);
static_assert(offsetof(CommonTechniqueData, viewMatrix) == 0);
static_assert(offsetof(CommonTechniqueData, projectionMatrix) == 64);
static_assert(offsetof(CommonTechniqueData, viewProjectionMatrix) == 128);
static_assert(offsetof(CommonTechniqueData, ndcToTextureScaleBias) == 192);
static_assert(offsetof(CommonTechniqueData, assetUvScaleBias) == 208);
static_assert(offsetof(CommonTechniqueData, cameraPosition) == 224);
static_assert(offsetof(CommonTechniqueData, oscillationA) == 240);
static_assert(offsetof(CommonTechniqueData, oscillationB) == 244);
static_assert(offsetof(CommonTechniqueData, constantVector) == 248);
static_assert(offsetof(CommonTechniqueData, reserved) == 264);
static_assert(offsetof(CommonTechniqueData, nearPlane) == 272);
static_assert(offsetof(CommonTechniqueData, farPlane) == 276);
static_assert(offsetof(CommonTechniqueData, timeStep) == 280);
static_assert(offsetof(CommonTechniqueData, totalTime) == 284);
static_assert(offsetof(CommonTechniqueData, pipelineConstant) == 288);

class DefaultRenderPipelineUniform {
public:
    static constexpr std::uint32_t kSize = 292;

    DefaultRenderPipelineUniform();
    // Frees the shared entry record, which outlives deinitialize.
    ~DefaultRenderPipelineUniform();
    DefaultRenderPipelineUniform(DefaultRenderPipelineUniform const&) = delete;
    DefaultRenderPipelineUniform& operator=(DefaultRenderPipelineUniform const&) = delete;

    // Creates the sink's SinkSharedCommonTechniqueData entry (owned by the uniform; an earlier one is
    // freed) and the per-frame uniform buffer (usage 4), and points the entry at the buffer and at the
    // CPU copy. Without a manager or when the buffer gets no memory the entry has no buffer.
    void initialize(RenderResourceManager* manager, SharedDataSink& sink);
    // updateCpuData, then the 292 bytes into this frame's part of the buffer.
    void update(RenderRoutineUpdateContext const& context);
    // Every field but pipelineConstant, from the context's first view and times. Without a view the
    // view fields keep their values.
    void updateCpuData(RenderRoutineUpdateContext const& context);
    // Releases the buffer; the shared entry stays allocated.
    void deinitialize();

    void setPipelineConstant(float value) { cpuData.pipelineConstant = value; }
    CommonTechniqueData const& getCpuData() const { return cpuData; }
    RenderUtility::DynamicMappableBuffer const& getBuffer() const { return buffer; }

    RenderResourceManager* manager = nullptr;
    RenderUtility::DynamicMappableBuffer buffer;
    CommonTechniqueData cpuData;

private:
    SinkSharedCommonTechniqueData* entry_ = nullptr;
};

class DefaultRenderPipelineBase : public RenderPipelineBase {
public:
    DefaultRenderPipelineBase(std::uint64_t renderWidth, std::uint64_t renderHeight);
    ~DefaultRenderPipelineBase() override;

    // Not owned; the derived pipeline hands its final image to it (index 0).
    void setRenderPipelineOutput(RenderPipelineOutput* output) { pipelineOutput = output; }
    RenderPipelineOutput* getRenderPipelineOutput() const { return pipelineOutput; }

    // The uniform's deinitialize, then the base's.
    void deinitialize() override;
    // The uniform's update; before every routine's update.
    void updateInternal(RenderRoutineUpdateContext const& context) override;
    // The uniform's initialize (so the common technique data exists before any routine), then
    // initializePipelineImpl.
    void initializePipelineStages() override;
    // The uniform's initialize alone.
    void initializePipelineStageShared();
    // The concrete pipeline builds its stages here.
    virtual void initializePipelineImpl() = 0;

    // The configuration value of key, or fallback when absent.
    int getConfigValue(std::string const& key, int fallback) const;

    DefaultRenderPipelineUniform& getUniform() { return uniform; }
    DefaultRenderPipelineUniform const& getUniform() const { return uniform; }

protected:
    // Empty here; the concrete pipeline's constructor copies the application's settings into it.
    std::unordered_map<std::string, int> pipelineConfiguration;
    DefaultRenderPipelineUniform uniform;
    RenderPipelineOutput* pipelineOutput = nullptr;
};

} // namespace mwRenderer
