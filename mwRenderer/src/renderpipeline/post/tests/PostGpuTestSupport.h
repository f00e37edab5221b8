#pragma once

// Shared pieces of the post-processing device tests (lavapipe, validation on): the colour routines'
// effects written by the content tool into a small scene file of the test's own and loaded by the asset
// loader, textures made from the test's texels, a source routine that draws a known image, a pipeline that
// chains routines by their Color connections, and the read-back of a routine's output in linear values.

#include "content/lib/PostEffects.h"
#include "gfx/RenderNode.h"
#include "mwRenderer/src/ResourcePool.h"
#include "mwRenderer/src/Texture.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/RenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/post/PostProcessRoutine.h"
#include "mwRenderer/src/renderpipeline/tests/PipelineGpuTestSupport.h"
#include "src/loader/tests/support/LoadedScene.h"

#include <glm/gtc/packing.hpp>
#include <glm/vec4.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace postgputest {

using mwRenderer::SharedPtr;

// The colour routines' effects, from a scene file holding only them, kept until the loader is dropped.
class PostEffectFile {
public:
    bool load(mwRenderer::RenderResourceManager& manager, std::string& error) {
        mw::QarScene scene;
        if (!mwContent::appendColorPostEffects(scene, MW_CONTENT_SHADER_DIR, error)) {
            return false;
        }
        return file_.load(scene, "post_effects", manager, error);
    }
    void release() { file_.release(); }

private:
    loadertest::LoadedScene file_;
};

// A sampled 2D (depth 1) or 3D texture of the given texels, in a pool of the manager's.
inline SharedPtr<mwRenderer::Texture> makeTexture(mwRenderer::RenderResourceManager& manager,
                                                  char const* name, mwGfx::MwImageType type, std::uint32_t w,
                                                  std::uint32_t h, std::uint32_t d, mwGfx::MwFormat format,
                                                  std::vector<std::uint8_t> const& texels) {
    mwRenderer::ResourcePool* pool = manager.createResourcePool(true); // goes with its texture
    SharedPtr<mwRenderer::Texture> texture = pool->createTexture(
        type, w, h, d, format, 1, 1, name, mwGfx::MW_IMAGE_USAGE_SAMPLED | mwGfx::MW_IMAGE_USAGE_UPLOAD);
    pool->allocate();
    mwGfx::TexelData const data(texels.data(), texels.size(), w, h, d, format);
    mwGfx::TexelData const* const list[1] = {&data};
    texture->upload(list);
    return texture;
}

// RGBA16 float texels of linear colours.
inline std::vector<std::uint8_t> halfTexels(std::vector<glm::vec4> const& colors) {
    std::vector<std::uint8_t> bytes;
    for (glm::vec4 const& c : colors) {
        for (int k = 0; k < 4; ++k) {
            std::uint16_t const h = glm::packHalf1x16(c[k]);
            bytes.push_back(std::uint8_t(h & 0xff));
            bytes.push_back(std::uint8_t(h >> 8));
        }
    }
    return bytes;
}

// Draws a texture of the test's, texel for texel, as the Color of the chain's start.
class SourceRoutine final : public mwRenderer::PostProcessRoutine {
public:
    static char const* const s_routineID;
    SourceRoutine(mwGfx::MwFormat format, mwRenderer::Texture* image)
        : PostProcessRoutine(format), image_(image) {}
    char const* getID() const override { return s_routineID; }
    FullscreenPass pass;

protected:
    void createPasses() override {
        PassShape shape;
        shape.name = "Source";
        shape.width = getRenderWidth();
        shape.height = getRenderHeight();
        shape.inputCount = 0;
        createPass(pass, shape);
        addOutputSlot(mwRenderer::RenderRoutineDependencySemantic::Color, 0, pass, kRenderTargetSlot);
    }
    void bindPasses() override {
        bindPassExplicit(pass, "textureToTexture", {},
                         {textureImage(image_, 0, utility_->getSamplerPointClamp())});
    }

private:
    mwRenderer::Texture* image_;
};
inline char const* const SourceRoutine::s_routineID = "SourceRoutine";

// One stage per routine, in order, each routine's Color feeding the next one's.
class ChainPipeline final : public mwRenderer::RenderPipelineBase {
public:
    ChainPipeline(std::uint32_t width, std::uint32_t height, std::vector<mwRenderer::RenderRoutine*> routines)
        : RenderPipelineBase(width, height), routines_(std::move(routines)) {}

    void initializePipelineStages() override {
        for (std::size_t i = 0; i < routines_.size(); ++i) {
            addPipelineStageGroup(std::string(routines_[i]->getID()) + " stage", routines_[i]);
        }
        for (std::size_t i = 1; i < routines_.size(); ++i) {
            defineDependency(routines_[i - 1], mwRenderer::RenderRoutineDependencySemantic::Color,
                             routines_[i], mwRenderer::RenderRoutineDependencySemantic::Color);
        }
    }

    // The render target behind the last routine's Color output.
    mtl::Texture* outputTexture() const {
        mwRenderer::RenderRoutineOutput const out =
            routines_.back()->getOutput({mwRenderer::RenderRoutineDependencySemantic::Color, 0});
        if (out.empty()) {
            return nullptr;
        }
        return mwGetRenderNodeImageSlotDefinition(out[0].getNode().getRender(), out[0].getSlot())
            .view->texture.get();
    }

private:
    std::vector<mwRenderer::RenderRoutine*> routines_;
};

inline float srgbToLinear(float c) {
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}
inline float linearToSrgb(float c) {
    c = std::fmin(std::fmax(c, 0.0f), 1.0f);
    return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}
// The byte an sRGB target stores for a linear value.
inline int srgbByte(float linear) {
    return int(std::lround(linearToSrgb(linear) * 255.0f));
}

// A read-back BGRA8 sRGB image.
struct SrgbImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgra;

    // Stored byte of channel c (0 red, 1 green, 2 blue).
    int byte(std::uint32_t x, std::uint32_t y, int c) const {
        return bgra[(std::size_t(y) * width + x) * 4 + std::size_t(2 - c)];
    }
    float linear(std::uint32_t x, std::uint32_t y, int c) const {
        return srgbToLinear(byte(x, y, c) / 255.0f);
    }
};

inline SrgbImage readSrgb(mtl::Device* device, mtl::Texture* texture) {
    SrgbImage image;
    image.width = std::uint32_t(texture->width());
    image.height = std::uint32_t(texture->height());
    image.bgra = gfxtest::readTexture(device, texture, 0, 0);
    return image;
}

} // namespace postgputest
