#pragma once

// Turns one scene asset file into a scenario: the asset loader creates the render resources, then the
// node, camera, light, timeline and keyframe records become the scene graph, the lenses and lights, the
// timeline events and keyframe channels, and finally the scenario's animator.
//
// The file is outside input. The asset loader reads and checks the whole file before anything is
// created (record sizes, counts, every index, and that the child lists form a forest), so a file that
// would make the scene graph or the timeline point outside itself is refused as a whole: the load logs
// the reason and gives no scenario.
//
// A node that no top-level node reaches through child lists (one that no child list names, and its
// subtree) is not in the scene graph. Its object is made and kept by the scenario, so that the timeline
// and keyframe records naming it stay valid, but it is in none of the scenario's lists: it is not
// drawn, its light is not created, and a camera there never becomes the active camera (an active mark
// or a camera change naming it is left out, with a warning).

#include <istream>
#include <map>
#include <string>
#include <vector>

#include "src/loader/qar/QarScene.h"

namespace mw {
class AssetLoader;
}

namespace mwRenderer {
class Renderer;
}

namespace NorvaneEngine::Scene {
class Camera;
class Object;
class Scenario;
class SceneFrame;
class TimelineEvent;
struct AnimationChannel;
struct AnimationFrame;
} // namespace NorvaneEngine::Scene

namespace NorvaneEngine::Loader {

// Reads the scene asset file at `path` (used as given, opened for binary reading) into a new scenario.
// Null, with the reason in the log, when the file does not open or is refused.
Scene::Scenario* loadScene(const char* path, mwRenderer::Renderer* renderer);
// The same on an open, seekable stream.
Scene::Scenario* loadScene(std::istream& stream, mwRenderer::Renderer* renderer);

// The timeline event of a record for `target` in timeline frame `frame`; null for a type above 5, a
// null target, or a camera event whose target is no camera (logged).
Scene::TimelineEvent* makeTimelineEvent(const mw::TimelineEventBlock& record, Scene::Object* target,
                                        size_t frame);
// The keyframe channel of a record for `target` (not owned by the channel).
Scene::AnimationChannel* makeAnimationChannel(const mw::QarAnimationChannel& record, Scene::Object* target);

class SceneLoader {
public:
    // The stream is not owned; the shared-resource map (empty for a file on disk) belongs to the caller.
    SceneLoader(std::istream& stream, const std::string& path, std::map<int, void*>& sharedResources);
    ~SceneLoader();

    SceneLoader(const SceneLoader&) = delete;
    SceneLoader& operator=(const SceneLoader&) = delete;

    // Fills `scenario`, or a new one when null, and returns it. Null when the file is refused: a
    // scenario created here is then deleted again, a given one is left as it was.
    Scene::Scenario* load(Scene::Scenario* scenario, mwRenderer::Renderer* renderer);
    Scene::Scenario* load(mwRenderer::Renderer* renderer) { return load(nullptr, renderer); }

private:
    void readCameras();
    void readLights();
    void readSceneNodes(Scene::Scenario& scenario);
    void readTimeline();
    void readAnimations();
    // Inserts the subtree below `parent` into the scenario, children before their own children
    // (depth-first, pre-order).
    void attachSubtree(Scene::Scenario& scenario, uint32_t parent);
    // Which nodes the top-level nodes reach through child lists.
    void markGraphNodes();

    std::istream& stream_;
    std::string path_;
    std::map<int, void*>& sharedResources_;
    const mw::QarRecords* records_ = nullptr; // the asset loader's, while it lives

    std::vector<Scene::Object*> nodeObjects_;    // by node number
    std::vector<uint8_t> inGraph_;               // by node number
    std::vector<Scene::Camera*> createdCameras_; // in node order
    std::vector<mw::CameraBlock> cameraRecords_;
    std::vector<mw::LightBlock> lightRecords_;

    std::vector<Scene::SceneFrame*> sceneFrames_;
    std::vector<Scene::AnimationChannel*> channels_;
    std::vector<Scene::AnimationFrame*> animationFrames_;
    int timelineLength_ = 0;
};

} // namespace NorvaneEngine::Loader
