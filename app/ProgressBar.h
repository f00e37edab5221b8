#pragma once

// The progress bar over the presented images of a benchmark-mode run: a solid green band across the
// top edge whose width follows the steps taken in the current loop. ProgressBar is the counting model;
// ProgressBarMetal adds the band's texture and its copy into a drawable.

#include <cstdint>

#include <glm/vec2.hpp>

#include "platform/metal/Metal.h"

namespace mtl {
class Drawable;
} // namespace mtl

namespace mwGfx {
struct InternalMetalFence;
} // namespace mwGfx

class ProgressBar {
public:
    ProgressBar() = default;
    virtual ~ProgressBar() = default;

    // perLoop: steps of every loop after the first; firstTotal: steps of the first loop, which also
    // covers the pre-runs.
    virtual void initialize(unsigned perLoop, unsigned firstTotal);
    // One step. The step that reaches the current total shows the full bar and starts the next loop;
    // the first such wrap in the process switches the total to the per-loop total.
    virtual void update();

    float getHeightFraction() const { return heightFraction_; }
    const uint8_t* getColor() const { return color_; }
    uint32_t getCount() const { return count_; }
    float getFraction() const { return fraction_; }
    uint32_t getPerLoopTotal() const { return perLoopTotal_; }
    uint32_t getCurrentTotal() const { return currentTotal_; }

protected:
    float heightFraction_ = 0.0416f;
    uint8_t color_[4] = {0, 255, 0, 255}; // red, green, blue, alpha
    uint32_t count_ = 0;
    float fraction_ = 0.0f;
    uint32_t perLoopTotal_ = 0;
    uint32_t currentTotal_ = 0;
};

// Rows of the band for a render height: the height fraction of it, truncated, and at least one row.
uint32_t progressBarRows(float renderHeight, float heightFraction = 0.0416f);
// Columns shown for a fraction of the full width: truncated, at most the full width, at least one.
uint32_t progressBarColumns(float fraction, float fullWidth);
// The band's texels, four bytes per pixel: blue, green, red, alpha for BGRA formats, else red, green,
// blue, alpha.
void fillProgressBarTexels(uint8_t* bytes, uint64_t pixelCount, const uint8_t rgba[4],
                           mtl::PixelFormat format);

class ProgressBarMetal : public ProgressBar {
public:
    ProgressBarMetal() = default;
    ~ProgressBarMetal() override = default;

    void initialize(unsigned perLoop, unsigned firstTotal) override;

    // Creates the band's texture for the render resolution and fills it with the colour through the
    // command buffer, which it commits. False (logged) when the texture or its upload buffer cannot be
    // made; the bar then draws nothing.
    bool createBlitSourceTexture(glm::ivec2 resolution, mtl::Device* device,
                                 mtl::CommandBuffer* commandBuffer, mtl::PixelFormat pixelFormat);
    // Copies the shown part of the band into the drawable's top-left corner after waiting for the fence,
    // then updates the frame's signal fences. The copy is clipped to the drawable.
    void draw(mtl::CommandBuffer* commandBuffer, mtl::Drawable* drawable, mtl::Fence* waitFence,
              const mwGfx::InternalMetalFence* signalFences, uint64_t signalFenceCount);

    mtl::Texture* getTexture() const { return texture_.get(); }
    float getWidth() const { return width_; }
    float getHeight() const { return height_; }

private:
    mtl::Ref<mtl::Texture> texture_;
    float width_ = 0.0f;
    float height_ = 0.0f;
};
