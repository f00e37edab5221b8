#pragma once

// The frame orchestrator of the renderer core: owns the light manager, creates, compiles, updates and
// deletes render chunks, collects the render sets that chunks add and withdraw and hands them to the
// render pipelines once a frame, and creates the execution pipeline the pipelines build their frame
// graph into.

#include "gfx/ExecutionPipeline.h"
#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/RenderPipeline.h"
#include "mwRenderer/src/RenderSet.h"
#include "mwRenderer/src/ShaderCache.h"
#include "mwRenderer/src/ShaderModule.h"
#include "mwRenderer/src/SharedPtr.h"
#include "mwRenderer/src/Texture.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace mwRenderer {

class DebugDrawManager;
class DynamicRenderChunk;
class LightManager;
class PostProcessUtility;
class RenderChunk;
class RenderResourceManager;
class ResourcePool;
class StaticRenderChunk;

// The execution-pipeline functions the renderer calls. By default these are the graphics layer's own;
// CPU-only tests install stand-ins.
struct RendererGfxFunctions {
    mwGfx::_MwExecutionPipeline* (*createExecutionPipeline)(mwGfx::MwScheduler* scheduler,
                                                            mwGfx::MwPipelineFlags flags) = nullptr;
    void (*setActivePipeline)(mwGfx::MwScheduler* scheduler, mwGfx::_MwExecutionPipeline* pipeline) = nullptr;
    bool (*compileExecutionPipeline)(mwGfx::_MwExecutionPipeline* pipeline) = nullptr;
    void (*destroyExecutionPipeline)(mwGfx::MwScheduler* scheduler,
                                     mwGfx::_MwExecutionPipeline* pipeline) = nullptr;
    void (*waitForPipelineCompletion)(mwGfx::MwScheduler* scheduler) = nullptr;
};
// Installs a copy; null restores the graphics layer's functions.
void setRendererGfxFunctions(RendererGfxFunctions const* functions);
RendererGfxFunctions const& getRendererGfxFunctions();

class Renderer {
public:
    // 1 gives render-set volatility 1, 2 gives 0, anything else gives 2.
    using StaticChunkVolatility = std::uint32_t;

    Renderer(mwGfx::MwScheduler* scheduler, RenderResourceManager* manager);
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;
    // Frees the containers and the references to the created effects, modules and textures; managers and
    // chunks are handled by shutdown.
    virtual ~Renderer();

    // Creates and uploads the built-in meshes, then the fullscreen-pass utility. The arguments have no
    // effect. False, with a log line, when a built-in mesh got no memory or its upload was refused, or
    // on a second call.
    bool init(char const** names, std::uint64_t count);
    void createDefaultMeshes(ResourcePool* pool);
    bool uploadDefaultMeshesData();
    // Ends the pipelines, deletes the debug drawing, the light manager, the released chunks and the
    // fullscreen-pass utility, and destroys what they released.
    void shutdown();
    // Switches debug drawing on (DebugDrawManager::init); an effect "simplePrimitiveUnlit" must exist.
    void enableDebugDrawing();

    // (Re)creates the execution pipeline and initialises the pipelines and outputs in it. False (with a
    // log) when the execution pipeline fails to compile, a pipeline cannot be set up or a live chunk gets
    // no memory: the pipelines are then deinitialised again and the renderer runs without any.
    bool setupRenderPipelines(RenderPipeline** pipelines, std::uint64_t pipelineCount,
                              std::uint64_t viewCount, RenderPipelineOutput** outputs,
                              std::uint64_t outputCount, mwGfx::MwPipelineFlags flags);
    // The same set-up in two halves, for an execution pipeline that the caller creates and compiles.
    void initializeRenderPipelinesExtPipeline(mwGfx::_MwExecutionPipeline* pipeline,
                                              RenderPipeline** pipelines, std::uint64_t pipelineCount,
                                              std::uint64_t viewCount, RenderPipelineOutput** outputs,
                                              std::uint64_t outputCount, mwGfx::MwPipelineFlags flags);
    // False (with a log) when a live chunk gets no memory.
    bool postInitializeRenderPipelinesExtPipeline();
    void pipelineShutdown();
    void shutdownRenderPipelines();

    // Compiles the chunks allocated since the last call and makes them live. A chunk that gets no memory
    // is logged and shuts the pipelines down.
    void prepare();
    void update(UpdateContext const& context);
    void commitRenderSetChanges();
    void preUpdateChunks();
    void postUpdateChunks();
    void handleRemovedChunks();
    void updateChunks(ViewSetup const* views, std::uint64_t viewCount);

    StaticRenderChunk* allocateStaticRenderChunk(std::uint64_t primitiveCount,
                                                 StaticChunkVolatility volatility);
    DynamicRenderChunk* allocateDynamicRenderChunk(std::uint64_t capacity);
    // Withdraws the chunk's render sets; the chunk is deleted by the next update (or shutdown).
    void deallocateRenderChunk(RenderChunk* chunk);
    void addRenderSet(RenderSet* set);
    void removeRenderSet(RenderSet* set);

    bool createEffects(std::vector<std::string> const& files,
                       std::string const& cacheDirectory = c_defaultShaderCacheDirectory);
    void createEngineTextures(ResourcePool* pool);
    bool uploadEngineTexturesData();

    RenderResourceManager* getRenderResourceManager() const { return resourceManager_; }
    mwGfx::MwScheduler* getScheduler() const { return scheduler_; }
    LightManager* getLightManager() const { return lightManager_; }
    PostProcessUtility* getPostProcessUtility() const { return postProcessUtility_; }
    DebugDrawManager* getDebugDrawManager() const { return debugDrawManager_; }
    mwGfx::_MwExecutionPipeline* getExecutionPipeline() const { return executionPipeline_; }
    std::uint64_t getViewCount() const { return viewCount_; }

    static RenderSet::RenderSetVolatility mapStaticChunkVolatility(StaticChunkVolatility volatility);

private:
    using RenderSetMap = std::unordered_map<std::uint64_t, std::vector<RenderSet*>>;

    void handleAddedChunks();
    // Compiles each chunk for the current view count; false, with an error line, when any got no memory.
    template <typename Chunks> bool compileChunks(Chunks const& chunks);
    void deleteRemovedChunks();
    // Steps shared by pipelineShutdown and shutdownRenderPipelines: deliver what is pending, withdraw
    // every live render set, deliver that, and deinitialise the pipelines.
    void endPipelines();
    static void fillEntries(RenderSetMap const& map,
                            std::vector<RenderPipeline::RenderSetUpdate::Entry>& out);

    std::vector<SharedPtr<Effect>> effects_;
    std::vector<SharedPtr<ShaderModule>> shaderModules_;
    std::vector<SharedPtr<Texture>> engineTextures_;
    mwGfx::MwScheduler* scheduler_ = nullptr;
    std::vector<RenderChunk*> addedChunks_;
    std::unordered_set<RenderChunk*> liveChunks_;
    std::vector<RenderChunk*> removedChunks_;
    RenderResourceManager* resourceManager_ = nullptr;
    LightManager* lightManager_ = nullptr;
    DebugDrawManager* debugDrawManager_ = nullptr;
    PostProcessUtility* postProcessUtility_ = nullptr;
    RenderSetMap addedRenderSets_;
    RenderSetMap removedRenderSets_;
    // Scratch of commitRenderSetChanges, kept between frames.
    std::vector<RenderPipeline::RenderSetUpdate::Entry> addedEntries_;
    std::vector<RenderPipeline::RenderSetUpdate::Entry> removedEntries_;
    mwGfx::_MwExecutionPipeline* executionPipeline_ = nullptr;
    std::vector<RenderPipeline*> pipelines_;
    std::uint64_t viewCount_ = 0;
    bool initialized_ = false;
};

} // namespace mwRenderer
