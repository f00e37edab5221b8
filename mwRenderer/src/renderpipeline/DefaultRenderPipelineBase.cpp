/*
 * Keeps one block of per-frame shader constants on the CPU, refills it from the first view and the
 * frame times, and copies it into a uniform buffer mapped for the current frame. Initialisation
 * runs the shared stage first, which publishes pointers to the block and its buffer in the
 * shared-data sink, and then the derived pipeline's own stages. Each updateInternal refreshes the
 * block even when there is no buffer to copy it to. The matrix and vector helpers at the top
 * supply the coordinate conventions that the block passes on.
 */
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"

#include "foundation/Log.h"
#include "mwRenderer/src/RenderResourceGfx.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"

#include <cmath>
#include <cstring>

namespace mwRenderer {

glm::mat4 const& getFromEngineToPlatformNDC() {
    // GLM takes columns, so the third and fourth vectors give z' = 0.5 z + 0.5 w. With w = 1, z =
    // -1 becomes 0 and z = 1 becomes 1.
    static glm::mat4 const matrix(glm::vec4(1.0f, 0.0f, 0.0f, 0.0f), glm::vec4(0.0f, 1.0f, 0.0f, 0.0f),
                                  glm::vec4(0.0f, 0.0f, 0.5f, 0.0f), glm::vec4(0.0f, 0.0f, 0.5f, 1.0f));
    return matrix;
}

glm::mat4 const& getFromPlatformNDCToTextureSpace() {
    // Gives u = 0.5 x + 0.5 and v = -0.5 y + 0.5, so NDC (-1, 1) lands on (0, 0) and (1, -1) on
    // (1, 1).
    static glm::mat4 const matrix(glm::vec4(0.5f, 0.0f, 0.0f, 0.0f), glm::vec4(0.0f, -0.5f, 0.0f, 0.0f),
                                  glm::vec4(0.0f, 0.0f, 1.0f, 0.0f), glm::vec4(0.5f, 0.5f, 0.0f, 1.0f));
    return matrix;
}

glm::vec4 const& getPlatformAgnosticAssetUvScaleAndBias() {
    static glm::vec4 const value(1.0f, 1.0f, 0.0f, 0.0f);
    return value;
}

namespace {

void copyMatrix(float (&out)[16], glm::mat4 const& m) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            // GLM indexes by column first, so the output stays column-major and the translation of
            // an affine matrix ends up in elements 12 to 14.
            out[c * 4 + r] = m[c][r];
        }
    }
}

void copyVector(float (&out)[4], float x, float y, float z, float w) {
    out[0] = x;
    out[1] = y;
    out[2] = z;
    out[3] = w;
}

} // namespace

DefaultRenderPipelineUniform::DefaultRenderPipelineUniform() {
    // Zeroes the view fields until a first view arrives, and pipelineConstant until
    // setPipelineConstant is called, since no update writes that field.
    std::memset(&cpuData, 0, sizeof(cpuData));
}

DefaultRenderPipelineUniform::~DefaultRenderPipelineUniform() {
    delete entry_;
}

void DefaultRenderPipelineUniform::initialize(RenderResourceManager* resourceManager, SharedDataSink& sink) {
    manager = resourceManager;
    delete entry_;
    SinkSharedCommonTechniqueData* entry = sink.createSharedDataEntry<SinkSharedCommonTechniqueData>();
    entry_ = entry;
    // Set before the early returns below, so the entry offers the CPU copy even when there is no
    // buffer. It points into this object, which must therefore outlive every use of the entry.
    entry->cpuData = &cpuData;
    if (manager == nullptr) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                            "DefaultRenderPipelineUniform: no render resource manager; the "
                                            "common technique data has no buffer.");
        return;
    }
    if (!RenderUtility::allocateMappableBuffer(manager, kSize, buffer, mwGfx::MW_BUFFER_USAGE_UNIFORM)) {
        // As without a manager: the passes that bind the data find no buffer and fail their set-up.
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                            "DefaultRenderPipelineUniform: the common technique data buffer "
                                            "got no GPU memory.");
        return;
    }
    // The entry refers to the member, not to the GPU handle inside it, so the reset in
    // deinitialize is visible through the entry too.
    entry->buffer = &buffer;
}

void DefaultRenderPipelineUniform::update(RenderRoutineUpdateContext const& context) {
    updateCpuData(context);
    if (manager == nullptr || buffer.buffer == nullptr) {
        return;
    }
    void* mapped = gfx().mwMapBufferForThisFrame(manager->getGPUResourceManager(), buffer.buffer);
    // A failed mapping skips only this frame's copy; cpuData is already current and the next
    // update tries again.
    if (mapped != nullptr) {
        std::memcpy(mapped, &cpuData, kSize);
    }
}

void DefaultRenderPipelineUniform::updateCpuData(RenderRoutineUpdateContext const& context) {
    float const t = context.time;
    // Stays within -0.01 to 0.01, while oscillationB stays within 0.09 to 0.11; at t = 0 they are
    // 0.01 and 0.11.
    cpuData.oscillationA = static_cast<float>(0.01 * static_cast<double>(std::cos(1.9f * t)));
    cpuData.oscillationB = static_cast<float>(0.1 + 0.01 * static_cast<double>(std::cos(0.2f * t)));
    ViewSetup const* view = (context.views != nullptr && context.viewCount > 0) ? context.views[0] : nullptr;
    if (view != nullptr) {
        copyMatrix(cpuData.viewMatrix, view->view);
        copyMatrix(cpuData.projectionMatrix, view->projection);
        // With column vectors the right-hand factor applies first: world to view, then view to
        // clip.
        copyMatrix(cpuData.viewProjectionMatrix, view->projection * view->view);
        copyVector(cpuData.cameraPosition, view->cameraPosition.x, view->cameraPosition.y,
                   view->cameraPosition.z, 1.0f);
        cpuData.nearPlane = view->zNear;
        cpuData.farPlane = view->zFar;
    }
    glm::mat4 const& toTexture = getFromPlatformNDCToTextureSpace();
    // Only the diagonal and the translation column are needed, because the mapping has no rotation
    // or shear; the result is (0.5, -0.5, 0.5, 0.5).
    copyVector(cpuData.ndcToTextureScaleBias, toTexture[0][0], toTexture[1][1], toTexture[3][0],
               toTexture[3][1]);
    glm::vec4 const& uv = getPlatformAgnosticAssetUvScaleAndBias();
    copyVector(cpuData.assetUvScaleBias, uv.x, uv.y, uv.z, uv.w);
    copyVector(cpuData.constantVector, 0.3f, 0.9f, 0.9f, 0.0f);
    cpuData.reserved[0] = 0;
    cpuData.reserved[1] = 0;
    cpuData.timeStep = context.deltaTime;
    cpuData.totalTime = t;
}

void DefaultRenderPipelineUniform::deinitialize() {
    if (manager != nullptr && buffer.buffer != nullptr) {
        RenderUtility::deallocateMappableBuffer(manager, buffer);
    }
    // Clears the handle, so a later update returns early and a second deinitialize has nothing to
    // release.
    buffer = RenderUtility::DynamicMappableBuffer{};
}

DefaultRenderPipelineBase::DefaultRenderPipelineBase(std::uint64_t renderWidth, std::uint64_t renderHeight)
    : RenderPipelineBase(renderWidth, renderHeight) {
    pipelineConfiguration.max_load_factor(1.0f);
}

DefaultRenderPipelineBase::~DefaultRenderPipelineBase() = default;

void DefaultRenderPipelineBase::deinitialize() {
    uniform.deinitialize();
    RenderPipelineBase::deinitialize();
}

void DefaultRenderPipelineBase::updateInternal(RenderRoutineUpdateContext const& context) {
    uniform.update(context);
}

void DefaultRenderPipelineBase::initializePipelineStages() {
    initializePipelineStageShared();
    initializePipelineImpl();
}

void DefaultRenderPipelineBase::initializePipelineStageShared() {
    uniform.initialize(getRenderResourceManager(), getSharedDataSink());
}

int DefaultRenderPipelineBase::getConfigValue(std::string const& key, int fallback) const {
    // Uses find, since operator[] would insert missing keys and is not available on a const map. A
    // stored 0 is returned as 0, not replaced by the fallback.
    auto found = pipelineConfiguration.find(key);
    return found == pipelineConfiguration.end() ? fallback : found->second;
}

} // namespace mwRenderer
