/*
 * Drives a frame from chunk changes to pipeline updates and orders set-up and teardown around the
 * GPU. Chunks start in addedChunks_, become live in prepare, and wait in removedChunks_ after
 * deallocateRenderChunk until an update or shutdown deletes them. The render sets they add or
 * withdraw gather in two maps keyed by render type, which commitRenderSetChanges hands to the
 * pipelines and then empties. Teardown runs the other way: wait for the GPU, withdraw the live
 * chunks' sets, deinitialise the pipelines, then drop the execution pipeline. Calls to the
 * graphics layer's execution pipeline go through a replaceable function table shared by all
 * renderers.
 */
#include "mwRenderer/src/Renderer.h"

#include "foundation/Log.h"
#include "gfx/MarrowGraphics.h"
#include "mwRenderer/src/DebugDraw.h"
#include "mwRenderer/src/DefaultMeshes.h"
#include "mwRenderer/src/DynamicRenderChunk.h"
#include "mwRenderer/src/EffectCreation.h"
#include "mwRenderer/src/EngineTextures.h"
#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/PostProcessUtility.h"
#include "mwRenderer/src/RenderChunk.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/ResourcePool.h"
#include "mwRenderer/src/StaticRenderChunk.h"

#include <algorithm>

namespace mwRenderer {

namespace {

RendererGfxFunctions defaultRendererGfxFunctions() {
    RendererGfxFunctions f;
    f.createExecutionPipeline = &::mwCreateExecutionPipeline;
    f.setActivePipeline = &::mwSetActivePipeline;
    f.compileExecutionPipeline = &::mwCompileExecutionPipeline;
    f.destroyExecutionPipeline = &::mwDestroyExecutionPipeline;
    f.waitForPipelineCompletion = &::mwWaitForPipelineCompletion;
    return f;
}

// The table is built on first use and returned by reference, so setRendererGfxFunctions changes it
// for every renderer at once. Swap it only while no renderer holds an execution pipeline;
// otherwise a pipeline made by one table is destroyed by another.
RendererGfxFunctions& rendererGfx() {
    static RendererGfxFunctions functions = defaultRendererGfxFunctions();
    return functions;
}

// The lambdas capture nothing, which lets them convert to plain function pointers; the renderer
// arrives as an argument, so the same three functions serve any Renderer.
void installChunkFunctions() {
    RenderChunkRendererFunctions f;
    f.addRenderSet = [](Renderer* renderer, RenderSet* set) { renderer->addRenderSet(set); };
    f.removeRenderSet = [](Renderer* renderer, RenderSet* set) { renderer->removeRenderSet(set); };
    f.getRenderResourceManager = [](Renderer* renderer) { return renderer->getRenderResourceManager(); };
    setRenderChunkRendererFunctions(&f);
}

// Narrowing to 32 unsigned bits before widening keeps the upper half of the key zero: an id of -1
// gives 4294967295, not a key with all 64 bits set.
std::uint64_t renderTypeKey(RenderSet const* set) {
    return static_cast<std::uint32_t>(set->data.renderTypeId);
}

} // namespace

void setRendererGfxFunctions(RendererGfxFunctions const* functions) {
    rendererGfx() = functions != nullptr ? *functions : defaultRendererGfxFunctions();
}

RendererGfxFunctions const& getRendererGfxFunctions() {
    return rendererGfx();
}

Renderer::Renderer(mwGfx::MwScheduler* scheduler, RenderResourceManager* manager)
    : scheduler_(scheduler), resourceManager_(manager), lightManager_(new LightManager()) {
    installChunkFunctions();
    debugDrawManager_ = new DebugDrawManager(this);
}

Renderer::~Renderer() {
    // Without shutdown the managers go here; what they release is then left to the resource manager.
    delete debugDrawManager_;
    // Null after shutdown, as are the other two managers, so deleting them again does nothing.
    delete postProcessUtility_;
    delete lightManager_;
    // Effects go before the shader modules and textures, each list from its newest entry to its
    // oldest. The explicit resets fix that order instead of leaving it to the destruction of the
    // vectors.
    for (auto it = effects_.rbegin(); it != effects_.rend(); ++it) {
        it->reset();
    }
    for (auto it = shaderModules_.rbegin(); it != shaderModules_.rend(); ++it) {
        it->reset();
    }
    for (auto it = engineTextures_.rbegin(); it != engineTextures_.rend(); ++it) {
        it->reset();
    }
}

bool Renderer::init(char const** names, std::uint64_t count) {
    (void)names;
    (void)count;
    ResourcePool* pool = resourceManager_->createResourcePool(true);
    createDefaultMeshes(pool);
    // The upload is skipped when allocate fails, because the mesh buffers then have no memory to
    // write to.
    bool ready = pool->allocate() && uploadDefaultMeshesData();
    if (!ready) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, 2048,
            "Renderer::init: the built-in unit-cube mesh could not be given GPU "
            "memory or uploaded.");
    }
    if (postProcessUtility_ == nullptr) {
        postProcessUtility_ = new PostProcessUtility(this);
        // The utility is asked first and the earlier result is combined after it, so good quads
        // cannot hide a failed cube mesh.
        ready = postProcessUtility_->hasFullscreenQuads() && ready;
    }
    if (initialized_) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::FatalError, 2048,
                                            "Renderer::init() called more than once");
        return false;
    }
    // Set even when ready is false, so a failed init cannot be repeated on the same renderer: the
    // next call logs the error and returns false.
    initialized_ = true;
    return ready;
}

void Renderer::createDefaultMeshes(ResourcePool* pool) {
    DefaultMeshes::createUnitCubeForMeshSemantic(*resourceManager_, pool);
}

bool Renderer::uploadDefaultMeshesData() {
    return DefaultMeshes::uploadUnitCubeForMeshSemantic(*resourceManager_);
}

// Callers hand back their chunks with deallocateRenderChunk beforehand, since only the removed
// list is deleted here. Do not call update afterwards: it uses lightManager_ without a null check.
void Renderer::shutdown() {
    pipelineShutdown();
    // The debug drawing returns its chunks and queues its pools; the chunks go with the removed ones.
    delete debugDrawManager_;
    debugDrawManager_ = nullptr;
    delete lightManager_;
    lightManager_ = nullptr;
    deleteRemovedChunks();
    // The utility's meshes hold buffers of its pool: they are released (deleting the utility) before
    // the queued pool is destroyed.
    if (postProcessUtility_ != nullptr) {
        postProcessUtility_->shutdown();
        delete postProcessUtility_;
        postProcessUtility_ = nullptr;
    }
    // Resources released during the last frame and by the deleted chunks; the GPU is idle here.
    resourceManager_->destroyPendingResources();
}

void Renderer::enableDebugDrawing() {
    if (debugDrawManager_ != nullptr) {
        debugDrawManager_->init(this);
    }
}

// Outputs are initialised before the pipelines, and all pipelines before the compile, because the
// compile needs the complete frame graph. The pipeline pointers are copied into pipelines_ but
// never deleted here, so the caller keeps the objects alive until the pipelines are ended. The
// view count is stored before the live chunks are compiled, as compileChunks reads it from the
// member.
bool Renderer::setupRenderPipelines(RenderPipeline** pipelines, std::uint64_t pipelineCount,
                                    std::uint64_t viewCount, RenderPipelineOutput** outputs,
                                    std::uint64_t outputCount, mwGfx::MwPipelineFlags flags) {
    // Ends the earlier set-up while pipelines_ still lists its pipelines; the assign below would
    // lose them before they were deinitialised.
    if (executionPipeline_ != nullptr) {
        pipelineShutdown();
    }
    executionPipeline_ = rendererGfx().createExecutionPipeline(scheduler_, flags);
    rendererGfx().setActivePipeline(scheduler_, executionPipeline_);
    for (std::uint64_t i = 0; i < outputCount; ++i) {
        outputs[i]->initialize(executionPipeline_);
    }
    pipelines_.assign(pipelines, pipelines + pipelineCount);
    const RenderPipelineInitializeContext context{executionPipeline_, this};
    for (RenderPipeline* pipeline : pipelines_) {
        pipeline->initialize(context);
    }
    if (!rendererGfx().compileExecutionPipeline(executionPipeline_)) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                            "Renderer: the execution pipeline failed to compile");
        // Nothing may run on a pipeline that did not compile: end the pipelines and drop it.
        pipelineShutdown();
        return false;
    }
    bool setupFailed = false;
    for (RenderPipeline* pipeline : pipelines_) {
        pipeline->postInitialize();
        // The flag is only accumulated, so postInitialize still runs for the remaining pipelines
        // after one has failed.
        setupFailed = setupFailed || pipeline->hasSetupFailed();
    }
    if (setupFailed) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                            "Renderer: a render pipeline could not be set up");
        pipelineShutdown();
        return false;
    }
    // Live chunks are compiled for the new view count and offer their render sets again. Chunks that
    // went live while no pipeline existed (before the first set-up, or after a failed one) offered theirs
    // to nobody, so they are compiled here too, not only after an earlier set-up.
    viewCount_ = viewCount;
    if (!compileChunks(liveChunks_)) {
        // A scene drawn without its objects' memory would be timed as an empty one.
        pipelineShutdown();
        return false;
    }
    return true;
}

// executionPipeline_ stays null on this path, because the pipeline belongs to the caller. Later
// code that tests the member therefore treats the renderer as having none of its own, and
// pipelineShutdown does not destroy the caller's.
void Renderer::initializeRenderPipelinesExtPipeline(mwGfx::_MwExecutionPipeline* pipeline,
                                                    RenderPipeline** pipelines, std::uint64_t pipelineCount,
                                                    std::uint64_t viewCount, RenderPipelineOutput** outputs,
                                                    std::uint64_t outputCount, mwGfx::MwPipelineFlags flags) {
    (void)flags;
    if (executionPipeline_ != nullptr) {
        pipelineShutdown();
    }
    for (std::uint64_t i = 0; i < outputCount; ++i) {
        outputs[i]->initialize(pipeline);
    }
    pipelines_.assign(pipelines, pipelines + pipelineCount);
    const RenderPipelineInitializeContext context{pipeline, this};
    for (RenderPipeline* p : pipelines_) {
        p->initialize(context);
    }
    viewCount_ = viewCount;
}

// Call it after the caller has compiled the execution pipeline. On false the pipelines stay listed
// and initialised, so the caller ends them with shutdownRenderPipelines.
bool Renderer::postInitializeRenderPipelinesExtPipeline() {
    for (RenderPipeline* pipeline : pipelines_) {
        pipeline->postInitialize();
    }
    return compileChunks(liveChunks_);
}

void Renderer::endPipelines() {
    // Delivers pending additions first, so the pipelines already know those sets when the resets
    // below withdraw them. With a single commit, a set could appear as added and removed in the
    // same record.
    commitRenderSetChanges();
    for (RenderChunk* chunk : liveChunks_) {
        chunk->reset();
    }
    // Must come before deinitialize and the clear, while there are still pipelines to receive the
    // withdrawals.
    commitRenderSetChanges();
    for (RenderPipeline* pipeline : pipelines_) {
        pipeline->deinitialize();
    }
    pipelines_.clear();
}

// The wait comes first because frames in flight may still use what the pipelines own. The
// pipelines are deinitialised while their execution pipeline still exists, and the scheduler is
// detached from it before it is destroyed. Also works with no execution pipeline: only the destroy
// step is skipped.
void Renderer::pipelineShutdown() {
    rendererGfx().waitForPipelineCompletion(scheduler_);
    endPipelines();
    rendererGfx().setActivePipeline(scheduler_, nullptr);
    if (executionPipeline_ != nullptr) {
        rendererGfx().destroyExecutionPipeline(scheduler_, executionPipeline_);
        executionPipeline_ = nullptr;
    }
}

// Leaves the execution pipeline and the scheduler's active pipeline alone. endPipelines empties
// the list, so a second call returns at once without waiting.
void Renderer::shutdownRenderPipelines() {
    if (pipelines_.empty()) {
        return;
    }
    // The pipelines own resources that frames in flight may still use.
    rendererGfx().waitForPipelineCompletion(scheduler_);
    endPipelines();
}

void Renderer::prepare() {
    handleAddedChunks();
}

void Renderer::handleAddedChunks() {
    std::vector<RenderChunk*> added;
    // The swap empties addedChunks_ in one step, so the next prepare does not compile these chunks
    // again.
    added.swap(addedChunks_);
    // Inserted before compiling, so that if one fails, pipelineShutdown also resets the new chunks
    // and withdraws any sets they have offered.
    liveChunks_.insert(added.begin(), added.end());
    if (!compileChunks(added) && executionPipeline_ != nullptr) {
        // Nothing more is rendered: the run sees no execution pipeline and ends without a result.
        pipelineShutdown();
    }
}

// Takes both the vector of new chunks and the set of live ones. A failure does not stop the loop:
// with 5 chunks of which 2 fail, all 5 are tried, the log says 2 and the result is false. An empty
// container gives true.
template <typename Chunks> bool Renderer::compileChunks(Chunks const& chunks) {
    std::uint64_t failed = 0;
    for (RenderChunk* chunk : chunks) {
        failed += chunk->compile(viewCount_) ? 0 : 1;
    }
    if (failed != 0) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                            "Renderer: %llu render chunks got no GPU memory for their objects",
                                            static_cast<unsigned long long>(failed));
    }
    return failed == 0;
}

// The order matters: chunks change their sets in preUpdateChunks, the commit passes those changes
// on, and only then are old sets cleaned up and removed chunks deleted. Deleting earlier would
// leave the commit handing out pointers to sets of chunks already gone. The pipelines update last,
// after the live chunks have seen this frame's views.
void Renderer::update(UpdateContext const& context) {
    // Resources whose last reference went during the previous frame: that frame has been recorded by
    // now, so nothing it recorded still refers to them on the CPU side.
    resourceManager_->destroyPendingResources();
    lightManager_->update();
    if (debugDrawManager_ != nullptr) {
        debugDrawManager_->update();
    }
    for (std::size_t i = 0; i < pipelines_.size(); ++i) {
        pipelines_[i]->prepare();
    }
    preUpdateChunks();
    commitRenderSetChanges();
    postUpdateChunks();
    handleRemovedChunks();
    updateChunks(context.views, context.viewCount);
    for (std::size_t i = 0; i < pipelines_.size(); ++i) {
        pipelines_[i]->update(context);
    }
}

void Renderer::preUpdateChunks() {
    for (RenderChunk* chunk : liveChunks_) {
        if (chunk->renderSetUpdate) {
            chunk->updateRenderSets();
        }
    }
}

void Renderer::postUpdateChunks() {
    for (RenderChunk* chunk : liveChunks_) {
        if (chunk->renderSetCleanup) {
            chunk->cleanupRenderSetUpdate();
        }
    }
}

void Renderer::handleRemovedChunks() {
    deleteRemovedChunks();
}

void Renderer::deleteRemovedChunks() {
    for (RenderChunk* chunk : removedChunks_) {
        // Runs before the delete, so the chunk gives up its allocations while the object still
        // exists.
        chunk->deallocate();
        delete chunk;
    }
    removedChunks_.clear();
}

void Renderer::updateChunks(ViewSetup const* views, std::uint64_t viewCount) {
    for (RenderChunk* chunk : liveChunks_) {
        chunk->update(views, viewCount);
    }
}

// Makes one entry per render type: three sets of type 7 and one of type 2 give two entries, with
// counts 3 and 1, in no fixed order. The entries point into the map's vectors and hold no copies,
// so the map must not change while they are in use.
void Renderer::fillEntries(RenderSetMap const& map,
                           std::vector<RenderPipeline::RenderSetUpdate::Entry>& out) {
    if (out.capacity() < map.size()) {
        out.reserve(map.size());
    }
    for (auto const& [key, sets] : map) {
        RenderPipeline::RenderSetUpdate::Entry entry;
        entry.renderTypeId = key;
        entry.renderSets = const_cast<RenderSet**>(sets.data());
        entry.count = sets.size();
        out.push_back(entry);
    }
}

// The record points into scratch vectors and maps that are cleared below, so a pipeline may use it
// only during the call. With no pipelines the changes are dropped, not kept for later; set-up
// makes up for this by compiling the live chunks again.
void Renderer::commitRenderSetChanges() {
    fillEntries(addedRenderSets_, addedEntries_);
    fillEntries(removedRenderSets_, removedEntries_);
    if (!addedEntries_.empty() || !removedEntries_.empty()) {
        RenderPipeline::RenderSetUpdate record;
        record.added = addedEntries_.data();
        record.addedCount = addedEntries_.size();
        record.removed = removedEntries_.data();
        record.removedCount = removedEntries_.size();
        for (std::size_t i = 0; i < pipelines_.size(); ++i) {
            pipelines_[i]->updateRenderSets(record);
        }
    }
    addedEntries_.clear();
    removedEntries_.clear();
    if (!addedRenderSets_.empty()) {
        addedRenderSets_.clear();
    }
    if (!removedRenderSets_.empty()) {
        removedRenderSets_.clear();
    }
}

RenderSet::RenderSetVolatility Renderer::mapStaticChunkVolatility(StaticChunkVolatility volatility) {
    switch (volatility) {
    case 1:
        return 1;
    case 2:
        return 0;
    default:
        return 2;
    }
}

// The renderer keeps ownership, so the chunk is returned with deallocateRenderChunk and never
// deleted by the caller. It takes no part in update until prepare makes it live.
StaticRenderChunk* Renderer::allocateStaticRenderChunk(std::uint64_t primitiveCount,
                                                       StaticChunkVolatility volatility) {
    auto* chunk = new StaticRenderChunk(this);
    chunk->allocate(primitiveCount, mapStaticChunkVolatility(volatility));
    addedChunks_.push_back(chunk);
    return chunk;
}

DynamicRenderChunk* Renderer::allocateDynamicRenderChunk(std::uint64_t capacity) {
    auto* chunk = new DynamicRenderChunk(this);
    chunk->init(capacity);
    addedChunks_.push_back(chunk);
    return chunk;
}

// Call it once per chunk; a second call would list the pointer twice and delete it twice. The
// reset queues the withdrawals now, while the object itself survives until the commit has
// delivered them.
void Renderer::deallocateRenderChunk(RenderChunk* chunk) {
    chunk->reset();
    removedChunks_.push_back(chunk);
    if (liveChunks_.erase(chunk) == 0) {
        // Not live means prepare has not run since the allocation. The chunk must leave the
        // waiting list too, or the next prepare could compile a deleted object.
        auto it = std::find(addedChunks_.begin(), addedChunks_.end(), chunk);
        if (it != addedChunks_.end()) {
            addedChunks_.erase(it);
        }
    }
}

// Only the pointer is queued, so the set must stay alive until the next commit.
void Renderer::addRenderSet(RenderSet* set) {
    addedRenderSets_[renderTypeKey(set)].push_back(set);
}

void Renderer::removeRenderSet(RenderSet* set) {
    removedRenderSets_[renderTypeKey(set)].push_back(set);
}

bool Renderer::createEffects(std::vector<std::string> const& files, std::string const& cacheDirectory) {
    return mwRenderer::createEffects(*resourceManager_, files, shaderModules_, effects_, cacheDirectory);
}

// Allocate the pool between this call and uploadEngineTexturesData: textures come out of a pool
// without memory.
void Renderer::createEngineTextures(ResourcePool* pool) {
    mwRenderer::createEngineTextures(pool, engineTextures_);
}

bool Renderer::uploadEngineTexturesData() {
    return mwRenderer::uploadEngineTexturesData(*resourceManager_, engineTextures_);
}

} // namespace mwRenderer
