#pragma once

#include "src/loader/package/Streamers.h"

namespace NorvaneEngine::Loader {

// A package resource delivered as one stream becomes a prefab tree (the prefab loader over it, with the
// resource's resolved dependencies), held as the request's data until ReleaseData. No resource type is
// mapped to it.
class PrefabStreamer final : public PackageStreamer {
public:
    IStreamReceiver<StreamerContext>* ToStream() override { return this; }
    void BeginStream(const PackageRequest&) override {}
    void EndStream(const PackageRequest&) override {}
    void* GetData(const PackageRequest& request) override { return request.data; }
    // Deletes the prefab.
    void ReleaseData(const PackageRequest& request) override;
    void ReceiveStream(const PackageRequest& request, std::istream& stream) override;
};

} // namespace NorvaneEngine::Loader
