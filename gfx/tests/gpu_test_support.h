#pragma once

// Shared pieces of the graphics layer's device tests: validation on and every test failed on any
// validation message, a log capture, a watchdog against hangs, and GPU read-back helpers.

#include "foundation/Log.h"
#include "platform/metal/Foundation.h"
#include "platform/metal/Metal.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gfxtest {

class ValidationListener : public ::testing::EmptyTestEventListener {
    uint64_t before_ = 0;
    uint64_t foreignBefore_ = 0;
    void OnTestStart(const ::testing::TestInfo&) override {
        before_ = mtl::validationMessageCount();
        foreignBefore_ = mtl::commandMemoryForeignCallCount();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        const uint64_t n = mtl::validationMessageCount() - before_;
        EXPECT_EQ(n, 0u) << n << " validation message(s), printed above";
        // The graphics layer hands command buffers between the main thread and the workers.
        const uint64_t foreign = mtl::commandMemoryForeignCallCount() - foreignBefore_;
        EXPECT_EQ(foreign, 0u) << foreign << " command-pool allocation(s) off the owning thread, logged above";
    }
};

[[maybe_unused]] inline const bool kInstalled = [] {
    setenv("MW_VULKAN_VALIDATION", "1", 0);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ValidationListener);
    return true;
}();

// Collects the logger's lines while alive; they still reach stdout, next to the layer's own messages.
struct LogCapture : ::LogCapture {
    LogCapture() : ::LogCapture(true) {}
};

// Ends the process when the scope is not left within the time limit (a hang would otherwise only end
// with the test runner's time-out).
class Watchdog {
public:
    explicit Watchdog(const char* what, std::chrono::seconds limit = std::chrono::seconds(60))
        : thread_([this, what, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "watchdog: '%s' did not finish (hang)\n", what);
                  std::_Exit(3);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// Copies bytes of a (possibly private) buffer into host memory through the GPU. Must not be called while
// a frame's transfer command buffer is open: it would wait behind it.
inline std::vector<uint8_t> readBuffer(mtl::Device* device, mtl::Buffer* buffer, uint64_t offset,
                                       uint64_t size) {
    mtl::Ref<mtl::Buffer> host = device->newBuffer(size, mtl::ResourceStorageModeShared);
    mtl::Ref<mtl::CommandQueue> queue = device->newCommandQueue();
    mtl::Ref<mtl::CommandBuffer> cb = queue->commandBuffer();
    mtl::BlitCommandEncoder* blit = cb->blitCommandEncoder();
    blit->copyFromBuffer(buffer, offset, host.get(), 0, size);
    blit->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << cb->error();
    auto* p = static_cast<const uint8_t*>(host->contents());
    return std::vector<uint8_t>(p, p + size);
}

// Tightly packed bytes of one level and slice (every depth slice of a 3D level).
inline std::vector<uint8_t> readTexture(mtl::Device* device, mtl::Texture* texture, uint32_t level,
                                        uint32_t slice) {
    const uint32_t w = std::max(1u, texture->width() >> level);
    const uint32_t h = std::max(1u, texture->height() >> level);
    const uint32_t d =
        texture->textureType() == mtl::TextureType::Type3D ? std::max(1u, texture->depth() >> level) : 1u;
    const uint32_t bytes = mtl::pixelFormatBlockBytes(texture->pixelFormat());
    const uint32_t dim = mtl::pixelFormatBlockDim(texture->pixelFormat());
    const uint64_t row = uint64_t((w + dim - 1) / dim) * bytes;
    const uint64_t image = row * ((h + dim - 1) / dim);
    mtl::Ref<mtl::Buffer> host = device->newBuffer(image * d, mtl::ResourceStorageModeShared);
    mtl::Ref<mtl::CommandQueue> queue = device->newCommandQueue();
    mtl::Ref<mtl::CommandBuffer> cb = queue->commandBuffer();
    mtl::BlitCommandEncoder* blit = cb->blitCommandEncoder();
    blit->copyFromTexture(texture, slice, level, {0, 0, 0}, {w, h, d}, host.get(), 0, row, image);
    blit->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << cb->error();
    auto* p = static_cast<const uint8_t*>(host->contents());
    return std::vector<uint8_t>(p, p + image * d);
}

// Deterministic test bytes; different seeds give different contents.
inline std::vector<uint8_t> pattern(std::size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = uint8_t(x >> 24);
    }
    return bytes;
}

} // namespace gfxtest
