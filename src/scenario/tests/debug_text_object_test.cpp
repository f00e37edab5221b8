// The debug text object over the recording graphics fake: its buffers in a pool of their own with the
// placeholder uploaded, and, when that pool gets no memory or an upload is refused, an object with no
// mesh and no material whose new texts touch no buffer.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/tests/fake/ExecutionStandIns.h"
#include "mwRenderer/src/tests/fake/FakeGfx.h"
#include "src/scenario/DebugTextObject.h"
#include "testing/LogCapture.h"

namespace {

using fakegfx::state;

// Registers the effect under the name the text object looks up, so that a missing material in
// these tests comes from the buffers and not from a missing effect.
class DebugTextObjectTest : public ::testing::Test {
protected:
    DebugTextObjectTest() {
        mwRenderer::ShaderPipelineDefinition definition;
        effect = manager.createEffect("debugUIShader");
        effect->initialize(definition, 0, nullptr, nullptr, nullptr, 0, 0);
    }
    ~DebugTextObjectTest() override {
        // The renderer and the effect let go of their resources first, so that the manager can
        // destroy what was released while it and the fake still exist.
        renderer.reset();
        effect.reset();
        manager.destroyPendingResources();
    }

    // Members are built in this order and destroyed in reverse: the manager is made from the
    // fake's state, and the renderer keeps to that manager's address.
    fakegfx::Scope fake;
    fakegfx::ScopedExecutionStandIns execution;
    mwRenderer::RenderResourceManager manager{state().manager()};
    mwRenderer::SharedPtr<mwRenderer::Effect> effect;
    std::unique_ptr<mwRenderer::Renderer> renderer =
        std::make_unique<mwRenderer::Renderer>(nullptr, &manager);
};

TEST_F(DebugTextObjectTest, ATextWhoseBuffersAreReadyIsDrawnWithItsMaterial) {
    NorvaneEngine::DebugTextObject text(renderer.get(), 8);
    ASSERT_NE(text.getTextMesh(), nullptr);
    ASSERT_NE(text.getTextMaterial(), nullptr);
    EXPECT_EQ(text.getMesh().id, text.getTextMesh()->getId());
    ASSERT_EQ(text.getMaterials().size(), 1u);
    EXPECT_EQ(state().count("mwUploadBuffer"), 2u) << "the placeholder's vertices and indices";
    // Taken after construction, so the difference of 2 belongs to setText alone: one map for the
    // vertices and one for the indices.
    const std::uint64_t maps = state().count("mwMapBufferForThisFrame");
    text.setText("abc");
    EXPECT_EQ(state().count("mwMapBufferForThisFrame"), maps + 2);
}

TEST_F(DebugTextObjectTest, WithoutMemoryOrUploadsTheTextHasNoMeshNoMaterialAndWritesNothing) {
    struct Case {
        const char* call;
        std::uint64_t later; // the calls of that name that succeed first
        const char* message;
    };
    // The last two cases fail the same call at different points: with 0 the vertex upload is
    // refused, with 1 the vertices succeed and the index upload is refused. Both must end in the
    // same state.
    const Case cases[] = {
        {"mwCreateAllocBlock", 0, "DebugTextObject: its buffers got no GPU memory; the text is not drawn."},
        {"mwUploadBuffer", 0, "DebugTextObject: its vertices could not be uploaded; the text is not drawn."},
        {"mwUploadBuffer", 1, "DebugTextObject: its indices could not be uploaded; the text is not drawn."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Must be set before the text is built, because the constructor allocates and uploads.
        state().failCall(c.call, c.later);
        LogCapture log;
        NorvaneEngine::DebugTextObject text(renderer.get(), 8);
        EXPECT_TRUE(log.contains(c.message, "[ERROR] ")) << log.text();
        EXPECT_EQ(text.getTextMesh(), nullptr);
        EXPECT_EQ(text.getTextMaterial(), nullptr);
        // A default handle is what the object reports when it has no mesh.
        EXPECT_EQ(text.getMesh().id, mwRenderer::MeshHandle().id);
        EXPECT_TRUE(text.getMaterials().empty());

        // Counted after the constructor, whose own uploads would otherwise blur the check that
        // setText adds none.
        const std::uint64_t maps = state().count("mwMapBufferForThisFrame");
        const std::uint64_t uploads = state().count("mwUploadBuffer");
        text.setText("no buffers");
        // The string is still stored, although nothing is written to a buffer.
        EXPECT_EQ(text.getText(), "no buffers");
        EXPECT_EQ(state().count("mwMapBufferForThisFrame"), maps) << "a buffer without memory was mapped";
        EXPECT_EQ(state().count("mwUploadBuffer"), uploads);
    }
}

} // namespace
