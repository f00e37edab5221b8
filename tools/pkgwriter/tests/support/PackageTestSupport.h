#pragma once

// Fixtures of the package tests: a recording streamer that gathers each resource (through the block or
// the stream road) into an object of its own and counts what it made and released, packages written
// with the package writer into the test's folder, and a loader over recording streamers.

#include "src/loader/package/ResourceLoader.h"
#include "tools/pkgwriter/PackageWriter.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pkgtest {

using NorvaneEngine::Loader::BaseStreamer;
using NorvaneEngine::Loader::IStreamReceiver;
using NorvaneEngine::Loader::StreamerContext;
using NorvaneEngine::Loader::StreamRequest;
using Loader = NorvaneEngine::Loader::ResourceLoader<StreamerContext>;
using Request = StreamRequest<StreamerContext>;

// What a recording streamer makes of a resource.
struct Made {
    int32_t id = 0;
    std::string name;
    std::vector<uint8_t> bytes;            // as the streamer read them
    std::map<int32_t, void*> dependencies; // stream road
};

struct Block {
    int64_t offset = 0;
    int64_t length = 0;
    bool operator==(const Block&) const = default;
};

// Counts that outlive the streamers (which go with their loader).
struct Counts {
    std::atomic<int> made{0};
    std::atomic<int> released{0};
};

class RecordingStreamer : public BaseStreamer<StreamerContext> {
public:
    explicit RecordingStreamer(bool streamRoad = false, bool makeNothing = false)
        : streamRoad_(streamRoad), makeNothing_(makeNothing) {}
    ~RecordingStreamer() override = default;

    IStreamReceiver<StreamerContext>* ToStream() override {
        return streamRoad_ ? static_cast<IStreamReceiver<StreamerContext>*>(this) : nullptr;
    }
    int ReceiveBlock(const Request& request) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            blocks.push_back({request.offset, request.length});
        }
        return BaseStreamer<StreamerContext>::ReceiveBlock(request);
    }
    void BeginStream(const Request&) override {}
    void EndStream(const Request&) override {}
    void ReceiveStream(const Request& request, std::istream& stream) override {
        receiving.fetch_add(1);
        if (delay.count() > 0) {
            std::this_thread::sleep_for(delay);
        }
        if (makeNothing_) {
            return;
        }
        auto made = std::make_unique<Made>();
        made->id = request.id;
        made->name = request.name != nullptr ? request.name : "";
        char c;
        while (stream.get(c)) {
            made->bytes.push_back(static_cast<uint8_t>(c));
        }
        if (request.dependencies != nullptr) {
            made->dependencies = *request.dependencies;
        }
        request.data = made.release();
        madeCount.fetch_add(1);
        if (counts != nullptr) {
            counts->made.fetch_add(1);
        }
    }
    void* GetData(const Request& request) override { return request.data; }
    void ReleaseData(const Request& request) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            releasedIds.push_back(request.id);
            releaseTickets.push_back(request.ticket);
        }
        delete static_cast<Made*>(request.data);
        releasedCount.fetch_add(1);
        if (counts != nullptr) {
            counts->released.fetch_add(1);
        }
    }

    std::mutex mutex;
    std::vector<Block> blocks;
    std::vector<int32_t> releasedIds;
    std::vector<int32_t> releaseTickets;
    std::atomic<int> madeCount{0};
    std::atomic<int> releasedCount{0};
    std::atomic<int> receiving{0}; // ReceiveStream calls begun
    std::chrono::milliseconds delay{0};
    Counts* counts = nullptr;

private:
    bool streamRoad_;
    bool makeNothing_;
};

// Hooks that count instead of printing.
class CountingHooks : public NorvaneEngine::Loader::IResourceLoaderThread {
public:
    CountingHooks(std::atomic<int>& starts, std::atomic<int>& stops) : starts_(starts), stops_(stops) {}
    void start() override { starts_.fetch_add(1); }
    void stop() override { stops_.fetch_add(1); }

private:
    std::atomic<int>& starts_;
    std::atomic<int>& stops_;
};

// A loader whose types 4 (block road) and 25 (stream road) have recording streamers.
struct LoaderRig {
    explicit LoaderRig(uint16_t flags = NorvaneEngine::Loader::kPackageSceneFlags) {
        Loader::Streamers types;
        auto blockStreamer = std::make_unique<RecordingStreamer>(false);
        auto streamStreamer = std::make_unique<RecordingStreamer>(true);
        block = blockStreamer.get();
        stream = streamStreamer.get();
        block->counts = &blockCounts;
        stream->counts = &streamCounts;
        types[4] = std::move(blockStreamer);
        types[25] = std::move(streamStreamer);
        loader =
            std::make_unique<Loader>(flags, &context, types, std::make_unique<CountingHooks>(starts, stops));
    }

    StreamerContext context;
    Counts blockCounts;
    Counts streamCounts;
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    RecordingStreamer* block = nullptr;  // owned by the loader
    RecordingStreamer* stream = nullptr; // owned by the loader
    std::unique_ptr<Loader> loader;
};

inline std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return bytes;
}

inline mw::PackageResource resource(int32_t id, uint16_t type, const std::string& name,
                                    std::vector<uint8_t> data,
                                    std::vector<NorvaneEngine::Loader::PackageDependencyPair> pairs = {},
                                    bool inDirectory = true) {
    mw::PackageResource r;
    r.id = id;
    r.type = type;
    r.name = name;
    r.data = std::move(data);
    r.dependencies = std::move(pairs);
    r.dependenciesInDirectory = inDirectory;
    return r;
}

// Writes the bytes to MW_TEST_BINARY_DIR/<name> and returns the path.
std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes);
// writePackage, then writeFile.
std::string writePackageFile(const std::string& name, const std::vector<mw::PackageResource>& resources);

} // namespace pkgtest
