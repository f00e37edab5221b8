#pragma once

#include <cstdint>
#include <unordered_map>

namespace mwRenderer {
class Renderer;
}

namespace mwScene {

class Camera;

// The scene's link to the renderer. So far it holds the renderer and the camera of each view index;
// drawing entities (primitives, render chunks, the per-view update of the renderer) is not built yet,
// so update does nothing.
class RenderablePrimitiveSystem {
public:
    RenderablePrimitiveSystem() { cameras.max_load_factor(1.0f); }
    virtual ~RenderablePrimitiveSystem() = default;
    RenderablePrimitiveSystem(const RenderablePrimitiveSystem&) = delete;
    RenderablePrimitiveSystem& operator=(const RenderablePrimitiveSystem&) = delete;

    void setRenderer(mwRenderer::Renderer* r) { renderer = r; }
    mwRenderer::Renderer* getRenderer() const { return renderer; }

    void setCamera(Camera* camera, unsigned long viewIndex) { cameras[viewIndex] = camera; }
    // Every view index holding the camera keeps its entry, without a camera.
    void removeCamera(Camera* camera);
    // Null when the view index has no camera.
    Camera* getCamera(unsigned long viewIndex) const;

    // Not built yet: renderer prepare, per-view set-up from the cameras and renderer update.
    void update(float, float) {}

private:
    mwRenderer::Renderer* renderer = nullptr;
    std::unordered_map<uint64_t, Camera*> cameras;
};

} // namespace mwScene
