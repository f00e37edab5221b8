/*
 * Picks entities with a ray in two stages. The ray is first tested against the bounding spheres of
 * the render chunks, which yields primitives; the scene's renderable components are then searched
 * for those primitives to find the entities, and a tag filter decides which are kept. Results add
 * up over several casts, while the origin used for the nearest one is that of the last cast.
 */
#include "ecs/Raycaster.h"

#include "ecs/ComponentIterator.h"
#include "ecs/Meta.h"
#include "ecs/RenderablePrimitive.h"
#include "ecs/RenderablePrimitiveSystem.h"
#include "ecs/Scene.h"

#include "mwRenderer/src/DynamicRenderChunk.h"
#include "mwRenderer/src/StaticRenderChunk.h"

#include <glm/geometric.hpp>

#include <algorithm>
#include <cmath>

namespace mwScene {

// Solves a*t*t + 2*b*t + (l.l - r*r) = 0 for the smaller t. From the origin along (0, 0, 2) to a
// sphere of radius 1 at z = 10: a = 4, b = -20, q = 4, t = 4.5, which is the point z = 9. An
// origin inside the sphere gives a negative t and counts as a miss.
bool Raycaster::hitsSphere(glm::vec3 o, glm::vec3 d, glm::vec3 centre, float radius) {
    const glm::vec3 l = o - centre;
    const float a = glm::dot(d, d);
    const float b = glm::dot(d, l);
    const float q = b * b + a * (radius * radius - glm::dot(l, l));
    // Rejects a ray that only touches the sphere, and NaN too. A zero direction makes q zero, so
    // the division by a is not reached.
    if (!(q > 0.0f)) {
        return false;
    }
    const float t = (-b - std::sqrt(q)) / a;
    return t > 0.0f;
}

void Raycaster::cast(glm::vec3 o, glm::vec3 direction, unsigned int tagMask) {
    origin = o;
    std::vector<mwRenderer::RenderPrimitive*> hits;
    hits.reserve(64);
    // The spheres are those of the chunk's last update; primitives created since have none yet.
    for (unsigned long c = 0; c < system->getDynamicRenderChunkCount(); ++c) {
        mwRenderer::DynamicRenderChunk* chunk = system->getDynamicRenderChunks()[c];
        // Sphere i belongs to primitive i, and the smaller count keeps the index inside both
        // lists.
        const uint64_t n = std::min<uint64_t>(chunk->getAlivePrimitiveCount(), chunk->worldBoundingSpheres.size());
        const glm::vec4* spheres = chunk->getWorldBoundingSpheres();
        for (uint64_t i = 0; i < n; ++i) {
            if (hitsSphere(o, direction, glm::vec3(spheres[i]), spheres[i].w)) {
                hits.push_back(chunk->getAlivePrimitiveAtIndex(i));
            }
        }
    }
    for (unsigned long c = 0; c < system->getStaticRenderChunkCount(); ++c) {
        mwRenderer::StaticRenderChunk* chunk = system->getStaticRenderChunks()[c];
        if (chunk == nullptr) {
            continue;
        }
        const uint64_t n = std::min<uint64_t>(chunk->getPrimitiveCount(), chunk->worldBoundingSpheres.size());
        const glm::vec4* spheres = chunk->getWorldBoundingSpheres();
        for (uint64_t i = 0; i < n; ++i) {
            if (hitsSphere(o, direction, glm::vec3(spheres[i]), spheres[i].w)) {
                hits.push_back(chunk->getRenderPrimitiveAtIndex(i));
            }
        }
    }
    if (hits.empty()) {
        return;
    }
    for (ComponentIterator<RenderablePrimitive> it(scene); !it.atEnd(); ++it) {
        if (std::find(hits.begin(), hits.end(), it->getPrimitive()) == hits.end()) {
            continue;
        }
        Entity* entity = it->getEntity();
        const Meta* meta = firstComponentOf<Meta>(scene->getComponentManager(), entity->getID());
        // An entity without a Meta is treated like one with a new Meta: it passes only a mask with
        // all bits set.
        const unsigned int tag = meta != nullptr ? meta->getTag() : 0xFFFFFFFFu;
        // Every bit of the tag must be in the mask. Tag 0x5 passes mask 0x7 but not 0x4, and tag 0
        // passes any mask.
        if ((tag & tagMask) == tag) {
            results.push_back(entity);
        }
    }
}

// The caller's array must have room for getResultCount() entries.
void Raycaster::getAllResults(Entity** out) const {
    std::copy(results.begin(), results.end(), out);
}

Entity* Raycaster::getNearestEntity() const {
    float best = 3.4028235e38f;
    Entity* nearest = nullptr;
    for (Entity* entity : results) {
        // Measures to the entity's own position, not to the point where the ray meets its sphere,
        // so a large object hit early can lose to a smaller one behind it.
        const float d = glm::distance(origin, entity->getTransform()->getWorldPosition());
        if (d < best) {
            best = d;
            nearest = entity;
        }
    }
    return nearest;
}

} // namespace mwScene
