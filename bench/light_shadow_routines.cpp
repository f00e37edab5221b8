// CPU time per frame of the two light stages of the high-end pipeline, with heap allocations counted per
// frame on every thread:
//  - the clustered light culler's update (culling the lights against the first view, filling and
//    uploading the light parameters, light records, cull records and shadow-index rows) at 3840 x 2160
//    with storage buffers for 2048 lights, for 0, 256 and 2048 point and spot lights (half of each type
//    in view) and one shadow-casting sun;
//  - the shadow routine's update (cascades, the caster matrices and technique data of every frustum
//    shared between the caller and the routine's worker pool, receiver data) and execute (culling every
//    element into every frustum, one batched draw per material group and frustum), for three cascades on
//    three 2048 x 2048 textures, with 1,000 and 10,000 shadow casters in one static render set, on pools
//    of 1, 2 and 4 workers and the default pool, several runs each. Each frame's prepare and the light culler's request for the sun's shadow
//    come first; they are not timed, but their allocations are counted with the frame's.
//
// The graphics layer is the recording stand-in of the renderer's tests: mapped and uploaded buffers are
// plain CPU memory, bundles and draws are counted and dropped. The stand-in's call log (whose entries
// allocate) is bypassed for the calls made every frame, so that what is counted belongs to the routines.
//
//   bench_light_shadow_routines [frames] [runs]
#include "mwRenderer/src/tests/fake/ExecutionStandIns.h"
#include "mwRenderer/src/tests/fake/FakeGfx.h"

#include "gfx/CommandGroup.h"
#include "gfx/ExecutionPipeline.h"
#include "gfx/ThreadPool.h"
#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/RecorderCache.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/RenderSet.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/ResourcePool.h"
#include "mwRenderer/src/renderpipeline/CascadedProjector.h"
#include "mwRenderer/src/renderpipeline/ClusteredLightCullerRoutine.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueRecording.h"
#include "mwRenderer/src/renderpipeline/ShadowMapRoutine.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"
#include "testing/AllocationCounter.h"

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace mwRenderer;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRenderWidth = 3840;
constexpr std::uint32_t kRenderHeight = 2160;

// Mapped memory without the stand-in's call log: always the first of its CPU copies, so that every copy
// exists after the first frame.
void* mapForThisFrame(mwGfx::GPUResourceManager*, mwGfx::_MwBuffer* buffer) {
    return fakegfx::state().mapSlot(buffer, 0);
}
void uploadForThisFrame(mwGfx::GPUResourceManager*, mwGfx::_MwBuffer* buffer, std::uint64_t offset,
                        void const* data, std::uint64_t size) {
    if (offset < buffer->size) {
        std::memcpy(fakegfx::state().mapSlot(buffer, 0) + offset, data,
                    std::min<std::uint64_t>(size, buffer->size - offset));
    }
}

// What execute records, counted.
struct Recorded {
    std::uint64_t bundles = 0;
    std::uint64_t batches = 0;
    std::uint64_t draws = 0;
    std::uint64_t recorders = 0;
};
Recorded g_recorded;

void installRecordingStandIns() {
    RecorderCacheFunctions recorders;
    recorders.createRecorder = [](mwGfx::MwRenderNode*, MwRenderTechniqueData,
                                  MwCommandRecorderDescriptorLayoutDefinition const*, std::uint64_t,
                                  mwGfx::_MwGraphicsShaderPipeline*, mwGfx::MwCommandRecorderVertexLayout) {
        return reinterpret_cast<mwGfx::MwRenderCommandRecorder*>(0x100 * ++g_recorded.recorders);
    };
    recorders.destroyRecorder = [](mwGfx::MwRenderNode*, mwGfx::MwRenderCommandRecorder*) {};
    setRecorderCacheFunctions(&recorders);

    RenderTechniqueRecordingFunctions f;
    f.getTemporaryBundle = [](mwGfx::MwRenderNode*) {
        return reinterpret_cast<mwGfx::MwRenderCommandBundle*>(0x10000 * ++g_recorded.bundles);
    };
    f.getStaticBundle = [](mwGfx::MwRenderNode*) -> mwGfx::MwRenderCommandBundle* { return nullptr; };
    f.destroyStaticBundle = [](mwGfx::MwRenderNode*, mwGfx::MwCommandBundle*) {};
    f.finalizeBundle = [](mwGfx::MwRenderNode*, mwGfx::MwCommandBundle*) {};
    f.submitBundle = [](mwGfx::MwRenderNode*, mwGfx::MwCommandBundle*) {};
    f.setDynamicState = [](mwGfx::MwRenderCommandRecorder*, mwGfx::MwDynamicStateData*) {};
    f.drawBatch = [](mwGfx::MwRenderCommandRecorder*, mwGfx::MwCommandBundle*, std::uint32_t const*,
                     mwGfx::_MwBuffer* const*, std::uint32_t const*, mwGfx::_MwBuffer* const*,
                     mwGfx::_MwDescriptorSet* const*, std::uint32_t const*, std::uint32_t const*,
                     std::uint32_t const*, std::uint64_t drawCount, std::uint64_t, std::uint64_t) {
        ++g_recorded.batches;
        g_recorded.draws += drawCount;
    };
    setRenderTechniqueRecordingFunctions(&f);
}

void removeStandIns() {
    setRenderTechniqueRecordingFunctions(nullptr);
    setRecorderCacheFunctions(nullptr);
    setRendererGfxFunctions(nullptr);
}

// The recording graphics stand-in with the per-frame calls above, and a resource manager on it.
struct FakeDevice {
    FakeDevice() {
        functions = gfx();
        functions.mwMapBufferForThisFrame = &mapForThisFrame;
        functions.mwUploadBufferForThisFrame = &uploadForThisFrame;
        setGfxFunctions(&functions);
    }
    fakegfx::Scope fake;
    GfxFunctions functions;
    RenderResourceManager manager{fakegfx::state().manager()};
};

// What a pipeline stage gives its routines: a renderer, an execution pipeline with the stage's command
// group, a resource pool and a shared-data sink holding the common technique data.
class Stage {
public:
    Stage(RenderResourceManager& manager, char const* groupName)
        : renderer(nullptr, &manager), manager_(manager) {
        renderer.init(nullptr, 0);
        group = mwCreateCommandGroup(&executionPipeline, groupName);
        pool = manager_.createResourcePool(false);
        technique = sink.createSharedDataEntry<SinkSharedCommonTechniqueData>();
        technique->buffer = &techniqueBuffer;
        technique->cpuData = &cameraData;
        RenderUtility::requestMappableBuffer(pool, DefaultRenderPipelineUniform::kSize, techniqueBuffer,
                                             mwGfx::MW_BUFFER_USAGE_UNIFORM);
    }
    ~Stage() {
        renderer.shutdown();
        if (!pool->isAllocated()) {
            pool->allocate();
        }
        manager_.destroyResourcePool(pool);
        manager_.destroyPendingResources();
        delete technique;
    }
    Stage(Stage const&) = delete;
    Stage& operator=(Stage const&) = delete;

    RenderRoutineInitContext context() {
        RenderRoutineInitContext c;
        c.renderer = &renderer;
        c.sharedDataSink = &sink;
        c.resourcePool = pool;
        c.executionPipeline = &executionPipeline;
        c.commandGroup = group;
        c.renderWidth = kRenderWidth;
        c.renderHeight = kRenderHeight;
        return c;
    }

    Renderer renderer;
    mwGfx::_MwExecutionPipeline executionPipeline{nullptr, 0, 3, nullptr};
    mwGfx::MwCommandGroup* group = nullptr;
    ResourcePool* pool = nullptr;
    SharedDataSink sink;
    RenderUtility::DynamicMappableBuffer techniqueBuffer;
    SinkSharedCommonTechniqueData* technique = nullptr;
    CommonTechniqueData cameraData{};

private:
    RenderResourceManager& manager_;
};

struct Result {
    double medianMs = 0.0;           // of both parts together
    double partMedianMs[2] = {0, 0}; // of each part
    double bestMs = 0.0;
    std::uint64_t firstFrameAllocations = 0;
    std::uint64_t allocationsAfterFirst = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double milliseconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Runs frames frames of untimed(), first() and second(); times first and second, counts the allocations
// of every thread during all three, and leaves the first frame out of the figures.
template <class Untimed, class First, class Second>
Result measure(std::uint32_t frames, Untimed&& untimed, First&& first, Second&& second) {
    Result result;
    std::vector<double> times[3];
    for (std::vector<double>& t : times) {
        t.reserve(frames);
    }
    for (std::uint32_t f = 0; f < frames; ++f) {
        ++fakegfx::state().frameCounter;
        mwtest::AllocationCount allocations{0};
        mwtest::allThreadsAllocationCounter.store(&allocations);
        untimed();
        Clock::time_point const start = Clock::now();
        first();
        Clock::time_point const middle = Clock::now();
        second();
        Clock::time_point const end = Clock::now();
        mwtest::allThreadsAllocationCounter.store(nullptr);
        if (f == 0) {
            result.firstFrameAllocations = allocations.load();
            continue;
        }
        times[0].push_back(milliseconds(start, end));
        times[1].push_back(milliseconds(start, middle));
        times[2].push_back(milliseconds(middle, end));
        result.allocationsAfterFirst += allocations.load();
    }
    result.medianMs = median(times[0]);
    result.partMedianMs[0] = median(times[1]);
    result.partMedianMs[1] = median(times[2]);
    result.bestMs = *std::min_element(times[0].begin(), times[0].end());
    return result;
}

// A fixed sequence of numbers in [0, 1).
struct Sequence {
    std::uint32_t state = 12345;
    float next() {
        state = state * 1664525u + 1013904223u;
        return float(state >> 8) / float(1u << 24);
    }
};

// Answers every shadow-casting light with the three cascades of the high-end atlas.
class CascadeAnswers : public ShadowMapProvider {
public:
    void updateShadowMapDataForLights(ShadowMapUpdateData& data) override {
        for (std::uint32_t t = 0; t < 3; ++t) {
            for (std::uint64_t i = 0; i < data.counts[t]; ++i) {
                data.answers[t][i] = ShadowMapUpdateData::ShadowMapIndices{0, 3};
            }
        }
    }
};

// count lights, every other one in front of the camera (inside the frustum of cameraView) and the rest
// behind it, radii 1 to 8.
void fillLights(LightData& data, std::uint64_t count, Sequence& random) {
    float const halfY = std::tan(glm::radians(30.0f));
    float const halfX = halfY * float(kRenderWidth) / float(kRenderHeight);
    for (std::uint64_t i = 0; i < count; ++i) {
        data.addEntry(i, 0);
        float const depth = 10.0f + 190.0f * random.next();
        float const x = (2.0f * random.next() - 1.0f) * halfX * depth;
        float const y = (2.0f * random.next() - 1.0f) * halfY * depth;
        float const radius = 1.0f + 7.0f * random.next();
        bool const inView = i % 2 == 0;
        data.positionAndRadius[i] = glm::vec4(x, y, inView ? -depth : depth + radius, radius);
        data.directionIntensityFalloff[i].direction = glm::vec3(0.0f, -1.0f, 0.0f);
        data.directionIntensityFalloff[i].intensity = glm::vec3(1.0f + random.next(), 1.0f, 1.0f);
        data.directionIntensityFalloff[i].falloff = glm::vec2(0.9f, 0.8f);
    }
}

ViewSetup cameraView() {
    ViewSetup view;
    view.cameraProjection =
        glm::perspective(glm::radians(60.0f), float(kRenderWidth) / float(kRenderHeight), 0.1f, 1000.0f);
    view.projection = getFromEngineToPlatformNDC() * view.cameraProjection;
    view.view = glm::mat4(1.0f);
    view.cameraPosition = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
    view.zNear = 0.1f;
    view.zFar = 1000.0f;
    return view;
}

struct CullerResult {
    Result timing;
    std::uint64_t uploadedLights = 0;
};

CullerResult runLightCuller(std::uint64_t lightCount, std::uint32_t frames) {
    FakeDevice device;
    CullerResult out;
    {
        Stage stage(device.manager, "Light Routine");
        Sequence random;
        LightData points;
        LightData spots;
        LightData directionals;
        fillLights(points, lightCount / 2, random);
        fillLights(spots, lightCount - lightCount / 2, random);
        directionals.addEntry(0, ViewFrustumLightCuller::kShadowCastingFlag);
        directionals.directionIntensityFalloff[0].direction = glm::normalize(glm::vec3(0.3f, -1.0f, 0.2f));

        CascadeAnswers answers;
        ClusteredLightCullerRoutine routine(nullptr, &answers, false, 2048);
        routine.initialize(stage.context());
        stage.pool->allocate();
        // The lights as the light manager publishes them when they change: here once.
        LightManager::LightUpdate update{};
        update.pointLights = &points;
        update.spotLights = &spots;
        update.directionalLights = &directionals;
        routine.getLightCuller().lightsUpdated(update);

        ViewSetup const view = cameraView();
        ViewSetup const* views[1] = {&view};
        RenderRoutineUpdateContext context;
        context.views = views;
        context.viewCount = 1;
        out.timing = measure(
            frames, [] {}, [&] { routine.update(context); }, [] {});
        out.uploadedLights = routine.getLightRecordCount();
        routine.deinitialize();
    }
    return out;
}

// The chunk data behind one static render set of count elements: a square grid of unit boxes on the
// ground, 120 units across, in front of the camera; materials take turns over the elements.
struct CasterSet {
    CasterSet(RenderResourceManager& manager, std::uint64_t count)
        : transforms(count), spheres(count), masks(count, RenderSet::kVisibleBit | 1u) {
        static VertexAttribute const attributes[1] = {
            {mwGfx::MwFormat(52), makeAttributeSemantic(ATTRIBUTE_SEMANTIC_POSITION, 0)}};
        VertexBufferLayout const layout{attributes, 1};
        mesh = manager.createMesh();
        mesh->initialize(&layout, 1, mwGfx::MW_FORMAT_R32_UINT, 3);
        mesh->setIndexCount(36);

        // Set 0: the technique data; set 1: object memory and caster matrices.
        static mwGfx::MwBindingDefinition const set0[1] = {
            {mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, 1, 1, 0, 1}};
        static mwGfx::MwBindingDefinition const set1[2] = {
            {mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, 1, 1, 0, 1},
            {mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, 1, 1, 1, 1}};
        std::uint64_t const setCounts[2] = {1, 2};
        mwGfx::MwBindingDefinition const* bindings[2] = {set0, set1};
        static Effect::VertexShaderInput const inputs[1] = {
            {makeAttributeSemantic(ATTRIBUTE_SEMANTIC_POSITION, 0), 0}};
        for (int e = 0; e < kEffects; ++e) {
            effects.push_back(manager.createEffect());
            effects.back()->initialize(ShaderPipelineDefinition(), 2, setCounts, bindings, inputs, 1, 0);
        }
        for (int m = 0; m < kMaterials; ++m) {
            materials.push_back(manager.createMaterial());
            materials.back()->initialize(effects[m % kEffects].get(), 0);
        }

        objectMemory.objectMemory.memory.buffer = reinterpret_cast<mwGfx::_MwBuffer*>(&objectBufferToken);
        objectMemory.objectMemory.stride = 256;
        objectMemory.objectMemory.objectSize = 128;
        viewMemory.memory.buffer = reinterpret_cast<mwGfx::_MwBuffer*>(&viewBufferToken);
        viewMemory.stride = 64;
        viewMemory.objectSize = 64;
        viewMemoryPointer = &viewMemory;

        std::uint64_t const side = static_cast<std::uint64_t>(std::ceil(std::sqrt(double(count))));
        float const spacing = 120.0f / float(side);
        for (std::uint64_t i = 0; i < count; ++i) {
            glm::vec3 const centre(-60.0f + spacing * (float(i % side) + 0.5f), 0.5f,
                                   -100.0f + spacing * (float(i / side) + 0.5f));
            transforms[i] = glm::translate(glm::mat4(1.0f), centre);
            spheres[i] = glm::vec4(centre, 0.87f);
        }

        RenderSet::RenderSetData data;
        data.memoryUtility = &objectMemory;
        data.transforms = transforms.data();
        data.perViewMemories = &viewMemoryPointer;
        data.worldBoundingSpheres = spheres.data();
        data.visibilityMasks = masks.data();
        data.viewCount = 1;
        data.volatility = 0;
        set = std::make_unique<RenderSet>(data, count);
        for (std::uint64_t i = 0; i < count; ++i) {
            set->addRenderElement(mesh.get(), materials[i % kMaterials].get(), static_cast<std::uint32_t>(i));
        }
    }

    static constexpr int kEffects = 4;
    static constexpr int kMaterials = 16;
    std::vector<glm::mat4> transforms;
    std::vector<glm::vec4> spheres;
    std::vector<std::uint32_t> masks;
    RenderObjectMemoryUtility objectMemory;
    RenderUtility::PerObjectMemory viewMemory;
    RenderUtility::PerObjectMemory* viewMemoryPointer = nullptr;
    int objectBufferToken = 0;
    int viewBufferToken = 0;
    SharedPtr<Mesh> mesh;
    std::vector<SharedPtr<Effect>> effects;
    std::vector<SharedPtr<Material>> materials;
    std::unique_ptr<RenderSet> set;
};

struct ShadowResult {
    Result timing;
    std::uint64_t workers = 0;
    std::uint64_t taskThreads = 0; // distinct threads that wrote the last frame's frusta
    std::uint64_t chunks = 0;      // the last frame's caster update was split into this many
    double drawsPerFrame = 0.0;
    double batchesPerFrame = 0.0;
};

ShadowResult runShadowRoutine(std::uint64_t casterCount, std::uint64_t workers, std::uint32_t frames) {
    FakeDevice device;
    ShadowResult out;
    {
        Stage stage(device.manager, "Shadow Routine");
        auto* bytes = reinterpret_cast<std::uint8_t*>(&stage.cameraData);
        for (std::size_t i = 0; i < sizeof(stage.cameraData); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i);
        }

        // The high-end configuration: one directional light, cascade k on the whole of texture k.
        ShadowMapRoutine routine(glm::vec2(2048.0f, 2048.0f), 3, ShadowMapRoutine::DepthOnly, false,
                                 mwGfx::MW_CULL_MODE_BACK, workers);
        ShadowMapFrustumDistribution const cascades[3] = {
            {0, 0, 2048, 2048, 0}, {0, 0, 2048, 2048, 1}, {0, 0, 2048, 2048, 2}};
        DirectionalLightDistribution const sun{cascades, 3};
        if (!routine.setupShadowAtlas(0, nullptr, 0, nullptr, 1, &sun)) {
            std::fprintf(stderr, "the high-end shadow atlas was refused\n");
            std::exit(1);
        }
        ShadowMapCascadedProjector& projector = routine.getAtlas().cascadedProjectors[0];
        glm::vec2 splits[3];
        ShadowMapCascadedProjector::generateSplits(3, 0.2f, splits);
        projector.setSplitPoints(splits);
        projector.setShadowDepthBiasParams(0, 0.0003f, 0.5f, 0.0005f);
        projector.setShadowDepthBiasParams(1, 0.0005f, 0.8f, 0.0008f);
        projector.setShadowDepthBiasParams(2, 0.0008f, 0.8f, 0.001f);
        projector.maxShadowDistance = 80.0f;
        projector.lightSpaceDepthExtension = 100.0f;

        routine.initialize(stage.context());
        stage.pool->allocate();
        routine.postInitialize(stage.sink);

        CasterSet casters(device.manager, casterCount);
        RenderSet* set = casters.set.get();
        routine.addRenderSet(1, &set);

        // The light culler's request of every frame: one shadow-casting sun.
        LightData directionals;
        directionals.addEntry(0, ViewFrustumLightCuller::kShadowCastingFlag);
        directionals.directionIntensityFalloff[0].direction = glm::normalize(glm::vec3(0.3f, -1.0f, 0.2f));
        std::uint64_t const sunIndex = 0;
        ShadowMapUpdateData::ShadowMapIndices answer;
        ShadowMapUpdateData request;
        request.lightData[2] = &directionals;
        request.lightIndices[2] = &sunIndex;
        request.answers[2] = &answer;
        request.counts[2] = 1;

        // The camera above the ground, looking down at the grid.
        ViewSetup view = cameraView();
        view.view = glm::lookAt(glm::vec3(0.0f, 12.0f, 20.0f), glm::vec3(0.0f, 0.0f, -20.0f),
                                glm::vec3(0.0f, 1.0f, 0.0f));
        view.cameraPosition = glm::vec4(0.0f, 12.0f, 20.0f, 1.0f);
        ViewSetup const* views[1] = {&view};
        RenderRoutineUpdateContext context;
        context.views = views;
        context.viewCount = 1;
        context.deltaTime = 1.0f / 60.0f;

        Recorded const before = g_recorded;
        out.timing = measure(
            frames,
            [&] {
                routine.prepare();
                routine.updateShadowMapDataForLights(request);
            },
            [&] { routine.update(context); }, [&] { routine.execute(); });
        double const counted = double(frames);
        out.drawsPerFrame = double(g_recorded.draws - before.draws) / counted;
        out.batchesPerFrame = double(g_recorded.batches - before.batches) / counted;
        out.workers = routine.getWorkerCount();
        std::set<std::thread::id> threads;
        for (std::thread::id const& id : routine.getLastTaskThreads()) {
            if (id != std::thread::id()) {
                threads.insert(id);
            }
        }
        out.taskThreads = threads.size();
        out.chunks = routine.getLastChunkCount();

        routine.removeRenderSets(1, &set);
        routine.deinitialize();
    }
    device.manager.destroyPendingResources();
    return out;
}

void printAllocations(Result const& r, std::uint32_t frames) {
    std::printf("; allocations: first frame %llu, frames 2..%u %llu\n",
                static_cast<unsigned long long>(r.firstFrameAllocations), frames,
                static_cast<unsigned long long>(r.allocationsAfterFirst));
}

} // namespace

int main(int argc, char** argv) {
    std::uint32_t const frames = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 300;
    std::uint32_t const runs = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 5;
    if (frames < 2 || runs < 1) {
        std::fprintf(stderr, "usage: bench_light_shadow_routines [frames >= 2] [runs >= 1]\n");
        return 1;
    }
    fakegfx::installExecutionStandIns();
    installRecordingStandIns();
    std::printf("light and shadow routines per frame, %u frames per case (the first one not counted), %u "
                "hardware threads\n",
                frames, std::thread::hardware_concurrency());

    std::printf("clustered light culler update, %ux%u, storage buffers for 2048 lights, one shadow-casting "
                "sun:\n",
                kRenderWidth, kRenderHeight);
    for (std::uint64_t lights : {std::uint64_t(0), std::uint64_t(256), std::uint64_t(2048)}) {
        CullerResult const r = runLightCuller(lights, frames);
        std::printf("  %4llu point/spot lights, %4llu records uploaded: median %.1f us, best %.1f us",
                    static_cast<unsigned long long>(lights),
                    static_cast<unsigned long long>(r.uploadedLights), 1000.0 * r.timing.medianMs,
                    1000.0 * r.timing.bestMs);
        printAllocations(r.timing, frames);
    }

    // The update's median per run, over several runs of each case: the pool's goal is that more workers
    // are never slower than one (ratio of the medians of those medians at most 1).
    std::printf("shadow routine update + execute, 3 cascades on 3 textures of 2048x2048, one static render "
                "set, %u runs per case:\n",
                runs);
    std::vector<std::uint64_t> workerCounts = {1, 2, 4};
    std::uint64_t const defaultWorkers = mwGfx::ThreadPool::defaultWorkerCount();
    if (std::find(workerCounts.begin(), workerCounts.end(), defaultWorkers) == workerCounts.end()) {
        workerCounts.push_back(defaultWorkers);
    }
    for (std::uint64_t casters : {std::uint64_t(1000), std::uint64_t(10000)}) {
        // Runs alternate between the worker counts, so that a change in the machine's load falls on all.
        std::vector<std::vector<double>> updates(workerCounts.size());
        std::vector<std::vector<double>> executes(workerCounts.size());
        std::vector<ShadowResult> last(workerCounts.size());
        for (std::uint32_t run = 0; run < runs; ++run) {
            for (std::size_t w = 0; w < workerCounts.size(); ++w) {
                last[w] = runShadowRoutine(casters, workerCounts[w], frames);
                updates[w].push_back(last[w].timing.partMedianMs[0]);
                executes[w].push_back(last[w].timing.partMedianMs[1]);
            }
        }
        double const oneWorker = median(updates[0]);
        for (std::size_t w = 0; w < workerCounts.size(); ++w) {
            ShadowResult const& r = last[w];
            std::sort(updates[w].begin(), updates[w].end());
            double const updateMedian = median(updates[w]);
            std::printf("  %5llu casters, %2llu worker(s): update min/median/max %.3f/%.3f/%.3f ms, execute "
                        "median %.3f ms",
                        static_cast<unsigned long long>(casters), static_cast<unsigned long long>(r.workers),
                        updates[w].front(), updateMedian, updates[w].back(), median(executes[w]));
            printAllocations(r.timing, frames);
            std::printf("         last run's last frame: caster update in %llu chunk(s) on %llu thread(s); %.0f "
                        "draws in %.0f batches\n",
                        static_cast<unsigned long long>(r.chunks), static_cast<unsigned long long>(r.taskThreads),
                        r.drawsPerFrame, r.batchesPerFrame);
            if (w != 0) {
                std::printf("         update with %llu workers against one: %.2fx (goal: at most 1.00x)\n",
                            static_cast<unsigned long long>(r.workers), updateMedian / oneWorker);
            }
        }
    }
    removeStandIns();
    return 0;
}
