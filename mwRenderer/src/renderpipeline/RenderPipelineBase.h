#pragma once

// The render pipeline framework: an ordered list of named stages, each one command group of the graphics
// layer holding one or more routines; the registry of the routines by identifier; their update order;
// the views the routines see; the dispatch of render-set changes to the routines that draw them; the
// shared-data sink; one resource pool for the routines' GPU memory; and the dependency operations that
// connect one routine's output to another's input.

#include "mwRenderer/src/RenderPipeline.h"
#include "mwRenderer/src/renderpipeline/RenderRoutine.h"
#include "mwRenderer/src/renderpipeline/RoutineConnections.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace mwGfx {
class MwCommandGroup;
class _MwExecutionPipeline;
} // namespace mwGfx

namespace mwRenderer {

class RenderResourceManager;
class ResourcePool;

// The render resource manager of a renderer (null for a null renderer). Defined with the renderer; the
// framework reaches the manager only through it.
RenderResourceManager* getRendererResourceManager(Renderer* renderer);

// One stage: a command group and its routines, which it owns.
struct PipelineStageGroup {
    mwGfx::MwCommandGroup* commandGroup = nullptr;
    std::vector<RenderRoutine*> routines;
    std::uint64_t updateFrame = 0;       // incremented by every update of the pipeline
    std::uint64_t executedFrame = ~0ull; // updateFrame of the last execution
};

// One connection as a pipeline defined it: a source routine's output, or a clear value (no source),
// handed to a target routine's input. Kept so that a pipeline's wiring can be inspected after set-up.
struct DefinedDependency {
    RenderRoutine const* source = nullptr;
    RenderRoutineDependencyDefinition sourceDefinition;
    RenderRoutine const* target = nullptr;
    RenderRoutineDependencyDefinition targetDefinition;
    bool isClear = false;
    mwGfx::MwClearValue clear{};
};

class RenderPipelineBase : public RenderPipeline {
public:
    RenderPipelineBase(std::uint64_t renderWidth, std::uint64_t renderHeight);
    // Releases the containers only: a pipeline is deinitialised before it is destroyed.
    ~RenderPipelineBase() override;
    RenderPipelineBase(RenderPipelineBase const&) = delete;
    RenderPipelineBase& operator=(RenderPipelineBase const&) = delete;

    // RenderPipeline.
    void initialize(RenderPipelineInitializeContext const& context) override;
    void postInitialize() override;
    // True when a routine's postInitialize failed.
    bool hasSetupFailed() const override { return setupFailed_; }
    void deinitialize() override;
    void prepare() override;
    void updateRenderSets(RenderSetUpdate const& update) override;
    void update(UpdateContext const& context) override;

    // Called once per update, before any routine; nothing in the base.
    virtual void updateInternal(RenderRoutineUpdateContext const& context);
    // The derived pipeline builds its stages here (called by initialize).
    virtual void initializePipelineStages() = 0;

    // Stage building, inside initializePipelineStages. Each routine is initialised, in the given order,
    // before the next one is added; the stage owns them.
    void addPipelineStageGroup(std::string const& name, std::uint64_t count, RenderRoutine** routines);
    void addPipelineStageGroup(std::string const& name, RenderRoutine* routine);
    // Handlers of one render type are called in registration order.
    void addRenderSetHandler(RenderSetHandler* handler, char const* renderTypeName);

    // Dependencies, after the stages were added: the source's output (or the clear value) is handed to
    // the target's setInput at once.
    void defineDependency(RenderRoutine const* source, RenderRoutineDependencyDefinition sourceDefinition,
                          RenderRoutine* target, RenderRoutineDependencyDefinition targetDefinition);
    void defineDependency(RenderRoutine const* source, RenderRoutineDependencySemantic sourceSemantic,
                          RenderRoutine* target, RenderRoutineDependencySemantic targetSemantic);
    void defineDependency(RenderRoutine const* source, RenderRoutineDependencySemantic sourceSemantic,
                          std::uint32_t sourceIndex, RenderRoutine* target,
                          RenderRoutineDependencySemantic targetSemantic, std::uint32_t targetIndex);
    void defineDependency(mwGfx::MwClearValue const& clear, RenderRoutine* target,
                          RenderRoutineDependencyDefinition targetDefinition);
    void defineDependency(mwGfx::MwClearValue const& clear, RenderRoutine* target,
                          RenderRoutineDependencySemantic targetSemantic, std::uint32_t targetIndex);

    void setViewIndices(std::uint64_t const* indices, std::uint64_t count);
    // Takes effect only before initialize: routines read the size from their init context.
    void setRenderResolution(std::uint64_t width, std::uint64_t height);

    // Recording callback of every stage's command group; the argument is the stage.
    static void stageCallback(void* stage);

    // The routine registered under the identifier pointer (the class's s_routineID; text is never
    // compared), or null.
    RenderRoutine* getRoutine(char const* routineId) const;
    template <class T> T* getRoutine() const { return static_cast<T*>(getRoutine(T::s_routineID)); }

    Renderer* getRenderer() const { return renderer_; }
    RenderResourceManager* getRenderResourceManager() const { return resourceManager_; }
    mwGfx::_MwExecutionPipeline* getExecutionPipeline() const { return executionPipeline_; }
    ResourcePool* getResourcePool() const { return resourcePool_; }
    SharedDataSink& getSharedDataSink() { return sharedDataSink_; }
    std::uint64_t getRenderWidth() const { return renderWidth_; }
    std::uint64_t getRenderHeight() const { return renderHeight_; }
    std::vector<std::uint64_t> const& getViewIndices() const { return viewIndices_; }
    std::vector<PipelineStageGroup*> const& getStages() const { return stages_; }
    std::vector<RenderRoutine*> const& getUpdateList() const { return updateList_; }
    std::uint64_t getRenderSetHandlerCount() const;
    // Every defineDependency call that reached a target, in call order.
    std::vector<DefinedDependency> const& getDefinedDependencies() const { return definedDependencies_; }

protected:
    // Lighting-input flags handed to every routine; set before the first stage is added.
    std::uint32_t lightingFlags = 0;

private:
    std::vector<PipelineStageGroup*> stages_;
    std::vector<RenderRoutine*> updateList_;
    std::vector<DefinedDependency> definedDependencies_;
    std::unordered_map<std::uint64_t, std::vector<RenderSetHandler*>> renderSetHandlers_;
    std::unordered_map<char const*, RenderRoutine*> routineRegistry_; // keyed by address
    std::vector<std::uint64_t> viewIndices_;
    std::vector<ViewSetup const*> frameViews_;
    mwGfx::_MwExecutionPipeline* executionPipeline_ = nullptr;
    Renderer* renderer_ = nullptr;
    RenderResourceManager* resourceManager_ = nullptr;
    std::uint64_t renderWidth_ = 0;
    std::uint64_t renderHeight_ = 0;
    SharedDataSink sharedDataSink_;
    ResourcePool* resourcePool_ = nullptr;
    bool setupFailed_ = false;
    bool viewIndexErrorLogged_ = false;
};

} // namespace mwRenderer
