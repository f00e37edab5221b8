// The output node on the device (lavapipe, validation on, headless layer): a producer node writes a
// two-colour image each frame; the node composes the frames into presented images, which are read back
// through the node and through the layer.

#include "app/OutputNode.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/SettingsAccess.h"
#include "gfx/CommandGroup.h"
#include "gfx/Device.h"
#include "gfx/ExecutionPipeline.h"
#include "gfx/GPUResourceManager.h"
#include "gfx/GfxTypes.h"
#include "gfx/Resources.h"
#include "gfx/Scheduler.h"
#include "gfx/tests/gpu_test_support.h"

namespace {

using namespace mwGfx;

constexpr std::uint64_t kFrames = 3;
constexpr std::uint32_t kWidth = 160;
constexpr std::uint32_t kHeight = 90;

struct Rgb {
    int r, g, b;
};

// The producer's image of frame f: the top half one colour, the bottom half another, both different
// for every frame of a test and far from the bar's green.
Rgb topOfFrame(int f) {
    return {10 + 11 * f, 90, 40};
}
Rgb bottomOfFrame(int f) {
    return {10 + 11 * f, 170, 220};
}

// A render-kind node that fills its image slot with the frame's pattern by a copy.
class PatternNode : public _MetalBaseNode {
public:
    PatternNode(MwCommandGroup*, FrameGraphNode* node) : _MetalBaseNode(node) {}
    std::uint32_t getType() const override { return kRenderNodeType; }
    void frameStart(MwFrameStartParams const& params) override {
        slot = params.frameSlot;
        if (staging.empty()) {
            for (std::uint64_t k = 0; k < kFrames; ++k) {
                staging.push_back(device->newBuffer(kWidth * kHeight * 4, mtl::ResourceStorageModeShared));
            }
        }
        // The slot's previous frame has completed: the scheduler waited for it.
        auto* bytes = static_cast<std::uint8_t*>(staging[slot]->contents());
        for (std::uint32_t y = 0; y < kHeight; ++y) {
            const Rgb c = y < kHeight / 2 ? topOfFrame(frame) : bottomOfFrame(frame);
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                std::uint8_t* p = bytes + 4 * (y * kWidth + x);
                p[0] = std::uint8_t(c.b);
                p[1] = std::uint8_t(c.g);
                p[2] = std::uint8_t(c.r);
                p[3] = 255;
            }
        }
        ++frame;
    }
    void realSubmit(mtl::CommandBuffer* commandBuffer) override {
        mtl::BlitCommandEncoder* blit = commandBuffer->blitCommandEncoder();
        for (InternalMetalFence const& f : waitFences[slot]) {
            blit->waitForFence(f.fence.get());
        }
        blit->copyFromBuffer(staging[slot].get(), 0, kWidth * 4, kWidth * kHeight * 4, {kWidth, kHeight, 1},
                             getImageSlotDefinition(0).view->texture.get(), 0, 0, {0, 0, 0});
        for (InternalMetalFence const& f : updateFences[slot]) {
            blit->updateFence(f.fence.get());
        }
        blit->endEncoding();
    }

    mtl::Device* device = nullptr;
    std::vector<mtl::Ref<mtl::Buffer>> staging;
    std::uint64_t slot = 0;
    int frame = 0;
};

// A presented image: BGRA bytes, rows top to bottom.
struct Image {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    Rgb at(std::uint32_t x, std::uint32_t y) const {
        const std::uint8_t* p = pixels.data() + 4 * (std::size_t(y) * width + x);
        return {p[2], p[1], p[0]};
    }
};

// sRGB decoding, filtering and encoding may move a channel by one step.
::testing::AssertionResult near(Rgb actual, Rgb expected, const char* what, std::uint32_t x,
                                std::uint32_t y) {
    if (std::abs(actual.r - expected.r) <= 2 && std::abs(actual.g - expected.g) <= 2 &&
        std::abs(actual.b - expected.b) <= 2) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << what << " at (" << x << ", " << y << "): got (" << actual.r << ", " << actual.g << ", "
           << actual.b << "), expected (" << expected.r << ", " << expected.g << ", " << expected.b << ")";
}

const Rgb kGreen{0, 255, 0};

class OutputNodeGpu : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        device = mtl::Device::create(0, &error);
        ASSERT_TRUE(device) << error;
        queue = device->newCommandQueue();
        std::vector<mtl::Ref<mtl::Fence>> fences;
        for (std::uint64_t k = 0; k < kFrames; ++k) {
            fences.push_back(device->newFence());
        }
        resourceManager = std::make_unique<GPUResourceManager>(kFrames, device, fences, queue);
        mw::CVars& cvars = *MarrowGlobalObject::singleton;
        settings::store<mw::CVarIVec2>(cvars, "RenderResolution", glm::ivec2(kWidth, kHeight));
    }
    void TearDown() override {
        if (scheduler) {
            mwWaitForPipelineCompletion(scheduler.get());
            mwSetActivePipeline(scheduler.get(), nullptr);
        }
        pipeline.reset();
        scheduler.reset();
        node.reset();
        resourceManager.reset();
    }

    // Builds the pattern producer and the output node over it and compiles the pipeline.
    void build(bool progressBar, bool benchmarkMode) {
        settings::store<mw::CVarBool>(*MarrowGlobalObject::singleton, "ProgressBar", progressBar);
        pipeline = std::make_unique<_MwExecutionPipeline>(resourceManager.get(), 0, kFrames, nullptr);
        FrameGraphResourceDefinition const slots[] = {createImageDefinition(
            "pattern", MW_SHADER_STAGE_FRAGMENT, MW_ACCESS_WRITE, MW_IMAGE_USAGE_COLOR_ATTACHMENT,
            MW_IMAGE_TYPE_2D, MW_FORMAT_BGRA8_SRGB_PRESENT, 1, 1, kWidth, kHeight, 1)};
        producer =
            mwCreateCommandGroup(pipeline.get(), "scene")->createNode<PatternNode>("pattern", slots, 1);
        producer->device = device.get();

        node = std::make_unique<BenchmarkOutputNodeMetal>(false, MwRect2D{0, 0, kWidth, kHeight});
        node->setBenchmarkMode(benchmarkMode);
        std::vector<MwViewport> viewports;
        if (benchmarkMode) {
            viewports.push_back({0.0f, 0.0f, 1.0f, 0.9375f, 0.0f, 0.0f});
            for (int k = 1; k <= 9; ++k) {
                viewports.push_back(
                    {static_cast<float>(k - 1) / 9.0f, 0.9375f, 1.0f / 9.0f, 0.0625f, 0.0f, 0.0f});
            }
        } else {
            viewports.push_back({0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f});
        }
        node->setBenchmarkFrameViewportsPerSwap(static_cast<unsigned>(viewports.size()), viewports.data());
        // Equal totals: the bar's width then does not depend on whether another bar in this process has
        // wrapped before.
        node->initProgressBar(4, 4);

        mwRegisterAuxiliaryNodeForPipeline(pipeline.get(), node->getAuxiliaryNode());
        mwCreateEdge(pipeline.get(), producer->getNodeResourceSlot(0),
                     mwGetAuxiliaryNodeImageResourceHandle(node->getAuxiliaryNode(), 0));
        ASSERT_TRUE(mwCompileExecutionPipeline(pipeline.get()));
        ASSERT_TRUE(node->isReady());
        scheduler = std::make_unique<MwScheduler>(resourceManager.get(), kFrames, queue);
        mwSetActivePipeline(scheduler.get(), pipeline.get());
    }

    void runFrames(int count) {
        for (int f = 0; f < count; ++f) {
            resourceManager->frameStart();
            resourceManager->frameEnd();
            scheduler->execute();
        }
    }

    Image presented(std::uint64_t index) {
        Image image;
        EXPECT_TRUE(node->readPresentedImage(image.pixels, image.width, image.height)) << "present " << index;
        return image;
    }

    mtl::Ref<mtl::Device> device;
    mtl::Ref<mtl::CommandQueue> queue;
    std::unique_ptr<GPUResourceManager> resourceManager;
    std::unique_ptr<BenchmarkOutputNodeMetal> node;
    std::unique_ptr<_MwExecutionPipeline> pipeline;
    std::unique_ptr<MwScheduler> scheduler;
    PatternNode* producer = nullptr;
};

// Checks the large view (frame first), the nine thumbnails (frames first + 1 to first + 9) and a bar of
// barColumns x 3 pixels over the top-left corner.
void expectSwap(Image const& image, int first, std::uint32_t barColumns) {
    ASSERT_EQ(image.width, kWidth);
    ASSERT_EQ(image.height, kHeight);
    // Large view: rows 0 to 84; the producer's top half lands in rows 0 to 41, its bottom half below.
    for (std::uint32_t y : {5u, 20u, 40u}) {
        EXPECT_TRUE(near(image.at(100, y), topOfFrame(first), "large view, top", 100, y));
    }
    for (std::uint32_t y : {44u, 60u, 80u}) {
        EXPECT_TRUE(near(image.at(100, y), bottomOfFrame(first), "large view, bottom", 100, y));
    }
    // Thumbnail k covers x = floor(160 (k - 1) / 9) + 18 columns and rows 84 to 89 (6 rows).
    for (int k = 1; k <= 9; ++k) {
        const std::uint32_t x = static_cast<std::uint32_t>(160.0f * static_cast<float>(k - 1) / 9.0f) + 9;
        EXPECT_TRUE(near(image.at(x, 84), topOfFrame(first + k), "thumbnail, top", x, 84))
            << "thumbnail " << k;
        EXPECT_TRUE(near(image.at(x, 89), bottomOfFrame(first + k), "thumbnail, bottom", x, 89))
            << "thumbnail " << k;
    }
    // The bar: 3 rows (90 x 0.0416), barColumns wide.
    for (std::uint32_t y = 0; y < 3; ++y) {
        EXPECT_TRUE(near(image.at(0, y), kGreen, "bar", 0, y));
        EXPECT_TRUE(near(image.at(barColumns - 1, y), kGreen, "bar end", barColumns - 1, y));
        EXPECT_TRUE(near(image.at(barColumns, y), topOfFrame(first), "right of the bar", barColumns, y));
    }
    EXPECT_TRUE(near(image.at(0, 3), topOfFrame(first), "below the bar", 0, 3));
}

TEST_F(OutputNodeGpu, BenchmarkModeComposesTenFramesPerPresentedImageWithTheBar) {
    gfxtest::Watchdog watchdog("benchmark-mode composition", std::chrono::seconds(120));
    build(true, true);
    ASSERT_EQ(node->getOutputWidth(), kWidth);
    ASSERT_EQ(node->getOutputHeight(), kHeight);
    mtl::MetalLayer* layer = node->getLayer();
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->drawableSize().width, kWidth);
    EXPECT_EQ(layer->drawableSize().height, kHeight);
    EXPECT_EQ(layer->pixelFormat(), mtl::PixelFormat::BGRA8Unorm_sRGB);

    node->requestPresentedImage(0);
    runFrames(9);
    EXPECT_EQ(node->getPresentCount(), 0u) << "nothing is presented before the tenth frame";
    runFrames(1);
    EXPECT_EQ(node->getPresentCount(), 1u);
    Image const first = presented(0);
    // One step of four: a quarter of the 160 columns.
    expectSwap(first, 0, 40);

    node->requestPresentedImage(1);
    runFrames(10);
    EXPECT_EQ(node->getPresentCount(), 2u);
    Image const second = presented(1);
    expectSwap(second, 10, 80);

    // The layer's own read-back of its last present shows the same image.
    mwWaitForPipelineCompletion(scheduler.get());
    Image last;
    ASSERT_TRUE(layer->readLastPresented(last.pixels, last.width, last.height));
    EXPECT_EQ(last.width, kWidth);
    EXPECT_EQ(last.pixels, second.pixels);
    EXPECT_EQ(layer->presentedCount(), 2u);
    EXPECT_FALSE(mwGetPipelineError(pipeline.get()));
}

TEST_F(OutputNodeGpu, OutsideBenchmarkModeEveryFrameIsPresentedFullSizeWithAOneColumnBar) {
    gfxtest::Watchdog watchdog("full-size presentation", std::chrono::seconds(120));
    build(true, false);
    node->requestPresentedImage(2);
    runFrames(3);
    EXPECT_EQ(node->getPresentCount(), 3u);
    Image const image = presented(2);
    ASSERT_EQ(image.width, kWidth);
    for (std::uint32_t y : {10u, 44u}) {
        EXPECT_TRUE(near(image.at(80, y), topOfFrame(2), "top half", 80, y));
    }
    for (std::uint32_t y : {45u, 89u}) {
        EXPECT_TRUE(near(image.at(80, y), bottomOfFrame(2), "bottom half", 80, y));
    }
    // The bar is never stepped outside benchmark mode but drawn before every present, one column wide.
    EXPECT_EQ(node->getProgressBar().getCount(), 0u);
    EXPECT_TRUE(near(image.at(0, 0), kGreen, "bar", 0, 0));
    EXPECT_TRUE(near(image.at(0, 2), kGreen, "bar", 0, 2));
    EXPECT_TRUE(near(image.at(1, 0), topOfFrame(2), "right of the bar", 1, 0));
    EXPECT_TRUE(near(image.at(0, 3), topOfFrame(2), "below the bar", 0, 3));
}

TEST_F(OutputNodeGpu, WithoutTheBarNothingCoversTheImage) {
    gfxtest::Watchdog watchdog("no bar", std::chrono::seconds(120));
    build(false, true);
    node->requestPresentedImage(0);
    runFrames(10);
    Image const image = presented(0);
    ASSERT_EQ(image.width, kWidth);
    EXPECT_TRUE(near(image.at(0, 0), topOfFrame(0), "top-left corner", 0, 0));
    EXPECT_TRUE(near(image.at(159, 89), bottomOfFrame(9), "bottom-right corner (thumbnail 9)", 159, 89));
    EXPECT_EQ(node->getProgressBar().getTexture(), nullptr);
}

// A "RenderResolution" larger than the pipeline's image makes a wider and taller band; the full bar is
// cut at the image's edge instead of being copied past the drawable.
TEST_F(OutputNodeGpu, BarLargerThanTheImageIsCutAtItsEdge) {
    gfxtest::Watchdog watchdog("oversized bar", std::chrono::seconds(120));
    settings::store<mw::CVarIVec2>(*MarrowGlobalObject::singleton, "RenderResolution", glm::ivec2(400, 200));
    build(true, true);
    node->initProgressBar(1, 1); // every step fills the bar
    ASSERT_NE(node->getProgressBar().getTexture(), nullptr);
    EXPECT_EQ(node->getProgressBar().getTexture()->width(), 400u);
    EXPECT_EQ(node->getProgressBar().getTexture()->height(), 8u); // 200 x 0.0416
    node->requestPresentedImage(0);
    runFrames(10);
    Image const image = presented(0);
    ASSERT_EQ(image.width, kWidth);
    EXPECT_TRUE(near(image.at(kWidth - 1, 0), kGreen, "bar", kWidth - 1, 0));
    EXPECT_TRUE(near(image.at(kWidth - 1, 7), kGreen, "bar", kWidth - 1, 7));
    EXPECT_TRUE(near(image.at(kWidth - 1, 8), topOfFrame(0), "below the bar", kWidth - 1, 8));
    EXPECT_FALSE(mwGetPipelineError(pipeline.get()));
}

// With a window (Xvfb in CI) the present goes to the swapchain; the node's read-back still gives the
// presented image.
TEST_F(OutputNodeGpu, PresentsIntoTheWindowAndReadsThePresentedImageBack) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display: run the tests under xvfb-run";
    gfxtest::Watchdog watchdog("window presentation", std::chrono::seconds(120));
    ASSERT_TRUE(glfwInit());
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    GLFWwindow* window = glfwCreateWindow(320, 180, "output node test", nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    // The layer takes the window that the graphics layer was opened with.
    void* windowField = window;
    g_metalGlobal = &windowField;
    build(true, true);
    node->requestPresentedImage(1);
    runFrames(20);
    glfwPollEvents();
    EXPECT_EQ(node->getPresentCount(), 2u);
    expectSwap(presented(1), 10, 80);
    mwWaitForPipelineCompletion(scheduler.get());
    EXPECT_EQ(node->getLayer()->presentedCount(), 2u);
    EXPECT_FALSE(mwGetPipelineError(pipeline.get()));

    mwSetActivePipeline(scheduler.get(), nullptr);
    pipeline.reset();
    node.reset(); // releases the layer and its swapchain before the window goes
    g_metalGlobal = nullptr;
    glfwDestroyWindow(window);
    glfwTerminate();
}

} // namespace
