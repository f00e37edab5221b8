#pragma once

// The renderer's unit of drawable content: many render primitives side by side in per-primitive arrays,
// published to the render pipelines as render sets, with per-frame normal matrices, world bounding
// spheres, per-view visibility masks and the per-object and per-view matrices uploaded to GPU memory.

#include "mwRenderer/src/RenderPipeline.h"
#include "mwRenderer/src/RenderSet.h"

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include <cstdint>

namespace mwMath {

// True when the upper 3x3 of m scales its axes unequally, shears them, mirrors, is degenerate or holds a
// NaN: then normals need the inverse transpose.
bool doesTransformContainNonUniformScaling(glm::mat4 const& m);

} // namespace mwMath

namespace mwRenderer {

class Renderer;
class RenderResourceManager;
class RenderObjectMemoryUtility;

// How chunks reach the renderer that created them: its render-set lists and its resource manager. The
// renderer installs these; without them a chunk offers its render sets to nobody and has no manager.
struct RenderChunkRendererFunctions {
    void (*addRenderSet)(Renderer* renderer, RenderSet* set) = nullptr;
    void (*removeRenderSet)(Renderer* renderer, RenderSet* set) = nullptr;
    RenderResourceManager* (*getRenderResourceManager)(Renderer* renderer) = nullptr;
};
// Installs a copy; null removes them.
void setRenderChunkRendererFunctions(RenderChunkRendererFunctions const* functions);
RenderChunkRendererFunctions const& getRenderChunkRendererFunctions();

class RenderChunk {
public:
    enum Kind : std::uint32_t { KIND_STATIC = 0, KIND_DYNAMIC = 1 };

    RenderChunk(std::uint32_t chunkKind, Renderer* owner) : kind(chunkKind), renderer(owner) {}
    RenderChunk(const RenderChunk&) = delete;
    RenderChunk& operator=(const RenderChunk&) = delete;

    // False when the chunk's uniform memory could not be allocated: it then holds no render sets and no
    // memory, and a later compile tries again.
    virtual bool compile(std::uint64_t viewCount) = 0;
    virtual void reset() = 0;
    virtual void deallocate() = 0;
    virtual void updateRenderSets() = 0;
    virtual void cleanupRenderSetUpdate() = 0;
    virtual void update(ViewSetup const* views, std::uint64_t viewCount) = 0;
    virtual ~RenderChunk() = default;

    void addRenderSetToRenderer(RenderSet* set);
    void removeRenderSetFromRenderer(RenderSet* set);
    RenderResourceManager* getRenderResourceManager() const;

    std::uint32_t kind = 0;
    Renderer* renderer = nullptr;
    bool renderSetUpdate = false;  // the renderer calls updateRenderSets in its next update
    bool renderSetCleanup = false; // the renderer calls cleanupRenderSetUpdate after the commit

protected:
    // Normal matrix and world bounding sphere of a world matrix and a local sphere.
    static void computeNormalMatrixAndSphere(glm::mat4 const& world, glm::vec4 const& localSphere,
                                             glm::mat4& normalMatrix, glm::vec4& worldSphere);
    // Bit v of masks[0 .. count) for each view v < 8: the sphere meets the view's frustum.
    static void updateVisibilityMasks(ViewSetup const* views, std::uint64_t viewCount,
                                      glm::vec4 const* spheres, std::uint32_t* masks, std::uint64_t count);
    // World and normal matrices into the object memory, and MVPs into each view memory (also kept in
    // perViewMatrices). Memory that was never allocated is skipped; at most viewCount views are read.
    static void uploadMatrices(RenderObjectMemoryUtility& memory, ViewSetup const* views,
                               std::uint64_t viewCount, glm::mat4 const* transforms, glm::mat4 const* normals,
                               glm::mat4* const* perViewMatrices, std::uint64_t count);
};

} // namespace mwRenderer
