// Render passes: clears, orientation and culling, textured draws, descriptor sets.
#include <chrono>

#include "platform/metal/metal_test_color_frag.h"
#include "platform/metal/metal_test_color_vert.h"
#include "platform/metal/metal_test_depth_vert.h"
#include "platform/metal/metal_test_textured_frag.h"
#include "platform/metal/metal_test_tinted_array_frag.h"
#include "platform/metal/metal_test_textured_vert.h"
#include "platform/metal/metal_test_tinted_frag.h"
#include "support/MetalTestSupport.h"
#include "testing/LogCapture.h"

using namespace mtl;
using mtltest::device;
using mtltest::queue;

namespace {

constexpr uint32_t kSize = 16;
constexpr uint32_t kVertexBufferIndex = 2; // vertex buffers sit above the shader's own buffers

struct ColorVertex {
    float x, y;
    float r, g, b, a;
};

Ref<RenderPipelineState> colorPipeline(const Ref<Library>& frag, PixelFormat format = PixelFormat::RGBA8Unorm,
                                       PrimitiveTopologyClass topology = PrimitiveTopologyClass::Triangle) {
    Ref<Library> vs = mtltest::library(metal_test_color_vert, ShaderStage::Vertex);
    RenderPipelineDescriptor d;
    d.vertexFunction = vs->newFunction("main0");
    d.fragmentFunction = frag->newFunction("main0");
    d.vertexDescriptor.attributes[0] = {VertexFormat::Float2, 0, kVertexBufferIndex};
    d.vertexDescriptor.attributes[1] = {VertexFormat::Float4, 8, kVertexBufferIndex};
    d.vertexDescriptor.layouts[kVertexBufferIndex].stride = sizeof(ColorVertex);
    d.colorAttachments[0].pixelFormat = format;
    d.inputPrimitiveTopology = topology;
    std::string error;
    Ref<RenderPipelineState> p = device()->newRenderPipelineState(d, &error);
    EXPECT_TRUE(p) << error;
    return p;
}

Ref<Buffer> bytes(const void* data, size_t size) {
    return device()->newBuffer(data, size, ResourceStorageModeShared);
}

uint32_t pixel(const std::vector<uint8_t>& img, uint32_t x, uint32_t y, uint32_t w = kSize) {
    uint32_t v;
    std::memcpy(&v, &img[(size_t(y) * w + x) * 4], 4);
    return v;
}

constexpr uint32_t kRed = 0xFF0000FFu; // RGBA8 bytes read as little-endian u32
constexpr uint32_t kGreen = 0xFF00FF00u;
constexpr uint32_t kBlue = 0xFFFF0000u;

// The pipeline whose fragment stage multiplies by a tint in set 1, binding 0 (fragment buffer 3), and a
// white quad over the whole target.
struct TintedQuad {
    Ref<RenderPipelineState> pipe;
    Ref<Buffer> vertices, indices;
};

TintedQuad tintedQuad() {
    Ref<Library> fs = mtltest::library(metal_test_tinted_frag, ShaderStage::Fragment,
                                       {{1, 0, DescriptorKind::UniformBuffer, 3, 0, 1, 16}});
    const ColorVertex quad[4] = {
        {-1, -1, 1, 1, 1, 1}, {1, -1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}, {-1, 1, 1, 1, 1, 1}};
    const uint32_t idx[6] = {0, 1, 2, 0, 2, 3};
    return {colorPipeline(fs), bytes(quad, sizeof quad), bytes(idx, sizeof idx)};
}

RenderPassDescriptor clearPass(const Ref<Texture>& target, ClearColor c = {0, 0, 1, 1}) {
    RenderPassDescriptor rp;
    rp.colorAttachments[0].texture = target;
    rp.colorAttachments[0].loadAction = LoadAction::Clear;
    rp.colorAttachments[0].clearColor = c;
    return rp;
}

} // namespace

TEST(MetalRender, ClearAndReadBack) {
    Ref<Texture> t = mtltest::renderTarget(kSize, kSize);
    Ref<CommandBuffer> cb = queue()->commandBuffer();
    RenderCommandEncoder* enc = cb->renderCommandEncoder(clearPass(t, {1, 0, 0, 1}));
    ASSERT_NE(enc, nullptr);
    enc->endEncoding();
    cb->commit();
    std::vector<uint8_t> img = mtltest::readTexture(t.get());
    for (uint32_t y = 0; y < kSize; ++y)
        for (uint32_t x = 0; x < kSize; ++x)
            ASSERT_EQ(pixel(img, x, y), kRed) << x << "," << y;
}

TEST(MetalRender, IntegerClearKeepsComponentType) {
    // A clear colour of 1 on an unsigned-integer target is the integer 1, not the bits of 1.0f.
    Ref<Texture> t = mtltest::renderTarget(4, 4, PixelFormat::RGBA8Uint);
    ASSERT_TRUE(t);
    Ref<CommandBuffer> cb = queue()->commandBuffer();
    cb->renderCommandEncoder(clearPass(t, {1, 2, 3, 200}))->endEncoding();
    cb->commit();
    std::vector<uint8_t> img = mtltest::readTexture(t.get());
    EXPECT_EQ(img[0], 1);
    EXPECT_EQ(img[1], 2);
    EXPECT_EQ(img[2], 3);
    EXPECT_EQ(img[3], 200);
}

TEST(MetalRender, TriangleOrientationAndCulling) {
    Ref<Library> fs = mtltest::library(metal_test_color_frag, ShaderStage::Fragment);
    Ref<RenderPipelineState> pipe = colorPipeline(fs);
    ASSERT_TRUE(pipe);
    // Counter-clockwise in NDC (y up), covering the upper half of the target.
    const ColorVertex ccw[3] = {{-1, 0, 1, 0, 0, 1}, {1, 0, 1, 0, 0, 1}, {0, 1, 1, 0, 0, 1}};
    const uint32_t ccwIdx[3] = {0, 1, 2}, cwIdx[3] = {0, 2, 1};
    Ref<Buffer> vb = bytes(ccw, sizeof ccw);
    Ref<Buffer> ibCcw = bytes(ccwIdx, sizeof ccwIdx), ibCw = bytes(cwIdx, sizeof cwIdx);
    struct Case {
        const char* name;
        Buffer* indices;
        Winding front;
        CullMode cull;
        bool visible;
    };
    const Case cases[] = {
        {"ccw front, back culled", ibCcw.get(), Winding::CounterClockwise, CullMode::Back, true},
        {"ccw drawn as back face", ibCcw.get(), Winding::Clockwise, CullMode::Back, false},
        {"cw against ccw front", ibCw.get(), Winding::CounterClockwise, CullMode::Back, false},
        {"cw with clockwise front", ibCw.get(), Winding::Clockwise, CullMode::Back, true},
        {"no culling", ibCw.get(), Winding::CounterClockwise, CullMode::None, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<Texture> t = mtltest::renderTarget(kSize, kSize);
        Ref<CommandBuffer> cb = queue()->commandBuffer();
        RenderCommandEncoder* enc = cb->renderCommandEncoder(clearPass(t));
        enc->setRenderPipelineState(pipe.get());
        enc->setFrontFacingWinding(c.front);
        enc->setCullMode(c.cull);
        Buffer* vbs[1] = {vb.get()};
        uint64_t offs[1] = {0};
        enc->setVertexBuffers(vbs, offs, {kVertexBufferIndex, 1});
        enc->drawIndexedPrimitives(PrimitiveType::Triangle, 3, IndexType::UInt32, c.indices, 0);
        enc->endEncoding();
        cb->commit();
        std::vector<uint8_t> img = mtltest::readTexture(t.get());
        EXPECT_EQ(pixel(img, kSize / 2, 2), c.visible ? kRed : kBlue); // near the top edge
        EXPECT_EQ(pixel(img, kSize / 2, kSize - 2), kBlue);            // the lower half is never drawn
    }
}

// A line pipeline is warmed up and drawn with lines; the validation layer fails the test if the
// warm-up draws it with triangles.
TEST(MetalRender, LinePipelineDrawsLines) {
    Ref<Library> fs = mtltest::library(metal_test_color_frag, ShaderStage::Fragment);
    Ref<RenderPipelineState> pipe = colorPipeline(fs, PixelFormat::RGBA8Unorm, PrimitiveTopologyClass::Line);
    ASSERT_TRUE(pipe);
    // One horizontal line through the middle row of the target.
    const float y = 1.0f / kSize;
    const ColorVertex line[2] = {{-1, y, 1, 0, 0, 1}, {1, y, 1, 0, 0, 1}};
    const uint32_t idx[2] = {0, 1};
    Ref<Buffer> vb = bytes(line, sizeof line);
    Ref<Buffer> ib = bytes(idx, sizeof idx);
    Ref<Texture> t = mtltest::renderTarget(kSize, kSize);
    Ref<CommandBuffer> cb = queue()->commandBuffer();
    RenderCommandEncoder* enc = cb->renderCommandEncoder(clearPass(t));
    enc->setRenderPipelineState(pipe.get());
    Buffer* vbs[1] = {vb.get()};
    uint64_t offs[1] = {0};
    enc->setVertexBuffers(vbs, offs, {kVertexBufferIndex, 1});
    enc->drawIndexedPrimitives(PrimitiveType::Line, 2, IndexType::UInt32, ib.get(), 0);
    enc->endEncoding();
    cb->commit();
    std::vector<uint8_t> img = mtltest::readTexture(t.get());
    int redRows = 0;
    for (uint32_t row = 0; row < kSize; ++row)
        redRows += pixel(img, kSize / 2, row) == kRed ? 1 : 0;
    EXPECT_EQ(redRows, 1);
    EXPECT_EQ(pixel(img, kSize / 2, 1), kBlue);
    EXPECT_EQ(pixel(img, kSize / 2, kSize - 2), kBlue);
}

TEST(MetalRender, ViewportAndScissorUseTopLeftOrigin) {
    Ref<Library> fs = mtltest::library(metal_test_color_frag, ShaderStage::Fragment);
    Ref<RenderPipelineState> pipe = colorPipeline(fs);
    const ColorVertex quad[4] = {
        {-1, -1, 0, 1, 0, 1}, {1, -1, 0, 1, 0, 1}, {1, 1, 0, 1, 0, 1}, {-1, 1, 0, 1, 0, 1}};
    const uint32_t idx[6] = {0, 1, 2, 0, 2, 3};
    Ref<Buffer> vb = bytes(quad, sizeof quad), ib = bytes(idx, sizeof idx);
    Ref<Texture> t = mtltest::renderTarget(kSize, kSize);
    Ref<CommandBuffer> cb = queue()->commandBuffer();
    RenderCommandEncoder* enc = cb->renderCommandEncoder(clearPass(t));
    enc->setRenderPipelineState(pipe.get());
    Buffer* vbs[1] = {vb.get()};
    enc->setVertexBuffers(vbs, nullptr, {kVertexBufferIndex, 1});
    Viewport vp{0, 0, kSize / 2.0, kSize / 2.0, 0, 1}; // top-left quarter
    enc->setViewports(&vp, 1);
    ScissorRect sc{-4, 0, kSize, kSize / 4}; // negative origin is clamped; keeps the top 4 rows
    enc->setScissorRects(&sc, 1);
    enc->drawIndexedPrimitives(PrimitiveType::Triangle, 6, IndexType::UInt32, ib.get(), 0);
    enc->endEncoding();
    cb->commit();
    std::vector<uint8_t> img = mtltest::readTexture(t.get());
    EXPECT_EQ(pixel(img, 1, 1), kGreen);
    EXPECT_EQ(pixel(img, 6, 3), kGreen);
    EXPECT_EQ(pixel(img, 1, 5), kBlue);  // below the scissor
    EXPECT_EQ(pixel(img, 10, 1), kBlue); // right of the viewport
}

TEST(MetalRender, TexturedDrawSeesWholeTexture) {
    // Level 0 red, level 1 green: the binding covers every level, so an explicit LOD selects it.
    TextureDescriptor td;
    td.width = 4;
    td.height = 4;
    td.mipmapLevelCount = 2;
    Ref<Texture> tex = device()->newTexture(td);
    std::vector<uint32_t> level0(16, kRed), level1(4, kGreen);
    Ref<Buffer> up0 = bytes(level0.data(), 64), up1 = bytes(level1.data(), 16);
    {
        Ref<CommandBuffer> cb = queue()->commandBuffer();
        BlitCommandEncoder* b = cb->blitCommandEncoder();
        b->copyFromBuffer(up0.get(), 0, 16, 64, {4, 4, 1}, tex.get(), 0, 0, {0, 0, 0});
        b->copyFromBuffer(up1.get(), 0, 8, 16, {2, 2, 1}, tex.get(), 0, 1, {0, 0, 0});
        b->endEncoding();
        cb->commit();
    }
    Ref<Library> vs = mtltest::library(metal_test_textured_vert, ShaderStage::Vertex);
    Ref<Library> fs = mtltest::library(
        metal_test_textured_frag, ShaderStage::Fragment,
        {{0, 0, DescriptorKind::CombinedImageSampler, 0, 0}, {0, 1, DescriptorKind::UniformBuffer, 0, 0}});
    RenderPipelineDescriptor d;
    d.vertexFunction = vs->newFunction("main0");
    d.fragmentFunction = fs->newFunction("main");
    d.vertexDescriptor.attributes[0] = {VertexFormat::Float2, 0, 1};
    d.vertexDescriptor.attributes[1] = {VertexFormat::Float2, 8, 1};
    d.vertexDescriptor.layouts[1].stride = 16;
    d.colorAttachments[0].pixelFormat = PixelFormat::RGBA8Unorm;
    std::string error;
    Ref<RenderPipelineState> pipe = device()->newRenderPipelineState(d, &error);
    ASSERT_TRUE(pipe) << error;
    std::printf("warm-up draw at pipeline creation: %.2f ms\n", pipe->warmUpMilliseconds());

    const float quad[16] = {-1, -1, 0, 1, 1, -1, 1, 1, 1, 1, 1, 0, -1, 1, 0, 0};
    const uint32_t idx[6] = {0, 1, 2, 0, 2, 3};
    Ref<Buffer> vb = bytes(quad, sizeof quad), ib = bytes(idx, sizeof idx);
    // A sampler whose compare function is "always" reads like a plain one (shaders compare by hand).
    for (CompareFunction compare : {CompareFunction::Never, CompareFunction::Always})
        for (float lod : {0.0f, 1.0f}) {
            SCOPED_TRACE(lod);
            SCOPED_TRACE(uint32_t(compare));
            SamplerDescriptor sd;
            sd.mipFilter = SamplerMipFilter::Nearest;
            sd.compareFunction = compare;
            Ref<SamplerState> sampler = device()->newSamplerState(sd);
            float params[4] = {lod, 0, 0, 0};
            Ref<Buffer> ub = bytes(params, sizeof params);
            Ref<Texture> t = mtltest::renderTarget(kSize, kSize);
            Ref<CommandBuffer> cb = queue()->commandBuffer();
            RenderCommandEncoder* enc = cb->renderCommandEncoder(clearPass(t));
            enc->setRenderPipelineState(pipe.get());
            Buffer* vbs[1] = {vb.get()};
            enc->setVertexBuffers(vbs, nullptr, {1, 1});
            Buffer* fbs[1] = {ub.get()};
            enc->setFragmentBuffers(fbs, nullptr, {0, 1});
            Texture* texs[1] = {tex.get()};
            enc->setFragmentTextures(texs, {0, 1});
            SamplerState* samps[1] = {sampler.get()};
            enc->setFragmentSamplerStates(samps, {0, 1});
            auto start = std::chrono::steady_clock::now();
            enc->drawIndexedPrimitives(PrimitiveType::Triangle, 6, IndexType::UInt32, ib.get(), 0);
            enc->endEncoding();
            cb->commit();
            cb->waitUntilCompleted();
            double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            std::printf("first draw after creation (lod %.0f): %.2f ms\n", lod, ms);
            std::vector<uint8_t> img = mtltest::readTexture(t.get());
            EXPECT_EQ(pixel(img, 3, 3), lod == 0 ? kRed : kGreen);
        }
}

TEST(MetalRender, SecondDescriptorSetAndBufferOffset) {
    const TintedQuad q = tintedQuad();
    ASSERT_TRUE(q.pipe);
    RenderPipelineState* pipe = q.pipe.get();
    Buffer *vb = q.vertices.get(), *ib = q.indices.get();
    // Two tints 256 bytes apart; the bound offset picks the second.
    Ref<Buffer> ub = device()->newBuffer(512, ResourceStorageModeShared);
    float* u = static_cast<float*>(ub->contents());
    u[0] = 1, u[1] = 0, u[2] = 0, u[3] = 1;
    u[64] = 0, u[65] = 1, u[66] = 0, u[67] = 1;
    Ref<Texture> t = mtltest::renderTarget(kSize, kSize);
    Ref<CommandBuffer> cb = queue()->commandBuffer();
    RenderCommandEncoder* enc = cb->renderCommandEncoder(clearPass(t));
    enc->setRenderPipelineState(pipe);
    Buffer* vbs[1] = {vb};
    enc->setVertexBuffers(vbs, nullptr, {kVertexBufferIndex, 1});
    Buffer* fbs[1] = {ub.get()};
    uint64_t off[1] = {256};
    enc->setFragmentBuffers(fbs, off, {3, 1});
    enc->drawIndexedPrimitives(PrimitiveType::Triangle, 6, IndexType::UInt32, ib, 0);
    enc->endEncoding();
    cb->commit();
    std::vector<uint8_t> img = mtltest::readTexture(t.get());
    EXPECT_EQ(pixel(img, 5, 5), kGreen);
}

TEST(MetalRender, RejectsMultisampledPipeline) {
    Ref<Library> vs = mtltest::library(metal_test_color_vert, ShaderStage::Vertex);
    RenderPipelineDescriptor d;
    d.vertexFunction = vs->newFunction("main0");
    d.colorAttachments[0].pixelFormat = PixelFormat::RGBA8Unorm;
    d.rasterSampleCount = 4;
    std::string error;
    EXPECT_FALSE(device()->newRenderPipelineState(d, &error));
    EXPECT_NE(error.find("sample count"), std::string::npos) << error;
    EXPECT_FALSE(vs->newFunction("other"));
}

TEST(MetalRender, DepthTestKeepsNearestWhateverTheOrder) {
    // Depth runs 0 (near) to 1 (far); the red quad at 0.25 must hide the green one at 0.75.
    Ref<Library> vs = mtltest::library(metal_test_depth_vert, ShaderStage::Vertex);
    Ref<Library> fs = mtltest::library(metal_test_color_frag, ShaderStage::Fragment);
    RenderPipelineDescriptor d;
    d.vertexFunction = vs->newFunction("main0");
    d.fragmentFunction = fs->newFunction("main0");
    d.vertexDescriptor.attributes[0] = {VertexFormat::Float3, 0, 0};
    d.vertexDescriptor.attributes[1] = {VertexFormat::Float4, 12, 0};
    d.vertexDescriptor.layouts[0].stride = 28;
    d.colorAttachments[0].pixelFormat = PixelFormat::RGBA8Unorm;
    d.depthAttachmentPixelFormat = PixelFormat::Depth32Float;
    std::string error;
    Ref<RenderPipelineState> pipe = device()->newRenderPipelineState(d, &error);
    ASSERT_TRUE(pipe) << error;
    auto quad = [&](float z, float r, float g) {
        std::vector<float> v;
        for (auto [x, y] : {std::pair{-1.f, -1.f}, {1.f, -1.f}, {1.f, 1.f}, {-1.f, 1.f}})
            v.insert(v.end(), {x, y, z, r, g, 0, 1});
        return bytes(v.data(), v.size() * 4);
    };
    Ref<Buffer> nearQuad = quad(0.25f, 1, 0), farQuad = quad(0.75f, 0, 1);
    const uint32_t idx[6] = {0, 1, 2, 0, 2, 3};
    Ref<Buffer> ib = bytes(idx, sizeof idx);
    DepthStencilDescriptor dsd;
    dsd.depthCompareFunction = CompareFunction::Less;
    dsd.depthWriteEnabled = true;
    Ref<DepthStencilState> ds = device()->newDepthStencilState(dsd);
    TextureDescriptor td;
    td.pixelFormat = PixelFormat::Depth32Float;
    td.width = td.height = kSize;
    td.usage = TextureUsageRenderTarget;
    for (bool nearFirst : {true, false}) {
        SCOPED_TRACE(nearFirst);
        Ref<Texture> t = mtltest::renderTarget(kSize, kSize);
        Ref<Texture> depth = device()->newTexture(td);
        ASSERT_TRUE(depth);
        RenderPassDescriptor rp = clearPass(t);
        rp.depthAttachment.texture = depth;
        rp.depthAttachment.loadAction = LoadAction::Clear;
        rp.depthAttachment.clearDepth = 1.0;
        Ref<CommandBuffer> cb = queue()->commandBuffer();
        RenderCommandEncoder* enc = cb->renderCommandEncoder(rp);
        enc->setRenderPipelineState(pipe.get());
        enc->setDepthStencilState(ds.get());
        for (Buffer* q : nearFirst ? std::vector<Buffer*>{nearQuad.get(), farQuad.get()}
                                   : std::vector<Buffer*>{farQuad.get(), nearQuad.get()}) {
            enc->setVertexBuffers(&q, nullptr, {0, 1});
            enc->drawIndexedPrimitives(PrimitiveType::Triangle, 6, IndexType::UInt32, ib.get(), 0);
        }
        enc->endEncoding();
        cb->commit();
        std::vector<uint8_t> img = mtltest::readTexture(t.get());
        EXPECT_EQ(pixel(img, 7, 7), kRed);
    }
}

// A draw whose pipeline reads a resource that is not bound, or a buffer it cannot use as bound, is
// skipped, rather than run over a descriptor that was never written or with an offset or range moved
// into the buffer (validation fails the test then), with a message naming it once per pipeline: the same
// draw again, as the next frame would make it, is skipped without one. Both are counted, and the next
// draw that has what it reads still draws (the right half of the target).
TEST(MetalRender, DrawWithoutUsableBindingsIsSkippedAndCounted) {
    const uint64_t align = device()->limits().minUniformBufferOffsetAlignment;
    ASSERT_GT(align, 1u) << "the misaligned case needs an alignment above 1";
    const float green[4] = {0, 1, 0, 1};
    constexpr uint64_t kTintBytes = sizeof green; // what the shader's block reads
    constexpr uint64_t kQuadBytes = 4 * sizeof(ColorVertex);
    struct Case {
        const char* name;
        bool vertexBuffer;
        uint64_t vertexOffset;
        uint64_t tintBufferBytes; // 0: no tint buffer
        uint64_t tintOffset;
        bool arrayBinding;
        std::string message; // empty: the draw runs
    };
    const Case cases[] = {
        {"tint buffer missing", true, 0, 0, 0, false,
         "[ERROR] Marrow: draw skipped: no buffer at index 3 for binding (1, 0)"},
        {"vertex buffer missing", false, 0, 256, 0, false,
         "[ERROR] Marrow: draw skipped: no vertex buffer at index 2"},
        {"vertex offset past the buffer", true, kQuadBytes, 256, 0, false,
         "[ERROR] Marrow: draw skipped: offset 96 is outside the 96-byte vertex buffer at index 2"},
        {"offset past the buffer", true, 0, 256, 256, false,
         "[ERROR] Marrow: draw skipped: offset 256 is outside the 256-byte buffer at index 3 for binding "
         "(1, 0)"},
        {"range past the buffer", true, 0, 264, 256, false,
         "[ERROR] Marrow: draw skipped: binding (1, 0) reads 16 bytes from offset 256 of the 264-byte buffer at "
         "index 3"},
        {"misaligned offset", true, 0, 512, align / 2, false,
         "[ERROR] Marrow: draw skipped: offset " + std::to_string(align / 2) +
             " of the buffer at index 3 for binding (1, 0) is not a multiple of the device's " +
             std::to_string(align) + "-byte alignment"},
        {"array binding", true, 0, 256, 0, true,
         "[ERROR] Marrow: draw skipped: binding (1, 0) is an array of 2; only one element can be written"},
        {"everything bound", true, 0, 256, 0, false, ""},
    };
    const TintedQuad good = tintedQuad();
    ASSERT_TRUE(good.pipe);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TintedQuad q = tintedQuad();
        ASSERT_TRUE(q.pipe);
        Ref<RenderPipelineState> pipe = q.pipe;
        if (c.arrayBinding) {
            pipe =
                colorPipeline(mtltest::library(metal_test_tinted_array_frag, ShaderStage::Fragment,
                                               {{1, 0, DescriptorKind::UniformBuffer, 3, 0, 2, kTintBytes}}));
            ASSERT_TRUE(pipe);
        }
        Ref<Buffer> tint;
        if (c.tintBufferBytes != 0) {
            tint = device()->newBuffer(c.tintBufferBytes, ResourceStorageModeShared);
            std::memset(tint->contents(), 0, c.tintBufferBytes);
            if (c.tintOffset + kTintBytes <= c.tintBufferBytes)
                std::memcpy(static_cast<uint8_t*>(tint->contents()) + c.tintOffset, green, sizeof green);
        }
        Ref<Texture> t = mtltest::renderTarget(kSize, kSize);
        Ref<CommandBuffer> cb = queue()->commandBuffer();
        RenderCommandEncoder* enc = cb->renderCommandEncoder(clearPass(t));
        enc->setRenderPipelineState(pipe.get());
        Buffer* vbs[1] = {c.vertexBuffer ? q.vertices.get() : nullptr};
        uint64_t voff[1] = {c.vertexOffset};
        enc->setVertexBuffers(vbs, voff, {kVertexBufferIndex, 1});
        Buffer* fbs[1] = {tint.get()};
        uint64_t off[1] = {c.tintOffset};
        enc->setFragmentBuffers(fbs, off, {3, 1});
        const uint64_t skippedBefore = skippedWorkCount();
        std::vector<std::string> expected;
        if (!c.message.empty())
            expected.push_back(c.message);
        LogCapture log;
        enc->drawIndexedPrimitives(PrimitiveType::Triangle, 6, IndexType::UInt32, q.indices.get(), 0);
        EXPECT_EQ(log.messages(), expected);
        log.clear();
        enc->drawIndexedPrimitives(PrimitiveType::Triangle, 6, IndexType::UInt32, q.indices.get(), 0);
        EXPECT_EQ(log.messages(), std::vector<std::string>{}) << "the second draw";
        EXPECT_EQ(skippedWorkCount() - skippedBefore, c.message.empty() ? 0u : 2u);
        // A draw with everything it reads, over the right half only.
        Ref<Buffer> goodTint = bytes(green, sizeof green);
        enc->setRenderPipelineState(good.pipe.get());
        Buffer* goodVbs[1] = {good.vertices.get()};
        enc->setVertexBuffers(goodVbs, nullptr, {kVertexBufferIndex, 1});
        Buffer* goodFbs[1] = {goodTint.get()};
        enc->setFragmentBuffers(goodFbs, nullptr, {3, 1});
        ScissorRect right{kSize / 2, 0, kSize / 2, kSize};
        enc->setScissorRects(&right, 1);
        enc->drawIndexedPrimitives(PrimitiveType::Triangle, 6, IndexType::UInt32, good.indices.get(), 0);
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        EXPECT_EQ(cb->status(), CommandBufferStatus::Completed);
        EXPECT_EQ(skippedWorkCount() - skippedBefore, c.message.empty() ? 0u : 2u) << "the good draw ran";
        std::vector<uint8_t> img = mtltest::readTexture(t.get());
        EXPECT_EQ(pixel(img, 3, 5), c.message.empty() ? kGreen : kBlue);
        EXPECT_EQ(pixel(img, 12, 5), kGreen);
    }
}
