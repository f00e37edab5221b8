// The default pipeline base and its common technique data: publication in the shared-data sink before the
// concrete pipeline builds its stages, the 292 bytes that shaders read (every field at its offset), the
// oscillations' mixed precision, the pipeline constant, the first view, the configuration lookup and the
// release of the buffer, against the recording graphics fake.

#include "PipelineTestSupport.h"

#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/tests/fake/FakeGfx.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

// Drives a small concrete pipeline through initialize, postInitialize, update and deinitialize,
// and compares what it publishes and writes with values worked out in the tests. The manager
// look-up defined here returns a test-owned pointer for a non-null renderer, so the fixture sets
// that pointer before it initialises the pipeline. Results are read from two sides: the uniform's
// CPU copy and the bytes that reached the fake's mapped buffer. The event list and the manager
// pointer outlive a single test, so the fixture clears the first on entry and nulls the second on
// exit.
mwRenderer::RenderResourceManager* mwRenderer::getRendererResourceManager(Renderer* renderer) {
    return renderer != nullptr ? pipelinetest::testManager() : nullptr;
}

namespace {

using namespace pipelinetest;
using mwRenderer::CommonTechniqueData;
using mwRenderer::DefaultRenderPipelineUniform;
using mwRenderer::SinkSharedCommonTechniqueData;
using mwRenderer::ViewSetup;

// Records the state of the shared-data sink at the moment stage building starts, and adds a single
// routine so that the order of updates can be observed.
class TestDefaultPipeline : public mwRenderer::DefaultRenderPipelineBase {
public:
    TestDefaultPipeline() : DefaultRenderPipelineBase(256, 144) {}

    void initializePipelineImpl() override {
        // The look-up has to happen inside this hook: a check made after initialize returns could
        // not tell whether publication came before or after the stages.
        SinkSharedCommonTechniqueData* entry =
            getSharedDataSink().getSharedDataEntry<SinkSharedCommonTechniqueData>();
        publishedBeforeStages = entry != nullptr && entry->buffer != nullptr && entry->cpuData != nullptr;
        // Set once and never again, so the 4.0 found after later updates shows that update leaves
        // this field alone.
        uniform.setPipelineConstant(4.0f);
        routine = new FakeRoutine("after", "FakeAfterUniform");
        addPipelineStageGroup("Stage", routine);
    }
    void configure(std::string const& key, int value) { pipelineConfiguration[key] = value; }

    bool publishedBeforeStages = false;
    FakeRoutine* routine = nullptr;
};

class DefaultBaseTest : public ::testing::Test {
protected:
    // The members are already constructed here, but the pipeline is not initialised until the
    // manager pointer is set, because initialisation may ask for the manager.
    DefaultBaseTest() {
        events().clear();
        testManager() = &manager;
        mwRenderer::RenderPipelineInitializeContext context{&executionPipeline, fakeRenderer()};
        pipeline.initialize(context);
        pipeline.postInitialize();
    }
    // The pipeline is released while the manager pointer is still valid. After the release test
    // this is a second deinitialize, so repeated calls have to be harmless.
    ~DefaultBaseTest() override {
        pipeline.deinitialize();
        testManager() = nullptr;
    }

    // The eye must differ from the origin and must not lie on the y axis, or lookAt has no usable
    // direction. The projection is remapped from depth -1..1 to 0..1, while cameraProjection keeps
    // the unmapped form.
    static ViewSetup makeView(glm::vec3 eye) {
        ViewSetup v;
        v.cameraProjection = glm::perspective(1.0f, 16.0f / 9.0f, 0.25f, 400.0f);
        v.projection = mwRenderer::getFromEngineToPlatformNDC() * v.cameraProjection;
        v.view = glm::lookAt(eye, glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f));
        v.cameraPosition = glm::vec4(eye, 7.0f); // the buffer's w is 1 whatever the view says
        v.zNear = 0.25f;
        v.zFar = 400.0f;
        return v;
    }

    // The bytes this frame's part of the uniform buffer received.
    std::vector<std::uint8_t> frameBytes() {
        mwGfx::_MwBuffer* buffer = pipeline.getUniform().getBuffer().buffer;
        // The buffer holds one part per frame in flight, chosen by the counter modulo 3: frame 4
        // reads part 1. Reading must therefore happen before the frame counter moves on.
        std::uint8_t const* slot = fakegfx::state().mapSlot(buffer, fakegfx::state().frameCounter % 3);
        return std::vector<std::uint8_t>(slot, slot + DefaultRenderPipelineUniform::kSize);
    }

    // The count is in floats and the offset in bytes. There is no bounds check, so offset + 4 *
    // count must stay within the vector; the last field ends at 288 + 4 = 292.
    static std::vector<float> floatsAt(std::vector<std::uint8_t> const& bytes, std::uint64_t offset,
                                       std::uint64_t count) {
        std::vector<float> out(count);
        std::memcpy(out.data(), bytes.data() + offset, count * 4);
        return out;
    }

    // Flattens in column order, the layout glm keeps in memory, so a view matrix's translation
    // lands in elements 12 to 14.
    static std::vector<float> columns(glm::mat4 const& m) {
        std::vector<float> out;
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 4; ++r) {
                out.push_back(m[c][r]);
            }
        }
        return out;
    }

    // Declaration order matters: the manager's initialiser reads the fake's state, so the fake
    // must be built first, and it is then destroyed last.
    fakegfx::Scope fake;
    mwRenderer::RenderResourceManager manager{fakegfx::state().manager()};
    mwGfx::_MwExecutionPipeline executionPipeline{nullptr, 0, 3, nullptr};
    TestDefaultPipeline pipeline;
};

TEST_F(DefaultBaseTest, PublishesTheCommonTechniqueDataBeforeTheStagesAreBuilt) {
    EXPECT_TRUE(pipeline.publishedBeforeStages);
    SinkSharedCommonTechniqueData* entry =
        pipeline.getSharedDataSink().getSharedDataEntry<SinkSharedCommonTechniqueData>();
    ASSERT_NE(entry, nullptr);
    // Addresses are compared, not contents: the entry refers to the uniform's own buffer and CPU
    // data, so later updates are visible through it.
    EXPECT_EQ(entry->buffer, &pipeline.getUniform().getBuffer());
    EXPECT_EQ(entry->cpuData, &pipeline.getUniform().getCpuData());
    mwGfx::_MwBuffer const* buffer = entry->buffer->buffer;
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(entry->buffer->size, 292u);
    EXPECT_EQ(buffer->usage & (mwGfx::MW_BUFFER_USAGE_UNIFORM | mwGfx::MW_BUFFER_USAGE_MAPPABLE),
              mwGfx::MW_BUFFER_USAGE_UNIFORM | mwGfx::MW_BUFFER_USAGE_MAPPABLE);
    EXPECT_EQ(pipeline.getRenderPipelineOutput(), nullptr);
}

// Its buffer without memory, the data is published without a buffer, as without a manager: the passes
// that bind it then fail their set-up.
TEST_F(DefaultBaseTest, AUniformBufferWithoutMemoryIsNotPublished) {
    // Armed after the fixture's own pipeline was initialised, so the failure meets the second
    // pipeline created below.
    fakegfx::state().failCall("mwCreateAllocBlock");
    LogCapture log;
    TestDefaultPipeline failing;
    mwRenderer::RenderPipelineInitializeContext context{&executionPipeline, fakeRenderer()};
    failing.initialize(context);
    EXPECT_TRUE(log.contains("the common technique data buffer got no GPU memory", "[ERROR] ")) << log.text();
    SinkSharedCommonTechniqueData* entry =
        failing.getSharedDataSink().getSharedDataEntry<SinkSharedCommonTechniqueData>();
    // The entry still exists, so a consumer has to test its buffer pointer too and not only the
    // entry.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->buffer, nullptr);
    EXPECT_EQ(failing.getUniform().getBuffer().buffer, nullptr);
    failing.deinitialize();
}

TEST_F(DefaultBaseTest, WritesEveryFieldAtItsOffset) {
    // The two eyes differ, so writing the second view would change the matrices and the camera
    // position.
    ViewSetup const views[2] = {makeView({3.0f, 2.0f, 5.0f}), makeView({-9.0f, 1.0f, 0.5f})};
    mwRenderer::UpdateContext context{views, 2, 0.0f, 1.0f / 60.0f};
    pipeline.update(context);
    std::vector<std::uint8_t> const bytes = frameBytes();

    ViewSetup const& v = views[0]; // the first view, although the frame has two
    // The length of the expected list also gives the field's size: 16 floats stand for 64 bytes.
    struct Field {
        char const* name;
        std::uint64_t offset;
        std::vector<float> expected;
    };
    // At time 0 both cosines are 1, giving 0.01 and 0.1 + 0.01 = 0.11. The four-float vector at
    // 248 is not on a 16-byte boundary, so the fields are packed and the shader's declaration has
    // to match.
    Field const fields[] = {
        {"viewMatrix", 0, columns(v.view)},
        {"projectionMatrix", 64, columns(v.projection)},
        {"viewProjectionMatrix", 128, columns(v.projection * v.view)},
        {"ndcToTextureScaleBias", 192, {0.5f, -0.5f, 0.5f, 0.5f}},
        {"assetUvScaleBias", 208, {1.0f, 1.0f, 0.0f, 0.0f}},
        {"cameraPosition", 224, {3.0f, 2.0f, 5.0f, 1.0f}},
        {"oscillationA", 240, {0.01f}},
        {"oscillationB", 244, {0.11f}},
        {"constantVector", 248, {0.3f, 0.9f, 0.9f, 0.0f}},
        {"reserved", 264, {0.0f, 0.0f}},
        {"nearPlane", 272, {0.25f}},
        {"farPlane", 276, {400.0f}},
        {"timeStep", 280, {1.0f / 60.0f}},
        {"totalTime", 284, {0.0f}},
        {"pipelineConstant", 288, {4.0f}},
    };
    // Three matrices take 192 bytes, three vectors 48, and the rest 52, which makes 292: a field
    // missing from the table would leave the sum short.
    std::uint64_t covered = 0;
    for (Field const& f : fields) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(floatsAt(bytes, f.offset, f.expected.size()), f.expected);
        covered += f.expected.size() * 4;
    }
    EXPECT_EQ(covered, 292u);
    EXPECT_EQ(std::memcmp(bytes.data(), &pipeline.getUniform().getCpuData(), 292), 0);
    // The uniform runs before the routines' update.
    std::vector<std::string> const updates = eventsWithPrefix("update:");
    EXPECT_EQ(updates, (std::vector<std::string>{"after"}));
}

TEST_F(DefaultBaseTest, OscillationsUseSinglePrecisionCosinesScaledInDouble) {
    ViewSetup const view = makeView({0.0f, 0.0f, 10.0f});
    for (float t : {0.0f, 1.0f, 2.5f, 117.3f, 3600.0f}) {
        SCOPED_TRACE(t);
        pipeline.update(mwRenderer::UpdateContext{&view, 1, t, 0.02f});
        CommonTechniqueData const& data = pipeline.getUniform().getCpuData();
        // The product and cosine are single precision; only the scaling is done in double before
        // narrowing. The comparison is exact, so moving a step to the other precision can change
        // the last bit and fail.
        float const a = static_cast<float>(0.01 * static_cast<double>(std::cos(1.9f * t)));
        float const b = static_cast<float>(0.1 + 0.01 * static_cast<double>(std::cos(0.2f * t)));
        EXPECT_EQ(data.oscillationA, a);
        EXPECT_EQ(data.oscillationB, b);
        EXPECT_EQ(data.totalTime, t);
        // The concrete pipeline's constant survives every update.
        EXPECT_EQ(data.pipelineConstant, 4.0f);
    }
}

TEST_F(DefaultBaseTest, ConfigurationLookupAndRelease) {
    // A missing key yields the caller's fallback, here -1; once stored, the value 1 wins over it.
    EXPECT_EQ(pipeline.getConfigValue("SkipZPrepass", -1), -1);
    pipeline.configure("SkipZPrepass", 1);
    EXPECT_EQ(pipeline.getConfigValue("SkipZPrepass", -1), 1);

    // Deinitialising gives the buffer back; the shared entry record stays allocated with its owner.
    mwGfx::_MwBuffer const* buffer = pipeline.getUniform().getBuffer().buffer;
    // The handle is noted and the list checked for zero beforehand, so the later count belongs to
    // this release alone.
    std::vector<void const*> destroyed = fakegfx::state().handles("mwDestroyBuffer");
    ASSERT_EQ(std::count(destroyed.begin(), destroyed.end(), buffer), 0);
    pipeline.deinitialize();
    EXPECT_EQ(pipeline.getUniform().getBuffer().buffer, nullptr);
    EXPECT_TRUE(pipeline.getSharedDataSink().empty()); // the framework forgot the keys
    // The count is taken after the pools are destroyed, so it holds even if the manager defers
    // destruction. Exactly 1 excludes both a leak and a double destroy.
    manager.destroyResourcePools();
    destroyed = fakegfx::state().handles("mwDestroyBuffer");
    EXPECT_EQ(std::count(destroyed.begin(), destroyed.end(), buffer), 1);
}

TEST(DefaultBaseConstants, PlatformMatrices) {
    glm::mat4 const& toPlatform = mwRenderer::getFromEngineToPlatformNDC();
    // z' = 0.5 z + 0.5 w
    glm::vec4 const nearPoint = toPlatform * glm::vec4(0.0f, 0.0f, -1.0f, 1.0f);
    glm::vec4 const farPoint = toPlatform * glm::vec4(0.0f, 0.0f, 1.0f, 1.0f);
    EXPECT_FLOAT_EQ(nearPoint.z, 0.0f);
    EXPECT_FLOAT_EQ(farPoint.z, 1.0f);
    glm::mat4 const& toTexture = mwRenderer::getFromPlatformNDCToTextureSpace();
    // Texture space starts at the top left, so y is flipped: y = 1 gives -0.5 + 0.5 = 0 and y = -1
    // gives 1.
    glm::vec4 const topLeft = toTexture * glm::vec4(-1.0f, 1.0f, 0.0f, 1.0f);
    glm::vec4 const bottomRight = toTexture * glm::vec4(1.0f, -1.0f, 0.0f, 1.0f);
    EXPECT_EQ(glm::vec2(topLeft), glm::vec2(0.0f, 0.0f));
    EXPECT_EQ(glm::vec2(bottomRight), glm::vec2(1.0f, 1.0f));
    EXPECT_EQ(mwRenderer::getPlatformAgnosticAssetUvScaleAndBias(), glm::vec4(1.0f, 1.0f, 0.0f, 0.0f));
}

} // namespace
