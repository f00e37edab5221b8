#pragma once

// The shadow maps of a pipeline. One render node per shadow texture ("Shadow map <i>"), the render sets
// of the render type "SHADOWCASTER" with one multi-view handle each (one pass per shadow frustum), and
// the point, spot and cascaded projectors of the shadow atlas. Light handlers ask it once a frame which
// shadow-casting lights get frusta (ShadowMapProvider); its update recomputes every frustum from the
// first view, writes the caster matrices of every element into every active frustum and each frustum's
// technique data, shared in chunks between the calling thread and its own worker pool, and writes the
// shadow receiver data; its execute culls and draws every render set into every active frustum, all
// frusta of one texture into one bundle.
//
// Its output (semantic ShadowMap) is the list of shadow textures; the receiver data and the shadow
// sampler are published in the shared-data sink as SinkSharedShadowMapData.
//
// Everything runs on the main thread except execute (the stage's worker, after update) and the chunks
// of the caster update that the routine's pool takes while the main thread runs its own in update.

#include "gfx/CommandBundle.h"
#include "gfx/GfxTypes.h"
#include "gfx/RenderNode.h"
#include "gfx/Resources.h"
#include "gfx/ThreadPool.h"
#include "mwRenderer/src/RecorderCache.h"
#include "mwRenderer/src/RenderUtility.h"
#include "mwRenderer/src/renderpipeline/MultiViewRenderHandle.h"
#include "mwRenderer/src/renderpipeline/RenderRoutine.h"
#include "mwRenderer/src/renderpipeline/ShadowAtlas.h"
#include "mwRenderer/src/renderpipeline/ShadowMapProvider.h"

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace mwRenderer {

struct CommonTechniqueData;
struct SinkSharedShadowMapData;

class ShadowMapRoutine final : public RenderRoutine, public RenderSetHandler, public ShadowMapProvider {
public:
    static char const* const s_routineID;
    static constexpr std::uint64_t kUpdateOrder = 400;
    static constexpr std::uint32_t kTechniqueBufferSize = 292;
    static constexpr std::uint32_t kReceiverHeaderSize = 16;
    static constexpr std::uint32_t kReceiverRecordSize = 112;
    static constexpr std::uint32_t kReceiverDataSize =
        kReceiverHeaderSize + static_cast<std::uint32_t>(ShadowAtlas::kMaxFrustumCount) * kReceiverRecordSize;
    static_assert(kReceiverDataSize == 7184);

    enum ShadowMapSampling : std::uint32_t {
        DepthOnly = 0,      // 32-bit float depth
        TwoChannelFloat = 1 // two-channel 32-bit float colour with a depth buffer of its own
    };

    // The draw state of one frustum.
    struct ShadowPassResources {
        // Dynamic-viewport mode: the frustum's viewport and scissor; otherwise nothing dynamic.
        mwGfx::MwDynamicStateData dynamicState;
        MwRenderTechniqueData const* techniqueData = nullptr;
        // 292 bytes of common technique data, one copy per frame in flight.
        RenderUtility::DynamicMappableBuffer techniqueBuffer;
        RecorderCache* recorderCache = nullptr;
        // Set 0 of every effect drawn in the frustum: binding 0 = the technique buffer.
        RenderTechniqueDescriptorSetHelper techniqueDescriptorSets;
        std::uint64_t textureIndex = 0;
    };

    // What the multi-view handles ask for, per pass (= frustum).
    struct ShadowPassRenderTechniqueDescriptorSelector {
        std::unique_ptr<ShadowPassResources> const* passes = nullptr;
        std::uint64_t passCount = 0;
        mwGfx::MwRenderNode* const* renderNodes = nullptr;
        std::uint64_t renderNodeCount = 0;

        std::uint64_t getFrustumCount() const { return passCount; }
        RenderTechniqueDescriptorSetHelper* getPassTechniqueSets(std::uint64_t pass) const {
            return pass < passCount ? &passes[pass]->techniqueDescriptorSets : nullptr;
        }
        MwRenderTechniqueData getPassTechniqueData(std::uint64_t pass) const {
            return pass < passCount && passes[pass]->techniqueData != nullptr ? *passes[pass]->techniqueData
                                                                              : MwRenderTechniqueData{};
        }
        RecorderCache* getPassRecorderCache(std::uint64_t pass) const {
            return pass < passCount ? passes[pass]->recorderCache : nullptr;
        }
        mwGfx::MwDynamicStateData const& getPassDynamicState(std::uint64_t pass) const {
            static mwGfx::MwDynamicStateData const none{};
            return pass < passCount ? passes[pass]->dynamicState : none;
        }
    };

    // textureSize is truncated to whole pixels. workerCount is the size of the routine's own pool; the
    // default is one worker fewer than the hardware threads, at least one.
    ShadowMapRoutine(glm::vec2 textureSize, std::uint32_t textureCount, ShadowMapSampling sampling,
                     bool dynamicFrustumViewports, mwGfx::MwCullMode cullMode,
                     std::uint64_t workerCount = mwGfx::ThreadPool::defaultWorkerCount());
    ~ShadowMapRoutine() override;
    ShadowMapRoutine(ShadowMapRoutine const&) = delete;
    ShadowMapRoutine& operator=(ShadowMapRoutine const&) = delete;

    // Lays the frusta out: six per point light, one per spot light, the cascades of each directional
    // light, in that order. Before initialize, or later: the frustum resources and the passes of every
    // render set are rebuilt at the next prepare. A layout of more than ShadowAtlas::kMaxFrustumCount
    // frusta does not fit the receiver data: it is refused with an error, nothing changes, and the
    // result is false.
    bool setupShadowAtlas(std::uint64_t pointCount, PointLightDistribution const* points,
                          std::uint64_t spotCount, SpotLightDistribution const* spots,
                          std::uint64_t directionalCount, DirectionalLightDistribution const* directionals);

    // Creates the sink entry with the shadow sampler, the shadow images and render nodes with their
    // clears, the base technique description and the receiver-data buffer.
    void initialize(RenderRoutineInitContext const& context) override;
    // Takes the CPU copy of the common technique data and builds the frustum resources. Without the
    // common technique data the shadow passes would get zeros in its place, and without memory for the
    // passes' technique buffers (or the casters' matrices) they would read unbacked buffers: either fails
    // the set-up (hasSetupFailed).
    void postInitialize(SharedDataSink& sink) override;
    bool hasSetupFailed() const override {
        return techniqueDataMissing_ || passMemoryMissing_ || casterMemoryMissing_;
    }
    void deinitialize() override;
    // The routine takes no inputs.
    void setInput(RenderRoutineDependencyDefinition const& definition,
                  RenderRoutineInput const& input) override;
    // ShadowMap: slot 0 (layer 0, mip 0) of every render node, in node order. Anything else is not
    // handled.
    RenderRoutineOutput getOutput(RenderRoutineDependencyDefinition const& definition) const override;
    // Rebuilds the frustum resources after a new atlas layout.
    void prepare() override;
    void update(RenderRoutineUpdateContext const& context) override;
    void execute() override;
    std::uint64_t getUpdateOrder() const override { return kUpdateOrder; }
    char const* getID() const override { return s_routineID; }

    void removeRenderSets(std::uint64_t count, RenderSet** sets) override;
    void addRenderSet(std::uint64_t count, RenderSet** sets) override;

    // The k-th requested light of a type gets the k-th projector of that type: its first frustum and
    // frustum count; lights beyond the projectors, and point or spot lights whose radius leaves no
    // usable frustum, get {0, 0} (the former with one warning each).
    void updateShadowMapDataForLights(ShadowMapUpdateData& data) override;

    // Parts of initialize and of the frustum-resource rebuild, public for the pipelines and tests.
    void initializeShadowMapResources(RenderRoutineInitContext const& context);
    void setupShadowFrustumResources();
    void destroyShadowFrustumResources();
    void refreshExistingRenderSetPerPassResources();

    // The per-frustum update: the caster matrix of every element of every render set into this frame's
    // caster memory of pass frustum, and the frustum's technique data.
    void updateFrustum(std::uint64_t frustum);
    // The caster matrices of count elements from position first, counting through the render sets in
    // order (fewer at the end).
    void updateShadowCasterData(std::uint64_t frustum, glm::mat4 const& casterMatrix, std::uint64_t first = 0,
                                std::uint64_t count = ~std::uint64_t(0));
    // The frame's caster updates of all active frusta are shared among one thread per this many (at most
    // one per worker plus the calling thread), so that a frame with little work stays on the calling
    // thread and a worker is woken only for work that outweighs its wake-up. When shared, they are split
    // into chunks of about kCasterUpdatesPerChunk.
    static constexpr std::uint64_t kCasterUpdatesPerThread = 8192;
    static constexpr std::uint64_t kCasterUpdatesPerChunk = 1024;
    static void updateCommonTechniqueDataForShadowCasters(CommonTechniqueData const* common,
                                                          glm::mat4 const& view, glm::mat4 const& projection,
                                                          glm::mat4 const& casterMatrix, char* destination);

    // M becomes the crop of d's rectangle in this routine's shadow textures times M.
    void applyCropMatrixForShadowFrustum(ShadowMapFrustumDistribution const& d, glm::mat4& M) const;
    // (left u, top v, right u, bottom v) of d's rectangle.
    glm::vec4 calculateShadowFrustumTextureBounds(ShadowMapFrustumDistribution const& d) const;

    bool isProjectorActive(std::uint64_t projector) const { return atlas_.isProjectorActive(projector); }
    bool isFrustumActive(std::uint64_t frustum) const { return atlas_.isFrustumActive(frustum); }
    mwGfx::MwFormat getShadowMapFormat() const;
    // The shadow sampler of this routine's sampling (nearest or linear, clamp to edge, compare function
    // "always": the shaders compare by hand); the argument is not consulted.
    void fillSamplerParamsForSampling(ShadowMapSampling, mwGfx::MwSamplerParams& params) const;

    // One entry per frustum: the thread (the caller of update or a worker) that wrote the frustum's
    // technique data in the last update, or a default-constructed id when the frustum was not updated.
    std::vector<std::thread::id> const& getLastTaskThreads() const { return taskThreads_; }

    ShadowAtlas& getAtlas() { return atlas_; }
    ShadowAtlas const& getAtlas() const { return atlas_; }
    std::vector<mwGfx::MwRenderNode*> const& getRenderNodes() const { return renderNodes_; }
    std::vector<std::unique_ptr<ShadowPassResources>> const& getPassResources() const { return passes_; }
    RenderUtility::RenderTechniqueDescription const& getBaseTechniqueDescription() const { return base_; }
    std::vector<std::uint8_t> const& getReceiverData() const { return receiverCpu_; }
    RenderUtility::DynamicNonMappableBuffer const& getReceiverDataBuffer() const { return receiverBuffer_; }
    SinkSharedShadowMapData const* getSharedData() const { return sharedEntry_; }
    MultiViewRenderSet& getRenderSets() { return renderSets_; }
    ShadowPassRenderTechniqueDescriptorSelector const& getSelector() const { return selector_; }
    std::uint64_t getWorkerCount() const { return pool_.size(); }
    // How many chunks the last update's caster work was split into (0 when no frustum was active).
    std::uint64_t getLastChunkCount() const { return chunkCount_; }
    bool isRebuildPending() const { return rebuild_; }

private:
    struct SetEntry {
        RenderSet* set = nullptr;
        MultiViewRenderHandle* handle = nullptr;
    };

    void releaseFrustumResources();
    void writeReceiverData();
    void writeReceiverRecord(std::uint64_t frustum, glm::mat4 receiver, glm::vec2 const& range,
                             glm::vec2 const& worldTexelSize, glm::vec3 const& bias);

    ShadowAtlas atlas_;
    MultiViewRenderSet renderSets_;
    ShadowPassRenderTechniqueDescriptorSelector selector_;

    // Per frustum.
    std::vector<std::unique_ptr<ShadowPassResources>> passes_;
    std::vector<mwGfx::MwViewport> viewports_;
    std::vector<mwGfx::MwRect2D> scissors_;
    std::vector<char*> mappedTechniqueBuffers_;
    std::vector<std::unique_ptr<RenderUtility::RenderTechniqueDescription>> descriptions_; // default mode
    std::vector<MwRenderTechniqueData> techniqueDatas_;                                    // default mode
    std::vector<std::unique_ptr<RecorderCache>> recorderCaches_;                           // default mode
    std::vector<LightProjector::CullOutput> cullOutputs_;
    std::vector<std::thread::id> taskThreads_;
    // This frame's split of the work: the active frusta in order, each with every element of every
    // render set; chunk c takes the caster updates [W c / n, W (c + 1) / n) of that sequence.
    std::vector<std::uint64_t> activeFrusta_;
    std::uint64_t elementsPerFrustum_ = 0;
    std::uint64_t chunkCount_ = 0;
    // Frustum x render-set count + render-set index: this frame's caster memory of that pass.
    std::vector<char*> mappedCasterMemory_;
    std::vector<SetEntry> entries_;

    // Per shadow texture.
    std::vector<mwGfx::MwRenderNode*> renderNodes_;
    std::vector<mwGfx::MwCommandBundle*> bundles_;
    std::vector<std::unique_ptr<RecorderCache>> textureRecorderCaches_; // dynamic-viewport mode

    RenderUtility::RenderTechniqueDescription base_;
    MwRenderTechniqueData sharedTechniqueData_; // dynamic-viewport mode
    ResourcePool* passPool_ = nullptr;

    SinkSharedShadowMapData* sharedEntry_ = nullptr;
    RenderUtility::DynamicNonMappableBuffer receiverBuffer_;
    std::vector<std::uint8_t> receiverCpu_;
    CommonTechniqueData const* common_ = nullptr;

    Renderer* renderer_ = nullptr;
    RenderResourceManager* manager_ = nullptr;
    mwGfx::_MwExecutionPipeline* executionPipeline_ = nullptr;
    mwGfx::MwCommandGroup* commandGroup_ = nullptr;
    std::uint64_t viewIndex_ = 0;

    glm::vec2 textureSize_{0.0f};
    glm::vec2 textureSpaceSpan_{0.0f};
    std::uint32_t textureWidth_ = 0;
    std::uint32_t textureHeight_ = 0;
    std::uint32_t textureCount_ = 0;
    ShadowMapSampling sampling_ = DepthOnly;
    bool dynamicFrustumViewports_ = false;
    mwGfx::MwCullMode cullMode_ = mwGfx::MW_CULL_MODE_BACK;
    bool rebuild_ = false;
    bool frustumResourcesBuilt_ = false;
    bool techniqueDataMissing_ = false;
    bool passMemoryMissing_ = false;
    bool casterMemoryMissing_ = false;

    void runChunk(std::uint64_t chunk);

    // Last: its workers stop and join first when the routine is destroyed.
    mwGfx::ThreadPool pool_;
};

} // namespace mwRenderer
