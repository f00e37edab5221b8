// The renderer's frame step with recording pipelines: the order of the per-frame calls, the chunk
// lifecycle from allocation to deletion, the render-set records handed to the pipelines, pipeline set-up
// (again, and with a failed compile), deferred resource destruction and shutdown.

#include "ChunkTestSupport.h"

#include <gtest/gtest.h>

#include "mwRenderer/src/DynamicRenderChunk.h"
#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/ResourcePool.h"
#include "mwRenderer/src/StaticRenderChunk.h"
#include "testing/AllocationCounter.h"
#include "testing/LogCapture.h"

#include <algorithm>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

using namespace mwRenderer;
using fakegfx::state;

namespace {

// What the stand-in execution-pipeline functions saw, shared with the recording pipelines.
struct Events {
    std::vector<std::string> log;
    bool compileResult = true;
    int livePipelines = 0;

    static Events& get() {
        static Events events;
        return events;
    }
    void add(std::string const& e) { log.push_back(e); }
};

mwGfx::_MwExecutionPipeline* fakePipelineHandle(int n) {
    return reinterpret_cast<mwGfx::_MwExecutionPipeline*>(static_cast<std::uintptr_t>(0x1000 + n));
}

struct ScopedRendererGfx {
    ScopedRendererGfx() {
        Events::get() = Events{};
        RendererGfxFunctions f;
        f.createExecutionPipeline = [](mwGfx::MwScheduler*, mwGfx::MwPipelineFlags) {
            static int next = 0;
            Events::get().add("create");
            ++Events::get().livePipelines;
            return fakePipelineHandle(++next);
        };
        f.setActivePipeline = [](mwGfx::MwScheduler*, mwGfx::_MwExecutionPipeline* p) {
            Events::get().add(p != nullptr ? "activate" : "deactivate");
        };
        f.compileExecutionPipeline = [](mwGfx::_MwExecutionPipeline*) {
            Events::get().add("compile");
            return Events::get().compileResult;
        };
        f.destroyExecutionPipeline = [](mwGfx::MwScheduler*, mwGfx::_MwExecutionPipeline*) {
            Events::get().add("destroy");
            --Events::get().livePipelines;
        };
        f.waitForPipelineCompletion = [](mwGfx::MwScheduler*) { Events::get().add("wait"); };
        setRendererGfxFunctions(&f);
    }
    ~ScopedRendererGfx() { setRendererGfxFunctions(nullptr); }
};

// One delivered record, copied: render-type id -> sets, for the added and the removed side.
struct Delivery {
    std::map<std::uint64_t, std::vector<RenderSet*>> added;
    std::map<std::uint64_t, std::vector<RenderSet*>> removed;
};

class RecordingPipeline final : public RenderPipeline {
public:
    explicit RecordingPipeline(std::string n) : name(std::move(n)) {}

    void initialize(RenderPipelineInitializeContext const& context) override {
        Events::get().add(name + ".initialize");
        initContext = context;
    }
    void postInitialize() override { Events::get().add(name + ".postInitialize"); }
    bool hasSetupFailed() const override { return setupFails; }
    void deinitialize() override { Events::get().add(name + ".deinitialize"); }
    void prepare() override {
        Events::get().add(name + ".prepare");
        if (onPrepare) {
            onPrepare();
        }
    }
    void updateRenderSets(RenderSetUpdate const& update) override {
        Events::get().add(name + ".updateRenderSets");
        Delivery d;
        for (std::uint64_t i = 0; i < update.addedCount; ++i) {
            auto& list = d.added[update.added[i].renderTypeId];
            list.insert(list.end(), update.added[i].renderSets,
                        update.added[i].renderSets + update.added[i].count);
        }
        for (std::uint64_t i = 0; i < update.removedCount; ++i) {
            auto& list = d.removed[update.removed[i].renderTypeId];
            list.insert(list.end(), update.removed[i].renderSets,
                        update.removed[i].renderSets + update.removed[i].count);
        }
        deliveries.push_back(std::move(d));
        if (onUpdateRenderSets) {
            onUpdateRenderSets();
        }
    }
    void update(UpdateContext const& context) override {
        Events::get().add(name + ".update");
        lastViewCount = context.viewCount;
        if (onUpdate) {
            onUpdate();
        }
    }

    std::string name;
    RenderPipelineInitializeContext initContext;
    std::vector<Delivery> deliveries;
    std::uint64_t lastViewCount = 0;
    std::function<void()> onPrepare;
    std::function<void()> onUpdateRenderSets;
    std::function<void()> onUpdate;
    bool setupFails = false; // what postInitialize reports
    void clearHooks() {
        onPrepare = nullptr;
        onUpdateRenderSets = nullptr;
        onUpdate = nullptr;
    }
};

class RecordingOutput final : public RenderPipelineOutput {
public:
    void initialize(mwGfx::_MwExecutionPipeline* p) override {
        Events::get().add("output.initialize");
        pipeline = p;
    }
    void setRenderPipelineOutput(std::uint64_t, NodeSubresource const&) override {}
    mwGfx::_MwExecutionPipeline* pipeline = nullptr;
};

class LightsListener final : public LightManager::LightsChangedListener {
public:
    void lightsUpdated(LightManager::LightUpdate const&) override { Events::get().add("lights"); }
};

class RendererTest : public ::testing::Test, public chunktest::ChunkFixture {
protected:
    RendererTest() { Events::get().log.clear(); }

    // A static chunk of count primitives sharing one mesh and one material of renderType.
    StaticRenderChunk* staticChunk(std::uint64_t count, char const* renderType,
                                   std::uint32_t volatility = 0) {
        StaticRenderChunk* chunk = r.allocateStaticRenderChunk(count, volatility);
        owned.push_back(chunk);
        SharedPtr<Material> material = materialFor(renderType);
        for (std::uint64_t i = 0; i < count; ++i) {
            chunk->getPrimitives()[i].setMesh(sharedMesh);
            chunk->getPrimitives()[i].setMaterials(&material, 1);
        }
        return chunk;
    }

    SharedPtr<Material> materialFor(char const* renderType) {
        auto it = materials.find(renderType);
        if (it == materials.end()) {
            it = materials.emplace(renderType, material(renderType)).first;
        }
        return it->second;
    }

    std::uint64_t typeId(char const* renderType) { return manager.getRenderTypeIDForName(renderType); }

    void setup(std::vector<RenderPipeline*> pipelines, std::uint64_t viewCount = 1) {
        ASSERT_TRUE(r.setupRenderPipelines(pipelines.data(), pipelines.size(), viewCount, nullptr, 0, 0));
    }

    void frame() {
        r.prepare();
        UpdateContext context;
        context.views = views;
        context.viewCount = 1;
        r.update(context);
    }

    std::vector<std::string> eventsSince(std::size_t start) const {
        auto const& log = Events::get().log;
        return std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(start), log.end());
    }

    ScopedRendererGfx rendererGfx;
    ViewSetup views[1] = {chunktest::cubeView()};
    SharedPtr<Mesh> sharedMesh = mesh({0.0f, 0.0f, 0.0f, 0.5f});
    std::map<std::string, SharedPtr<Material>> materials;
    Renderer r{nullptr, &manager};
    // Members, so that they outlive the renderer's last calls in TearDown.
    RecordingPipeline pipeline{"p"};
    RecordingPipeline other{"q"};
    bool shutDown = false;

    void release(RenderChunk* chunk) {
        owned.erase(std::find(owned.begin(), owned.end(), chunk));
        r.deallocateRenderChunk(chunk);
    }

    // Chunks a test left live are released here, so that they are deleted like any other.
    void TearDown() override {
        // Tests hook the pipelines with lambdas over their own locals, which are gone by now; the
        // shut-down below still calls the pipelines.
        for (RecordingPipeline* p : {&pipeline, &other}) {
            p->clearHooks();
        }
        while (!owned.empty()) {
            release(owned.back());
        }
        if (shutDown) {
            r.handleRemovedChunks();
        } else {
            r.shutdown();
        }
    }

    std::vector<RenderChunk*> owned;
};

TEST_F(RendererTest, FrameStepsRunInOrder) {
    LightsListener listener;
    r.getLightManager()->addLightsChangedListener(&listener);
    setup({&pipeline});
    staticChunk(3, "opaque");

    std::uint64_t mapsAtSets = 0;
    std::uint64_t mapsAtUpdate = 0;
    pipeline.onUpdateRenderSets = [&] { mapsAtSets = state().count("mwMapBufferForThisFrame"); };
    pipeline.onUpdate = [&] { mapsAtUpdate = state().count("mwMapBufferForThisFrame"); };

    const std::size_t start = Events::get().log.size();
    frame();
    EXPECT_EQ(eventsSince(start),
              (std::vector<std::string>{"lights", "p.prepare", "p.updateRenderSets", "p.update"}));
    // The chunk's per-frame uploads happen after the delivery and before the pipelines' update.
    EXPECT_EQ(mapsAtSets, 0u);
    EXPECT_GT(mapsAtUpdate, 0u);
    EXPECT_EQ(pipeline.lastViewCount, 1u);

    // A frame without render-set changes makes no updateRenderSets call.
    const std::size_t second = Events::get().log.size();
    frame();
    EXPECT_EQ(eventsSince(second), (std::vector<std::string>{"lights", "p.prepare", "p.update"}));
    r.getLightManager()->removeLightsChangedListener(&listener);
}

TEST_F(RendererTest, SetupOrderAndContext) {
    RecordingOutput output;
    RenderPipeline* pipelines[] = {&pipeline, &other};
    RenderPipelineOutput* outputs[] = {&output};
    ASSERT_TRUE(r.setupRenderPipelines(pipelines, 2, 1, outputs, 1, 0));
    EXPECT_EQ(Events::get().log,
              (std::vector<std::string>{"create", "activate", "output.initialize", "p.initialize",
                                        "q.initialize", "compile", "p.postInitialize", "q.postInitialize"}));
    EXPECT_EQ(pipeline.initContext.executionPipeline, r.getExecutionPipeline());
    EXPECT_EQ(pipeline.initContext.renderer, &r);
    EXPECT_EQ(output.pipeline, r.getExecutionPipeline());
    EXPECT_EQ(r.getViewCount(), 1u);
}

TEST_F(RendererTest, ChunkLifecycleDeliversAdditionAndRemovalBeforeDeletion) {
    // Allocated before the pipelines exist: the first set-up compiles nothing, the next prepare does.
    StaticRenderChunk* chunk = staticChunk(2, "opaque");
    setup({&pipeline});
    EXPECT_TRUE(chunk->renderSets.empty());
    const std::uint64_t meshRefsBefore = sharedMesh->getRefCount();

    frame();
    ASSERT_EQ(pipeline.deliveries.size(), 1u);
    ASSERT_EQ(pipeline.deliveries[0].added.count(typeId("opaque")), 1u);
    std::vector<RenderSet*> sets = pipeline.deliveries[0].added[typeId("opaque")];
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0]->getElementCount(), 2u);
    EXPECT_TRUE(pipeline.deliveries[0].removed.empty());

    release(chunk);
    // Still alive until the next update delivers the withdrawal.
    EXPECT_EQ(sharedMesh->getRefCount(), meshRefsBefore);
    std::uint64_t refsAtDelivery = 0;
    pipeline.onUpdateRenderSets = [&] { refsAtDelivery = sharedMesh->getRefCount(); };
    frame();
    ASSERT_EQ(pipeline.deliveries.size(), 2u);
    EXPECT_EQ(pipeline.deliveries[1].removed[typeId("opaque")], sets);
    EXPECT_TRUE(pipeline.deliveries[1].added.empty());
    EXPECT_EQ(refsAtDelivery, meshRefsBefore);
    // Deleted after the delivery: its primitives dropped their mesh references.
    EXPECT_EQ(sharedMesh->getRefCount(), meshRefsBefore - 2);
}

TEST_F(RendererTest, ChunkReleasedBeforePrepareIsNeverCompiled) {
    setup({&pipeline});
    StaticRenderChunk* chunk = staticChunk(2, "opaque");
    const std::uint64_t meshRefs = sharedMesh->getRefCount();
    release(chunk);
    frame();
    EXPECT_TRUE(pipeline.deliveries.empty());
    EXPECT_EQ(state().count("mwCreateBuffer"), 0u); // no per-object memory was ever made
    EXPECT_EQ(sharedMesh->getRefCount(), meshRefs - 2);
}

TEST_F(RendererTest, RenderSetsAreGroupedByRenderTypeInAdditionOrder) {
    setup({&pipeline});
    StaticRenderChunk* a = staticChunk(1, "opaque");
    StaticRenderChunk* b = staticChunk(1, "opaque");
    staticChunk(1, "translucent");
    r.prepare();
    RenderSet* setA = a->renderSets[0];
    RenderSet* setB = b->renderSets[0];
    UpdateContext context{views, 1, 0.0f, 0.0f};
    r.update(context);
    ASSERT_EQ(pipeline.deliveries.size(), 1u);
    auto& added = pipeline.deliveries[0].added;
    ASSERT_EQ(added.size(), 2u);
    ASSERT_EQ(added[typeId("opaque")].size(), 2u);
    EXPECT_TRUE(std::is_permutation(added[typeId("opaque")].begin(), added[typeId("opaque")].end(),
                                    std::vector<RenderSet*>{setA, setB}.begin()));
    EXPECT_EQ(added[typeId("translucent")].size(), 1u);

    // Directly offered sets: the record keeps addition order, keys are the low 32 bits of the type id,
    // and an addition and a removal in one frame both reach the pipeline.
    RenderSet::RenderSetData data;
    data.renderTypeId = 0x100000007ull;
    RenderSet first(data, 1);
    RenderSet second(data, 1);
    r.addRenderSet(&first);
    r.addRenderSet(&second);
    r.removeRenderSet(&first);
    r.update(context);
    ASSERT_EQ(pipeline.deliveries.size(), 2u);
    EXPECT_EQ(pipeline.deliveries[1].added[7], (std::vector<RenderSet*>{&first, &second}));
    EXPECT_EQ(pipeline.deliveries[1].removed[7], (std::vector<RenderSet*>{&first}));
}

TEST_F(RendererTest, StaticChunkVolatilityMapsToRenderSetVolatility) {
    struct Case {
        std::uint32_t chunkVolatility;
        std::uint32_t setVolatility;
    };
    const Case cases[] = {{0, 2}, {1, 1}, {2, 0}, {3, 2}};
    setup({&pipeline});
    std::vector<StaticRenderChunk*> chunks;
    for (Case const& c : cases) {
        chunks.push_back(staticChunk(1, "opaque", c.chunkVolatility));
    }
    r.prepare();
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        ASSERT_EQ(chunks[i]->renderSets.size(), 1u);
        EXPECT_EQ(chunks[i]->renderSets[0]->data.volatility, cases[i].setVolatility)
            << "chunk volatility " << cases[i].chunkVolatility;
    }
}

TEST_F(RendererTest, WithoutPipelinesTheFrameStillRunsAndDropsRenderSetChanges) {
    StaticRenderChunk* chunk = staticChunk(1, "opaque");
    r.prepare(); // view count 0: no per-view memory, no render sets, and nothing to map
    frame();
    EXPECT_TRUE(chunk->renderSets.empty());

    RenderSet::RenderSetData data;
    RenderSet set(data, 1);
    r.addRenderSet(&set);
    frame();
    // A pipeline set up afterwards does not receive what was committed without it.
    setup({&pipeline});
    frame();
    for (Delivery const& d : pipeline.deliveries) {
        for (auto const& [type, sets] : d.added) {
            EXPECT_EQ(std::count(sets.begin(), sets.end(), &set), 0);
        }
    }
    // The chunk that went live with no pipeline is compiled by the set-up and reaches the pipeline.
    ASSERT_EQ(chunk->renderSets.size(), 1u);
    ASSERT_EQ(pipeline.deliveries.size(), 1u);
    EXPECT_EQ(pipeline.deliveries[0].added[typeId("opaque")], chunk->renderSets);
}

TEST_F(RendererTest, SecondSetupMovesLiveRenderSetsToTheNewPipelines) {
    staticChunk(2, "opaque");
    setup({&pipeline});
    frame();
    ASSERT_EQ(pipeline.deliveries.size(), 1u);
    std::vector<RenderSet*> sets = pipeline.deliveries[0].added[typeId("opaque")];

    RecordingPipeline& next = other;
    const std::size_t start = Events::get().log.size();
    setup({&next});
    // The old pipeline hears of the removal of every live set before it is deinitialised.
    ASSERT_EQ(pipeline.deliveries.size(), 2u);
    EXPECT_EQ(pipeline.deliveries[1].removed[typeId("opaque")], sets);
    EXPECT_EQ(eventsSince(start), (std::vector<std::string>{"wait", "p.updateRenderSets", "p.deinitialize",
                                                            "deactivate", "destroy", "create", "activate",
                                                            "q.initialize", "compile", "q.postInitialize"}));
    EXPECT_EQ(Events::get().livePipelines, 1);

    frame();
    ASSERT_EQ(next.deliveries.size(), 1u);
    // Same view count: the chunk keeps its sets and offers them again.
    EXPECT_EQ(next.deliveries[0].added[typeId("opaque")], sets);
    EXPECT_EQ(pipeline.deliveries.size(), 2u);
}

TEST_F(RendererTest, FailedCompileIsReportedAndThePipelinesNeverRun) {
    staticChunk(1, "opaque");
    Events::get().compileResult = false;
    RenderPipeline* pipelines[] = {&pipeline};
    EXPECT_FALSE(r.setupRenderPipelines(pipelines, 1, 1, nullptr, 0, 0));
    EXPECT_EQ(r.getExecutionPipeline(), nullptr);
    EXPECT_EQ(Events::get().livePipelines, 0);
    auto const& log = Events::get().log;
    EXPECT_EQ(std::count(log.begin(), log.end(), "p.postInitialize"), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), "p.deinitialize"), 1);

    const std::size_t start = log.size();
    frame();
    for (std::string const& e : eventsSince(start)) {
        EXPECT_NE(e.rfind("p.", 0), 0u) << e;
    }

    // A later successful set-up works normally.
    Events::get().compileResult = true;
    setup({&pipeline});
    frame();
    EXPECT_EQ(pipeline.deliveries.size(), 1u);
}

TEST_F(RendererTest, APipelineThatCannotBeSetUpFailsTheSetUpAndNeverRuns) {
    staticChunk(1, "opaque");
    RecordingPipeline second("q");
    second.setupFails = true;
    RenderPipeline* pipelines[] = {&pipeline, &second};
    EXPECT_FALSE(r.setupRenderPipelines(pipelines, 2, 1, nullptr, 0, 0));
    EXPECT_EQ(r.getExecutionPipeline(), nullptr);
    EXPECT_EQ(Events::get().livePipelines, 0);
    auto const& log = Events::get().log;
    EXPECT_EQ(std::count(log.begin(), log.end(), "p.deinitialize"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "q.deinitialize"), 1);

    const std::size_t start = log.size();
    frame();
    for (std::string const& e : eventsSince(start)) {
        EXPECT_NE(e.rfind("p.", 0), 0u) << e;
        EXPECT_NE(e.rfind("q.", 0), 0u) << e;
    }
}

// A chunk whose object or view memory gets no GPU memory must not leave a pipeline that draws an empty
// scene: on the first compile (prepare) the pipelines are shut down, and a set-up that compiles it fails.
// Once the memory is there again, a set-up compiles it and its sets reach the pipeline.
TEST_F(RendererTest, AChunkThatGetsNoMemoryLeavesNoPipelineToRun) {
    const struct {
        const char* what;
        std::uint64_t failingBlock; // memory blocks the compile makes before the failing one
        bool atSetUp; // compiled for one view by prepare, then by a set-up for two views (one new block)
    } cases[] = {
        {"object memory, first compile", 0, false},
        {"view memory, first compile", 1, false},
        {"the second view's memory, set-up", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setup({&pipeline});
        StaticRenderChunk* chunk = staticChunk(2, "opaque");
        if (c.atSetUp) {
            frame();
        }
        pipeline.deliveries.clear();
        state().failCall("mwCreateAllocBlock", c.failingBlock);
        LogCapture log;
        if (c.atSetUp) {
            RenderPipeline* pipelines[] = {&pipeline};
            EXPECT_FALSE(r.setupRenderPipelines(pipelines, 1, 2, nullptr, 0, 0));
        } else {
            frame();
        }
        EXPECT_TRUE(log.contains("Renderer: 1 render chunks got no GPU memory for their objects", "[ERROR] "))
            << log.text();
        EXPECT_EQ(r.getExecutionPipeline(), nullptr);
        EXPECT_EQ(Events::get().livePipelines, 0);
        EXPECT_TRUE(chunk->renderSets.empty());
        EXPECT_EQ(chunk->memoryUtility.objectMemory.memory.buffer, nullptr);
        for (Delivery const& d : pipeline.deliveries) {
            EXPECT_TRUE(d.added.empty());
        }

        // The memory is there again: the next set-up compiles the chunk and the pipeline gets its set.
        setup({&pipeline});
        frame();
        ASSERT_FALSE(pipeline.deliveries.empty());
        EXPECT_EQ(pipeline.deliveries.back().added[typeId("opaque")], chunk->renderSets);
        EXPECT_EQ(chunk->renderSets.size(), 1u);
        release(chunk);
        frame();
    }
}

// init's built-in meshes (the unit cube, then the utility's two fullscreen triangles, each in a pool of
// their own) need their memory and uploads: any failure among them fails init, with a line naming them.
TEST_F(RendererTest, InitFailsWhenABuiltInMeshGetsNoMemoryOrUpload) {
    const struct {
        const char* what;
        const char* call;
        std::uint64_t later; // calls of that name before the failing one
        const char* message;
    } cases[] = {
        {"the cube's pool", "mwCreateAllocBlock", 0,
         "the built-in unit-cube mesh could not be given GPU memory"},
        {"the cube's indices", "mwUploadBuffer", 1,
         "the built-in unit-cube mesh could not be given GPU memory"},
        {"the triangles' pool", "mwCreateAllocBlock", 1, "the fullscreen triangle meshes could not be given"},
        {"the second triangle's vertices", "mwUploadBuffer", 4,
         "the fullscreen triangle meshes could not be"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Renderer renderer{nullptr, &manager};
        state().failCall(c.call, c.later);
        LogCapture log;
        EXPECT_FALSE(renderer.init(nullptr, 0));
        EXPECT_TRUE(log.contains(c.message, "[ERROR] ")) << log.text();
        renderer.shutdown();
    }
    Renderer renderer{nullptr, &manager};
    EXPECT_TRUE(renderer.init(nullptr, 0));
    renderer.shutdown();
}

TEST_F(RendererTest, ReleasedResourcesOutliveTheFrameThatReleasedThem) {
    setup({&pipeline});
    // A routine gives back a buffer during its update; the frame it was used in is recorded after
    // Renderer::update returns, so the buffer must still exist then.
    ResourcePool* pool = manager.createResourcePool(false);
    SharedPtr<Buffer> buffer = pool->createBuffer(64, 1);
    pool->allocate();
    pipeline.onUpdate = [&] {
        if (pool != nullptr) {
            buffer.reset();
            manager.destroyResourcePool(pool);
            pool = nullptr;
        }
    };
    frame();
    EXPECT_EQ(state().count("mwDestroyBuffer"), 0u);

    std::uint64_t destroyedAtPrepare = 0;
    pipeline.onPrepare = [&] { destroyedAtPrepare = state().count("mwDestroyBuffer"); };
    frame();
    EXPECT_EQ(destroyedAtPrepare, 1u);
}

TEST_F(RendererTest, ShutdownEndsPipelinesAndDeletesReleasedChunks) {
    StaticRenderChunk* live = staticChunk(1, "opaque");
    setup({&pipeline});
    frame();
    StaticRenderChunk* released = staticChunk(1, "opaque");
    r.prepare();
    release(released);
    const std::vector<RenderSet*> releasedSets = released->renderSets;
    const std::vector<RenderSet*> liveSets = live->renderSets;
    const std::uint64_t meshRefs = sharedMesh->getRefCount();

    const std::size_t start = Events::get().log.size();
    r.shutdown();
    shutDown = true;
    // What was pending (the released chunk's withdrawal), then the withdrawal of every live set.
    EXPECT_EQ(eventsSince(start),
              (std::vector<std::string>{"wait", "p.updateRenderSets", "p.updateRenderSets", "p.deinitialize",
                                        "deactivate", "destroy"}));
    ASSERT_GE(pipeline.deliveries.size(), 2u);
    EXPECT_EQ(pipeline.deliveries.rbegin()[1].removed[typeId("opaque")], releasedSets);
    EXPECT_EQ(pipeline.deliveries.back().removed[typeId("opaque")], liveSets);
    EXPECT_EQ(r.getLightManager(), nullptr);
    EXPECT_EQ(r.getExecutionPipeline(), nullptr);
    EXPECT_EQ(sharedMesh->getRefCount(), meshRefs - 1); // the released chunk is gone
    // Live chunks belong to whoever allocated them.
    release(live);
    r.handleRemovedChunks();
    EXPECT_EQ(sharedMesh->getRefCount(), meshRefs - 2);
}

TEST_F(RendererTest, ShutdownRenderPipelinesWaitsAndKeepsTheExecutionPipeline) {
    staticChunk(1, "opaque");
    setup({&pipeline});
    frame();
    const std::size_t start = Events::get().log.size();
    r.shutdownRenderPipelines();
    EXPECT_EQ(eventsSince(start), (std::vector<std::string>{"wait", "p.updateRenderSets", "p.deinitialize"}));
    EXPECT_NE(r.getExecutionPipeline(), nullptr);
    // Nothing to end a second time.
    const std::size_t again = Events::get().log.size();
    r.shutdownRenderPipelines();
    EXPECT_EQ(Events::get().log.size(), again);
}

TEST_F(RendererTest, DynamicChunkIsCompiledAndDeletedLikeAStaticOne) {
    setup({&pipeline});
    DynamicRenderChunk* chunk = r.allocateDynamicRenderChunk(4);
    owned.push_back(chunk);
    RenderPrimitive* primitive = chunk->createPrimitive();
    SharedPtr<Material> material = materialFor("debug");
    primitive->setMesh(sharedMesh);
    primitive->setMaterials(&material, 1);
    frame();
    ASSERT_FALSE(pipeline.deliveries.empty());
    EXPECT_EQ(pipeline.deliveries.back().added[typeId("debug")].size(), 1u);
    const std::uint64_t meshRefs = sharedMesh->getRefCount();
    release(chunk);
    frame();
    EXPECT_EQ(pipeline.deliveries.back().removed[typeId("debug")].size(), 1u);
    EXPECT_LT(sharedMesh->getRefCount(), meshRefs);
}

} // namespace

namespace {

TEST_F(RendererTest, SteadyFrameAllocatesNothing) {
    LightsListener listener;
    r.getLightManager()->addLightsChangedListener(&listener);
    setup({&pipeline});
    staticChunk(16, "opaque");
    staticChunk(16, "translucent");
    frame();
    frame();

    // The recording stand-ins log by name; names too long for the small-string buffer allocate, and that
    // is theirs, not the renderer's.
    auto& calls = state().calls;
    calls.reserve(calls.size() + 1000);
    Events::get().log.reserve(Events::get().log.size() + 100);
    const std::size_t callsBefore = calls.size();
    mwtest::AllocationCount allocations{0};
    mwtest::threadAllocationCounter = &allocations;
    frame();
    mwtest::threadAllocationCounter = nullptr;
    std::uint64_t fakeAllocations = 0;
    for (std::size_t i = callsBefore; i < calls.size(); ++i) {
        fakeAllocations += calls[i].name.size() > 15 ? 1 : 0;
    }
    EXPECT_GT(calls.size(), callsBefore); // the chunks did upload
    EXPECT_EQ(allocations.load(), fakeAllocations);
    r.getLightManager()->removeLightsChangedListener(&listener);
}

// The counter sees every form of operator new, and each block goes back through the family that made it
// (under the address sanitizer a mismatch is reported: std::stable_sort takes its buffer with nothrow new).
TEST(AllocationCounterTest, CountsEveryFormOfNew) {
    // Called as functions: new-expressions that are deleted at once may be optimised away.
    std::align_val_t const wide{64};
    std::vector<int> values = {5, 3, 9, 1, 7, 3, 2};
    mwtest::AllocationCount allocations{0};
    mwtest::threadAllocationCounter = &allocations;
    ::operator delete(::operator new(4));
    ::operator delete[](::operator new[](16));
    ::operator delete(::operator new(4, std::nothrow), std::nothrow);
    ::operator delete[](::operator new[](16, std::nothrow), std::nothrow);
    ::operator delete(::operator new(64, wide), wide);
    ::operator delete[](::operator new[](128, wide), wide);
    std::uint64_t const counted = allocations.load();
    std::stable_sort(values.begin(), values.end());
    mwtest::threadAllocationCounter = nullptr;
    EXPECT_EQ(counted, 6u);
    EXPECT_GE(allocations.load(), counted); // the sort's buffer, when it takes one
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
}

} // namespace
