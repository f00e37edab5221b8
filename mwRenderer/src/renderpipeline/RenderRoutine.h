#pragma once

// The interface of every pass of a render pipeline, the contexts the pipeline hands to it, and the second
// interface of routines that draw render sets.

#include "mwRenderer/src/RenderPipeline.h"
#include "mwRenderer/src/renderpipeline/RoutineConnections.h"

#include <cstdint>

namespace mwGfx {
class MwCommandGroup;
class _MwExecutionPipeline;
} // namespace mwGfx

namespace mwRenderer {

class RenderPipelineBase;
class ResourcePool;
class SharedDataSink;

// Lighting-input flags of a pipeline: which light and shadow inputs the lit routines have.
enum LightingInputFlags : std::uint32_t {
    LIGHTING_INPUT_TILED_LIGHT_LISTS = 1, // "Light data input" slot fed by LightData, plus the light buffers
    LIGHTING_INPUT_LIGHT_BUFFERS = 2,     // the light buffers alone
    LIGHTING_INPUT_SHADOWS = 4,           // "Shadow map input" slot fed by ShadowMap, plus the receiver data
};

// Valid only during the routine's initialize.
struct RenderRoutineInitContext {
    Renderer* renderer = nullptr;
    RenderPipelineBase* pipeline = nullptr;
    SharedDataSink* sharedDataSink = nullptr;
    ResourcePool* resourcePool = nullptr; // allocated by the pipeline before postInitialize
    mwGfx::_MwExecutionPipeline* executionPipeline = nullptr;
    mwGfx::MwCommandGroup* commandGroup = nullptr; // the stage's group; routines create their nodes in it
    std::uint32_t renderWidth = 0;
    std::uint32_t renderHeight = 0;
    std::uint32_t lightingFlags = 0;
    std::uint64_t viewIndex = 0; // the pipeline's first view index
};

// Valid during the pipeline's update.
struct RenderRoutineUpdateContext {
    ViewSetup const* const* views = nullptr; // the pipeline's views, selected by its view indices
    std::uint64_t viewCount = 0;
    float time = 0.0f;
    float deltaTime = 0.0f;
};

// Routines are created with new by a pipeline, which deletes them in its deinitialize.
class RenderRoutine {
public:
    static constexpr std::uint64_t kDefaultUpdateOrder = 500;

    virtual ~RenderRoutine() = default;
    virtual void initialize(RenderRoutineInitContext const& context) = 0;
    virtual void postInitialize(SharedDataSink& sink) = 0;
    // True after a postInitialize that found the routine's inputs missing (logged); the pipeline's set-up
    // fails then.
    virtual bool hasSetupFailed() const { return false; }
    virtual void deinitialize() = 0;
    // Turns the input into edges or clears of the node slot that belongs to the semantic, at once.
    virtual void setInput(RenderRoutineDependencyDefinition const& definition,
                          RenderRoutineInput const& input) = 0;
    // One subresource per offered resource; empty for a semantic the routine does not offer.
    virtual RenderRoutineOutput getOutput(RenderRoutineDependencyDefinition const& definition) const = 0;
    virtual void prepare() {}
    virtual void update(RenderRoutineUpdateContext const& context) = 0;
    // Records the routine's work, on a graphics worker thread, after the frame's update.
    virtual void execute() = 0;
    // Ascending order of update; equal orders keep the order of addition.
    virtual std::uint64_t getUpdateOrder() const { return kDefaultUpdateOrder; }
    // The class's s_routineID pointer itself: pipelines look routines up by that address.
    virtual char const* getID() const = 0;
};

// The fatal-error line of a routine asked for a semantic it does not handle: "Case not handled: ...".
// operation is "setInput" or "getOutput".
void logCaseNotHandled(RenderRoutine const& routine, char const* operation,
                       RenderRoutineDependencyDefinition const& definition);
// The same, naming the place in the source instead: "Case not handled in <file>:<line>".
void logCaseNotHandledAt(char const* file, int line);

// Second base of routines that draw render sets. Never deleted through this base.
class RenderSetHandler {
public:
    virtual void removeRenderSets(std::uint64_t count, RenderSet** sets) = 0;
    virtual void addRenderSet(std::uint64_t count, RenderSet** sets) = 0;

protected:
    ~RenderSetHandler() = default;
};

} // namespace mwRenderer
