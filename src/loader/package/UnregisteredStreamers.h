#pragma once

// Streamers for further package resource types, which no loader of the system registers: a scene zone
// (lights, cameras, nodes, timeline frames, keyframe channels, pair lists and two dependency lists),
// a scene group (placed dependencies), one sampler, one mesh and an opaque script buffer. All of them
// take the block road. Their resources are outside input like every package resource: a record that
// does not fit the delivered bytes, a negative count or a node index outside the zone refuses the
// resource (or, for an index, the one event or channel), with the reason in the log.
//
// A zone and a scene group release the dependencies they list in ReleaseData. The loader drops its own
// reference on each dependency before ReleaseData runs, so they take a reference of their own on each
// listed dependency when they read it: a dependency shared with another resource is never released
// twice.

#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/Sampler.h"
#include "mwRenderer/src/SharedPtr.h"
#include "src/loader/package/Streamers.h"
#include "src/loader/qar/QarFormat.h"
#include "src/loader/qar/QarScene.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace NorvaneEngine::Scene {
class Object;
class SceneFrame;
struct AnimationChannel;
} // namespace NorvaneEngine::Scene

namespace NorvaneEngine::Loader {

class Scene2Streamer final : public PackageStreamer {
public:
    // What a zone resource becomes. It owns everything it lists (frames with their events, channels,
    // pair lists, objects); the dependency addresses belong to the loader.
    struct zone {
        zone() = default;
        ~zone();
        zone(const zone&) = delete;
        zone& operator=(const zone&) = delete;

        std::vector<mw::LightBlock> lights;
        std::vector<mw::CameraBlock> cameras;
        std::vector<std::array<uint8_t, 80>> nodes;
        std::vector<Scene::SceneFrame*> frames;
        std::vector<Scene::AnimationChannel*> channels;
        std::vector<std::vector<std::pair<uint32_t, uint32_t>>*> pairLists; // null where n < 1
        std::vector<Scene::Object*> objects;                                // one per node
        std::vector<void*> firstDependencies;
        std::vector<void*> secondDependencies;
        // The loaded resources behind the dependency addresses, one reference each, dropped by
        // ReleaseData.
        std::vector<int32_t> heldDependencies;

        // Read from the stream, turned into frames and channels by EndStream once the objects exist.
        std::vector<std::vector<mw::TimelineEventBlock>> frameRecords;
        std::vector<mw::QarAnimationChannel> channelRecords;
    };

    void BeginStream(const PackageRequest& request) override;
    void ReceiveStream(const PackageRequest& request, std::istream& stream) override;
    void EndStream(const PackageRequest& request) override;
    void* GetData(const PackageRequest& request) override;
    void ReleaseData(const PackageRequest& request) override;
};

class SceneGroupStreamer final : public IStreaming<StreamerContext> {
public:
    struct Entry {
        std::array<uint8_t, 40> head{};
        uint64_t object = 0; // the dependency's address, written by the loader; 0 when none
        uint32_t id = 0;
        std::array<uint8_t, 4> tail{};
    };
    static_assert(sizeof(Entry) == 56);
    // The entries of one resource as they arrive; entries may straddle blocks.
    struct Group {
        int32_t count = 0;
        std::vector<Entry> entries;
        std::vector<uint8_t> partial; // the start of an entry cut by a block's end
        // The entries' resources whose object is the entry's, one reference each, dropped by ReleaseData.
        std::vector<int32_t> heldDependencies;
    };

    IStreamReceiver<StreamerContext>* ToStream() override { return nullptr; }
    int Begin(const PackageRequest& request) override;
    int ReceiveBlock(const PackageRequest& request) override;
    int End(const PackageRequest& request) override;
    void* GetData(const PackageRequest& request) override;
    void ReleaseData(const PackageRequest& request) override;
};

// Object address → render-resource id of the objects a streamer has handed out and not yet released.
class ObjectIds {
public:
    void record(const void* object, uint32_t id);
    void forget(const void* object);
    std::unordered_map<const void*, uint32_t> snapshot() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<const void*, uint32_t> ids_;
};

// One SamplerBlock; the object is the sampler, held for the loader until its release.
class SamplerStreamer final : public PackageStreamer {
public:
    void BeginStream(const PackageRequest&) override {}
    void EndStream(const PackageRequest&) override {}
    void ReceiveStream(const PackageRequest& request, std::istream& stream) override;
    void* GetData(const PackageRequest& request) override;
    void ReleaseData(const PackageRequest& request) override;

    // Sampler address → sampler id, for every sampler this streamer made and the loader still holds.
    std::unordered_map<const void*, uint32_t> samplerIds() const { return sampler_ids.snapshot(); }

private:
    std::mutex mutex_;
    mwRenderer::SharedPtr<mwRenderer::Sampler> newest_;
    HeldResources<mwRenderer::Sampler> held_;
    ObjectIds sampler_ids;
};

// A vertex layout, a MeshDataBlock, the vertex words and the indices; the object is the mesh. The mesh
// is built with the layout at its vertexLayoutIndex among the layouts this streamer has read so far,
// its own included (the last one).
class MeshStreamer final : public PackageStreamer {
public:
    void BeginStream(const PackageRequest& request) override;
    void EndStream(const PackageRequest& request) override;
    void ReceiveStream(const PackageRequest& request, std::istream& stream) override;
    void* GetData(const PackageRequest& request) override;
    void ReleaseData(const PackageRequest& request) override;

    // Mesh address → mesh id, for every mesh this streamer made and the loader still holds.
    std::unordered_map<const void*, uint32_t> meshIds() const { return mesh_ids.snapshot(); }
    size_t vertexLayoutCount() const;

private:
    struct VertexDescriptor {
        uint32_t blockSize = 0;
        std::vector<uint32_t> formats;
    };

    mutable std::mutex mutex_;
    mwRenderer::SharedPtr<mwRenderer::Mesh> newest_;
    HeldResources<mwRenderer::Mesh> held_;
    ObjectIds mesh_ids;
    // Every layout delivered, kept while the streamer (and so its loader) lives: later meshes may name
    // earlier layouts.
    std::vector<VertexDescriptor> t_mdescs;
};

// The resource's bytes in a buffer of its size.
class LuaStreamer final : public IStreaming<StreamerContext> {
public:
    IStreamReceiver<StreamerContext>* ToStream() override { return nullptr; }
    int Begin(const PackageRequest& request) override;
    int ReceiveBlock(const PackageRequest& request) override;
    int End(const PackageRequest& request) override;
    void* GetData(const PackageRequest& request) override;
    void ReleaseData(const PackageRequest& request) override;
};

} // namespace NorvaneEngine::Loader
