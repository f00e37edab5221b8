/*
 * Counts the steps of a loop and shows them by copying part of a prefilled, single-colour texture
 * onto the presented image. Each update turns the count into fraction_, and draw turns that into a
 * number of columns, so progress changes only the size of the copied region and never the texels.
 * createBlitSourceTexture has to succeed before draw has anything to copy. The flag for the first
 * wrap is shared by all bars in the process.
 */
#include "app/ProgressBar.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "foundation/Log.h"
#include "gfx/BaseNode.h"
#include "platform/metal/Layer.h"

using mwCommon::Logger;

namespace {

// Set by the first wrap of any bar in the process: from then on loops run to the per-loop total.
bool g_firstWrapDone = false;

// Whole pixels of a size given as a float: truncated, at least one.
uint32_t atLeastOnePixel(float size) {
    // Written as a negated comparison so that NaN also ends here, along with zero and negative
    // sizes; converting NaN to an integer is undefined.
    if (!(size >= 1.0f)) {
        return 1;
    }
    // As a float this constant rounds to 2^32, so whatever passes the check fits the cast below.
    if (size >= 4294967295.0f) {
        return 4294967295u;
    }
    return static_cast<uint32_t>(size);
}

} // namespace

void ProgressBar::initialize(unsigned perLoop, unsigned firstTotal) {
    perLoopTotal_ = perLoop;
    currentTotal_ = firstTotal;
}

void ProgressBar::update() {
    ++count_;
    // A loop of no steps is complete at once rather than a division by zero.
    fraction_ = currentTotal_ > 0 ? static_cast<float>(count_) / static_cast<float>(currentTotal_) : 1.0f;
    // Reset only after fraction_ is computed, so the last step still shows 1.0. With totals of 6
    // and then 4, the first wrap in the process comes at 6/6 and the next step shows 1/4.
    if (count_ >= currentTotal_) {
        count_ = 0;
        if (!g_firstWrapDone) {
            g_firstWrapDone = true;
            currentTotal_ = perLoopTotal_;
        }
    }
}

uint32_t progressBarRows(float renderHeight, float heightFraction) {
    // A height of 1080 at 0.0416 gives 44.928, hence 44 rows.
    return atLeastOnePixel(renderHeight * heightFraction);
}

uint32_t progressBarColumns(float fraction, float fullWidth) {
    // The width is cut to whole pixels before scaling, as the texture's width is. Half of 1920
    // gives 960 columns, and a fraction of 0 still gives one.
    const float full = static_cast<float>(atLeastOnePixel(fullWidth));
    return atLeastOnePixel(std::min(fraction * full, full));
}

void fillProgressBarTexels(uint8_t* bytes, uint64_t pixelCount, const uint8_t rgba[4],
                           mtl::PixelFormat format) {
    // Only red and blue trade places. The default green has equal red and blue, so a wrong order
    // would show only with another colour.
    const bool bgra = format == mtl::PixelFormat::BGRA8Unorm_sRGB || format == mtl::PixelFormat::BGRA8Unorm;
    const uint8_t texel[4] = {bgra ? rgba[2] : rgba[0], rgba[1], bgra ? rgba[0] : rgba[2], rgba[3]};
    for (uint64_t i = 0; i < pixelCount; ++i) {
        std::copy(texel, texel + 4, bytes + 4 * i);
    }
}

void ProgressBarMetal::initialize(unsigned perLoop, unsigned firstTotal) {
    ProgressBar::initialize(perLoop, firstTotal);
}

bool ProgressBarMetal::createBlitSourceTexture(glm::ivec2 resolution, mtl::Device* device,
                                               mtl::CommandBuffer* commandBuffer,
                                               mtl::PixelFormat pixelFormat) {
    width_ = static_cast<float>(resolution.x);
    height_ = static_cast<float>(resolution.y);
    // Dropped first, so that after any failure below draw finds no texture and skips the copy.
    texture_ = nullptr;
    if (device == nullptr || commandBuffer == nullptr) {
        Logger::getInstance().Log(Logger::Error, 2048,
                                  "Progress bar: no device or command buffer for its texture.");
        return false;
    }
    const uint32_t columns = atLeastOnePixel(width_);
    const uint32_t rows = progressBarRows(height_, heightFraction_);

    mtl::TextureDescriptor desc;
    desc.textureType = mtl::TextureType::Type2D;
    desc.pixelFormat = pixelFormat;
    desc.width = columns;
    desc.height = rows;
    desc.depth = 1;
    desc.mipmapLevelCount = 1;
    desc.usage = mtl::TextureUsageShaderRead;
    // The CPU cannot write to private storage, so the texels go through a buffer and a blit.
    desc.storageMode = mtl::StorageMode::Private;
    desc.allowGPUOptimizedContents = false;
    mtl::Ref<mtl::Texture> texture = device->newTexture(desc);

    // Computed in 64 bits: 1920 columns and 44 rows give 7680 bytes per row and 337920 in all.
    const uint64_t bytesPerRow = 4ull * columns;
    const uint64_t size = bytesPerRow * rows;
    std::vector<uint8_t> texels(size);
    fillProgressBarTexels(texels.data(), uint64_t(columns) * rows, color_, pixelFormat);
    mtl::Ref<mtl::Buffer> source = device->newBuffer(texels.data(), size, 0);
    // Checked before an encoder is opened, so on this failure the command buffer is left
    // uncommitted.
    if (!texture || !source) {
        Logger::getInstance().Log(Logger::Error, 2048,
                                  "Progress bar: its %ux%u texture could not be created.", columns, rows);
        return false;
    }

    mtl::BlitCommandEncoder* blit = commandBuffer->blitCommandEncoder();
    blit->copyFromBuffer(source.get(), 0, bytesPerRow, size, {columns, rows, 1}, texture.get(), 0, 0,
                         {0, 0, 0});
    // Encoding must end before the commit, and the committed buffer cannot take further encoders.
    blit->endEncoding();
    commandBuffer->commit();
    texture_ = std::move(texture);
    return true;
}

void ProgressBarMetal::draw(mtl::CommandBuffer* commandBuffer, mtl::Drawable* drawable, mtl::Fence* waitFence,
                            const mwGfx::InternalMetalFence* signalFences, uint64_t signalFenceCount) {
    // Opened even when there is nothing to copy, because the fences must still be waited for and
    // updated. Unlike the texture upload, this leaves the commit to the caller.
    mtl::BlitCommandEncoder* blit = commandBuffer->blitCommandEncoder();
    if (waitFence != nullptr) {
        blit->waitForFence(waitFence);
    }
    mtl::Texture* target = drawable != nullptr ? drawable->texture() : nullptr;
    if (texture_ && target != nullptr) {
        // The band was made for the render resolution; never copy past it or past the drawable.
        const uint32_t columns =
            std::min({progressBarColumns(fraction_, width_), texture_->width(), target->width()});
        const uint32_t rows =
            std::min({progressBarRows(height_, heightFraction_), texture_->height(), target->height()});
        blit->copyFromTexture(texture_.get(), 0, 0, {0, 0, 0}, {columns, rows, 1}, target, 0, 0, {0, 0, 0});
    }
    for (uint64_t i = 0; i < signalFenceCount; ++i) {
        blit->updateFence(signalFences[i].fence.get());
    }
    blit->endEncoding();
}
