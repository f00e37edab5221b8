// The window layer: a ring of offscreen drawables, presented by a scaled blit into the swapchain.
#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>

#include <chrono>
#include <cstring>

#include "platform/metal/Internal.h"

namespace mtl {

Ref<MetalLayer> MetalLayer::layer() {
    return Ref<MetalLayer>::adopt(new LayerVk);
}

Texture* Drawable::texture() const {
    return static_cast<const DrawableVk*>(this)->tex.get();
}

void LayerVk::freeSlot(DrawableVk* d) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (d->generation == generation && d->index < busy.size())
            busy[d->index] = false;
    }
    d->index = UINT32_MAX; // given back once only
    cv.notify_all();
}

// The ring slot is free again once nothing (the caller or an in-flight command buffer) holds it.
DrawableVk::~DrawableVk() {
    layer->freeSlot(this);
}

void MetalLayer::setDevice(Device* device) {
    auto* l = static_cast<LayerVk*>(this);
    std::lock_guard<std::mutex> lock(l->mutex);
    l->device = static_cast<DeviceVk*>(device);
    l->ring.clear();
}
void MetalLayer::setPixelFormat(PixelFormat format) {
    auto* l = static_cast<LayerVk*>(this);
    if (format != PixelFormat::BGRA8Unorm_sRGB && format != PixelFormat::BGRA8Unorm) {
        nsLog(mwCommon::Logger::Error, "Marrow: layer pixel format %u is not supported", uint32_t(format));
        return;
    }
    std::lock_guard<std::mutex> lock(l->mutex);
    l->format = format;
    l->ring.clear();
}
void MetalLayer::setDrawableSize(uint32_t width, uint32_t height) {
    auto* l = static_cast<LayerVk*>(this);
    std::lock_guard<std::mutex> lock(l->mutex);
    if (width != l->width || height != l->height)
        l->ring.clear();
    l->width = width;
    l->height = height;
}
void MetalLayer::setFramebufferOnly(bool framebufferOnly) {
    static_cast<LayerVk*>(this)->framebufferOnly = framebufferOnly;
}
void MetalLayer::setMaximumDrawableCount(uint32_t count) {
    auto* l = static_cast<LayerVk*>(this);
    std::lock_guard<std::mutex> lock(l->mutex);
    l->maxDrawables = std::clamp(count, 2u, 3u);
    l->ring.clear();
}
void MetalLayer::setDisplaySyncEnabled(bool enabled) {
    auto* l = static_cast<LayerVk*>(this);
    std::lock_guard<std::mutex> lock(l->mutex);
    if (l->vsync != enabled)
        l->swapchainBroken = true;
    l->vsync = enabled;
}
void MetalLayer::setWindow(GLFWwindow* window) {
    auto* l = static_cast<LayerVk*>(this);
    std::lock_guard<std::mutex> lock(l->mutex);
    if (l->window == window)
        return;
    l->destroySwapchain();
    l->window = window;
}
PixelFormat MetalLayer::pixelFormat() const {
    return static_cast<const LayerVk*>(this)->format;
}
Size MetalLayer::drawableSize() const {
    auto* l = static_cast<const LayerVk*>(this);
    return {l->width, l->height, 1};
}
uint64_t MetalLayer::presentedCount() const {
    auto* l = static_cast<const LayerVk*>(this);
    std::lock_guard<std::mutex> lock(l->mutex);
    return l->presented;
}

bool LayerVk::ensureRing() {
    if (!ring.empty())
        return true;
    if (!device || width == 0 || height == 0)
        return false;
    TextureDescriptor td;
    td.pixelFormat = format;
    td.width = width;
    td.height = height;
    td.usage = TextureUsageShaderRead | TextureUsageRenderTarget;
    for (uint32_t i = 0; i < maxDrawables; ++i) {
        Ref<Texture> t = device->newTexture(td);
        if (!t) {
            ring.clear();
            return false;
        }
        ring.push_back(Ref<TextureVk>(static_cast<TextureVk*>(t.get())));
    }
    busy.assign(maxDrawables, false);
    next = 0;
    ++generation;
    return true;
}

Ref<Drawable> MetalLayer::nextDrawable() {
    auto* l = static_cast<LayerVk*>(this);
    std::unique_lock<std::mutex> lock(l->mutex);
    if (!l->ensureRing())
        return nullptr;
    // Like the platform, give up after a second rather than block forever.
    bool ok = l->cv.wait_for(lock, std::chrono::seconds(1), [&] {
        for (bool b : l->busy)
            if (!b)
                return true;
        return false;
    });
    if (!ok)
        return nullptr;
    uint32_t n = uint32_t(l->ring.size());
    for (uint32_t k = 0; k < n; ++k) {
        uint32_t i = (l->next + k) % n;
        if (l->busy[i])
            continue;
        l->busy[i] = true;
        l->next = (i + 1) % n;
        auto* d = new DrawableVk;
        d->layer = l;
        d->tex = l->ring[i];
        d->index = i;
        d->generation = l->generation;
        return Ref<Drawable>::adopt(d);
    }
    return nullptr;
}

void CommandBuffer::presentDrawable(Drawable* drawable) {
    auto* self = static_cast<CommandBufferVk*>(this);
    if (!drawable)
        return;
    self->presents.emplace_back(static_cast<DrawableVk*>(drawable));
}

void LayerVk::destroySwapchain() {
    if (!device)
        return;
    if (swapchain || surface) {
        std::lock_guard<std::mutex> q(device->queueMutex);
        vkQueueWaitIdle(device->queue);
    }
    VkDevice d = device->dev;
    for (auto s : presentSems)
        vkDestroySemaphore(d, s, nullptr);
    presentSems.clear();
    images.clear();
    if (swapchain)
        vkDestroySwapchainKHR(d, swapchain, nullptr);
    swapchain = VK_NULL_HANDLE;
    if (surface)
        vkDestroySurfaceKHR(instance()->instance, surface, nullptr);
    surface = VK_NULL_HANDLE;
}

LayerVk::~LayerVk() {
    ring.clear();
    destroySwapchain();
}

bool MetalLayer::canPresent() {
    auto* l = static_cast<LayerVk*>(this);
    std::lock_guard<std::mutex> lock(l->mutex);
    if (!l->window)
        return true;
    if (!l->device)
        return false;
    return l->ensureSwapchain() || !l->presentFailed;
}

bool LayerVk::ensureSwapchain() {
    presentFailed = true;
    if (!device->hasSwapchain)
        return false;
    VkPhysicalDevice phys = device->phys;
    if (!surface) {
        if (glfwCreateWindowSurface(instance()->instance, window, nullptr, &surface) != VK_SUCCESS) {
            nsLog(mwCommon::Logger::Error, "Marrow: cannot create a window surface");
            surface = VK_NULL_HANDLE;
            return false;
        }
        VkBool32 supported = VK_FALSE;
        vkGetPhysicalDeviceSurfaceSupportKHR(phys, device->family, surface, &supported);
        if (!supported) {
            nsLog(mwCommon::Logger::Error, "Marrow: the device cannot present to this window");
            return false;
        }
    }
    VkSurfaceCapabilitiesKHR caps;
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(phys, surface, &caps);
    VkExtent2D want = caps.currentExtent;
    if (want.width == UINT32_MAX) {
        int w = 0, h = 0;
        glfwGetFramebufferSize(window, &w, &h);
        want = {uint32_t(std::max(0, w)), uint32_t(std::max(0, h))};
    }
    if (want.width == 0 || want.height == 0) {
        presentFailed = false;
        return false; // minimised
    }
    if (swapchain && !swapchainBroken && want.width == extent.width && want.height == extent.height) {
        presentFailed = false;
        return true;
    }

    {
        std::lock_guard<std::mutex> q(device->queueMutex);
        vkQueueWaitIdle(device->queue);
    }
    VkFormat fmt = formatInfo(format).vk;
    uint32_t n = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(phys, surface, &n, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(n);
    vkGetPhysicalDeviceSurfaceFormatsKHR(phys, surface, &n, formats.data());
    VkSurfaceFormatKHR chosen =
        formats.empty() ? VkSurfaceFormatKHR{fmt, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR} : formats[0];
    for (auto& f : formats)
        if (f.format == fmt)
            chosen = f;
    vkGetPhysicalDeviceSurfacePresentModesKHR(phys, surface, &n, nullptr);
    std::vector<VkPresentModeKHR> modes(n);
    vkGetPhysicalDeviceSurfacePresentModesKHR(phys, surface, &n, modes.data());
    auto hasMode = [&](VkPresentModeKHR m) {
        return std::find(modes.begin(), modes.end(), m) != modes.end();
    };
    VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
    if (!vsync)
        mode = hasMode(VK_PRESENT_MODE_IMMEDIATE_KHR) ? VK_PRESENT_MODE_IMMEDIATE_KHR
               : hasMode(VK_PRESENT_MODE_MAILBOX_KHR) ? VK_PRESENT_MODE_MAILBOX_KHR
                                                      : VK_PRESENT_MODE_FIFO_KHR;
    VkSwapchainCreateInfoKHR ci{};
    ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    ci.surface = surface;
    ci.minImageCount = std::max(3u, caps.minImageCount);
    if (caps.maxImageCount)
        ci.minImageCount = std::min(ci.minImageCount, caps.maxImageCount);
    ci.imageFormat = chosen.format;
    ci.imageColorSpace = chosen.colorSpace;
    ci.imageExtent = want;
    ci.imageArrayLayers = 1;
    ci.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = caps.currentTransform;
    ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    ci.presentMode = mode;
    ci.clipped = VK_TRUE;
    ci.oldSwapchain = swapchain;
    VkSwapchainKHR sc = VK_NULL_HANDLE;
    VkResult r = vkCreateSwapchainKHR(device->dev, &ci, nullptr, &sc);
    if (swapchain)
        vkDestroySwapchainKHR(device->dev, swapchain, nullptr);
    for (auto s : presentSems)
        vkDestroySemaphore(device->dev, s, nullptr);
    presentSems.clear();
    swapchain = VK_NULL_HANDLE;
    if (r != VK_SUCCESS) {
        nsLog(mwCommon::Logger::Error, "Marrow: swapchain creation failed (%d)", int(r));
        return false;
    }
    swapchain = sc;
    extent = want;
    swapchainBroken = false;
    presentFailed = false;
    vkGetSwapchainImagesKHR(device->dev, sc, &n, nullptr);
    images.resize(n);
    vkGetSwapchainImagesKHR(device->dev, sc, &n, images.data());
    VkSemaphoreCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    presentSems.resize(n);
    for (auto& s : presentSems)
        vkCreateSemaphore(device->dev, &si, nullptr, &s);
    return true;
}

void LayerVk::recordPresent(CommandBufferVk* cb, DrawableVk* d) {
    std::lock_guard<std::mutex> lock(mutex);
    VkCommandBuffer cmd = cb->ctx->cmd;
    TextureVk* t = d->tex.get();
    fullBarrier(cmd);
    if (!window) {
        uint64_t bytes = uint64_t(t->width()) * t->height() * 4;
        if (!readback || readback->size < bytes) {
            Ref<Buffer> b = device->newBuffer(bytes, ResourceStorageModeShared);
            readback = Ref<BufferVk>(static_cast<BufferVk*>(b.get()));
        }
        if (!readback)
            return;
        VkBufferImageCopy r{};
        r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.imageExtent = {t->width(), t->height(), 1};
        vkCmdCopyImageToBuffer(cmd, t->image, VK_IMAGE_LAYOUT_GENERAL, readback->buffer, 1, &r);
        cb->hold(readback.get());
        return;
    }
    if (!ensureSwapchain())
        return;
    VkSemaphoreCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkSemaphore acquired = VK_NULL_HANDLE;
    vkCreateSemaphore(device->dev, &si, nullptr, &acquired);
    uint32_t index = 0;
    VkResult r =
        vkAcquireNextImageKHR(device->dev, swapchain, 1'000'000'000ull, acquired, VK_NULL_HANDLE, &index);
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
        swapchainBroken = true;
        if (ensureSwapchain())
            r = vkAcquireNextImageKHR(device->dev, swapchain, 1'000'000'000ull, acquired, VK_NULL_HANDLE,
                                      &index);
    }
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
        vkDestroySemaphore(device->dev, acquired, nullptr);
        if (r != VK_ERROR_OUT_OF_DATE_KHR)
            nsLog(mwCommon::Logger::Error, "Marrow: acquiring a swapchain image failed (%d)", int(r));
        return;
    }
    if (r == VK_SUBOPTIMAL_KHR)
        swapchainBroken = true;
    VkImage img = images[index];
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_BLIT_BIT;
    b.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cmd, &di);
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {int32_t(t->width()), int32_t(t->height()), 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.dstOffsets[1] = {int32_t(extent.width), int32_t(extent.height), 1};
    vkCmdBlitImage(cmd, t->image, VK_IMAGE_LAYOUT_GENERAL, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                   &blit, VK_FILTER_LINEAR);
    b.srcStageMask = VK_PIPELINE_STAGE_2_BLIT_BIT;
    b.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_NONE;
    b.dstAccessMask = 0;
    b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    vkCmdPipelineBarrier2(cmd, &di);
    cb->waitSemaphores.push_back(acquired);
    cb->signalSemaphores.push_back(presentSems[index]);
    cb->presentInfos.push_back({swapchain, index, presentSems[index], this});
}

void LayerVk::presentCompleted(DrawableVk* d) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++presented;
        if (!window) {
            readbackW = d->tex->width();
            readbackH = d->tex->height();
        }
    }
    cv.notify_all();
}

bool MetalLayer::readLastPresented(std::vector<uint8_t>& pixels, uint32_t& width, uint32_t& height) const {
    auto* l = static_cast<const LayerVk*>(this);
    std::lock_guard<std::mutex> lock(l->mutex);
    if (!l->readback || l->readbackW == 0)
        return false;
    width = l->readbackW;
    height = l->readbackH;
    pixels.resize(size_t(width) * height * 4);
    std::memcpy(pixels.data(), l->readback->mapped, pixels.size());
    return true;
}

} // namespace mtl
