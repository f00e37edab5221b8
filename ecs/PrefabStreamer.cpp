/*
 * Connects package streaming to the prefab loader. A received stream is loaded at once and the
 * root prefab is kept in the request's data, which is null after a refused file; releasing the
 * request deletes the tree.
 */
#include "ecs/PrefabStreamer.h"

#include "ecs/Prefab.h"
#include "ecs/PrefabLoader.h"

#include "src/loader/package/ResourceLoader.h"

#include <map>

namespace NorvaneEngine::Loader {

void PrefabStreamer::ReceiveStream(const PackageRequest& request, std::istream& stream) {
    const StreamerContext* context = request.loader != nullptr ? request.loader->context() : nullptr;
    if (context == nullptr) {
        return;
    }
    // Declared before the loader, which keeps a reference to it. The loader works on this copy of
    // the dependency map, not on the request's own.
    std::map<int, void*> shared;
    if (request.dependencies != nullptr) {
        shared.insert(request.dependencies->begin(), request.dependencies->end());
    }
    PrefabLoader loader(stream, request.name != nullptr ? request.name : "", shared);
    request.data = loader.load(context->renderer);
}

void PrefabStreamer::ReleaseData(const PackageRequest& request) {
    // Deleting null does nothing and the pointer is cleared afterwards, so a second release is
    // harmless.
    delete static_cast<mwScene::Prefab*>(request.data);
    request.data = nullptr;
}

} // namespace NorvaneEngine::Loader
