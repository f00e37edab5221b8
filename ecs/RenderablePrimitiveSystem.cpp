#include "ecs/RenderablePrimitiveSystem.h"

namespace mwScene {

void RenderablePrimitiveSystem::removeCamera(Camera* camera) {
    for (auto& [viewIndex, held] : cameras) {
        if (held == camera) {
            held = nullptr;
        }
    }
}

Camera* RenderablePrimitiveSystem::getCamera(unsigned long viewIndex) const {
    auto it = cameras.find(viewIndex);
    return it == cameras.end() ? nullptr : it->second;
}

} // namespace mwScene
