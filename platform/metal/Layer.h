#pragma once
// The window layer and its drawables. A drawable is an offscreen texture of the layer's drawable size
// and pixel format; presenting scales it into the window's swapchain image. Without a window the
// layer presents headless, and the last presented image can be read back.
#include <cstdint>
#include <vector>

#include "platform/metal/Metal.h"

struct GLFWwindow;

namespace mtl {

class Drawable : public Object {
public:
    Texture* texture() const;

protected:
    Drawable() = default;
};

class MetalLayer : public Object {
public:
    static Ref<MetalLayer> layer();

    void setDevice(Device* device);
    void setPixelFormat(PixelFormat format); // BGRA8Unorm_sRGB or BGRA8Unorm
    void setDrawableSize(uint32_t width, uint32_t height);
    void setFramebufferOnly(bool framebufferOnly);
    void setMaximumDrawableCount(uint32_t count); // 2 or 3
    void setDisplaySyncEnabled(bool enabled);
    // The window to present into; null presents headless.
    void setWindow(GLFWwindow* window);

    PixelFormat pixelFormat() const;
    Size drawableSize() const;

    // Whether drawables can reach the window: true headless; with a window, whether the swapchain can
    // be made now (a window of zero size, minimised, counts as presentable later).
    bool canPresent();

    // The next drawable whose last present has completed; null before setDevice.
    Ref<Drawable> nextDrawable();

    // BGRA bytes (4 per pixel, rows top to bottom) of the last completed present.
    bool readLastPresented(std::vector<uint8_t>& pixels, uint32_t& width, uint32_t& height) const;
    uint64_t presentedCount() const;

protected:
    MetalLayer() = default;
};

} // namespace mtl
