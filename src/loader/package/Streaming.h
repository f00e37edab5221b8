#pragma once

// How a package resource becomes an engine object. The resource loader owns one streamer per resource
// type and drives it through IStreaming: either in blocks of at most 4096 bytes (Begin, ReceiveBlock per
// block, End) or, when the streamer offers a stream receiver, with one stream over the resource's bytes
// in the package file. BaseStreamer gathers the blocks into one buffer and hands a stream over it to
// its ReceiveStream, so a streamer reads its resource the same way on both roads.

#include <algorithm>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <streambuf>

namespace mwRenderer {
class RenderResourceManager;
class Renderer;
} // namespace mwRenderer

namespace NorvaneEngine::Scene {
class Scenario;
}

namespace NorvaneEngine::Loader {

template <class Context> class ResourceLoader;

// Shared by every streamer of one loader.
struct StreamerContext {
    Scene::Scenario* scenario = nullptr; // null: the scene streamer makes a new scenario
    mwRenderer::RenderResourceManager* resourceManager = nullptr;
    std::map<int32_t, int32_t> reserved;
    mwRenderer::Renderer* renderer = nullptr;
};

// One call's view of the resource being loaded or released.
template <class Context> struct StreamRequest {
    int32_t id = 0;
    int32_t ticket = 0;
    const char* name = nullptr; // owned by the loader's index
    uint32_t size = 0;
    int64_t offset = 0; // block calls: the block's offset in the data; at End: the bytes delivered
    int64_t length = 0;
    const char* block = nullptr;                            // valid during the call only
    mutable void* data = nullptr;                           // the object the streamer made
    const std::map<int32_t, void*>* dependencies = nullptr; // stream road only
    ResourceLoader<Context>* loader = nullptr;
};

template <class Context> class IStreamReceiver {
public:
    virtual void ReleaseData(const StreamRequest<Context>& request) = 0;
    virtual void* GetData(const StreamRequest<Context>& request) = 0;
    virtual void BeginStream(const StreamRequest<Context>& request) = 0;
    // Reads the whole resource from `stream` and stores the object it made in the request's data.
    virtual void ReceiveStream(const StreamRequest<Context>& request, std::istream& stream) = 0;
    virtual void EndStream(const StreamRequest<Context>& request) = 0;

protected:
    ~IStreamReceiver() = default;
};

template <class Context> class IStreaming {
public:
    // Non-null: resources of this type are streamed straight from the package file.
    virtual IStreamReceiver<Context>* ToStream() = 0;
    virtual void* GetData(const StreamRequest<Context>& request) = 0;
    virtual void ReleaseData(const StreamRequest<Context>& request) = 0;
    virtual int Begin(const StreamRequest<Context>& request) = 0;
    virtual int ReceiveBlock(const StreamRequest<Context>& request) = 0;
    virtual int End(const StreamRequest<Context>& request) = 0;
    virtual ~IStreaming() = default;
};

// Gathers the blocks of each ticket into one buffer of the resource's size and passes a front-to-back
// stream over the delivered bytes to ReceiveStream at End. Deliveries on one streamer may overlap
// (queued and blocking loads), so the ticket table has its own lock.
template <class Context> class BaseStreamer : public IStreamReceiver<Context>, public IStreaming<Context> {
public:
    // A get area over [begin, end): reads front to back and refuses seeks. current() is the read
    // position, for streamers that take the gathered bytes in place.
    class membuf : public std::streambuf {
    public:
        membuf(char* begin, char* end) { setg(begin, begin, end); }
        ~membuf() override = default;
        const char* current() const { return gptr(); }
        std::streamsize remaining() const { return egptr() - gptr(); }
    };

    IStreamReceiver<Context>* ToStream() override { return nullptr; }

    int Begin(const StreamRequest<Context>& request) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Buffer& buffer = buffers_[request.ticket];
            buffer.bytes = std::make_unique<char[]>(request.size);
            buffer.size = request.size;
        }
        this->BeginStream(request);
        return 0;
    }

    // Bytes outside the resource's size are dropped: the loader delivers exactly size bytes.
    int ReceiveBlock(const StreamRequest<Context>& request) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = buffers_.find(request.ticket);
        if (it == buffers_.end() || request.block == nullptr || request.offset < 0 || request.length <= 0 ||
            uint64_t(request.offset) > it->second.size ||
            uint64_t(request.length) > it->second.size - uint64_t(request.offset)) {
            return 0;
        }
        std::copy_n(request.block, request.length, it->second.bytes.get() + request.offset);
        return 0;
    }

    // The stream holds the bytes delivered (request.offset), which is the whole resource unless the
    // package ended early.
    int End(const StreamRequest<Context>& request) override {
        Buffer buffer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = buffers_.find(request.ticket);
            if (it == buffers_.end()) {
                return 0;
            }
            buffer = std::move(it->second);
            buffers_.erase(it);
        }
        const uint64_t delivered =
            request.offset < 0 ? 0 : std::min<uint64_t>(uint64_t(request.offset), buffer.size);
        membuf bytes(buffer.bytes.get(), buffer.bytes.get() + delivered);
        std::istream stream(&bytes);
        this->ReceiveStream(request, stream);
        buffer.bytes.reset();
        this->EndStream(request);
        return 0;
    }

    ~BaseStreamer() override = default;

    // Open gathering buffers (tickets between Begin and End).
    size_t openBuffers() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return buffers_.size();
    }

private:
    struct Buffer {
        std::unique_ptr<char[]> bytes;
        uint64_t size = 0;
    };
    mutable std::mutex mutex_;
    std::map<int32_t, Buffer> buffers_;
};

} // namespace NorvaneEngine::Loader
