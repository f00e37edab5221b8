#pragma once

// Simple coloured shapes placed in the scene by tools: boxes, spheres, cylinders, cones and arbitrary line
// or triangle meshes. Each shape is one primitive of a dynamic render chunk, drawn with the unlit effect
// "simplePrimitiveUnlit" under the render type "DEBUGDRAW", so that the debug-draw routine finds it in the
// render sets. The built-in shapes share one vertex and one index buffer and differ only in draw offsets.

#include "mwRenderer/src/Buffer.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/SharedPtr.h"

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <cstdint>
#include <deque>
#include <vector>

namespace mwRenderer {

class DynamicRenderChunk;
class Effect;
class Material;
class RenderPrimitive;
class RenderResourceManager;
class Renderer;
class ResourcePool;

namespace MeshUtility {

// Replaces both lists with the unit box centred at the origin (12 edges as lines, or 12 triangles).
void getBox(std::vector<glm::vec3>& positions, std::vector<std::uint32_t>& indices, bool lines);
// Unit sphere of max(n, 3) rings (n below 4 gives 3) and n / 2 segments (3 below n = 8). The name is
// spelled so.
void getSpehere(std::vector<glm::vec3>& positions, std::vector<std::uint32_t>& indices, std::uint32_t n,
                bool lines);
// Appends: pass empty lists, since the indices count from 0.
void getCylinder(std::vector<glm::vec3>& positions, std::vector<std::uint32_t>& indices,
                 std::uint32_t segments, std::uint32_t rings, float topRadius, float bottomRadius,
                 float height, bool lines);
// A two-ring cylinder with its apex at +height/2 and base radius height / tan(angle) at -height/2.
void getCone(std::vector<glm::vec3>& positions, std::vector<std::uint32_t>& indices, std::uint32_t segments,
             float angle, float height, bool lines);

} // namespace MeshUtility

class DebugDrawObject {
public:
    DebugDrawObject(RenderPrimitive* primitive, std::uint64_t chunkIndex, ResourcePool* pool,
                    SharedPtr<Buffer> colorBuffer);
    DebugDrawObject(const DebugDrawObject&) = delete;
    DebugDrawObject& operator=(const DebugDrawObject&) = delete;

    // Store the value and mark the transform dirty, only when a component differs (unordered
    // comparisons count as equal).
    void setPosition(glm::vec3 const& value);
    void setScale(glm::vec3 const& value);
    void setRotation(glm::quat const& value);
    // Uploads the colour into the object's colour buffer; false (logged) when the upload is refused, and
    // the shape keeps its colour.
    bool setColor(glm::vec4 const& value);

    glm::vec3 const& getPosition() const { return position; }
    glm::vec3 const& getScale() const { return scale; }
    glm::quat const& getRotation() const { return rotation; }
    glm::vec4 const& getColor() const { return color; }

    // Hands the transform to the primitive when dirty.
    void update();
    // translate(position) x rotate(rotation) x scale(scale); a rotation of all zeros is no rotation.
    static glm::mat4 calculateTransform(glm::vec3 position, glm::vec3 scale, glm::quat rotation);

    RenderPrimitive* primitive = nullptr;
    glm::vec3 position{0.0f};
    glm::vec3 scale{1.0f};
    glm::quat rotation{0.0f, 0.0f, 0.0f, 0.0f}; // w, x, y, z all 0
    glm::vec4 color{0.0f};
    std::uint64_t chunkIndex = 0;
    ResourcePool* pool = nullptr;
    SharedPtr<Buffer> colorBuffer;
    bool dirty = true;
};

class DebugDrawManager {
public:
    struct PendingPool {
        ResourcePool* pool = nullptr;
        std::uint64_t frame = 0;
    };

    explicit DebugDrawManager(Renderer* renderer);
    DebugDrawManager(const DebugDrawManager&) = delete;
    DebugDrawManager& operator=(const DebugDrawManager&) = delete;
    // Returns the chunks and every pool (shared and pending) once; live objects are not deleted.
    ~DebugDrawManager();

    // A second call has no effect. False (with an error, and the manager stays off) when the resource
    // manager has no effect "simplePrimitiveUnlit", the shared mesh buffers get no memory or the built-in
    // shapes cannot be uploaded.
    bool init(Renderer* renderer);
    bool isInitialized() const { return initialized; }
    // Per frame; nothing before init.
    void update();

    // Each creation gives null (with an error) when the shape's buffers get no memory, an upload is
    // refused or its material gets no descriptor set; nothing of it is kept.
    DebugDrawObject* createBox(glm::vec3 const& position, glm::vec3 const& scale, glm::quat const& rotation,
                               glm::vec4 const& color, bool lines);
    DebugDrawObject* createSphere(glm::vec3 const& center, float radius, glm::vec4 const& color, bool lines);
    DebugDrawObject* createCylinder(glm::vec3 const& position, glm::vec3 const& scale,
                                    glm::quat const& rotation, glm::vec4 const& color, bool lines);
    DebugDrawObject* createCylinder(glm::vec3 const& position, glm::vec3 const& scale,
                                    glm::quat const& rotation, float topRadius, float bottomRadius,
                                    float height, glm::vec4 const& color, bool lines);
    DebugDrawObject* createCone(glm::vec3 const& position, float angle, float height,
                                glm::quat const& rotation, glm::vec4 const& color, bool lines);
    DebugDrawObject* createFromVerticesAndIndices(std::vector<glm::vec3> const& positions,
                                                  std::vector<std::uint32_t> const& indices,
                                                  glm::vec4 const& color, MwPrimitiveTopology topology);
    // Takes an object this manager made and has not destroyed. The primitive lets go of the object's
    // mesh and material before the object's pool can be destroyed (five updates later at the earliest).
    void destroyObject(DebugDrawObject* object);
    // The release step of update, without advancing the frame counter.
    void destroyPendingResources();

    DynamicRenderChunk* getChunk();

    bool initialized = false;
    std::vector<DebugDrawObject*> objects;
    std::deque<PendingPool> pendingPools;
    std::uint64_t frameCounter = 0;
    Renderer* renderer = nullptr;
    RenderResourceManager* resourceManager = nullptr;
    std::vector<DynamicRenderChunk*> chunks;
    std::uint64_t currentChunk = 0;
    Effect const* effect = nullptr; // not counted: the resource manager keeps it
    ResourcePool* meshPool = nullptr;
    SharedPtr<Buffer> vertexBuffer;
    SharedPtr<Buffer> indexBuffer;
    std::uint64_t usedVertices = 0;
    std::uint64_t usedIndices = 0;
    SharedPtr<Mesh> boxMesh;
    SharedPtr<Mesh> boxLineMesh;
    SharedPtr<Mesh> sphereMesh;
    SharedPtr<Mesh> sphereLineMesh;
    SharedPtr<Mesh> cylinderMesh;
    SharedPtr<Mesh> cylinderLineMesh;
    std::uint64_t chunkCapacity = 100;

    static constexpr std::uint64_t kSharedBufferBytes = 16384;

private:
    RenderPrimitive* createPrimitive();
    ResourcePool* createResourcePool() const;
    SharedPtr<Buffer> createUniformBuffer(ResourcePool* pool, std::uint64_t size) const;
    SharedPtr<Material> createMaterial(glm::vec4 const& color, SharedPtr<Buffer> const& buffer) const;
    // Null (logged) when an upload is refused.
    SharedPtr<Mesh> createMesh(std::vector<glm::vec3> const& positions,
                               std::vector<std::uint32_t> const& indices, SharedPtr<Buffer> const& vertices,
                               SharedPtr<Buffer> const& indexData, std::uint32_t& handle,
                               MwPrimitiveTopology topology, std::uint64_t vertexOffset,
                               std::uint64_t indexOffset) const;
    // Appends a built-in mesh to the shared buffers.
    SharedPtr<Mesh> createSharedMesh(std::vector<glm::vec3> const& positions,
                                     std::vector<std::uint32_t> const& indices, MwPrimitiveTopology topology);
    void createDefaultBoxMeshes();
    void createDefaultSphereMeshes();
    void createDefaultCylinderMeshes();
    // Drops the built-in meshes and the shared buffers.
    void releaseSharedMeshes();
    // Undoes a start that failed after the shared pool was made, so that a later init starts afresh.
    void abandonStart();
    // The object over a new primitive of the current chunk, once its resources are all in place.
    DebugDrawObject* addObject(SharedPtr<Mesh> const& mesh, SharedPtr<Material> material, ResourcePool* pool,
                               SharedPtr<Buffer> const& colorBuffer, glm::vec4 const& color);
    // A shape with a shared mesh: pool with the colour buffer, material, primitive, object.
    DebugDrawObject* createShared(SharedPtr<Mesh> const& mesh, glm::vec4 const& color);
    // A shape with a mesh of its own in the object's pool.
    DebugDrawObject* createOwn(std::vector<glm::vec3> const& positions,
                               std::vector<std::uint32_t> const& indices, glm::vec4 const& color,
                               MwPrimitiveTopology topology);
};

} // namespace mwRenderer
