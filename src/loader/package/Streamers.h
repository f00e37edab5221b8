#pragma once

// The streamers the package scene source registers: textures (type 4), cubemaps (type 3), shader
// modules (types 5 to 10) and whole scenes (type 25). The first three make render resources from the
// resource's bytes; the scene streamer runs the scene loader over the resource with the textures,
// cubemaps and shader modules of its dependencies.
//
// Each object made here holds one reference for the loader's table, dropped by ReleaseData. A resource
// that its checked reader refuses makes no object (the reason is logged), so its load fails.

#include "mwRenderer/src/ShaderModule.h"
#include "mwRenderer/src/SharedPtr.h"
#include "mwRenderer/src/Texture.h"
#include "src/loader/package/Streaming.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace NorvaneEngine::Loader {

using PackageStreamer = BaseStreamer<StreamerContext>;
using PackageRequest = StreamRequest<StreamerContext>;

// The references a streamer holds for the loader's table: one per object made, dropped at its release.
template <class T> class HeldResources {
public:
    void hold(mwRenderer::SharedPtr<T> object) {
        std::lock_guard<std::mutex> lock(mutex_);
        void* key = object.get();
        held_[key] = std::move(object);
    }
    // The reference goes after the lock: the object's destruction may call back into the manager.
    void drop(void* object) {
        mwRenderer::SharedPtr<T> reference;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = held_.find(object);
        if (it != held_.end()) {
            reference = std::move(it->second);
            held_.erase(it);
        }
    }

private:
    std::mutex mutex_;
    std::map<void*, mwRenderer::SharedPtr<T>> held_;
};

// Texture and cubemap streamers share everything but the record they read.
class TextureStreamerBase : public PackageStreamer {
public:
    void BeginStream(const PackageRequest&) override {}
    void EndStream(const PackageRequest&) override {}
    void* GetData(const PackageRequest& request) override { return request.data; }
    void ReleaseData(const PackageRequest& request) override;
    void ReceiveStream(const PackageRequest& request, std::istream& stream) override;

    // TextureBlockHeader::Type → image type: 0, 1 1D; 2, 3 2D; 4, 5 3D; 6 cube. Above 6 logs at
    // fatal-error severity and gives 1D.
    static int convertToMwImageType(uint32_t type);

protected:
    explicit TextureStreamerBase(bool cubemap) : cubemap_(cubemap) {}

private:
    bool cubemap_;
    HeldResources<mwRenderer::Texture> held_;
};

class TextureStreamer final : public TextureStreamerBase {
public:
    TextureStreamer() : TextureStreamerBase(false) {}
};

class CubemapStreamer final : public TextureStreamerBase {
public:
    CubemapStreamer() : TextureStreamerBase(true) {}
};

// The resource is the SPIR-V code alone.
class ShaderStreamer final : public PackageStreamer {
public:
    void BeginStream(const PackageRequest&) override {}
    void EndStream(const PackageRequest&) override {}
    void* GetData(const PackageRequest& request) override { return request.data; }
    void ReleaseData(const PackageRequest& request) override;
    void ReceiveStream(const PackageRequest& request, std::istream& stream) override;

private:
    HeldResources<mwRenderer::ShaderModule> held_;
};

// A scene asset file in its package form; read straight from the package file with the dependency map.
class Scene3Streamer final : public PackageStreamer {
public:
    IStreamReceiver<StreamerContext>* ToStream() override { return this; }
    void BeginStream(const PackageRequest&) override {}
    void EndStream(const PackageRequest&) override {}
    void* GetData(const PackageRequest& request) override { return request.data; }
    // Deletes the scenario.
    void ReleaseData(const PackageRequest& request) override;
    void ReceiveStream(const PackageRequest& request, std::istream& stream) override;
};

// The bytes a stream of BaseStreamer holds, in place; other streams are read into `storage`.
std::pair<const char*, size_t> streamBytes(std::istream& stream, std::vector<char>& storage);

} // namespace NorvaneEngine::Loader
