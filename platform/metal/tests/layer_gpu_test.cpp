// Drawables presented headless (read back) and into a window's swapchain.
#include <GLFW/glfw3.h>

#include <cstdlib>

#include "platform/metal/Layer.h"
#include "support/MetalTestSupport.h"

using namespace mtl;
using mtltest::device;
using mtltest::queue;

namespace {

// Clears one drawable, presents it and blocks until the GPU is done, so a caller can read back or
// count presents right after it returns. A failed ASSERT here leaves only this helper, and the
// calling test carries on.
void presentCleared(MetalLayer* layer, ClearColor color) {
    Ref<Drawable> d = layer->nextDrawable();
    ASSERT_TRUE(d);
    ASSERT_NE(d->texture(), nullptr);
    Ref<CommandBuffer> cb = queue()->commandBuffer();
    RenderPassDescriptor rp;
    rp.colorAttachments[0].texture = d->texture();
    rp.colorAttachments[0].loadAction = LoadAction::Clear;
    rp.colorAttachments[0].clearColor = color;
    // No draw is needed: the Clear load action alone fills the texture. The encoder must be ended
    // before the present is recorded.
    cb->renderCommandEncoder(rp)->endEncoding();
    cb->presentDrawable(d.get());
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), CommandBufferStatus::Completed) << cb->error();
}

Ref<MetalLayer> makeLayer(uint32_t w, uint32_t h) {
    Ref<MetalLayer> layer = MetalLayer::layer();
    layer->setDevice(device());
    layer->setPixelFormat(PixelFormat::BGRA8Unorm_sRGB);
    layer->setDrawableSize(w, h);
    layer->setFramebufferOnly(false);
    layer->setMaximumDrawableCount(3);
    return layer;
}

} // namespace

TEST(MetalLayer, HeadlessPresentCanBeReadBack) {
    Ref<MetalLayer> layer = makeLayer(12, 6);
    EXPECT_EQ(layer->drawableSize().width, 12u);
    std::vector<uint8_t> px;
    uint32_t w = 0, h = 0;
    EXPECT_FALSE(layer->readLastPresented(px, w, h));
    // Two colours tell the last present from the first: red would read back as 0, 0, 255, 255 in
    // BGRA order. Channels of 0 and 1 are unchanged by sRGB encoding, so exact bytes can be
    // compared.
    presentCleared(layer.get(), {1, 0, 0, 1});
    presentCleared(layer.get(), {0, 1, 0, 1});
    EXPECT_EQ(layer->presentedCount(), 2u);
    ASSERT_TRUE(layer->readLastPresented(px, w, h));
    EXPECT_EQ(w, 12u);
    EXPECT_EQ(h, 6u);
    // BGRA bytes of the last present (green).
    EXPECT_EQ(px[0], 0);
    EXPECT_EQ(px[1], 255);
    EXPECT_EQ(px[2], 0);
    EXPECT_EQ(px[3], 255);
}

TEST(MetalLayer, DrawablesCycleThroughTheRing) {
    Ref<MetalLayer> layer = makeLayer(4, 4);
    // Holding three drawables uses up the maximum set in makeLayer, so the fourth request below
    // depends on a slot being given back.
    Ref<Drawable> a = layer->nextDrawable(), b = layer->nextDrawable(), c = layer->nextDrawable();
    ASSERT_TRUE(a && b && c);
    EXPECT_NE(a->texture(), b->texture());
    EXPECT_NE(b->texture(), c->texture());
    // Kept only to compare addresses; it is not dereferenced after the drawable is dropped.
    Texture* first = a->texture();
    a = nullptr; // dropped without presenting: its slot is free again
    Ref<Drawable> d = layer->nextDrawable();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->texture(), first);
}

TEST(MetalLayer, PresentsIntoWindowOfAnotherSize) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display: run the tests under xvfb-run";
    ASSERT_TRUE(glfwInit());
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    GLFWwindow* window = glfwCreateWindow(64, 48, "metal layer test", nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    {
        // The inner scope releases the layer before its window is destroyed and GLFW is
        // terminated.
        Ref<MetalLayer> layer = makeLayer(32, 20); // render size differs from the window: the present scales
        layer->setDisplaySyncEnabled(false);
        layer->setWindow(window);
        // Four presents outnumber the three drawables, so the loop also covers reuse. Red steps
        // through 0, 0.25, 0.5 and 0.75.
        for (int i = 0; i < 4; ++i) {
            presentCleared(layer.get(), {0.25 * i, 0, 1, 1});
            glfwPollEvents();
        }
        EXPECT_EQ(layer->presentedCount(), 4u);
        device()->waitIdle();
    }
    glfwDestroyWindow(window);
    glfwTerminate();
}
