#pragma once

#include <glm/vec3.hpp>

#include <vector>

namespace mwScene {

class Entity;
class RenderablePrimitiveSystem;
class Scene;

// Finds the entities whose drawn primitives a ray meets, tested against the world bounding spheres the
// renderer's chunks computed in their last update. Results are valid until the next Scene::update.
class Raycaster {
public:
    Raycaster(Scene* scene, RenderablePrimitiveSystem* system) : scene(scene), system(system) {}

    // Appends the hit entities whose tag t passes (t & tagMask) == t. The direction need not be unit length.
    void cast(glm::vec3 origin, glm::vec3 direction, unsigned int tagMask);
    unsigned long getResultCount() const { return results.size(); }
    void getAllResults(Entity** out) const;
    // The result whose origin is nearest to the last cast's origin (the first of equals); null when none.
    Entity* getNearestEntity() const;

    // The ray's nearer intersection with the sphere lies strictly ahead of the origin.
    static bool hitsSphere(glm::vec3 origin, glm::vec3 direction, glm::vec3 centre, float radius);

private:
    Scene* scene;
    RenderablePrimitiveSystem* system;
    glm::vec3 origin{0.0f};
    std::vector<Entity*> results;
};

} // namespace mwScene
