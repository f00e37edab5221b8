// Stage building, update and execution order, the routine registry, render-set dispatch, view selection,
// the stage callback and the pipeline's teardown, with recording routines in a device-less execution
// pipeline.

#include "PipelineTestSupport.h"

#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/renderpipeline/TemporaryContainersCache.h"
#include "mwRenderer/src/tests/fake/FakeGfx.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

// The test's renderer stands for the manager the fixture creates.
mwRenderer::RenderResourceManager* mwRenderer::getRendererResourceManager(Renderer* renderer) {
    // A null renderer resolves to no manager, which is how a pipeline without a renderer is
    // simulated. A non-null pointer gives whatever testManager() holds at that moment, so lookups
    // yield a manager only between SetUp and TearDown.
    return renderer != nullptr ? pipelinetest::testManager() : nullptr;
}

namespace {

using namespace pipelinetest;
using mwRenderer::RenderPipeline;
using mwRenderer::RenderRoutine;
using mwRenderer::RenderSet;
using mwRenderer::ViewSetup;

// Identifiers of the test routine classes: the registry compares these addresses.
char const* const kIdA = "FakeRoutineA";
char const* const kIdB = "FakeRoutineB";
char const* const kIdC = "FakeRoutineC";

// Members are built in declaration order and destroyed in reverse: fake comes first, so it exists
// before SetUp asks fakegfx::state() for its manager and outlives both the resource manager and
// the execution pipeline. Tests create their routines with plain new and never delete them; the
// pipeline takes them over and deletes them in deinitialize, so each pipeline test ends with that
// call.
class PipelineFrameworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        events().clear();
        manager = std::make_unique<mwRenderer::RenderResourceManager>(fakegfx::state().manager());
        // Has to be published before a test initializes a pipeline, because the pipeline reaches
        // the manager through getRendererResourceManager.
        testManager() = manager.get();
    }
    void TearDown() override {
        // Cleared here because the unique_ptr destroys the manager only after TearDown, when the
        // fixture itself goes; otherwise the global would be left dangling between tests.
        testManager() = nullptr;
        events().clear();
    }

    // Binds the pipeline to the fixture's execution pipeline and the fake renderer. The test that
    // needs a missing renderer fills in its own context instead.
    void initialize(TestPipeline& pipeline) {
        mwRenderer::RenderPipelineInitializeContext context;
        context.executionPipeline = &executionPipeline;
        context.renderer = fakeRenderer();
        pipeline.initialize(context);
    }

    // The context keeps the caller's pointer, so the view array has to stay alive during the
    // update. Tests depend on this when they compare the view addresses a routine received with
    // those of their own array.
    static mwRenderer::UpdateContext frame(ViewSetup const* views, std::uint64_t count, float time = 0.0f,
                                           float dt = 0.0f) {
        mwRenderer::UpdateContext context;
        context.views = views;
        context.viewCount = count;
        context.time = time;
        context.deltaTime = dt;
        return context;
    }

    fakegfx::Scope fake;
    std::unique_ptr<mwRenderer::RenderResourceManager> manager;
    mwGfx::_MwExecutionPipeline executionPipeline{nullptr, 0, 3, nullptr};
};

// Update order and execution order are separate: updates sort all routines of the pipeline by
// their number, while execution follows the stages. Here the second stage has the lower numbers,
// so the two orders differ visibly.
TEST_F(PipelineFrameworkTest, StagesInitialiseInOrderAndRoutinesUpdateByStableUpdateOrder) {
    // Stages A(r1, r2) and B(r3, r4): r3 is the light culler (300), r4 the shadow routine (400).
    auto* r1 = new FakeRoutine("r1", kIdA, 500);
    auto* r2 = new FakeRoutine("r2", kIdB, 500);
    auto* r3 = new FakeRoutine("r3", kIdC, 300);
    auto* r4 = new FakeRoutine("r4", "FakeRoutineD", 400);
    TestPipeline pipeline(64, 32, [&](TestPipeline& p) {
        RenderRoutine* stageA[] = {r1, r2};
        p.addPipelineStageGroup("A", 2, stageA);
        RenderRoutine* stageB[] = {r3, r4};
        p.addPipelineStageGroup("B", 2, stageB);
    });
    initialize(pipeline);
    pipeline.postInitialize();
    pipeline.prepare();

    EXPECT_EQ(eventsWithPrefix("initialize:"), (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
    EXPECT_EQ(eventsWithPrefix("postInitialize:"), (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
    EXPECT_EQ(eventsWithPrefix("prepare:"), (std::vector<std::string>{"r1", "r2", "r3", "r4"}));

    ViewSetup view{};
    // Drops the set-up events, so that the comparison below covers the complete output of one
    // update.
    events().clear();
    pipeline.update(frame(&view, 1));
    // The pipeline's own updateInternal runs before the routines. These follow as 300, 400, 500,
    // 500; r1 and r2 tie and keep the order in which they were added.
    EXPECT_EQ(events(), (std::vector<std::string>{"updateInternal", "update:r3", "update:r4", "update:r1",
                                                  "update:r2"}));

    // Each stage executes its own routines in the stage's order.
    events().clear();
    // Calls the callback directly in place of the execution pipeline. r1 now precedes r3, although
    // r3 was updated first.
    for (mwRenderer::PipelineStageGroup* stage : pipeline.getStages()) {
        mwRenderer::RenderPipelineBase::stageCallback(stage);
    }
    EXPECT_EQ(events(), (std::vector<std::string>{"execute:r1", "execute:r2", "execute:r3", "execute:r4"}));
    pipeline.deinitialize();
}

TEST_F(PipelineFrameworkTest, InitContextCarriesThePipelineState) {
    auto* r1 = new FakeRoutine("r1", kIdA);
    auto* r2 = new FakeRoutine("r2", kIdB);
    std::uint64_t const indices[] = {3, 1};
    TestPipeline pipeline(640, 360, [&](TestPipeline& p) {
        p.setLightingFlags(5);
        p.addPipelineStageGroup("First", r1);
        // Changed between the two stages on purpose: r1 must keep 5 and r2 must get 2, which shows
        // that a later change does not reach stages already added.
        p.setLightingFlags(2);
        p.addPipelineStageGroup("Second", r2);
    });
    // Indices and resolution are set before initialize because the routines' init contexts are
    // filled in during it. Of {3, 1}, the first entry becomes the context's viewIndex, and 256x144
    // takes the place of the constructor's 640x360.
    pipeline.setViewIndices(indices, 2);
    pipeline.setRenderResolution(256, 144);
    initialize(pipeline);

    // An ASSERT, because the lines below index stages 0 and 1 and must not run with fewer.
    ASSERT_EQ(pipeline.getStages().size(), 2u);
    mwRenderer::RenderRoutineInitContext const& c = r1->initContext;
    EXPECT_EQ(c.renderer, fakeRenderer());
    EXPECT_EQ(c.pipeline, &pipeline);
    EXPECT_EQ(c.sharedDataSink, &pipeline.getSharedDataSink());
    EXPECT_NE(c.resourcePool, nullptr);
    EXPECT_EQ(c.resourcePool, pipeline.getResourcePool());
    EXPECT_EQ(c.executionPipeline, &executionPipeline);
    EXPECT_EQ(c.commandGroup, pipeline.getStages()[0]->commandGroup);
    EXPECT_EQ(c.renderWidth, 256u);
    EXPECT_EQ(c.renderHeight, 144u);
    EXPECT_EQ(c.lightingFlags, 5u);
    EXPECT_EQ(c.viewIndex, 3u);
    // Every stage has a command group of its own, and the flags are read when a stage is added.
    EXPECT_EQ(r2->initContext.commandGroup, pipeline.getStages()[1]->commandGroup);
    EXPECT_NE(r2->initContext.commandGroup, c.commandGroup);
    EXPECT_EQ(r2->initContext.lightingFlags, 2u);
    EXPECT_EQ(executionPipeline.getCommandGroups().size(), 2u);
    // The stage's group calls back into its own stage.
    mwGfx::MwCommandGroup* group = pipeline.getStages()[1]->commandGroup;
    events().clear();
    // Goes through the command group rather than stageCallback, which proves the wiring: only r2
    // may run, since r1 belongs to the other group.
    group->userCallback();
    EXPECT_EQ(events(), (std::vector<std::string>{"execute:r2"}));

    // The pool is allocated before any routine's postInitialize, and they all see the pipeline's sink.
    EXPECT_FALSE(c.resourcePool->isAllocated());
    pipeline.postInitialize();
    EXPECT_TRUE(r1->poolAllocatedAtPostInitialize);
    EXPECT_EQ(r2->postInitializeSink, &pipeline.getSharedDataSink());
    pipeline.deinitialize();
}

// Without the pool's memory the routines' buffers and images are unusable: the set-up fails.
TEST_F(PipelineFrameworkTest, APoolThatGetsNoMemoryFailsTheSetUp) {
    auto* r1 = new FakeRoutine("r1", kIdA);
    TestPipeline pipeline(64, 32, [&](TestPipeline& p) { p.addPipelineStageGroup("A", r1); });
    initialize(pipeline);
    // Gives the pool something that needs memory, so that the allocation in postInitialize really
    // reaches the failing call.
    pipeline.getResourcePool()->createBuffer(16, mwGfx::MW_BUFFER_USAGE_UNIFORM);
    // Armed after initialize, so the failure falls into postInitialize, where the pool is
    // allocated.
    fakegfx::state().failCall("mwCreateAllocBlock");
    pipeline.postInitialize();
    EXPECT_FALSE(pipeline.getResourcePool()->isAllocated());
    EXPECT_TRUE(pipeline.hasSetupFailed());
    pipeline.deinitialize();
}

TEST_F(PipelineFrameworkTest, RegistryIsKeyedByTheIdentifierAddress) {
    // Same text, other address: a lookup with it finds nothing.
    static char const sameTextElsewhere[] = "FakeRoutineA";
    // Equal string literals may share one address, but a named array is an object of its own. The
    // check guards the premise: with equal addresses the null lookup below would be meaningless.
    ASSERT_NE(static_cast<void const*>(sameTextElsewhere), static_cast<void const*>(kIdA));

    auto* first = new FakeRoutine("first", kIdA);
    auto* second = new FakeRoutine("second", kIdA);
    auto* other = new FakeRoutine("other", kIdB);
    TestPipeline pipeline(8, 8, [&](TestPipeline& p) {
        p.addPipelineStageGroup("S1", first);
        // The second routine with kIdA sits behind other in a later stage, so it is the last one
        // registered under that identifier.
        RenderRoutine* two[] = {other, second};
        p.addPipelineStageGroup("S2", 2, two);
    });
    initialize(pipeline);
    pipeline.postInitialize();

    EXPECT_EQ(pipeline.getRoutine(kIdA), second)
        << "the routine added last replaces the first in the registry";
    EXPECT_EQ(pipeline.getRoutine(kIdB), other);
    EXPECT_EQ(pipeline.getRoutine(sameTextElsewhere), nullptr);
    EXPECT_EQ(pipeline.getRoutine(kIdC), nullptr);

    // Both routines with the same identifier stay in their stages and in the update list.
    ViewSetup view{};
    events().clear();
    pipeline.update(frame(&view, 1));
    for (mwRenderer::PipelineStageGroup* stage : pipeline.getStages()) {
        mwRenderer::RenderPipelineBase::stageCallback(stage);
    }
    // All three use the same default update order, so the tie leaves them in the order of adding:
    // first, then other and second from S2.
    EXPECT_EQ(eventsWithPrefix("update:"), (std::vector<std::string>{"first", "other", "second"}));
    EXPECT_EQ(eventsWithPrefix("execute:"), (std::vector<std::string>{"first", "other", "second"}));
    pipeline.deinitialize();
}

// Handlers are found by render type and called in the order they were registered, not in stage
// order. Removals are delivered before additions.
TEST_F(PipelineFrameworkTest, RenderSetChangesReachHandlersRemovalsFirst) {
    auto* opaqueA = new FakeRoutine("opaqueA", kIdA);
    auto* opaqueB = new FakeRoutine("opaqueB", kIdB);
    auto* ui = new FakeRoutine("ui", kIdC);
    TestPipeline pipeline(8, 8, [&](TestPipeline& p) {
        RenderRoutine* all[] = {opaqueA, opaqueB, ui};
        p.addPipelineStageGroup("S", 3, all);
        // opaqueB is registered before opaqueA, the reverse of their order in the stage, so the
        // expected events reveal which of the two orders counts.
        p.addRenderSetHandler(opaqueB, "OPAQUE");
        p.addRenderSetHandler(opaqueA, "OPAQUE");
        p.addRenderSetHandler(ui, "UI");
    });
    initialize(pipeline);
    EXPECT_EQ(pipeline.getRenderSetHandlerCount(), 3u);

    std::uint64_t const opaque = manager->getRenderTypeIDForName("OPAQUE");
    std::uint64_t const uiType = manager->getRenderTypeIDForName("UI");
    std::uint64_t const noHandler = manager->getRenderTypeIDForName("TRANSLUCENT");
    // Turns small numbers into RenderSet pointers that serve only as labels in the recorded
    // events. They point to no object and must never be dereferenced.
    auto set = [](std::uintptr_t v) { return reinterpret_cast<RenderSet*>(v); };
    RenderSet* addedOpaque[] = {set(1), set(2)};
    RenderSet* addedUi[] = {set(3)};
    RenderSet* addedOther[] = {set(4)};
    RenderSet* removedOpaque[] = {set(5)};
    // Each entry is a type ID, an array of sets and its length. The type without a handler stands
    // in the middle, so dispatch has to skip it and still reach the UI entry.
    RenderPipeline::RenderSetUpdate::Entry const added[] = {
        {opaque, addedOpaque, 2}, {noHandler, addedOther, 1}, {uiType, addedUi, 1}};
    RenderPipeline::RenderSetUpdate::Entry const removed[] = {{opaque, removedOpaque, 1},
                                                              {noHandler, addedOther, 1}};
    RenderPipeline::RenderSetUpdate update;
    update.added = added;
    update.addedCount = 3;
    update.removed = removed;
    update.removedCount = 2;

    events().clear();
    pipeline.updateRenderSets(update);
    // Set 5 is removed from both opaque handlers first, then sets 1 and 2 arrive together in one
    // call per handler, then set 3 goes to ui. Set 4 appears nowhere, as its type has no handler.
    EXPECT_EQ(events(), (std::vector<std::string>{"remove:opaqueB:5", "remove:opaqueA:5", "add:opaqueB:1,2",
                                                  "add:opaqueA:1,2", "add:ui:3"}));
    pipeline.deinitialize();
    EXPECT_EQ(pipeline.getRenderSetHandlerCount(), 0u);
}

TEST_F(PipelineFrameworkTest, RoutinesSeeTheViewsSelectedByTheViewIndices) {
    auto* r = new FakeRoutine("r", kIdA);
    TestPipeline pipeline(8, 8, [&](TestPipeline& p) { p.addPipelineStageGroup("S", r); });
    initialize(pipeline);
    pipeline.postInitialize();

    ViewSetup views[3]{};
    // Without a call to setViewIndices the pipeline uses the first view only, however many the
    // frame has.
    EXPECT_EQ(pipeline.getViewIndices(), (std::vector<std::uint64_t>{0}));
    pipeline.update(frame(views, 3, 12.5f, 0.25f));
    EXPECT_EQ(r->lastViews, (std::vector<ViewSetup const*>{&views[0]}));
    EXPECT_EQ(r->lastTime, 12.5f);
    EXPECT_EQ(r->lastDeltaTime, 0.25f);

    std::uint64_t const indices[] = {2, 0};
    // Can be changed after initialization and applies from the next update. The order of the
    // indices is kept, so {2, 0} delivers views[2] before views[0].
    pipeline.setViewIndices(indices, 2);
    pipeline.update(frame(views, 3));
    EXPECT_EQ(r->lastViews, (std::vector<ViewSetup const*>{&views[2], &views[0]}));
    pipeline.deinitialize();
}

TEST_F(PipelineFrameworkTest, ViewIndicesOutsideTheFrameAreLeftOutWithOneError) {
    auto* r = new FakeRoutine("r", kIdA);
    TestPipeline pipeline(8, 8, [&](TestPipeline& p) { p.addPipelineStageGroup("S", r); });
    // The frames below have a single view: index 4 is out of range and dropped, while index 0
    // still selects a view.
    std::uint64_t const indices[] = {4, 0};
    pipeline.setViewIndices(indices, 2);
    initialize(pipeline);
    pipeline.postInitialize();
    mwRenderer::PipelineStageGroup* stage = pipeline.getStages()[0];

    LogCapture log;
    ViewSetup view{};
    // Three updates meet the same bad index, yet one message is expected: the error is reported
    // once, not per frame.
    for (int i = 0; i < 3; ++i) {
        pipeline.update(frame(&view, 1));
    }
    EXPECT_EQ(r->lastViews, (std::vector<ViewSetup const*>{&view}));
    std::vector<std::string> const lines = log.messages();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](std::string const& l) { return l.find("view index 4") != std::string::npos; }),
              1)
        << log.text();

    // No view at all: the routines are not updated, but the frame still counts for the stage callback.
    events().clear();
    log.clear();
    std::uint64_t const updateFrame = stage->updateFrame;
    pipeline.update(frame(nullptr, 0));
    // The bare prefix matches "updateInternal" as well as "update:r", so the pipeline's own hook
    // must stay silent too.
    EXPECT_TRUE(eventsWithPrefix("update").empty());
    EXPECT_EQ(stage->updateFrame, updateFrame + 1);
    mwRenderer::RenderPipelineBase::stageCallback(stage);
    EXPECT_FALSE(log.contains("more than once")) << log.text();
    pipeline.deinitialize();
}

TEST_F(PipelineFrameworkTest, StageExecutedTwiceInOneUpdateFrameLogsEachExtraCall) {
    auto* r = new FakeRoutine("r", kIdA);
    TestPipeline pipeline(8, 8, [&](TestPipeline& p) { p.addPipelineStageGroup("S", r); });
    initialize(pipeline);
    pipeline.postInitialize();
    mwRenderer::PipelineStageGroup* stage = pipeline.getStages()[0];
    EXPECT_EQ(stage->updateFrame, 0u);
    // The largest 64-bit value differs from the starting updateFrame of 0, so a stage that has
    // never run does not look as if it had already been executed in the current frame.
    EXPECT_EQ(stage->executedFrame, ~0ull);

    char const* const message =
        "RenderPipelineBase: Stage callback invoked (execute called) more than once within "
        "the same update frame. Undefined behavior.";
    LogCapture log;
    ViewSetup view{};
    pipeline.update(frame(&view, 1));
    events().clear();
    mwRenderer::RenderPipelineBase::stageCallback(stage);
    EXPECT_FALSE(log.contains(message));
    // The update made the frame number 1 and the first callback recorded it in executedFrame.
    // These two calls find the same number again, so each logs the message once: three calls, two
    // messages.
    mwRenderer::RenderPipelineBase::stageCallback(stage);
    mwRenderer::RenderPipelineBase::stageCallback(stage);
    std::vector<std::string> const lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](std::string const& l) {
                                return l.find("[FATAL ERROR] ") != std::string::npos &&
                                       l.find(message) != std::string::npos;
                            }),
              2)
        << log.text();
    // The extra calls are reported but not suppressed; the routine runs all three times.
    EXPECT_EQ(events(), (std::vector<std::string>{"execute:r", "execute:r", "execute:r"}));
    EXPECT_EQ(stage->executedFrame, 1u);
    pipeline.deinitialize();
}

TEST_F(PipelineFrameworkTest, DeinitializeDeletesRoutinesAndEmptiesThePipeline) {
    bool destroyed[2] = {false, false};
    auto* r1 = new FakeRoutine("r1", kIdA);
    auto* r2 = new FakeRoutine("r2", kIdB);
    // The flags live on the test's stack and are written when a routine is destroyed, so they have
    // to outlive the pipeline's deinitialize.
    r1->destroyed = &destroyed[0];
    r2->destroyed = &destroyed[1];
    TestPipeline pipeline(8, 8, [&](TestPipeline& p) {
        p.addPipelineStageGroup("S1", r1);
        p.addPipelineStageGroup("S2", r2);
        p.addRenderSetHandler(r1, "OPAQUE");
        p.getSharedDataSink().getSharedDataEntry<mwRenderer::SinkSharedCommonLightData>();
    });
    initialize(pipeline);
    pipeline.postInitialize();
    // Fixes the starting point, so that the count of 1 further down can only come from
    // deinitialize.
    ASSERT_EQ(manager->getPendingCount(), 0u);

    events().clear();
    pipeline.deinitialize();
    // Each routine is deinitialized and deleted before the next one is touched, in stage order, so
    // a routine must not rely on an earlier one during its own deinitialize.
    EXPECT_EQ(events(),
              (std::vector<std::string>{"deinitialize:r1", "destroy:r1", "deinitialize:r2", "destroy:r2"}));
    EXPECT_TRUE(destroyed[0] && destroyed[1]);
    EXPECT_TRUE(pipeline.getStages().empty());
    EXPECT_TRUE(pipeline.getUpdateList().empty());
    EXPECT_EQ(pipeline.getRoutine(kIdA), nullptr);
    EXPECT_EQ(pipeline.getRenderSetHandlerCount(), 0u);
    EXPECT_TRUE(pipeline.getSharedDataSink().empty());
    EXPECT_EQ(pipeline.getExecutionPipeline(), nullptr);
    EXPECT_EQ(pipeline.getResourcePool(), nullptr);
    EXPECT_EQ(manager->getPendingCount(), 1u) << "the pool is handed to the manager for destruction";

    // A second deinitialize hands nothing over again.
    pipeline.deinitialize();
    EXPECT_EQ(manager->getPendingCount(), 1u);
    // Destroys the handed-over pool while the manager and the fake graphics layer still exist.
    manager->destroyPendingResources();
}

TEST_F(PipelineFrameworkTest, PipelineWithoutRendererWorksWithoutPoolAndHandlers) {
    auto* r = new FakeRoutine("r", kIdA);
    TestPipeline pipeline(8, 8, [&](TestPipeline& p) {
        p.addPipelineStageGroup("S", r);
        p.addRenderSetHandler(r, "OPAQUE");
    });
    LogCapture log;
    // Built by hand with the renderer left unset, so the manager lookup returns null.
    // Initialization then logs an error and goes on without a pool.
    mwRenderer::RenderPipelineInitializeContext context;
    context.executionPipeline = &executionPipeline;
    pipeline.initialize(context);
    EXPECT_TRUE(log.contains("no render resource manager", "[ERROR] ")) << log.text();
    EXPECT_EQ(pipeline.getResourcePool(), nullptr);
    // The handler added in the set-up is dropped, since render type names are turned into IDs by
    // the manager.
    EXPECT_EQ(pipeline.getRenderSetHandlerCount(), 0u);
    pipeline.postInitialize();
    pipeline.deinitialize();
    // With no pool there is nothing to hand over for destruction, so the fixture's manager stays
    // untouched.
    EXPECT_EQ(manager->getPendingCount(), 0u);
}

TEST(TemporaryContainersCacheTest, ClearAndReserveEmptiesEveryListAndKeepsStorage) {
    mwRenderer::TemporaryContainersCache cache;
    mwRenderer::clearAndReserveTempContainers(cache, 0);
    EXPECT_EQ(cache.indexCounts.capacity(), 0u);
    EXPECT_EQ(cache.dynamicStates.capacity(), 0u);

    mwRenderer::clearAndReserveTempContainers(cache, 16);
    // Forty elements outgrow the 16 reserved, which forces this list to reallocate; dynamicStates,
    // with 3, stays within its reservation.
    cache.indexCounts.assign(40, 1);
    cache.vertexBuffers.assign(3, nullptr);
    cache.vertexBufferOffsets.assign(3, 0);
    cache.indexBuffers.assign(3, nullptr);
    cache.descriptorSets.assign(5, nullptr);
    cache.dynamicOffsets.assign(5, 0);
    cache.firstIndices.assign(3, 0);
    cache.baseVertices.assign(3, 0);
    cache.dynamicStates.resize(3);
    std::size_t const bigCapacity = cache.indexCounts.capacity();

    // Asking for 8 is less than either list already has. Clearing a vector keeps its capacity and
    // reserve never shrinks it, so the grown list and the 16 of dynamicStates both survive.
    mwRenderer::clearAndReserveTempContainers(cache, 8);
    EXPECT_TRUE(cache.indexCounts.empty() && cache.vertexBuffers.empty() &&
                cache.vertexBufferOffsets.empty() && cache.indexBuffers.empty() &&
                cache.descriptorSets.empty() && cache.dynamicOffsets.empty() && cache.firstIndices.empty() &&
                cache.baseVertices.empty() && cache.dynamicStates.empty());
    EXPECT_EQ(cache.indexCounts.capacity(), bigCapacity) << "storage is kept";
    EXPECT_EQ(cache.dynamicStates.capacity(), 16u);

    mwRenderer::clearAndReserveTempContainers(cache, 100);
    // The standard promises only at least 100 after reserve; the exact value relies on the library
    // allocating just what was asked for when it has to grow from 16.
    EXPECT_EQ(cache.vertexBuffers.capacity(), 100u);
    EXPECT_EQ(cache.dynamicStates.capacity(), 100u);
}

} // namespace
