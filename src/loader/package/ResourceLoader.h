#pragma once

// Mounts resource packages, indexes their resources by id, loads a resource together with its
// dependencies through the streamer registered for its type, counts references and releases a
// resource with its last one. Loads and releases run on the calling thread (blockingLoad,
// blockingRelease) or are queued for the loader's own worker thread (load, release, wait).
//
// Packages are outside input: a package is checked as a whole when it is mounted (see
// readPackageIndex), and it is refused, with the reason in the log, when one of its resources has a
// type without a streamer or when its dependencies would form a cycle or a chain deeper than
// kMaxDependencyDepth. A refused package adds nothing to the index.
//
// Locks: the resource mutex guards the tables and is never held during a streamer call or while a
// dependency is loaded or released; the queue mutex guards the queue; the resource mutex is taken
// first. One id is loaded by one thread at a time: a second thread that asks for it waits for that
// load to finish.

#include "foundation/Log.h"
#include "src/loader/AssetFile.h"
#include "src/loader/package/PackageFormat.h"
#include "src/loader/package/ResourceLoaderThread.h"
#include "src/loader/package/Streaming.h"
#include "src/loader/package/SubStreamBuf.h"

#include <cstdarg>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace NorvaneEngine::Loader {

template <class Context> class ResourceLoader {
public:
    using Streamers = std::unordered_map<int32_t, std::unique_ptr<IStreaming<Context>>>;
    static constexpr size_t kBlockSize = 4096;
    static constexpr int kMaxDependencyDepth = 64;

    enum RequestKind : uint32_t { Load = 1, Release = 2, Withdrawn = 3 };
    struct Queued {
        int32_t id = 0;
        uint32_t state = 0; // bits 30-31 the kind, bits 0-29 the ticket's low bits
        uint32_t kind() const { return state >> 30; }
        int32_t ticket() const { return static_cast<int32_t>(state & 0x3FFFFFFFu); }
    };
    struct Resource {
        uint32_t word = 0; // bits 0-23 the reference count, bits 24-31 the type
        void* object = nullptr;
        std::vector<int32_t> heldDependencies; // one reference each, dropped with this resource
        uint32_t count() const { return word & 0xFFFFFFu; }
        uint32_t type() const { return word >> 24; }
    };

    // Takes the streamers over (`streamers` is empty afterwards) and the hooks, then starts the thread.
    ResourceLoader(int32_t requiredFlags, Context* context, Streamers& streamers,
                   std::unique_ptr<IResourceLoaderThread> hooks)
        : hooks_(std::move(hooks)), queue_(8), context_(context), requiredFlags_(requiredFlags) {
        streamers_.swap(streamers);
        thread_ = std::thread([this] { threadBody(); });
    }

    // Stops the thread (queued requests are not carried out), releases what is still loaded while
    // the streamers exist, then deletes the streamers.
    ~ResourceLoader() {
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            quit_ = true;
        }
        wakeUp_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
        releaseEverything();
        streamers_.clear();
    }

    ResourceLoader(const ResourceLoader&) = delete;
    ResourceLoader& operator=(const ResourceLoader&) = delete;

    Context* context() const { return context_; }

    // Indexes the package at `path`. The mount takes an index and records the path either way; false
    // (logged at error severity with the reason) when the package is refused.
    bool mount(const std::string& path) {
        const int32_t mountIndex = mountCounter_.fetch_add(1);
        PackageIndex index;
        std::string error;
        bool ok = false;
        {
            asset_istream file(path.c_str(), IAssetFile::Binary);
            ok = file.good() ? readPackageIndex(file, static_cast<uint32_t>(requiredFlags_), index, error)
                             : (error = "the file does not open", false);
        }
        std::lock_guard<std::mutex> lock(resourceMutex_);
        mounts_[mountIndex] = path;
        if (ok) {
            ok = checkAgainstIndex(index, error);
        }
        if (!ok) {
            mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                                "Package %s is not mounted: %s", path.c_str(), error.c_str());
            return false;
        }
        for (PackageResourceInfo& info : index.resources) {
            const int32_t id = info.entry.header.id;
            info.entry.mountIndex = mountIndex;
            entries_[id] = info.entry;
            names_[id] = std::move(info.name);
            if (info.dependencies.empty()) {
                dependencies_.erase(id);
            } else {
                dependencies_[id] = std::move(info.dependencies);
            }
        }
        return true;
    }

    std::vector<int32_t> getResourcesWithType(int32_t type) {
        std::lock_guard<std::mutex> lock(resourceMutex_);
        std::vector<int32_t> ids;
        for (const auto& [id, entry] : entries_) {
            if (entry.header.type == type) {
                ids.push_back(id);
            }
        }
        return ids;
    }

    int32_t getResourceName(const std::string& name) {
        std::lock_guard<std::mutex> lock(resourceMutex_);
        for (const auto& [id, text] : names_) {
            if (text == name) {
                return id;
            }
        }
        return -1;
    }

    bool isLoaded(int32_t id) {
        std::lock_guard<std::mutex> lock(resourceMutex_);
        return loaded_.count(id) != 0;
    }

    // Queues a load; -1 (and one more reference) when the id is loaded already.
    int32_t load(int32_t id) {
        std::unique_lock<std::mutex> lock(resourceMutex_);
        auto it = loaded_.find(id);
        if (it != loaded_.end()) {
            addReference(it->second);
            return -1;
        }
        return queueRequest(lock, id, Load);
    }

    // Queues the release of the last reference; -1 when another reference remains (one is dropped) or
    // when the id is not loaded (nothing happens).
    int32_t release(int32_t id) {
        std::unique_lock<std::mutex> lock(resourceMutex_);
        if (!holdsLastReference(id)) {
            return -1;
        }
        return queueRequest(lock, id, Release);
    }

    // Returns when the ticket's request has been carried out or withdrawn; at once for -1.
    void wait(int32_t ticket) {
        if (ticket == -1) {
            return;
        }
        const int32_t key = ticket & 0x3FFFFFFF;
        while (true) {
            {
                std::lock_guard<std::mutex> lock(queueMutex_);
                if (queue_.count(key) == 0) {
                    return;
                }
            }
            std::this_thread::yield();
        }
    }

    // Withdraws a queued request that the thread has not taken yet; true when it was withdrawn. A
    // withdrawn load loads nothing; a withdrawn release leaves the reference in place.
    bool withdraw(int32_t ticket) {
        std::lock_guard<std::mutex> lock(queueMutex_);
        auto it = queue_.find(ticket & 0x3FFFFFFF);
        if (it == queue_.end() || it->first == inProgress_ || it->second.kind() == Withdrawn) {
            return false;
        }
        it->second.state = (uint32_t(Withdrawn) << 30) | (it->second.state & 0x3FFFFFFFu);
        return true;
    }

    int32_t getResourceType(int32_t id) {
        std::lock_guard<std::mutex> lock(resourceMutex_);
        auto it = loaded_.find(id);
        return it == loaded_.end() ? 0 : static_cast<int32_t>(it->second.type());
    }

    void* getResource(int32_t id) {
        std::lock_guard<std::mutex> lock(resourceMutex_);
        auto it = loaded_.find(id);
        return it == loaded_.end() ? nullptr : it->second.object;
    }

    int32_t getResource(void* object) {
        std::lock_guard<std::mutex> lock(resourceMutex_);
        for (const auto& [id, resource] : loaded_) {
            if (resource.object == object) {
                return id;
            }
        }
        return -1;
    }

    // References held on a loaded id; 0 when it is not loaded.
    uint32_t referenceCount(int32_t id) {
        std::lock_guard<std::mutex> lock(resourceMutex_);
        auto it = loaded_.find(id);
        return it == loaded_.end() ? 0 : it->second.count();
    }

    // Makes a loaded resource (one reference) from bytes in memory, delivered in blocks.
    void setResourceFromMemory(int32_t type, int32_t id, const char* name, const char* data, int32_t size) {
        {
            std::lock_guard<std::mutex> lock(resourceMutex_);
            auto it = loaded_.find(id);
            if (it != loaded_.end()) {
                addReference(it->second);
                return;
            }
        }
        IStreaming<Context>* streamer = streamerFor(type);
        if (streamer == nullptr || size < 0 || (data == nullptr && size > 0)) {
            logError("resource %d from memory: no streamer for type %d, or no data", id, type);
            return;
        }
        StreamRequest<Context> request;
        request.id = id;
        request.ticket = nextTicket();
        request.name = name;
        request.size = static_cast<uint32_t>(size);
        request.loader = this;
        streamer->Begin(request);
        for (int64_t p = 0; p < size; p += kBlockSize) {
            request.offset = p;
            request.length = std::min<int64_t>(size - p, kBlockSize);
            request.block = data + p;
            streamer->ReceiveBlock(request);
        }
        request.offset = size;
        streamer->End(request);
        void* object = streamer->GetData(request);
        std::lock_guard<std::mutex> lock(resourceMutex_);
        Resource& resource = loaded_[id];
        resource.word = (uint32_t(type & 0xFF) << 24) | 1u;
        resource.object = object;
    }

    // Loads id on the calling thread (or adds a reference); always -1.
    int32_t blockingLoad(int32_t id) {
        {
            std::lock_guard<std::mutex> lock(resourceMutex_);
            auto it = loaded_.find(id);
            if (it != loaded_.end()) {
                addReference(it->second);
                return -1;
            }
        }
        std::vector<int32_t> chain;
        syncLoad(id, true, nextTicket(), chain);
        return -1;
    }

    int32_t blockingRelease(int32_t id) {
        std::unique_lock<std::mutex> lock(resourceMutex_);
        if (holdsLastReference(id)) {
            lock.unlock();
            syncRelease(id, nextTicket());
        }
        return -1;
    }

    // Releases one reference of every loaded indexed resource (ascending ids, one ticket), then empties
    // the loaded table. -1 when nothing was ever indexed.
    int32_t release_all() {
        std::vector<int32_t> ids;
        {
            std::lock_guard<std::mutex> lock(resourceMutex_);
            if (entries_.empty()) {
                return -1;
            }
            for (const auto& [id, entry] : entries_) {
                if (loaded_.count(id) != 0) {
                    ids.push_back(id);
                }
            }
        }
        const int32_t ticket = nextTicket();
        for (int32_t id : ids) {
            syncRelease(id, ticket);
        }
        std::lock_guard<std::mutex> lock(resourceMutex_);
        loaded_.clear();
        return ticket;
    }

private:
    __attribute__((format(printf, 1, 2))) static void logError(const char* format, ...) {
        va_list args;
        va_start(args, format);
        mwCommon::Logger::getInstance().LogV(mwCommon::Logger::Error, 2048, format, args);
        va_end(args);
    }

    int32_t nextTicket() { return ticketCounter_.fetch_add(1) & 0x3FFFFFFF; }

    static void addReference(Resource& resource) {
        if (resource.count() < 0xFFFFFFu) {
            resource.word += 1;
        }
    }

    IStreaming<Context>* streamerFor(int32_t type) const {
        auto it = streamers_.find(type);
        return it == streamers_.end() ? nullptr : it->second.get();
    }

    // With `lock` (the resource mutex) held: queues the request under the next ticket, then releases
    // the lock and wakes the thread.
    int32_t queueRequest(std::unique_lock<std::mutex>& lock, int32_t id, RequestKind kind) {
        const int32_t ticket = nextTicket();
        {
            std::lock_guard<std::mutex> queueLock(queueMutex_);
            queue_[ticket] = Queued{id, (uint32_t(kind) << 30) | (uint32_t(ticket) & 0x3FFFFFFFu)};
        }
        lock.unlock();
        wakeUp_.notify_one();
        return ticket;
    }

    // Under the resource mutex: true when id is loaded with one reference left (the caller releases
    // it); otherwise one reference of a loaded id is dropped.
    bool holdsLastReference(int32_t id) {
        auto it = loaded_.find(id);
        if (it == loaded_.end()) {
            return false;
        }
        if (it->second.count() != 1) {
            it->second.word -= 1;
            return false;
        }
        return true;
    }

    // Under the resource mutex: the package's types must have streamers, and its dependencies together
    // with those already indexed must form no cycle and no chain deeper than kMaxDependencyDepth.
    bool checkAgainstIndex(const PackageIndex& index, std::string& error) const {
        std::map<int32_t, std::vector<int32_t>> graph;
        std::set<int32_t> indexed;
        for (const auto& [id, entry] : entries_) {
            indexed.insert(id);
        }
        for (const auto& [id, pairs] : dependencies_) {
            for (const auto& [offset, dependency] : pairs) {
                graph[id].push_back(dependency);
            }
        }
        for (const PackageResourceInfo& info : index.resources) {
            const PackageDirectoryEntry& d = info.entry.header;
            if (streamerFor(d.type) == nullptr) {
                error = "resource " + std::to_string(d.id) + " (\"" + info.name + "\") has type " +
                        std::to_string(d.type) + ", for which no streamer is registered";
                return false;
            }
            indexed.insert(d.id);
            std::vector<int32_t>& edges = graph[d.id];
            edges.clear();
            for (const auto& [offset, dependency] : info.dependencies) {
                edges.push_back(dependency);
            }
        }
        // Depth-first, iterative: 0 unvisited, 1 on the path, 2 done (with its depth).
        std::map<int32_t, int> state, depth;
        for (const auto& [root, unused] : graph) {
            if (state[root] != 0) {
                continue;
            }
            std::vector<std::pair<int32_t, size_t>> stack{{root, 0}};
            state[root] = 1;
            while (!stack.empty()) {
                auto& [node, next] = stack.back();
                const std::vector<int32_t>& edges = graph[node];
                if (next < edges.size()) {
                    const int32_t child = edges[next++];
                    if (indexed.count(child) == 0) {
                        continue; // not indexed: loads nothing
                    }
                    const int s = state[child];
                    if (s == 1) {
                        error = "the dependencies of resource " + std::to_string(child) + " form a cycle";
                        return false;
                    }
                    if (s == 0) {
                        state[child] = 1;
                        stack.push_back({child, 0});
                    }
                    continue;
                }
                int deepest = 0;
                for (int32_t child : edges) {
                    if (indexed.count(child) != 0) {
                        deepest = std::max(deepest, depth[child] + 1);
                    }
                }
                if (deepest > kMaxDependencyDepth) {
                    error = "the dependencies of resource " + std::to_string(node) + " are more than " +
                            std::to_string(kMaxDependencyDepth) + " levels deep";
                    return false;
                }
                depth[node] = deepest;
                state[node] = 2;
                stack.pop_back();
            }
        }
        return true;
    }

    // Loads id and its dependencies; true when it is loaded afterwards. `chain` holds the ids this
    // thread is loading, outermost first.
    bool syncLoad(int32_t id, bool addReferenceFlag, int32_t ticket, std::vector<int32_t>& chain) {
        std::unique_lock<std::mutex> lock(resourceMutex_);
        while (true) {
            auto it = loaded_.find(id);
            if (it != loaded_.end()) {
                if (addReferenceFlag) {
                    addReference(it->second);
                }
                return true;
            }
            if (loading_.count(id) == 0) {
                break;
            }
            if (std::find(chain.begin(), chain.end(), id) != chain.end()) {
                logError("resource %d depends on itself through its dependencies; it is not loaded", id);
                return false;
            }
            loadDone_.wait(lock);
        }
        auto entryIt = entries_.find(id);
        if (entryIt == entries_.end()) {
            return false;
        }
        const PackagedEntry entry = entryIt->second;
        IStreaming<Context>* streamer = streamerFor(entry.header.type);
        if (streamer == nullptr) {
            logError("resource %d has type %u, for which no streamer is registered", id,
                     unsigned(entry.header.type));
            return false;
        }
        const auto nameIt = names_.find(id);
        const std::string nameText =
            nameIt != names_.end() ? nameIt->second : std::string(); // a mount may replace it
        const char* name = nameText.c_str();
        const std::string path = mounts_[entry.mountIndex];
        std::map<int32_t, int32_t> pairs;
        if (auto d = dependencies_.find(id); d != dependencies_.end()) {
            pairs = d->second;
        }
        loading_.insert(id);
        lock.unlock();

        // Dependencies first, one reference per pair.
        chain.push_back(id);
        std::vector<int32_t> held;
        std::map<int32_t, void*> objects;                    // dependency id → object
        std::vector<std::pair<int32_t, void*>> placeholders; // offset → object
        for (const auto& [offset, dependency] : pairs) {
            void* object = nullptr;
            if (syncLoad(dependency, true, nextTicket(), chain)) {
                held.push_back(dependency);
                object = getResource(dependency);
            }
            objects[dependency] = object;
            placeholders.push_back({offset, object});
        }
        chain.pop_back();

        void* object = nullptr;
        const bool delivered = deliver(entry, path, name, ticket, streamer, objects, placeholders, object);

        lock.lock();
        loading_.erase(id);
        if (delivered && object != nullptr) {
            Resource& resource = loaded_[id];
            resource.word = (uint32_t(entry.header.type & 0xFF) << 24) | (addReferenceFlag ? 1u : 0u);
            resource.object = object;
            resource.heldDependencies = std::move(held);
            held.clear();
        }
        lock.unlock();
        loadDone_.notify_all();
        if (!delivered || object == nullptr) {
            logError("resource %d (\"%s\") of %s could not be loaded", id, name, path.c_str());
            if (object != nullptr) {
                StreamRequest<Context> request;
                request.id = id;
                request.ticket = ticket;
                request.data = object;
                request.loader = this;
                streamer->ReleaseData(request);
            }
            for (int32_t dependency : held) {
                syncRelease(dependency, nextTicket());
            }
            return false;
        }
        return true;
    }

    // Reads the resource's data from its package into the streamer; false when the package could not
    // be read as it was when it was mounted.
    bool deliver(const PackagedEntry& entry, const std::string& path, const char* name, int32_t ticket,
                 IStreaming<Context>* streamer, const std::map<int32_t, void*>& objects,
                 const std::vector<std::pair<int32_t, void*>>& placeholders, void*& object) {
        asset_istream file(path.c_str(), IAssetFile::Binary);
        PackageLocalHeader local;
        file.seekg(static_cast<std::streamoff>(entry.header.localHeaderOffset));
        file.read(reinterpret_cast<char*>(&local), sizeof(local));
        if (!file || local.nameLength != entry.header.nameLength ||
            entry.header.localHeaderOffset + sizeof(local) + local.nameLength + local.dependencyByteCount !=
                entry.dataOffset) {
            return false;
        }
        file.clear();
        if (!file.seekg(static_cast<std::streamoff>(entry.dataOffset))) {
            return false;
        }

        StreamRequest<Context> request;
        request.id = entry.header.id;
        request.ticket = ticket;
        request.name = name;
        request.size = entry.header.size;
        request.loader = this;
        const uint64_t size = entry.header.storedSize;
        bool complete = true;
        if (IStreamReceiver<Context>* receiver = streamer->ToStream()) {
            request.dependencies = &objects;
            substreambuf window(file.rdbuf(), std::streampos(static_cast<std::streamoff>(entry.dataOffset)),
                                static_cast<int64_t>(size));
            std::istream stream(&window);
            receiver->BeginStream(request);
            receiver->ReceiveStream(request, stream);
            receiver->EndStream(request);
        } else {
            char block[kBlockSize];
            streamer->Begin(request);
            uint64_t done = 0;
            while (done < size) {
                const uint64_t want = std::min<uint64_t>(kBlockSize, size - done);
                file.read(block, static_cast<std::streamsize>(want));
                const uint64_t got = static_cast<uint64_t>(file.gcount());
                if (got == 0) {
                    complete = false;
                    break;
                }
                for (const auto& [offset, dependency] : placeholders) {
                    writePlaceholder(block, done, got, uint64_t(offset), dependency);
                }
                request.offset = static_cast<int64_t>(done);
                request.length = static_cast<int64_t>(got);
                request.block = block;
                streamer->ReceiveBlock(request);
                done += got;
                if (got < want) {
                    complete = false;
                    break;
                }
            }
            request.offset = static_cast<int64_t>(done);
            streamer->End(request);
        }
        object = streamer->GetData(request);
        return complete;
    }

    // The bytes of a dependency's address that fall into the block [begin, begin + length).
    static void writePlaceholder(char* block, uint64_t begin, uint64_t length, uint64_t offset,
                                 void* object) {
        const uint64_t address = reinterpret_cast<uintptr_t>(object);
        char bytes[8];
        std::memcpy(bytes, &address, sizeof(bytes));
        const uint64_t from = std::max(begin, offset);
        const uint64_t to = std::min(begin + length, offset + 8);
        for (uint64_t p = from; p < to; ++p) {
            block[p - begin] = bytes[p - offset];
        }
    }

    // Drops the last reference of id: its dependencies go first, then its own object.
    void syncRelease(int32_t id, int32_t ticket) {
        std::unique_lock<std::mutex> lock(resourceMutex_);
        auto it = loaded_.find(id);
        if (it == loaded_.end()) {
            return;
        }
        if (it->second.count() > 1) {
            it->second.word -= 1;
            return;
        }
        Resource resource = std::move(it->second);
        loaded_.erase(it);
        lock.unlock();
        for (int32_t dependency : resource.heldDependencies) {
            syncRelease(dependency, nextTicket());
        }
        if (IStreaming<Context>* streamer = streamerFor(static_cast<int32_t>(resource.type()))) {
            StreamRequest<Context> request;
            request.id = id;
            request.ticket = ticket;
            request.data = resource.object;
            request.loader = this;
            streamer->ReleaseData(request);
        }
    }

    // What is loaded when the loader goes (loads the thread finished after release_all): every
    // reference goes, so no object outlives its streamer.
    void releaseEverything() {
        while (true) {
            int32_t id = 0;
            {
                std::lock_guard<std::mutex> lock(resourceMutex_);
                if (loaded_.empty()) {
                    return;
                }
                auto it = loaded_.begin();
                id = it->first;
                it->second.word &= ~0xFFFFFFu;
                it->second.word |= 1u;
            }
            syncRelease(id, nextTicket());
        }
    }

    void threadBody() {
        hooks_->start();
        std::unique_lock<std::mutex> lock(queueMutex_);
        while (!quit_) {
            wakeUp_.wait(lock, [this] { return quit_ || !queue_.empty(); });
            while (!quit_ && !queue_.empty()) {
                const auto it = queue_.begin();
                const int32_t key = it->first;
                const Queued request = it->second;
                inProgress_ = key;
                lock.unlock();
                std::vector<int32_t> chain;
                if (request.kind() == Load) {
                    syncLoad(request.id, true, request.ticket(), chain);
                } else if (request.kind() == Release) {
                    syncRelease(request.id, request.ticket());
                }
                lock.lock();
                inProgress_ = -1;
                queue_.erase(key);
            }
        }
        lock.unlock();
        hooks_->stop();
    }

    std::mutex resourceMutex_;
    std::mutex queueMutex_;
    std::condition_variable wakeUp_;
    std::condition_variable loadDone_; // with the resource mutex: a load of another thread ended
    std::thread thread_;
    std::unique_ptr<IResourceLoaderThread> hooks_;
    std::map<int32_t, std::string> mounts_;
    std::map<int32_t, PackagedEntry> entries_;
    std::map<int32_t, std::string> names_;
    std::map<int32_t, std::map<int32_t, int32_t>> dependencies_;
    std::atomic<int32_t> ticketCounter_{0};
    std::atomic<int32_t> mountCounter_{0};
    std::unordered_map<int32_t, Queued> queue_;
    std::unordered_map<int32_t, Resource> loaded_;
    Streamers streamers_;
    Context* context_ = nullptr;
    int32_t requiredFlags_ = 0;
    bool quit_ = false;
    int32_t inProgress_ = -1;   // the queue key the thread carries out, under the queue mutex
    std::set<int32_t> loading_; // ids being loaded, under the resource mutex
};

} // namespace NorvaneEngine::Loader
