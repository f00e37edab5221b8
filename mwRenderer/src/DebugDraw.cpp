#include "mwRenderer/src/DebugDraw.h"

#include "foundation/Log.h"
#include "mwRenderer/src/DynamicRenderChunk.h"
#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/RenderPrimitive.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/ResourcePool.h"

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>

namespace mwRenderer {

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr std::uint32_t kVertexBytes = 12;
constexpr std::uint32_t kIndexBytes = 4;
constexpr std::uint32_t kUniformUpload = mwGfx::MW_BUFFER_USAGE_UNIFORM | mwGfx::MW_BUFFER_USAGE_UPLOAD;
constexpr std::uint32_t kVertexUpload = mwGfx::MW_BUFFER_USAGE_VERTEX | mwGfx::MW_BUFFER_USAGE_UPLOAD;
constexpr std::uint32_t kIndexUpload = mwGfx::MW_BUFFER_USAGE_INDEX | mwGfx::MW_BUFFER_USAGE_UPLOAD;
constexpr MwPrimitiveTopology kLines = 1;
constexpr MwPrimitiveTopology kTriangles = 3;

void logFailure(const char* what) {
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048, "Debug drawing: %s", what);
}

// Differs when an ordered comparison says so; NaN against anything counts as equal.
template <int N, typename T> bool differs(glm::vec<N, T> const& a, glm::vec<N, T> const& b) {
    for (int i = 0; i < N; ++i) {
        if (a[i] < b[i] || a[i] > b[i]) {
            return true;
        }
    }
    return false;
}

bool differs(glm::quat const& a, glm::quat const& b) {
    return differs(glm::vec4(a.x, a.y, a.z, a.w), glm::vec4(b.x, b.y, b.z, b.w));
}

} // namespace

namespace MeshUtility {

void getBox(std::vector<glm::vec3>& positions, std::vector<std::uint32_t>& indices, bool lines) {
    positions = {
        {-0.5f, -0.5f, -0.5f}, {0.5f, -0.5f, -0.5f}, {0.5f, -0.5f, 0.5f}, {-0.5f, -0.5f, 0.5f},
        {-0.5f, 0.5f, -0.5f},  {0.5f, 0.5f, -0.5f},  {0.5f, 0.5f, 0.5f},  {-0.5f, 0.5f, 0.5f},
    };
    if (lines) {
        indices = {5, 4, 6, 5, 7, 6, 4, 7, 1, 0, 2, 1, 3, 2, 0, 3, 0, 4, 1, 5, 2, 6, 3, 7};
    } else {
        indices = {5, 6, 7, 7, 4, 5, 3, 2, 1, 1, 0, 3, 0, 1, 5, 5, 4, 0,
                   1, 2, 6, 6, 5, 1, 3, 0, 4, 4, 7, 3, 2, 3, 6, 6, 3, 7};
    }
}

void getSpehere(std::vector<glm::vec3>& positions, std::vector<std::uint32_t>& indices, std::uint32_t n,
                bool lines) {
    const std::uint32_t rings = n >= 4 ? n : 3;
    const std::uint32_t segments = n >= 8 ? n / 2 : 3;
    positions.resize(std::uint64_t(rings) * segments);
    for (std::uint32_t r = 0; r < rings; ++r) {
        const float p = (1.0f / float(rings - 1)) * float(r) * kPi;
        for (std::uint32_t s = 0; s < segments; ++s) {
            const float a = (1.0f / float(segments)) * float(s) * kTwoPi;
            positions[r * segments + s] =
                glm::vec3(std::cos(a) * std::sin(p), std::cos(p), std::sin(a) * std::sin(p));
        }
    }
    if (lines) {
        indices.resize(2u * segments * (2u * rings - 3u));
        std::uint64_t k = 0;
        for (std::uint32_t r = 1; r + 1 < rings; ++r) {
            for (std::uint32_t s = 0; s < segments; ++s) {
                indices[k++] = r * segments + s;
                indices[k++] = r * segments + (s + 1) % segments;
            }
        }
        for (std::uint32_t s = 0; s < segments; ++s) {
            for (std::uint32_t r = 0; r + 1 < rings; ++r) {
                indices[k++] = r * segments + s;
                indices[k++] = (r + 1) * segments + s;
            }
        }
    } else {
        indices.resize(std::uint64_t(2) * (rings - 1) * segments * 3);
        std::uint64_t k = 0;
        for (std::uint32_t r = 0; r + 1 < rings; ++r) {
            for (std::uint32_t s = 0; s < segments; ++s) {
                const std::uint32_t next = (s + 1) % segments;
                const std::uint32_t p0 = r * segments + s, p1 = r * segments + next;
                const std::uint32_t q0 = (r + 1) * segments + s, q1 = (r + 1) * segments + next;
                const std::uint32_t triangles[6] = {p0, q1, q0, q1, p0, p1};
                for (std::uint32_t i : triangles) {
                    indices[k++] = i;
                }
            }
        }
    }
}

void getCylinder(std::vector<glm::vec3>& positions, std::vector<std::uint32_t>& indices,
                 std::uint32_t segments, std::uint32_t rings, float topRadius, float bottomRadius,
                 float height, bool lines) {
    const std::uint32_t R = rings >= 3 ? rings : 2;
    const std::uint32_t S = segments >= 4 ? segments : 3;
    const std::uint32_t N = S + 1;
    for (std::uint32_t r = 0; r < R; ++r) {
        const float y = height * 0.5f - (height / float(R - 1)) * float(r);
        const float radius = topRadius + (bottomRadius - topRadius) * float(r) / float(R - 1);
        positions.emplace_back(0.0f, y, 0.0f);
        for (std::uint32_t s = 0; s < S; ++s) {
            const float a = (1.0f / float(S)) * float(s) * kTwoPi;
            positions.emplace_back(std::cos(a) * radius, y, std::sin(a) * radius);
        }
    }
    auto next = [S](std::uint32_t s) { return s == S ? 1u : s + 1; };
    if (lines) {
        for (std::uint32_t r = 0; r + 1 < R; ++r) {
            for (std::uint32_t s = 1; s <= S; ++s) {
                const std::uint32_t p0 = r * N + s, p1 = r * N + next(s);
                const std::uint32_t q0 = (r + 1) * N + s, q1 = (r + 1) * N + next(s);
                indices.insert(indices.end(), {p0, p1, q0, q1, p0, q0, p1, q1});
            }
        }
        return;
    }
    for (std::uint32_t r = 0; r < R; ++r) {
        for (std::uint32_t s = 1; s <= S; ++s) {
            indices.insert(indices.end(), {r * N + s, r * N + next(s), r * N});
        }
    }
    for (std::uint32_t r = 0; r + 1 < R; ++r) {
        for (std::uint32_t s = 1; s <= S; ++s) {
            const std::uint32_t p0 = r * N + s, p1 = r * N + next(s);
            const std::uint32_t q0 = (r + 1) * N + s, q1 = (r + 1) * N + next(s);
            indices.insert(indices.end(), {p0, q0, p1, q0, q1, p1});
        }
    }
}

void getCone(std::vector<glm::vec3>& positions, std::vector<std::uint32_t>& indices, std::uint32_t segments,
             float angle, float height, bool lines) {
    getCylinder(positions, indices, segments, 2, 0.0f, height / std::tan(angle), height, lines);
}

} // namespace MeshUtility

DebugDrawObject::DebugDrawObject(RenderPrimitive* p, std::uint64_t index, ResourcePool* ownPool,
                                 SharedPtr<Buffer> buffer)
    : primitive(p), chunkIndex(index), pool(ownPool), colorBuffer(std::move(buffer)) {}

void DebugDrawObject::setPosition(glm::vec3 const& value) {
    if (differs(value, position)) {
        position = value;
        dirty = true;
    }
}

void DebugDrawObject::setScale(glm::vec3 const& value) {
    if (differs(value, scale)) {
        scale = value;
        dirty = true;
    }
}

void DebugDrawObject::setRotation(glm::quat const& value) {
    if (differs(value, rotation)) {
        rotation = value;
        dirty = true;
    }
}

bool DebugDrawObject::setColor(glm::vec4 const& value) {
    if (!colorBuffer->upload(16, 0, &value)) {
        logFailure("a shape's new colour could not be uploaded; it keeps its colour");
        return false;
    }
    color = value;
    return true;
}

void DebugDrawObject::update() {
    if (dirty) {
        primitive->setTransform(calculateTransform(position, scale, rotation));
        dirty = false;
    }
}

glm::mat4 DebugDrawObject::calculateTransform(glm::vec3 position, glm::vec3 scale, glm::quat rotation) {
    return glm::translate(glm::mat4(1.0f), position) * glm::mat4_cast(rotation) *
           glm::scale(glm::mat4(1.0f), scale);
}

DebugDrawManager::DebugDrawManager(Renderer* owner) : renderer(owner) {}

DebugDrawManager::~DebugDrawManager() {
    if (initialized) {
        resourceManager->destroyResourcePool(meshPool);
        for (DynamicRenderChunk* chunk : chunks) {
            renderer->deallocateRenderChunk(chunk);
        }
        for (PendingPool const& pending : pendingPools) {
            resourceManager->destroyResourcePool(pending.pool);
        }
        pendingPools.clear();
    }
    releaseSharedMeshes();
}

void DebugDrawManager::releaseSharedMeshes() {
    cylinderLineMesh.reset();
    cylinderMesh.reset();
    sphereLineMesh.reset();
    sphereMesh.reset();
    boxLineMesh.reset();
    boxMesh.reset();
    indexBuffer.reset();
    vertexBuffer.reset();
}

bool DebugDrawManager::init(Renderer* owner) {
    if (initialized) {
        return true;
    }
    RenderResourceManager* manager = owner->getRenderResourceManager();
    {
        SharedPtr<Effect> found = manager->getEffectForName("simplePrimitiveUnlit");
        effect = found.get();
    }
    if (effect == nullptr) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, 2048,
            "Debug drawing needs the effect simplePrimitiveUnlit; it stays off");
        return false;
    }
    renderer = owner;
    resourceManager = manager;
    meshPool = createResourcePool();
    vertexBuffer = meshPool->createBuffer(kSharedBufferBytes, kVertexUpload);
    indexBuffer = meshPool->createBuffer(kSharedBufferBytes, kIndexUpload);
    if (!meshPool->allocate()) {
        logFailure("its shared vertex and index buffers got no GPU memory; it stays off");
        abandonStart();
        return false;
    }
    createDefaultBoxMeshes();
    createDefaultSphereMeshes();
    createDefaultCylinderMeshes();
    if (!boxMesh || !boxLineMesh || !sphereMesh || !sphereLineMesh || !cylinderMesh || !cylinderLineMesh) {
        logFailure("its built-in shapes could not be uploaded; it stays off");
        abandonStart();
        return false;
    }
    initialized = true;
    chunks.push_back(renderer->allocateDynamicRenderChunk(chunkCapacity));
    currentChunk = 0;
    return true;
}

void DebugDrawManager::abandonStart() {
    releaseSharedMeshes();
    resourceManager->destroyResourcePool(meshPool);
    meshPool = nullptr;
    usedVertices = 0;
    usedIndices = 0;
}

void DebugDrawManager::update() {
    if (!initialized) {
        return;
    }
    for (DebugDrawObject* object : objects) {
        object->update();
    }
    while (currentChunk > 0 && chunks[currentChunk]->getAlivePrimitiveCount() == 0) {
        --currentChunk;
    }
    destroyPendingResources();
    ++frameCounter;
}

void DebugDrawManager::destroyPendingResources() {
    while (!pendingPools.empty() && pendingPools.front().frame + 4 < frameCounter) {
        resourceManager->destroyResourcePool(pendingPools.front().pool);
        pendingPools.pop_front();
    }
}

DynamicRenderChunk* DebugDrawManager::getChunk() {
    if (currentChunk + 1 >= chunks.size()) {
        chunks.push_back(renderer->allocateDynamicRenderChunk(chunkCapacity));
    }
    ++currentChunk;
    return chunks[currentChunk];
}

RenderPrimitive* DebugDrawManager::createPrimitive() {
    DynamicRenderChunk* chunk = chunks[currentChunk];
    if (chunk->getAlivePrimitiveCount() >= chunk->getMaximumAllocatedPrimitiveCount()) {
        chunk = getChunk();
    }
    RenderPrimitive* primitive = chunk->createPrimitive();
    primitive->setVisibility(true);
    return primitive;
}

ResourcePool* DebugDrawManager::createResourcePool() const {
    return resourceManager->createResourcePool(false);
}

SharedPtr<Buffer> DebugDrawManager::createUniformBuffer(ResourcePool* pool, std::uint64_t size) const {
    return pool->createBuffer(size, kUniformUpload);
}

SharedPtr<Material> DebugDrawManager::createMaterial(glm::vec4 const& color,
                                                     SharedPtr<Buffer> const& buffer) const {
    SharedPtr<Material> material = resourceManager->createMaterial();
    material->initialize(const_cast<Effect*>(effect), resourceManager->getRenderTypeIDForName("DEBUGDRAW"));
    if (!buffer->upload(16, 0, &color)) {
        logFailure("a shape's colour could not be uploaded; the shape is not made");
        return {};
    }
    mwGfx::_MwBuffer* gfxBuffer = buffer->getMwBuffer();
    const std::uint64_t offset = 0;
    const std::uint64_t size = 16;
    MwDescriptorUpdate write;
    write.buffers = &gfxBuffer;
    write.descriptorCount = 1;
    write.binding = 0;
    write.offsets = &offset;
    write.sizes = &size;
    if (!material->allocateAndPopulateDescriptorSet(2, &write, 1)) {
        logFailure("a shape's material got no descriptor set; the shape is not made");
        return {};
    }
    return material;
}

SharedPtr<Mesh> DebugDrawManager::createMesh(std::vector<glm::vec3> const& positions,
                                             std::vector<std::uint32_t> const& indices,
                                             SharedPtr<Buffer> const& vertices,
                                             SharedPtr<Buffer> const& indexData, std::uint32_t& handle,
                                             MwPrimitiveTopology topology, std::uint64_t vertexOffset,
                                             std::uint64_t indexOffset) const {
    static const VertexAttribute attribute{mwGfx::MW_FORMAT_RGB32_FLOAT,
                                           makeAttributeSemantic(ATTRIBUTE_SEMANTIC_POSITION, 0)};
    const VertexBufferLayout layout{&attribute, 1};
    SharedPtr<Mesh> mesh = resourceManager->createMesh();
    handle = mesh->getId();
    mesh->initialize(&layout, 1, mwGfx::MW_FORMAT_R32_UINT, topology);
    mesh->setVertexBuffer(0, vertices, 0);
    mesh->setIndexBuffer(indexData, indices.size());
    mesh->setVertexDrawOffset(vertexOffset);
    mesh->setIndexDrawOffset(indexOffset);
    mesh->setBoundingSphere(glm::vec4(0.0f, 0.0f, 0.0f, 10.0f));
    if (!vertices->upload(positions.size() * kVertexBytes, vertexOffset * kVertexBytes, positions.data()) ||
        !indexData->upload(indices.size() * kIndexBytes, indexOffset * kIndexBytes, indices.data())) {
        logFailure("a shape's vertices or indices could not be uploaded");
        return {};
    }
    return mesh;
}

SharedPtr<Mesh> DebugDrawManager::createSharedMesh(std::vector<glm::vec3> const& positions,
                                                   std::vector<std::uint32_t> const& indices,
                                                   MwPrimitiveTopology topology) {
    std::uint32_t handle = 0;
    SharedPtr<Mesh> mesh = createMesh(positions, indices, vertexBuffer, indexBuffer, handle, topology,
                                      usedVertices, usedIndices);
    usedVertices += positions.size();
    usedIndices += indices.size();
    return mesh;
}

void DebugDrawManager::createDefaultBoxMeshes() {
    std::vector<glm::vec3> positions;
    std::vector<std::uint32_t> indices;
    MeshUtility::getBox(positions, indices, false);
    boxMesh = createSharedMesh(positions, indices, kTriangles);
    MeshUtility::getBox(positions, indices, true);
    boxLineMesh = createSharedMesh(positions, indices, kLines);
}

void DebugDrawManager::createDefaultSphereMeshes() {
    std::vector<glm::vec3> positions;
    std::vector<std::uint32_t> indices;
    MeshUtility::getSpehere(positions, indices, 20, false);
    sphereMesh = createSharedMesh(positions, indices, kTriangles);
    MeshUtility::getSpehere(positions, indices, 20, true);
    sphereLineMesh = createSharedMesh(positions, indices, kLines);
}

void DebugDrawManager::createDefaultCylinderMeshes() {
    std::vector<glm::vec3> positions;
    std::vector<std::uint32_t> indices;
    MeshUtility::getCylinder(positions, indices, 20, 2, 0.5f, 0.5f, 1.0f, false);
    cylinderMesh = createSharedMesh(positions, indices, kTriangles);
    positions.clear();
    indices.clear();
    MeshUtility::getCylinder(positions, indices, 20, 2, 0.5f, 0.5f, 1.0f, true);
    cylinderLineMesh = createSharedMesh(positions, indices, kLines);
}

DebugDrawObject* DebugDrawManager::createShared(SharedPtr<Mesh> const& mesh, glm::vec4 const& color) {
    ResourcePool* pool = createResourcePool();
    SharedPtr<Buffer> colorBuffer = createUniformBuffer(pool, 16);
    if (!pool->allocate()) {
        logFailure("a shape's colour buffer got no GPU memory; the shape is not made");
        resourceManager->destroyResourcePool(pool);
        return nullptr;
    }
    SharedPtr<Material> material = createMaterial(color, colorBuffer);
    if (!material) {
        resourceManager->destroyResourcePool(pool);
        return nullptr;
    }
    return addObject(mesh, material, pool, colorBuffer, color);
}

DebugDrawObject* DebugDrawManager::addObject(SharedPtr<Mesh> const& mesh, SharedPtr<Material> material,
                                             ResourcePool* pool, SharedPtr<Buffer> const& colorBuffer,
                                             glm::vec4 const& color) {
    RenderPrimitive* primitive = createPrimitive();
    primitive->setMesh(mesh);
    primitive->setMaterials(&material, 1);
    auto* object = new DebugDrawObject(primitive, currentChunk, pool, colorBuffer);
    object->color = color;
    objects.push_back(object);
    return object;
}

DebugDrawObject* DebugDrawManager::createOwn(std::vector<glm::vec3> const& positions,
                                             std::vector<std::uint32_t> const& indices,
                                             glm::vec4 const& color, MwPrimitiveTopology topology) {
    ResourcePool* pool = createResourcePool();
    SharedPtr<Buffer> colorBuffer = createUniformBuffer(pool, 16);
    // The graphics layer has no empty buffers.
    SharedPtr<Buffer> vertices =
        pool->createBuffer(std::max<std::uint64_t>(positions.size() * kVertexBytes, 4), kVertexUpload);
    SharedPtr<Buffer> indexData =
        pool->createBuffer(std::max<std::uint64_t>(indices.size() * kIndexBytes, 4), kIndexUpload);
    if (!pool->allocate()) {
        logFailure("a shape's buffers got no GPU memory; the shape is not made");
        resourceManager->destroyResourcePool(pool);
        return nullptr;
    }
    std::uint32_t handle = 0;
    SharedPtr<Mesh> mesh = createMesh(positions, indices, vertices, indexData, handle, topology, 0, 0);
    SharedPtr<Material> material = mesh ? createMaterial(color, colorBuffer) : SharedPtr<Material>();
    if (!material) {
        resourceManager->destroyResourcePool(pool);
        return nullptr;
    }
    return addObject(mesh, material, pool, colorBuffer, color);
}

DebugDrawObject* DebugDrawManager::createBox(glm::vec3 const& position, glm::vec3 const& scale,
                                             glm::quat const& rotation, glm::vec4 const& color, bool lines) {
    DebugDrawObject* object = createShared(lines ? boxLineMesh : boxMesh, color);
    if (object == nullptr) {
        return nullptr;
    }
    object->setPosition(position);
    object->setScale(scale);
    object->setRotation(rotation);
    return object;
}

DebugDrawObject* DebugDrawManager::createSphere(glm::vec3 const& center, float radius, glm::vec4 const& color,
                                                bool lines) {
    DebugDrawObject* object = createShared(lines ? sphereLineMesh : sphereMesh, color);
    if (object == nullptr) {
        return nullptr;
    }
    object->setPosition(center);
    object->setScale(glm::vec3(radius));
    return object;
}

DebugDrawObject* DebugDrawManager::createCylinder(glm::vec3 const& position, glm::vec3 const& scale,
                                                  glm::quat const& rotation, glm::vec4 const& color,
                                                  bool lines) {
    DebugDrawObject* object = createShared(lines ? cylinderLineMesh : cylinderMesh, color);
    if (object == nullptr) {
        return nullptr;
    }
    object->setPosition(position);
    object->setScale(scale);
    object->setRotation(rotation);
    return object;
}

DebugDrawObject* DebugDrawManager::createCylinder(glm::vec3 const& position, glm::vec3 const& scale,
                                                  glm::quat const& rotation, float topRadius,
                                                  float bottomRadius, float height, glm::vec4 const& color,
                                                  bool lines) {
    std::vector<glm::vec3> positions;
    std::vector<std::uint32_t> indices;
    MeshUtility::getCylinder(positions, indices, 20, 2, topRadius, bottomRadius, height, lines);
    DebugDrawObject* object = createOwn(positions, indices, color, lines ? kLines : kTriangles);
    if (object == nullptr) {
        return nullptr;
    }
    object->setPosition(position);
    object->setScale(scale);
    object->setRotation(rotation);
    return object;
}

DebugDrawObject* DebugDrawManager::createCone(glm::vec3 const& position, float angle, float height,
                                              glm::quat const& rotation, glm::vec4 const& color, bool lines) {
    std::vector<glm::vec3> positions;
    std::vector<std::uint32_t> indices;
    MeshUtility::getCone(positions, indices, 20, angle, height, lines);
    DebugDrawObject* object = createOwn(positions, indices, color, lines ? kLines : kTriangles);
    if (object == nullptr) {
        return nullptr;
    }
    object->setPosition(position);
    object->setRotation(rotation);
    return object;
}

DebugDrawObject* DebugDrawManager::createFromVerticesAndIndices(std::vector<glm::vec3> const& positions,
                                                                std::vector<std::uint32_t> const& indices,
                                                                glm::vec4 const& color,
                                                                MwPrimitiveTopology topology) {
    return createOwn(positions, indices, color, topology);
}

void DebugDrawManager::destroyObject(DebugDrawObject* object) {
    auto it = std::find_if(objects.begin(), objects.end(),
                           [&](DebugDrawObject const* o) { return o->primitive == object->primitive; });
    if (it != objects.end()) {
        objects.erase(it);
    }
    chunks[object->chunkIndex]->destroyPrimitive(object->primitive);
    pendingPools.push_back({object->pool, frameCounter});
    object->colorBuffer.reset();
    delete object;
}

} // namespace mwRenderer
