#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mwRenderer/src/SharedPtr.h"
#include "src/scenario/Camera.h"
#include "src/scenario/LightObject.h"
#include "src/scenario/Object.h"
#include "src/scenario/RenderObject.h"

namespace mw {
class AssetLoader;
}

namespace mwGfx {
class Animator;
}

namespace NorvaneEngine {
class DebugTextObject;
}

namespace mwRenderer {
class Material;
class RenderChunk;
class Renderer;
} // namespace mwRenderer

namespace NorvaneEngine::Scene {

// The scene the benchmark plays: the scene graph under `root`, the render objects, cameras and lights
// indexed by kind, the asset loader that holds the scene's GPU resources and the animator that plays
// the timeline. Built by the scene loader, initialised once with init(), then updated once a frame.
class Scenario {
public:
    explicit Scenario(mwRenderer::Renderer* renderer);
    virtual ~Scenario();

    Scenario(const Scenario&) = delete;
    Scenario& operator=(const Scenario&) = delete;

    // Per frame: advances the timeline (unless paused), runs the transform pass and hands the renderer
    // the active camera's view. `time` is the accumulated run time, `dt` the frame's step, in seconds.
    virtual void update(float time, float dt);
    // Puts every render object into one static render chunk with the shadow-caster and z-prepass
    // materials and creates the renderer lights. False, with a fatal-error line, when the scenario
    // cannot be drawn: no renderer, no camera (unless one is to come, below), a missing depth-pass
    // effect, or a second call.
    virtual bool init();
    // Lets init take a scene without a camera, for an application that inserts a camera of its own
    // (the timed run's free camera).
    void setCameraToCome(bool value) { cameraToCome = value; }

    // Attaches the object below the parent (the root when null) and lists it by its kind.
    bool insert(Object* object, Object* parent);
    // Detaches the object and drops it from its list; the caller owns it afterwards.
    bool erase(Object* object);
    // Takes ownership of a scene node that is not in the scene graph. The timeline may still name it,
    // but it is in no list: it is not drawn, lit or looked through.
    void keepOutsideGraph(Object* object);
    size_t outsideGraphCount() const { return outsideGraph.size(); }

    // Both throw std::out_of_range for an index past the camera list.
    void setActiveCamera(size_t index);
    Camera* getCamera(size_t index) const;

    // The stem of the scene file (or of the mounted scene resource) named by the settings; empty when
    // the registry has no "Type" setting.
    std::string getSceneName() const;
    // Shows the text in the attached debug text; nothing happens without one.
    void setFPSText(std::string text);
    // Takes ownership of the on-screen text (deleting the previous one); null detaches it.
    void setDebugText(DebugTextObject* text);
    DebugTextObject* getDebugText() const { return debugText; }

    // Takes over the loader. A shared pointer for its deleter: this library does not link the loader.
    void setAssetLoader(std::shared_ptr<mw::AssetLoader> loader);
    mw::AssetLoader* getAssetLoader() const { return assetLoader.get(); }
    mwRenderer::Renderer* getRenderer() const { return renderer; }
    bool isInitialised() const { return initialised; }

    const std::vector<RenderObject*>& getRenderObjects() const { return renderObjects; }
    const std::vector<Camera*>& getCameras() const { return cameras; }
    const std::vector<LightObject*>& getLights() const { return lights; }
    const std::vector<mwRenderer::RenderChunk*>& getRenderChunks() const { return renderChunks; }

    // Owned; set by the scene loader.
    mwGfx::Animator* animator = nullptr;
    // Parent of every top-level scene node; owns the scene graph.
    Object root{Object::TypePlain};

private:
    bool initialised = false;
    bool cameraToCome = false;
    mwRenderer::Renderer* renderer = nullptr;
    // Owned; optional on-screen text.
    DebugTextObject* debugText = nullptr;
    std::shared_ptr<mw::AssetLoader> assetLoader;
    std::vector<mwRenderer::RenderChunk*> renderChunks;
    std::vector<RenderObject*> renderObjects;
    std::vector<Camera*> cameras;
    std::vector<LightObject*> lights;
    std::vector<std::unique_ptr<Object>> outsideGraph;
    // The shared depth-pass materials and the per-object foliage ones; the primitives hold their own
    // references too.
    std::vector<mwRenderer::SharedPtr<mwRenderer::Material>> depthMaterials;
    // The animator's loop count seen by the previous update; -1 before the first.
    int64_t prevLoopCount = -1;
    bool reportedNoCamera = false;
};

} // namespace NorvaneEngine::Scene
