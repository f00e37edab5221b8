#pragma once

#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mw {
class AssetLoader;
struct CameraBlock;
struct LightBlock;
struct QarNode;
struct QarRecords;
} // namespace mw
namespace mwRenderer {
class Renderer;
}
namespace mwScene {
class Prefab;
}

namespace NorvaneEngine::Loader {

// Turns a scene asset file into a tree of prefabs: the asset reader creates the file's GPU resources
// and checks every record and index; the loader then builds one prefab per scene node with its
// transform, name, renderable primitive, camera, light and keyframe animation, and stores the
// resources in the root prefab's asset group. A node that no top-level node reaches through child
// lists is not in the tree.
class PrefabLoader {
public:
    PrefabLoader(std::istream& stream, const std::string& sceneName, std::map<int, void*>& sharedResources);
    ~PrefabLoader();

    // A new root prefab named "PrefabRoot", owned by the caller; null (with the reason in the log and in
    // error()) when the file is refused.
    mwScene::Prefab* load(mwRenderer::Renderer* renderer);
    const std::string& error() const { return errorText; }

private:
    bool readSceneNodes(mwRenderer::Renderer* renderer, const mw::QarRecords& records, mwScene::Prefab& root, mw::AssetLoader& assets);
    void setCamera(const mw::CameraBlock& record, mwScene::Prefab& prefab);
    void setLight(const mw::LightBlock& record, mwScene::Prefab& prefab);
    bool readKeyframes(const mw::QarRecords& records);
    bool readFrameEvents(const mw::QarRecords& records);
    void storeAssetGroup(mwScene::Prefab& root, mw::AssetLoader& assets);
    bool fail(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::string sceneName;
    std::istream& stream;
    std::map<int, void*>& sharedResources;
    std::vector<mwScene::Prefab*> nodePrefabs;
    // The prefabs of the nodes that are not in the tree, while the load reads the records naming them.
    std::vector<std::unique_ptr<mwScene::Prefab>> outsideTree;
    int frameCount = 0;
    std::string errorText;
};

} // namespace NorvaneEngine::Loader
