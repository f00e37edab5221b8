#pragma once

// The records that pass between the scene, the renderer and the render pipelines once a frame, and the
// two interfaces through which the renderer drives its pipelines and their outputs.

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include <cstdint>

namespace mwGfx {
class _MwExecutionPipeline;
} // namespace mwGfx

namespace mwRenderer {

class Renderer;
class RenderSet;
class NodeSubresource;

// One view of a frame. Matrices are column-major.
struct ViewSetup {
    glm::mat4 projection;       // camera projection with clip z already mapped to [0, 1]
    glm::mat4 cameraProjection; // camera projection with clip z in [-1, 1] (culling)
    glm::mat4 view;             // inverse camera transform
    glm::vec4 cameraPosition;   // world position, w = 1
    float zNear = 0.0f;
    float zFar = 0.0f;
};

// The per-frame input of the renderer's and every pipeline's update.
struct UpdateContext {
    ViewSetup const* views = nullptr;
    std::uint64_t viewCount = 0;
    float time = 0.0f;      // accumulated run time in seconds
    float deltaTime = 0.0f; // this frame's time step in seconds
};

struct RenderPipelineInitializeContext {
    mwGfx::_MwExecutionPipeline* executionPipeline = nullptr;
    Renderer* renderer = nullptr;
};

class RenderPipeline {
public:
    // Render sets that appeared and disappeared since the last delivery. The arrays belong to the
    // renderer and are valid only during the call.
    struct RenderSetUpdate {
        struct Entry {
            std::uint64_t renderTypeId = 0;
            RenderSet** renderSets = nullptr; // all of that render type
            std::uint64_t count = 0;
        };
        Entry const* added = nullptr;
        std::uint64_t addedCount = 0;
        Entry const* removed = nullptr;
        std::uint64_t removedCount = 0;
    };

    virtual ~RenderPipeline() = default;
    // Creates nodes, command groups and routines in the given execution pipeline.
    virtual void initialize(RenderPipelineInitializeContext const& context) = 0;
    // After the execution pipeline has been compiled.
    virtual void postInitialize() = 0;
    // True after a postInitialize that could not set the pipeline up (what it draws with is missing; the
    // log says what). The renderer then ends the pipelines, and its set-up fails.
    virtual bool hasSetupFailed() const { return false; }
    // Releases everything initialize and postInitialize created; the pipeline may be initialised again.
    virtual void deinitialize() = 0;
    // First call of every frame, before any render-set change of the frame is delivered.
    virtual void prepare() = 0;
    virtual void updateRenderSets(RenderSetUpdate const& update) = 0;
    // Last call of every frame, after the chunks have updated their per-object data.
    virtual void update(UpdateContext const& context) = 0;
};

// The consumer of a pipeline's final images.
class RenderPipelineOutput {
public:
    virtual ~RenderPipelineOutput() = default;
    // Registers the output's consumer node; called for every output before any pipeline is initialised.
    virtual void initialize(mwGfx::_MwExecutionPipeline* executionPipeline) = 0;
    // Connects one final resource of a pipeline to output slot index (called by the pipelines).
    virtual void setRenderPipelineOutput(std::uint64_t index, NodeSubresource const& subresource) = 0;
};

} // namespace mwRenderer
