#include "support/MetalTestSupport.h"

#include <cstdlib>
#include <mutex>

namespace mtltest {

namespace {
mtl::Ref<mtl::Device> gDevice;
mtl::Ref<mtl::CommandQueue> gQueue;
// Tests call device() and queue() from worker threads too: the first calls must not race to create
// two devices (command buffers of one would not be waited for through the other).
std::mutex gCreateMutex;

// Fails the running test when the validation layer printed anything during it, or a command pool's
// memory was used by a thread that did not own it.
class ValidationListener : public ::testing::EmptyTestEventListener {
    uint64_t before_ = 0;
    uint64_t foreignBefore_ = 0;
    void OnTestStart(const ::testing::TestInfo&) override {
        before_ = mtl::validationMessageCount();
        foreignBefore_ = mtl::commandMemoryForeignCallCount();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        if (gDevice)
            gDevice->waitIdle();
        uint64_t n = mtl::validationMessageCount() - before_;
        EXPECT_EQ(n, 0u) << n << " validation message(s), printed above";
        // Tests without a device make such calls on purpose.
        uint64_t foreign = mtl::commandMemoryForeignCallCount() - foreignBefore_;
        if (gDevice) {
            EXPECT_EQ(foreign, 0u) << foreign << " command-pool allocation(s) off the owning thread, logged above";
        }
    }
};

class Environment : public ::testing::Environment {
public:
    void TearDown() override {
        if (gDevice)
            gDevice->waitIdle();
        gQueue = nullptr;
        gDevice = nullptr;
    }
};

[[maybe_unused]] const bool gInstalled = [] {
    // Device tests always run with validation, on lavapipe unless the caller chose a driver.
    setenv("MW_VULKAN_VALIDATION", "1", 0);
#ifdef MW_TEST_LAVAPIPE_ICD
    setenv("VK_ICD_FILENAMES", MW_TEST_LAVAPIPE_ICD, 0);
#endif
    ::testing::UnitTest::GetInstance()->listeners().Append(new ValidationListener);
    ::testing::AddGlobalTestEnvironment(new Environment);
    return true;
}();
} // namespace

mtl::Device* device() {
    std::lock_guard<std::mutex> lock(gCreateMutex);
    if (!gDevice) {
        std::string error;
        gDevice = mtl::Device::create(0, &error);
        if (!gDevice)
            ADD_FAILURE() << "no device: " << error;
    }
    return gDevice.get();
}

mtl::CommandQueue* queue() {
    mtl::Device* d = device();
    std::lock_guard<std::mutex> lock(gCreateMutex);
    if (!gQueue)
        gQueue = d->newCommandQueue();
    return gQueue.get();
}

mtl::Ref<mtl::Texture> renderTarget(uint32_t w, uint32_t h, mtl::PixelFormat f) {
    mtl::TextureDescriptor td;
    td.pixelFormat = f;
    td.width = w;
    td.height = h;
    td.usage = mtl::TextureUsageRenderTarget | mtl::TextureUsageShaderRead;
    return device()->newTexture(td);
}

std::vector<uint8_t> readTexture(mtl::Texture* t, uint32_t level, uint32_t slice) {
    uint32_t w = std::max(1u, t->width() >> level), h = std::max(1u, t->height() >> level);
    uint32_t bpp = mtl::pixelFormatBlockBytes(t->pixelFormat());
    uint32_t dim = mtl::pixelFormatBlockDim(t->pixelFormat());
    uint64_t row = uint64_t((w + dim - 1) / dim) * bpp, image = row * ((h + dim - 1) / dim);
    mtl::Ref<mtl::Buffer> buf = device()->newBuffer(image, mtl::ResourceStorageModeShared);
    mtl::Ref<mtl::CommandBuffer> cb = queue()->commandBuffer();
    mtl::BlitCommandEncoder* blit = cb->blitCommandEncoder();
    blit->copyFromTexture(t, slice, level, {0, 0, 0}, {w, h, 1}, buf.get(), 0, row, image);
    blit->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << cb->error();
    auto* p = static_cast<const uint8_t*>(buf->contents());
    return std::vector<uint8_t>(p, p + buf->length());
}

} // namespace mtltest
