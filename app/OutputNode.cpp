/*
 * Copies the renderer's finished image to the window, optionally as several tiles that share one
 * presented image. On pipeline compilation it creates the layer, shaders, buffers and fences; at
 * each frame end it draws the "aux" image into an intermediate texture and copies that to the
 * tile's place in the drawable. tileIndex_ tells which tile is due, and the last one presents the
 * drawable. Progress bar drawing and an optional readback of a presented image are placed just
 * before that present.
 */
#include "app/OutputNode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "app/SettingsAccess.h"
#include "foundation/CVars.h"
#include "foundation/Log.h"
#include "gfx/Device.h"
#include "gfx/GfxTypes.h"
#include "gfx/Resources.h"
#include "gfx/framegraph/FrameGraph.h"
#include "mwRenderer/src/FullscreenPrimitive.h"

// clang-format off
#include <cstdint>
#include "app/shaders/app_output_blit_frag.h"
#include "app/shaders/app_output_blit_vert.h"
// clang-format on

using mwCommon::Logger;

namespace {

constexpr uint32_t kTriangleIndices[3] = {0, 1, 2};

// The "aux" slot: everything but the size fixed; width and height 0 take the connected image's size.
constexpr uint32_t kAuxStages = 128;

uint32_t clampedFloor(float value, uint32_t limit) {
    // Written as a negated test so that NaN also gives 0, as do zero and negative values.
    if (!(value > 0.0f)) {
        return 0;
    }
    const float f = std::floor(value);
    // The limit is tested before the cast, since converting a float too large for uint32_t is
    // undefined.
    return f >= static_cast<float>(limit) ? limit : static_cast<uint32_t>(f);
}

uint32_t clampedCeil(float value, uint32_t limit) {
    if (!(value > 0.0f)) {
        return 0;
    }
    // Rounding up lets a fractional size cover its last partly filled pixel.
    const float c = std::ceil(value);
    return c >= static_cast<float>(limit) ? limit : static_cast<uint32_t>(c);
}

// The format must hold exactly one %s, which takes detail.
void logError(const char* format, const char* detail) {
    Logger::getInstance().Log(Logger::Error, 2048, format, detail);
}

} // namespace

// Turns a viewport given as fractions of the image into whole pixels. The origin rounds down and
// the size rounds up, so neighbouring tiles leave no gap. For a 1921-pixel width, x 0.5 and width
// 0.5 give a start of 960 and a width of 961, ending exactly at the edge.
OutputTile outputTileForViewport(mwGfx::MwViewport const& viewport, uint32_t imageWidth,
                                 uint32_t imageHeight) {
    // At least 1, so that w - 1 below cannot wrap and the clamp ranges stay valid even for an
    // empty image.
    const uint32_t w = std::max(imageWidth, 1u);
    const uint32_t h = std::max(imageHeight, 1u);
    const float wf = static_cast<float>(w);
    const float hf = static_cast<float>(h);
    OutputTile tile;
    // A viewport starting at 1.0 would land one past the edge; it is moved to the last pixel,
    // where the size clamp leaves a width of 1.
    tile.x = std::min(clampedFloor(wf * viewport.x, w), w - 1);
    tile.y = std::min(clampedFloor(hf * viewport.y, h), h - 1);
    tile.width = std::clamp(clampedCeil(wf * viewport.width, w), 1u, w - tile.x);
    tile.height = std::clamp(clampedCeil(hf * viewport.height, h), 1u, h - tile.y);
    return tile;
}

// Picks one tile near the middle of each presented image. With 4 tiles it is index 1, since (1 +
// 1) % 4 equals 2; with 1 tile it is index 0, since 1 % 1 and 1 / 2 are both 0.
bool isProgressStepTile(uint32_t tileIndex, uint32_t framesPerSwap) {
    // Keeps the remainder below from dividing by zero.
    if (framesPerSwap == 0) {
        return false;
    }
    return (tileIndex + 1) % framesPerSwap == framesPerSwap / 2;
}

BenchmarkOutputNodeMetal::BenchmarkOutputNodeMetal(bool verticalSync, mwGfx::MwRect2D blitRegion)
    : viewports_{mwGfx::MwViewport{0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f}}, verticalSync_(verticalSync),
      blitRegion_(blitRegion) {
    auxiliaryNode_.getRequiredResources().push_back(mwGfx::createImageDefinition(
        "aux", kAuxStages, mwGfx::MW_ACCESS_READ, mwGfx::MW_IMAGE_USAGE_SAMPLED, mwGfx::MW_IMAGE_TYPE_2D,
        mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT, 1, 1, 0, 0, 1));
    // The auxiliary node keeps the address of this object as user data, so the object must not
    // move or be destroyed while the callbacks can still run.
    auxiliaryNode_.pipelineCompiledCallback = &BenchmarkOutputNodeMetal::pipelineCompiled;
    auxiliaryNode_.pipelineCompiledUserData = this;
    auxiliaryNode_.frameStartCallback = &BenchmarkOutputNodeMetal::frameStart;
    auxiliaryNode_.frameStartUserData = this;
    auxiliaryNode_.frameEndCallback = &BenchmarkOutputNodeMetal::frameEnd;
    auxiliaryNode_.frameEndUserData = this;
}

BenchmarkOutputNodeMetal::~BenchmarkOutputNodeMetal() {
    // A capture still in flight keeps its buffer alive through its command buffer.
    captureCommandBuffer_ = nullptr;
    captureBuffer_ = nullptr;
    progressFence_ = nullptr;
    blitFence_ = nullptr;
    // The descriptor names the intermediate texture as its attachment, so it is emptied along with
    // the other references.
    renderPass_ = mtl::RenderPassDescriptor{};
    pipelineState_ = nullptr;
    sampler_ = nullptr;
    drawable_ = nullptr;
    intermediate_ = nullptr;
    vertexBuffer_ = nullptr;
    indexBuffer_ = nullptr;
    // The device and the layer are let go after the objects that were made from them.
    device_ = nullptr;
    layer_ = nullptr;
    viewports_.clear();
    auxiliaryNode_.getRequiredResources().clear();
}

void BenchmarkOutputNodeMetal::setBenchmarkFrameViewportsPerSwap(unsigned count,
                                                                 mwGfx::MwViewport* viewports) {
    // A count of 0 would make the tile counter's remainder divide by zero; the earlier setup is
    // kept instead.
    if (count == 0 || viewports == nullptr) {
        Logger::getInstance().Log(Logger::Error, 2048,
                                  "Output node: %u viewports per presented image refused; keeping %u.", count,
                                  framesPerSwap_);
        return;
    }
    // The viewports are copied, so the caller's array need only last for this call.
    viewports_.assign(viewports, viewports + count);
    framesPerSwap_ = count;
    // Starts again at the first tile, since the old index may lie beyond the new count.
    tileIndex_ = 0;
}

void BenchmarkOutputNodeMetal::setFramesPerSwap(unsigned count) {
    if (count == 0) {
        Logger::getInstance().Log(Logger::Error, 2048,
                                  "Output node: 0 frames per presented image refused; keeping %u.",
                                  framesPerSwap_);
        return;
    }
    // The viewport list stays as it is. If count exceeds its size, the tiles past its end cover
    // the whole image in onFrameEnd.
    framesPerSwap_ = count;
    tileIndex_ = 0;
}

void BenchmarkOutputNodeMetal::initProgressBar(unsigned perLoop, unsigned firstTotal) {
    progressPerLoop_ = perLoop;
    progressFirstTotal_ = firstTotal;
    progressBar_.initialize(perLoop, firstTotal);
}

void BenchmarkOutputNodeMetal::pipelineCompiled(mwGfx::MwAuxiliaryCompiledParams params, void* user) {
    // The node's callbacks are plain functions; user is the object stored in the constructor.
    static_cast<BenchmarkOutputNodeMetal*>(user)->onPipelineCompiled(params);
}

void BenchmarkOutputNodeMetal::frameStart(mwGfx::MwFrameStartParams, void*) {
    // The blit's objects are made when the pipeline is compiled, so that a failure can stop start-up
    // before the first frame; nothing is left to build here.
}

bool BenchmarkOutputNodeMetal::frameEnd(mwGfx::MwAuxiliaryFrameEndParams params, void* user) {
    static_cast<BenchmarkOutputNodeMetal*>(user)->onFrameEnd(params);
    // The pipeline commits the command buffer.
    return false;
}

// Rebuilds what depends on the output image and may run again after a recompile. ready_ is cleared
// first and set last, so after an early return or a failure onFrameEnd encodes nothing.
void BenchmarkOutputNodeMetal::onPipelineCompiled(mwGfx::MwAuxiliaryCompiledParams const& params) {
    ready_ = false;
    drawableNeeded_ = true;
    // The old drawable belongs to the layer that is replaced below, so the next tile must ask the
    // new one.
    drawable_ = nullptr;
    const mwGfx::MwImageSlotResource slot = mwGetAuxiliaryNodeImageSlotDefinition(&auxiliaryNode_, 0);
    if (slot.view == nullptr || !slot.view->texture || slot.width == 0 || slot.height == 0 ||
        !params.device) {
        logError("Output node: %s", "the \"aux\" slot has no image, or the pipeline no device.");
        return;
    }
    // A plain pointer, not a counted reference: the slot's image must outlive its use here, and
    // the pointer is renewed at each compilation.
    auxTexture_ = slot.view->texture.get();
    auxWidth_ = slot.width;
    auxHeight_ = slot.height;

    layer_ = mtl::MetalLayer::layer();
    layer_->setDisplaySyncEnabled(verticalSync_);
    layer_->setDevice(params.device.get());
    layer_->setPixelFormat(mtl::PixelFormat::BGRA8Unorm_sRGB);
    layer_->setDrawableSize(auxWidth_, auxHeight_);
    // The drawable is the target of a blit copy and the source of the capture, not just a render
    // attachment, so the layer must allow those uses.
    layer_->setFramebufferOnly(false);
    layer_->setMaximumDrawableCount(static_cast<uint32_t>(params.framesInFlight));
    // The window the graphics layer was opened with; none presents headless.
    layer_->setWindow(g_metalGlobal != nullptr ? static_cast<GLFWwindow*>(*g_metalGlobal) : nullptr);

    device_ = params.device;
    // blitFence_ orders the copy after the draw within a frame; progressFence_ is handed to the
    // progress bar when it draws.
    blitFence_ = device_->newFence();
    progressFence_ = device_->newFence();

    const mw::CVars& cvars = *mwGfx::MarrowGlobalObject::singleton;
    progressBarEnabled_ = settings::getBool(cvars, "ProgressBar");
    // Stays true when the bar is switched off, so a disabled bar does not keep the node from
    // becoming ready.
    bool barReady = true;
    if (progressBarEnabled_) {
        mtl::Ref<mtl::CommandBuffer> commandBuffer =
            params.commandQueue ? params.commandQueue->commandBuffer() : mtl::Ref<mtl::CommandBuffer>();
        barReady =
            progressBar_.createBlitSourceTexture(settings::getIVec2(cvars, "RenderResolution"), device_.get(),
                                                 commandBuffer.get(), layer_->pixelFormat());
    }
    // createBlitObjects is the left operand, so it runs, and logs its own errors, even if the bar
    // has failed.
    ready_ = createBlitObjects() && barReady;
}

// Needs device_, layer_ and the aux size to be set already. It stops at the first failure, logs
// the cause and returns false, which leaves the node not ready.
bool BenchmarkOutputNodeMetal::createBlitObjects() {
    mtl::Device* device = device_.get();
    const mtl::PixelFormat format = layer_->pixelFormat();

    mtl::TextureDescriptor desc;
    desc.textureType = mtl::TextureType::Type2D;
    // The same format as the layer's drawables, because a texture copy converts nothing.
    desc.pixelFormat = format;
    // As large as the output image, so a tile of any size fits from the origin.
    desc.width = auxWidth_;
    desc.height = auxHeight_;
    desc.depth = 1;
    desc.mipmapLevelCount = 1;
    desc.usage = mtl::TextureUsageRenderTarget;
    // Private storage suffices, as the texture is drawn to and copied from on the GPU without CPU
    // access.
    desc.storageMode = mtl::StorageMode::Private;
    desc.allowGPUOptimizedContents = false;
    intermediate_ = device->newTexture(desc);
    if (!intermediate_) {
        logError("Output node: %s", "the intermediate texture could not be created.");
        return false;
    }

    std::string error;
    mtl::LibrarySource vertexSource;
    vertexSource.stage = mtl::ShaderStage::Vertex;
    vertexSource.spirv.assign(std::begin(app_output_blit_vert), std::end(app_output_blit_vert));
    // The vertices reach the shader as a storage buffer, which is why the pipeline below describes
    // no vertex attributes.
    vertexSource.bindings = {{0, 0, mtl::DescriptorKind::StorageBuffer, 0, 0}};
    mtl::Ref<mtl::Library> vertexLibrary = device->newLibrary(vertexSource, &error);
    if (!vertexLibrary) {
        logError("Output node: the blit's vertex shader failed: %s", error.c_str());
        return false;
    }
    mtl::LibrarySource fragmentSource;
    fragmentSource.stage = mtl::ShaderStage::Fragment;
    fragmentSource.spirv.assign(std::begin(app_output_blit_frag), std::end(app_output_blit_frag));
    fragmentSource.bindings = {{0, 1, mtl::DescriptorKind::CombinedImageSampler, 0, 0}};
    mtl::Ref<mtl::Library> fragmentLibrary = device->newLibrary(fragmentSource, &error);
    if (!fragmentLibrary) {
        logError("Output node: the blit's fragment shader failed: %s", error.c_str());
        return false;
    }

    mtl::SamplerDescriptor samplerDesc;
    // Clamping keeps linear filtering at the border from blending in texels of the opposite edge.
    samplerDesc.sAddressMode = mtl::SamplerAddressMode::ClampToEdge;
    samplerDesc.tAddressMode = mtl::SamplerAddressMode::ClampToEdge;
    samplerDesc.rAddressMode = mtl::SamplerAddressMode::ClampToEdge;
    samplerDesc.normalizedCoordinates = true;
    // Linear filtering matters when a tile is smaller than the image, since the whole image is
    // then scaled down into it.
    samplerDesc.minFilter = mtl::SamplerMinMagFilter::Linear;
    samplerDesc.magFilter = mtl::SamplerMinMagFilter::Linear;
    sampler_ = device->newSamplerState(samplerDesc);

    // The renderer's full-screen triangle as {x, y, u, v} per vertex: it covers the viewport once, with
    // the texture's top row at the top of the viewport.
    const mwRenderer::FullscreenPrimitive& triangle = mwRenderer::getPlatformSpecificFullscreenPrimitiveAtFarPlane();
    for (int v = 0; v < 3; ++v) {
        // Four floats per vertex, so vertex 2 fills elements 8 to 11. Element 2 of each source
        // vertex is passed over; the texture coordinates are elements 3 and 4.
        vertices_[v * 4 + 0] = triangle.vertices[v][0];
        vertices_[v * 4 + 1] = triangle.vertices[v][1];
        vertices_[v * 4 + 2] = triangle.vertices[v][3];
        vertices_[v * 4 + 3] = triangle.vertices[v][4];
    }
    vertexBuffer_ = device->newBuffer(vertices_, sizeof(vertices_), mtl::ResourceStorageModeShared);
    indexBuffer_ =
        device->newBuffer(kTriangleIndices, sizeof(kTriangleIndices), mtl::ResourceStorageModeShared);
    if (!sampler_ || !vertexBuffer_ || !indexBuffer_) {
        logError("Output node: %s", "the blit's sampler or buffers could not be created.");
        return false;
    }

    mtl::RenderPipelineDescriptor pipelineDesc;
    pipelineDesc.vertexFunction = vertexLibrary->newFunction(vertexSource.spirvEntryPoint);
    pipelineDesc.fragmentFunction = fragmentLibrary->newFunction(fragmentSource.spirvEntryPoint);
    // Must equal the format of the intermediate texture, which is this pipeline's render target.
    pipelineDesc.colorAttachments[0].pixelFormat = format;
    pipelineDesc.inputPrimitiveTopology = mtl::PrimitiveTopologyClass::Triangle;
    pipelineDesc.label = "Output node blit";
    pipelineState_ = device->newRenderPipelineState(pipelineDesc, &error);
    if (!pipelineState_) {
        logError("Output node: the blit's pipeline state failed: %s", error.c_str());
        return false;
    }

    renderPass_ = mtl::RenderPassDescriptor{};
    renderPass_.colorAttachments[0].texture = intermediate_;
    renderPass_.colorAttachments[0].level = 0;
    renderPass_.colorAttachments[0].slice = 0;
    // The old contents may be dropped: the triangle covers the viewport, and the copy takes no
    // pixels outside it.
    renderPass_.colorAttachments[0].loadAction = mtl::LoadAction::DontCare;
    // The result must be stored, since a separate encoder reads it afterwards.
    renderPass_.colorAttachments[0].storeAction = mtl::StoreAction::Store;
    return true;
}

// Chooses the tile for this frame, encodes it and moves on to the next. A frame that returns early
// leaves tileIndex_ unchanged, so no tile of the presented image is skipped.
void BenchmarkOutputNodeMetal::onFrameEnd(mwGfx::MwAuxiliaryFrameEndParams const& params) {
    if (!ready_ || !params.commandBuffer) {
        return;
    }
    // Outside benchmark mode, or when no viewport exists for the index, the frame covers the whole
    // output.
    OutputTile tile{0, 0, auxWidth_, auxHeight_};
    bool stepProgress = false;
    if (benchmarkMode_) {
        if (tileIndex_ < viewports_.size()) {
            tile = outputTileForViewport(viewports_[tileIndex_], auxWidth_, auxHeight_);
        }
        stepProgress = progressBarEnabled_ && isProgressStepTile(tileIndex_, framesPerSwap_);
    }
    blitToScreen(tile.x, tile.y, tile.width, tile.height, stepProgress, params.commandBuffer.get(),
                 params.waitFences, params.waitFenceCount, params.updateFences, params.updateFenceCount);
    // Advanced after the blit, because blitToScreen reads the index to recognise the first and the
    // last tile. With 4 frames per swap it runs 0, 1, 2, 3, 0.
    tileIndex_ = (tileIndex_ + 1) % framesPerSwap_;
}

// Works in two passes on the caller's command buffer: the whole aux image is scaled into the
// top-left width by height area of the intermediate texture, then that area is copied to (x, y) in
// the drawable. For a 1920 by 1080 image and its lower right quarter, it draws at 960 by 540 and
// copies to (960, 540).
void BenchmarkOutputNodeMetal::blitToScreen(unsigned x, unsigned y, unsigned width, unsigned height,
                                            bool stepProgress, mtl::CommandBuffer* commandBuffer,
                                            mwGfx::InternalMetalFence const* waitFences,
                                            uint64_t waitFenceCount,
                                            mwGfx::InternalMetalFence const* signalFences,
                                            uint64_t signalFenceCount) {
    mtl::RenderCommandEncoder* render = commandBuffer->renderCommandEncoder(renderPass_);
    for (uint64_t i = 0; i < waitFenceCount; ++i) {
        // Bit 0 of kind selects the vertex stage; without it only the fragment stage waits, and
        // vertex work may start earlier.
        const uint32_t stage =
            (waitFences[i].kind & 1u) != 0 ? mtl::RenderStageVertex : mtl::RenderStageFragment;
        render->waitForFence(waitFences[i].fence.get(), stage);
    }
    // Starts at the origin, not at (x, y); the tile's position is applied by the copy below.
    const mtl::Viewport viewport{0.0, 0.0, static_cast<double>(width), static_cast<double>(height), 0.0, 1.0};
    render->setViewports(&viewport, 1);
    render->setRenderPipelineState(pipelineState_.get());
    mtl::Buffer* vertexBuffers[1] = {vertexBuffer_.get()};
    const uint64_t offsets[1] = {0};
    render->setVertexBuffers(vertexBuffers, offsets, {0, 1});
    mtl::Texture* textures[1] = {auxTexture_};
    render->setFragmentTextures(textures, {0, 1});
    mtl::SamplerState* samplers[1] = {sampler_.get()};
    render->setFragmentSamplerStates(samplers, {0, 1});
    render->drawIndexedPrimitives(mtl::PrimitiveType::Triangle, 3, mtl::IndexType::UInt32, indexBuffer_.get(),
                                  0);
    // Signals the end of the fragment work, which the blit encoder waits for before it reads the
    // intermediate texture.
    render->updateFence(blitFence_.get(), mtl::RenderStageFragment);
    render->endEncoding();

    mtl::BlitCommandEncoder* blit = commandBuffer->blitCommandEncoder();
    blit->waitForFence(blitFence_.get());
    // One drawable serves all tiles of a presented image, so it is taken once and held between
    // frames. If none is given the flag stays set and the next tile tries again.
    if (drawableNeeded_) {
        drawable_ = layer_->nextDrawable();
        if (drawable_) {
            drawableNeeded_ = false;
        } else {
            Logger::getInstance().Log(Logger::Error, 2048, "Output node: the layer gave no drawable.");
        }
    }
    if (drawable_) {
        // The drawable has the output image's size; the tile lies inside it.
        mtl::Texture* target = drawable_->texture();
        // The comparison comes before the subtraction so that the unsigned result cannot wrap.
        // With a target 1900 wide and x at 960, a tile of 960 is cut to 940; an x beyond the
        // target gives 0 and no copy.
        const uint32_t w = std::min<uint32_t>(width, target->width() > x ? target->width() - x : 0);
        const uint32_t h = std::min<uint32_t>(height, target->height() > y ? target->height() - y : 0);
        if (w > 0 && h > 0) {
            blit->copyFromTexture(intermediate_.get(), 0, 0, {0, 0, 0}, {w, h, 1}, target, 0, 0, {x, y, 0});
        }
    }
    if (progressBarEnabled_ && tileIndex_ == 0) {
        blit->updateFence(progressFence_.get());
    } else {
        for (uint64_t i = 0; i < signalFenceCount; ++i) {
            blit->updateFence(signalFences[i].fence.get());
        }
    }
    blit->endEncoding();

    if (stepProgress) {
        progressBar_.update();
    }
    // The presented image is complete with its last tile. Without a drawable nothing is presented
    // and presentCount_ does not change.
    if (tileIndex_ + 1 == framesPerSwap_ && drawable_) {
        if (progressBarEnabled_) {
            progressBar_.draw(commandBuffer, drawable_.get(), progressFence_.get(), signalFences,
                              signalFenceCount);
        }
        // Encoded after the bar and before the present, so the copy holds what is shown, including
        // the bar.
        capturePresent(commandBuffer);
        commandBuffer->presentDrawable(drawable_.get());
        // Raised after capturePresent, which compares the requested index with the count of
        // earlier presents.
        ++presentCount_;
        // Once handed over for presenting, the drawable must not be written again; the next tile
        // asks for a new one.
        drawable_ = nullptr;
        drawableNeeded_ = true;
    }
}

// Arms a copy of one later present and discards the result of an earlier request. An index that
// has already gone by does not match again, so readPresentedImage then keeps returning false.
void BenchmarkOutputNodeMetal::requestPresentedImage(uint64_t presentIndex) {
    captureRequested_ = true;
    captureIndex_ = presentIndex;
    captureEncoded_ = false;
    captureCommandBuffer_ = nullptr;
}

// Encodes the copy of the drawable into a CPU-readable buffer when the requested present is due.
// It relies on the caller having a drawable.
void BenchmarkOutputNodeMetal::capturePresent(mtl::CommandBuffer* commandBuffer) {
    if (!captureRequested_ || captureIndex_ != presentCount_) {
        return;
    }
    mtl::Texture* source = drawable_->texture();
    const uint32_t w = source->width();
    const uint32_t h = source->height();
    // Widened before multiplying so that large images do not overflow 32 bits. Four bytes per
    // pixel make 8294400 for 1920 by 1080.
    const uint64_t bytes = uint64_t(w) * h * 4;
    // A buffer that is already large enough is used again, so it can be longer than the image it
    // holds.
    if (!captureBuffer_ || captureBuffer_->length() < bytes) {
        captureBuffer_ = device_->newBuffer(bytes, mtl::ResourceStorageModeShared);
    }
    if (!captureBuffer_) {
        Logger::getInstance().Log(Logger::Error, 2048,
                                  "Output node: no buffer for the presented image copy.");
        // The request is dropped, and the present itself goes on without a copy.
        captureRequested_ = false;
        return;
    }
    mtl::BlitCommandEncoder* blit = commandBuffer->blitCommandEncoder();
    // Rows are packed without padding, w * 4 bytes each, which readPresentedImage relies on when
    // it copies them as one run.
    blit->copyFromTexture(source, 0, 0, {0, 0, 0}, {w, h, 1}, captureBuffer_.get(), 0, uint64_t(w) * 4,
                          bytes);
    blit->endEncoding();
    captureWidth_ = w;
    captureHeight_ = h;
    // Kept so that readPresentedImage can wait for exactly the work that fills the buffer.
    captureCommandBuffer_ = commandBuffer;
    captureEncoded_ = true;
    captureRequested_ = false;
}

// Blocks until the captured frame has finished on the GPU, then copies its pixels out. On false
// the three output arguments are left untouched.
bool BenchmarkOutputNodeMetal::readPresentedImage(std::vector<uint8_t>& pixels, uint32_t& width,
                                                  uint32_t& height) {
    if (!captureEncoded_ || !captureCommandBuffer_ || !captureBuffer_) {
        return false;
    }
    // Waiting for a command buffer that was never committed would not return.
    const mtl::CommandBufferStatus status = captureCommandBuffer_->status();
    // Both states come before the commit, so the caller may simply try again after the frame has
    // been committed.
    if (status == mtl::CommandBufferStatus::NotEnqueued || status == mtl::CommandBufferStatus::Enqueued) {
        return false;
    }
    captureCommandBuffer_->waitUntilCompleted();
    // Waiting also ends when the command buffer fails, so the status is checked again before the
    // contents are used.
    if (captureCommandBuffer_->status() != mtl::CommandBufferStatus::Completed) {
        Logger::getInstance().Log(Logger::Error, 2048, "Output node: the presented image's frame failed: %s",
                                  captureCommandBuffer_->error().c_str());
        return false;
    }
    width = captureWidth_;
    height = captureHeight_;
    const auto* data = static_cast<const uint8_t*>(captureBuffer_->contents());
    // Takes the size from the captured image and not from the buffer's length, which may be
    // greater. The bytes stay in the layer's BGRA order.
    pixels.assign(data, data + uint64_t(width) * height * 4);
    return true;
}
