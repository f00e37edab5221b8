#pragma once

// The benchmark output node: takes the render pipeline's final image through an auxiliary node of the
// frame graph and puts it on the screen through the window layer. Outside benchmark mode every rendered
// frame is presented full size. In benchmark mode ten consecutive frames make one presented image: the
// first fills a large view over the top fifteen sixteenths, the next nine a strip of thumbnails along
// the bottom, and the progress bar is drawn over the top-left edge before the image is presented.

#include <cstdint>
#include <vector>

#include "app/ProgressBar.h"
#include "gfx/AuxiliaryNode.h"
#include "gfx/CommandBundle.h"
#include "platform/metal/Layer.h"
#include "platform/metal/Metal.h"

class BenchmarkOutputNodeBase {
public:
    virtual ~BenchmarkOutputNodeBase() = default;
    // The auxiliary node to register with the execution pipeline.
    virtual mwGfx::AuxiliaryNodeMetal* getAuxiliaryNode() = 0;
    virtual void setBenchmarkMode(bool benchmarkMode) = 0;
    // Copies count viewports (fractions of the output image, origin top left; one per frame of a
    // presented image) and restarts at the first. A count of 0 or no viewports is refused.
    virtual void setBenchmarkFrameViewportsPerSwap(unsigned count, mwGfx::MwViewport* viewports) = 0;
    virtual void setBlitRegion(mwGfx::MwRect2D const& region) = 0;
    virtual void initProgressBar(unsigned perLoop, unsigned firstTotal) = 0;
};

// A tile of the output image in whole pixels.
struct OutputTile {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The pixels a viewport covers in a width x height image: x = floor(width * vx), y = floor(height * vy),
// width = ceil(width * vw), height = ceil(height * vh), in single precision, then kept inside the image
// and at least one pixel each way.
OutputTile outputTileForViewport(mwGfx::MwViewport const& viewport, uint32_t imageWidth,
                                 uint32_t imageHeight);
// Whether the frame at tileIndex of a swap steps the progress bar in benchmark mode: the middle frame of
// the swap (the fifth of ten).
bool isProgressStepTile(uint32_t tileIndex, uint32_t framesPerSwap);

class BenchmarkOutputNodeMetal : public BenchmarkOutputNodeBase {
public:
    // verticalSync: the layer's display sync; blitRegion: kept, not read by the composition.
    BenchmarkOutputNodeMetal(bool verticalSync, mwGfx::MwRect2D blitRegion);
    ~BenchmarkOutputNodeMetal() override;
    BenchmarkOutputNodeMetal(BenchmarkOutputNodeMetal const&) = delete;
    BenchmarkOutputNodeMetal& operator=(BenchmarkOutputNodeMetal const&) = delete;

    mwGfx::AuxiliaryNodeMetal* getAuxiliaryNode() override { return &auxiliaryNode_; }
    void setBenchmarkMode(bool benchmarkMode) override { benchmarkMode_ = benchmarkMode; }
    void setBenchmarkFrameViewportsPerSwap(unsigned count, mwGfx::MwViewport* viewports) override;
    // Sets frames per swap and restarts at the first tile, keeping the viewports; 0 is refused.
    void setFramesPerSwap(unsigned count);
    void setBlitRegion(mwGfx::MwRect2D const& region) override { blitRegion_ = region; }
    void initProgressBar(unsigned perLoop, unsigned firstTotal) override;

    // The auxiliary node's callbacks; user is the node.
    static void pipelineCompiled(mwGfx::MwAuxiliaryCompiledParams params, void* user);
    static void frameStart(mwGfx::MwFrameStartParams params, void* user);
    static bool frameEnd(mwGfx::MwAuxiliaryFrameEndParams params, void* user);

    // The composition step of frameEnd: draws the whole pipeline image scaled into the top-left
    // width x height corner of the intermediate texture and copies that corner into the drawable at
    // (x, y); steps the progress bar when asked; on the last tile of a swap draws the bar and presents.
    void blitToScreen(unsigned x, unsigned y, unsigned width, unsigned height, bool stepProgress,
                      mtl::CommandBuffer* commandBuffer, mwGfx::InternalMetalFence const* waitFences,
                      uint64_t waitFenceCount, mwGfx::InternalMetalFence const* signalFences,
                      uint64_t signalFenceCount);

    // True once pipelineCompiled has set up the layer and the blit (shader, pipeline state, intermediate
    // texture). False after a failed set-up, which is logged: the caller fails start-up; until then
    // frames are not composed.
    bool isReady() const { return ready_; }

    // Read-back of presented images, for tests and screenshots; works with a window and headless.
    // Asks for a copy of the image of the present with that index (0 = the node's first present,
    // counted by getPresentCount()). A later request replaces an earlier one.
    void requestPresentedImage(uint64_t presentIndex);
    // Waits for the requested present's command buffer and gives its image: 4 bytes per pixel in the
    // layer's byte order (blue, green, red, alpha for the BGRA8 layer), rows top to bottom. False while
    // that present has not been encoded yet, or when its command buffer failed.
    bool readPresentedImage(std::vector<uint8_t>& pixels, uint32_t& width, uint32_t& height);
    // Presents encoded so far.
    uint64_t getPresentCount() const { return presentCount_; }

    bool getBenchmarkMode() const { return benchmarkMode_; }
    uint32_t getFramesPerSwap() const { return framesPerSwap_; }
    uint32_t getTileIndex() const { return tileIndex_; }
    std::vector<mwGfx::MwViewport> const& getViewports() const { return viewports_; }
    mwGfx::MwRect2D const& getBlitRegion() const { return blitRegion_; }
    ProgressBarMetal const& getProgressBar() const { return progressBar_; }
    bool getProgressBarEnabled() const { return progressBarEnabled_; }
    mtl::MetalLayer* getLayer() const { return layer_.get(); }
    uint32_t getOutputWidth() const { return auxWidth_; }
    uint32_t getOutputHeight() const { return auxHeight_; }

private:
    void onPipelineCompiled(mwGfx::MwAuxiliaryCompiledParams const& params);
    bool createBlitObjects();
    void onFrameEnd(mwGfx::MwAuxiliaryFrameEndParams const& params);
    void capturePresent(mtl::CommandBuffer* commandBuffer);

    mwGfx::AuxiliaryNodeMetal auxiliaryNode_;
    std::vector<mwGfx::MwViewport> viewports_;
    uint32_t framesPerSwap_ = 1;
    uint32_t tileIndex_ = 0;
    bool benchmarkMode_ = false;
    bool verticalSync_ = false;

    mtl::Ref<mtl::MetalLayer> layer_;
    mtl::Ref<mtl::Device> device_;
    mtl::Texture* auxTexture_ = nullptr; // the "aux" slot's image; owned by the execution pipeline
    uint32_t auxWidth_ = 0;
    uint32_t auxHeight_ = 0;
    bool drawableNeeded_ = true;
    mtl::Ref<mtl::Drawable> drawable_;

    mtl::Ref<mtl::Texture> intermediate_;
    mtl::Ref<mtl::SamplerState> sampler_;
    mtl::Ref<mtl::RenderPipelineState> pipelineState_;
    mtl::RenderPassDescriptor renderPass_;
    mtl::Ref<mtl::Buffer> vertexBuffer_; // the 48-byte full-screen triangle
    mtl::Ref<mtl::Buffer> indexBuffer_;
    float vertices_[12] = {};
    bool ready_ = false;

    mtl::Ref<mtl::Fence> blitFence_;     // render pass to copy
    mtl::Ref<mtl::Fence> progressFence_; // copy of the first tile to the progress bar's draw
    bool progressBarEnabled_ = false;
    ProgressBarMetal progressBar_;
    mwGfx::MwRect2D blitRegion_;
    unsigned progressPerLoop_ = 0;
    unsigned progressFirstTotal_ = 0;

    uint64_t presentCount_ = 0;
    bool captureRequested_ = false;
    uint64_t captureIndex_ = 0;
    bool captureEncoded_ = false;
    mtl::Ref<mtl::CommandBuffer> captureCommandBuffer_;
    mtl::Ref<mtl::Buffer> captureBuffer_;
    uint32_t captureWidth_ = 0;
    uint32_t captureHeight_ = 0;
};
