/*
 * Holds the per-frame arithmetic that chunks share, and their way back to the renderer. World
 * matrices become normal matrices and world spheres, the spheres are tested against each view's
 * frustum, and the matrices are then written to mapped GPU buffers. These steps keep no state and
 * work on the caller's parallel arrays, where index i is the same object throughout. Calls to the
 * renderer go through one function table shared by all chunks and read at each call; a missing
 * entry makes the call do nothing or return null.
 */
#include "mwRenderer/src/RenderChunk.h"

#include "foundation/Frustum.h"
#include "mwRenderer/src/RenderResourceGfx.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/RenderUtility.h"

#include <glm/mat3x3.hpp>
#include <glm/matrix.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace mwMath {

bool doesTransformContainNonUniformScaling(glm::mat4 const& m) {
    const glm::vec3 a(m[0]);
    const glm::vec3 b(m[1]);
    const glm::vec3 c(m[2]);
    const float la = glm::dot(a, a);
    const float lb = glm::dot(b, b);
    const float lc = glm::dot(c, c);
    // Lengths are compared squared, with a tolerance relative to the first axis. Axis lengths 1
    // and 1.01 give squares 1 and 1.0201, and the difference 0.0201 exceeds 0.001, so the scale
    // counts as unequal. An all-zero matrix also ends here, since 0 >= 0.
    const float e = 0.001f * la;
    if (std::fabs(la - lb) >= e || std::fabs(la - lc) >= e) {
        return true;
    }
    const float ab = glm::dot(a, b);
    const float ac = glm::dot(a, c);
    const float bc = glm::dot(b, c);
    // Squared dot products against squared lengths test the squared cosine without a root or a
    // division: axes count as sheared once the cosine reaches about 0.032, roughly 1.8 degrees off
    // a right angle.
    if (ab * ab >= e * lb || ac * ac >= e * lc || bc * bc >= 0.001f * lb * lc) {
        return true;
    }
    // Written so that a NaN determinant also counts.
    return !(glm::determinant(glm::mat3(m)) > 0.0f);
}

} // namespace mwMath

namespace mwRenderer {

namespace {

RenderChunkRendererFunctions& rendererFunctions() {
    static RenderChunkRendererFunctions functions;
    return functions;
}

} // namespace

void setRenderChunkRendererFunctions(RenderChunkRendererFunctions const* functions) {
    rendererFunctions() = functions != nullptr ? *functions : RenderChunkRendererFunctions{};
}

RenderChunkRendererFunctions const& getRenderChunkRendererFunctions() {
    return rendererFunctions();
}

void RenderChunk::addRenderSetToRenderer(RenderSet* set) {
    if (rendererFunctions().addRenderSet != nullptr) {
        rendererFunctions().addRenderSet(renderer, set);
    }
}

void RenderChunk::removeRenderSetFromRenderer(RenderSet* set) {
    if (rendererFunctions().removeRenderSet != nullptr) {
        rendererFunctions().removeRenderSet(renderer, set);
    }
}

// Callers must be ready for null, which is the answer while no table is installed.
RenderResourceManager* RenderChunk::getRenderResourceManager() const {
    return rendererFunctions().getRenderResourceManager != nullptr
               ? rendererFunctions().getRenderResourceManager(renderer)
               : nullptr;
}

void RenderChunk::computeNormalMatrixAndSphere(glm::mat4 const& world, glm::vec4 const& localSphere,
                                               glm::mat4& normalMatrix, glm::vec4& worldSphere) {
    // Under uniform scale the world matrix already turns normals the right way, apart from their
    // length, which saves the inverse. Only the upper 3x3 is meaningful for normals, as the
    // translation ends up in different places in the two cases.
    normalMatrix =
        mwMath::doesTransformContainNonUniformScaling(world) ? glm::transpose(glm::inverse(world)) : world;
    const float l0 = glm::dot(glm::vec3(world[0]), glm::vec3(world[0]));
    const float l1 = glm::dot(glm::vec3(world[1]), glm::vec3(world[1]));
    const float l2 = glm::dot(glm::vec3(world[2]), glm::vec3(world[2]));
    // The radius grows with the longest axis, so that a sphere stretched along perpendicular axes
    // stays enclosed: scales 1, 2 and 3 give squares 1, 4 and 9, and a local radius of 2 becomes
    // 6.
    const float largest = std::max(l0, std::max(l1, l2));
    const float s = largest == 0.0f ? 0.0f : std::sqrt(largest);
    const glm::vec4 centre = world * glm::vec4(glm::vec3(localSphere), 1.0f);
    worldSphere = glm::vec4(glm::vec3(centre), localSphere.w * s);
}

void RenderChunk::updateVisibilityMasks(ViewSetup const* views, std::uint64_t viewCount,
                                        glm::vec4 const* spheres, std::uint32_t* masks, std::uint64_t count) {
    // Views from 8 on have no bit.
    const std::uint64_t culled = std::min<std::uint64_t>(viewCount, RenderSet::kMaxCulledViews);
    for (std::uint64_t v = 0; v < culled; ++v) {
        // Only this view's bit changes below. With mask 5, passing view 1 gives 7; bits of views
        // that were not handed in keep their old values.
        const std::uint32_t bit = (1u << v) & 0xFFu;
        mwMath::Frustum frustum;
        frustum.calculateFromMatrix(views[v].cameraProjection * views[v].view);
        for (std::uint64_t i = 0; i < count; ++i) {
            const glm::vec3 centre(spheres[i]);
            const float r = spheres[i].w;
            bool inside = true;
            for (const glm::vec4& plane : frustum.planes) {
                // A sphere is out once it lies wholly behind one plane: at distance -2 a radius of
                // 3 passes, while a radius of 2 just touches and fails. The negated form also
                // rejects a NaN centre or radius. A sphere near a corner can pass every plane and
                // still miss the frustum.
                if (!(glm::dot(glm::vec3(plane), centre) + plane.w > -r)) {
                    inside = false;
                    break;
                }
            }
            masks[i] = inside ? (masks[i] | bit) : (masks[i] & ~bit);
        }
    }
}

void RenderChunk::uploadMatrices(RenderObjectMemoryUtility& memory, ViewSetup const* views,
                                 std::uint64_t viewCount, glm::mat4 const* transforms,
                                 glm::mat4 const* normals, glm::mat4* const* perViewMatrices,
                                 std::uint64_t count) {
    // Without a manager nothing is written, and the CPU matrices keep their old values too.
    if (memory.manager == nullptr) {
        return;
    }
    mwGfx::GPUResourceManager* gpu = memory.manager->getGPUResourceManager();
    const std::uint64_t objects = std::min<std::uint64_t>(count, memory.objectMemory.objectCount);
    // A mapping can fail (null) when the frame's memory could not be allocated; the GPU copy is then
    // left as it is, while the CPU matrices below are still kept.
    auto* objectOut = memory.objectMemory.memory.buffer != nullptr && objects != 0
                          ? static_cast<std::uint8_t*>(
                                gfx().mwMapBufferForThisFrame(gpu, memory.objectMemory.memory.buffer))
                          : nullptr;
    if (objectOut != nullptr) {
        auto* out = objectOut;
        // Each object takes the world matrix at byte 0 and the normal matrix at byte 64, so the
        // stride must be at least 128. With a stride of 256, object 2 starts at byte 512 and its
        // normal matrix at 576.
        const std::uint32_t stride = memory.objectMemory.stride;
        for (std::uint64_t i = 0; i < objects; ++i) {
            std::memcpy(out, &transforms[i], sizeof(glm::mat4));
            std::memcpy(out + sizeof(glm::mat4), &normals[i], sizeof(glm::mat4));
            out += stride;
        }
    }
    const std::uint64_t uploadedViews = std::min<std::uint64_t>(memory.viewCount, viewCount);
    for (std::uint64_t v = 0; v < uploadedViews; ++v) {
        RenderUtility::PerObjectMemory& view = *memory.viewMemories[v];
        // Objects beyond the view's capacity are dropped: with count 100 and room for 64, cpu[64]
        // and later stay untouched.
        const std::uint64_t n = std::min<std::uint64_t>(count, view.objectCount);
        if (view.memory.buffer == nullptr || n == 0) {
            continue;
        }
        // Uses the projection with clip z in [0, 1], unlike the culling above.
        const glm::mat4 vp = views[v].projection * views[v].view;
        auto* out = static_cast<std::uint8_t*>(gfx().mwMapBufferForThisFrame(gpu, view.memory.buffer));
        glm::mat4* cpu = perViewMatrices[v];
        for (std::uint64_t i = 0; i < n; ++i) {
            // Computed in a local and copied out twice, so mapped memory is only written, never
            // read back.
            const glm::mat4 mvp = vp * transforms[i];
            if (out != nullptr) {
                std::memcpy(out, &mvp, sizeof(glm::mat4));
                out += view.stride;
            }
            cpu[i] = mvp;
        }
    }
}

} // namespace mwRenderer
