// CPU time of the renderer's frame step (Renderer::prepare and Renderer::update: chunk render-set updates,
// the render-set record to the pipelines, normal matrices, bounding spheres, culling and the per-object
// and per-view uploads) for 10,000 primitives, with allocations counted per frame. The graphics layer is
// the recording stand-in of the renderer's tests (mapped buffers are plain CPU memory), so only the
// renderer's own work is measured.
//
//   bench_renderer_primitives [primitives] [frames]
#include "mwRenderer/src/tests/fake/ExecutionStandIns.h"
#include "mwRenderer/src/tests/fake/FakeGfx.h"

#include "mwRenderer/src/DynamicRenderChunk.h"
#include "mwRenderer/src/RenderPrimitive.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/StaticRenderChunk.h"
#include "testing/AllocationCounter.h"

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace {

using namespace mwRenderer;
using Clock = std::chrono::steady_clock;

// Takes the render sets and does nothing with them.
class NullPipeline final : public RenderPipeline {
public:
    void initialize(RenderPipelineInitializeContext const&) override {}
    void postInitialize() override {}
    void deinitialize() override {}
    void prepare() override {}
    // A single addition, so the pipeline side adds next to nothing to the measured time.
    void updateRenderSets(RenderSetUpdate const& update) override { sets += update.addedCount; }
    void update(UpdateContext const&) override {}
    std::uint64_t sets = 0;
};

// Mapped memory without the stand-in's call log (whose entries allocate): one CPU copy per buffer.
std::map<mwGfx::_MwBuffer*, std::vector<std::uint8_t>> g_mapped;
// Replaces the mapping call in run's function table. The storage of a buffer is allocated when it
// is first mapped, or when it has grown; later calls return the same pointer without allocating,
// so they don't disturb the allocation count.
void* mapForThisFrame(mwGfx::GPUResourceManager*, mwGfx::_MwBuffer* buffer) {
    std::vector<std::uint8_t>& bytes = g_mapped[buffer];
    if (bytes.size() < buffer->size) {
        bytes.resize(buffer->size);
    }
    return bytes.data();
}

// With the default 300 frames there are 299 samples, and index 149 is the exact middle.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// StaticStill sets the transforms once, before timing; the two moving scenarios rewrite every
// transform inside the timed section, which shows the cost of change for each kind of chunk.
enum class Scenario { StaticStill, StaticMoving, DynamicMoving };

// The allocation figure is a total over all counted frames, not a value per frame.
struct Result {
    double medianMs = 0.0;
    double bestMs = 0.0;
    std::uint64_t allocationsAfterFirst = 0;
};

// Each call builds its own manager, renderer and scene and tears them down again, so the scenarios
// don't share primitives. Frame 0 runs as warm-up and is neither timed nor counted.
Result run(Scenario scenario, std::uint32_t count, std::uint32_t frames) {
    fakegfx::Scope fake;
    // Copies the current table and swaps a single entry, so all other graphics calls still go
    // where they went before.
    GfxFunctions functions = gfx();
    functions.mwMapBufferForThisFrame = &mapForThisFrame;
    setGfxFunctions(&functions);
    RenderResourceManager manager(fakegfx::state().manager());
    Result result;
    {
        // The inner block ends the renderer's life before the manager destroys its pending
        // resources below.
        Renderer renderer(nullptr, &manager);
        renderer.init(nullptr, 0);
        SharedPtr<Mesh> cube = manager.getMeshWithSemantic(MESH_SEMANTIC_UNIT_CUBE);
        SharedPtr<Effect> effect = manager.createEffect();
        effect->initialize(ShaderPipelineDefinition{}, 0, nullptr, nullptr, nullptr, 0, 0);
        SharedPtr<Material> material = manager.createMaterial();
        material->initialize(effect.get(), manager.getRenderTypeIDForName("OPAQUE"));

        std::vector<RenderPrimitive*> primitives;
        RenderChunk* chunk = nullptr;
        if (scenario == Scenario::DynamicMoving) {
            // A dynamic chunk creates its primitives one at a time, while a static chunk hands out
            // existing ones by index. Both fill the same vector, so the code that follows needn't
            // know the difference.
            DynamicRenderChunk* dynamic = renderer.allocateDynamicRenderChunk(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                primitives.push_back(dynamic->createPrimitive());
            }
            chunk = dynamic;
        } else {
            StaticRenderChunk* fixed = renderer.allocateStaticRenderChunk(count, 0);
            for (std::uint32_t i = 0; i < count; ++i) {
                primitives.push_back(fixed->getRenderPrimitiveAtIndex(i));
            }
            chunk = fixed;
        }
        // A 100 x 100 grid in front of the camera, about half of it inside the frustum.
        for (std::uint32_t i = 0; i < count; ++i) {
            primitives[i]->setMesh(cube);
            primitives[i]->setMaterials(&material, 1);
            // The remainder gives the column and the integer division the row: primitive 250 lands
            // at x = 0, y = -48. A count above 10,000 adds rows at the top.
            primitives[i]->setTransform(glm::translate(
                glm::mat4(1.0f), glm::vec3(float(i % 100) - 50.0f, float(i / 100) - 50.0f, -60.0f)));
            primitives[i]->setVisibility(true);
        }

        NullPipeline pipeline;
        RenderPipeline* pipelines[] = {&pipeline};
        renderer.setupRenderPipelines(pipelines, 1, 1, nullptr, 0, 0);
        ViewSetup view;
        // At the grid's depth of 60 the view reaches 60 * tan(0.4), about 25 units, to each side,
        // while the grid spans -50 to 49. Culling therefore meets both visible and hidden
        // primitives.
        view.cameraProjection = glm::perspective(0.8f, 1.0f, 0.1f, 500.0f);
        // The camera sits at the origin with an identity view matrix, so the combined matrix and
        // the projection are the same.
        view.projection = view.cameraProjection;
        view.view = glm::mat4(1.0f);
        view.cameraPosition = glm::vec4(0, 0, 0, 1);
        UpdateContext context{&view, 1, 0.0f, 0.016f};

        std::vector<double> times;
        for (std::uint32_t f = 0; f < frames; ++f) {
            ++fakegfx::state().frameCounter;
            // Keep the fake's call log from growing with the frames.
            fakegfx::state().calls.clear();
            mwtest::AllocationCount allocations{0};
            // The counter is attached just before the clock starts and detached after it stops,
            // which leaves the benchmark's own push_back into times out of the count.
            mwtest::threadAllocationCounter = f > 0 ? &allocations : nullptr;
            // The clock starts before the transforms are written, so the moving scenarios include
            // the cost of setTransform.
            Clock::time_point const start = Clock::now();
            if (scenario != Scenario::StaticStill) {
                for (std::uint32_t i = 0; i < count; ++i) {
                    // Each frame shifts the grid by another 0.001, so every matrix really changes.
                    // After 300 frames the shift is only 0.299, which keeps the visible set nearly
                    // constant.
                    primitives[i]->setTransform(
                        glm::translate(glm::mat4(1.0f), glm::vec3(float(i % 100) - 50.0f + 0.001f * float(f),
                                                                  float(i / 100) - 50.0f, -60.0f)));
                }
            }
            renderer.prepare();
            renderer.update(context);
            Clock::time_point const end = Clock::now();
            mwtest::threadAllocationCounter = nullptr;
            if (f > 0) {
                times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
                result.allocationsAfterFirst += allocations.load();
            }
        }
        result.medianMs = median(times);
        result.bestMs = *std::min_element(times.begin(), times.end());

        // The chunk is returned and the local references are dropped while the renderer is still
        // up; shutdown comes last.
        renderer.deallocateRenderChunk(chunk);
        cube.reset();
        material.reset();
        effect.reset();
        renderer.shutdown();
    }
    manager.destroyPendingResources();
    setRendererGfxFunctions(nullptr);
    // The keys are raw buffer addresses, which a later run may get again; clearing makes each
    // scenario start with no mapped storage.
    g_mapped.clear();
    return result;
}

} // namespace

int main(int argc, char** argv) {
    std::uint32_t const count = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 10000;
    std::uint32_t const frames = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 300;
    fakegfx::installExecutionStandIns(fakegfx::placeholderExecutionPipeline());
    struct Named {
        const char* name;
        Scenario scenario;
    };
    Named const scenarios[] = {{"static chunk, nothing moves", Scenario::StaticStill},
                               {"static chunk, every primitive moves", Scenario::StaticMoving},
                               {"dynamic chunk, every primitive moves", Scenario::DynamicMoving}};
    std::printf("renderer frame step, %u primitives, %u frames (first one not counted)\n", count, frames);
    for (Named const& s : scenarios) {
        fakegfx::installExecutionStandIns(fakegfx::placeholderExecutionPipeline());
        Result const r = run(s.scenario, count, frames);
        std::printf(
            "  %-40s median %.3f ms, best %.3f ms per frame; allocations after the first frame: %llu\n",
            s.name, r.medianMs, r.bestMs, static_cast<unsigned long long>(r.allocationsAfterFirst));
    }
    return 0;
}
