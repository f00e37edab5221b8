// The recorder cache with stand-in recorder functions: sharing per effect, vertex layout and topology,
// the vertex layouts and buffer order handed to recorder creation, the descriptor-set layouts passed,
// input resolution failures, and shutdown.

#include "fake/FakeGfx.h"

#include <gtest/gtest.h>

#include "foundation/Log.h"
#include "gfx/ShaderPipeline.h"
#include "mwRenderer/src/RecorderCache.h"
#include "mwRenderer/src/RenderResourceManager.h"

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace mwRenderer;
using mwGfx::MwBindingDefinition;

namespace {

// A copy of what one recorder creation was given.
struct Creation {
    mwGfx::MwRenderNode* node = nullptr;
    MwRenderTechniqueData technique;
    // The layout entries are copied as given, so both the handle and the position can be checked
    // in order.
    std::vector<MwCommandRecorderDescriptorLayoutDefinition> layouts;
    // One vertex buffer of the layout. The attribute arrays are deep copies, so they stay readable
    // after the creation call has returned.
    struct Buffer {
        std::vector<std::uint32_t> formats, locations, offsets;
        std::uint32_t stride = 0;
    };
    std::vector<Buffer> buffers;
    std::uint32_t topology = 0;
};

// Every creation and destruction since the last reset, in call order. Tests use both the number of
// entries and the position of an entry, such as created[1] for the second recorder made.
struct Recorded {
    std::vector<Creation> created;
    std::vector<mwGfx::MwRenderCommandRecorder*> destroyed;
    static Recorded& get() {
        static Recorded r;
        return r;
    }
};

struct ScopedRecorderFunctions {
    ScopedRecorderFunctions() {
        // Clears the static record left by the previous test; the handles made below are derived
        // from its length.
        Recorded::get() = Recorded{};
        RecorderCacheFunctions f;
        f.createRecorder = [](mwGfx::MwRenderNode* node, MwRenderTechniqueData technique,
                              MwCommandRecorderDescriptorLayoutDefinition const* layouts,
                              std::uint64_t layoutCount, mwGfx::_MwGraphicsShaderPipeline*,
                              mwGfx::MwCommandRecorderVertexLayout vertexLayout) {
            Creation c;
            c.node = node;
            c.technique = technique;
            c.layouts.assign(layouts, layouts + layoutCount);
            // Each buffer of the layout is copied, not just the first, because the cache may
            // spread an effect's inputs over several.
            for (std::uint32_t b = 0; b < vertexLayout.bufferCount; ++b) {
                MwRecorderVertexBufferLayout const& l = vertexLayout.buffers[b];
                Creation::Buffer buffer;
                buffer.formats.assign(l.formats, l.formats + l.attributeCount);
                buffer.locations.assign(l.locations, l.locations + l.attributeCount);
                buffer.offsets.assign(l.offsets, l.offsets + l.attributeCount);
                buffer.stride = l.stride;
                c.buffers.push_back(buffer);
            }
            c.topology = vertexLayout.topology;
            Recorded::get().created.push_back(c);
            // The handle is the number of creations so far. The entry has already been added, so
            // the first handle is 1: never null, and different for each creation until the record
            // is reset.
            return reinterpret_cast<mwGfx::MwRenderCommandRecorder*>(Recorded::get().created.size());
        };
        f.destroyRecorder = [](mwGfx::MwRenderNode*, mwGfx::MwRenderCommandRecorder* recorder) {
            Recorded::get().destroyed.push_back(recorder);
        };
        setRecorderCacheFunctions(&f);
    }
    ~ScopedRecorderFunctions() { setRecorderCacheFunctions(nullptr); }
};

constexpr AttributeSemantic kPosition = makeAttributeSemantic(ATTRIBUTE_SEMANTIC_POSITION, 0);
constexpr AttributeSemantic kNormal = makeAttributeSemantic(ATTRIBUTE_SEMANTIC_NORMAL, 0);
constexpr AttributeSemantic kTexcoord = makeAttributeSemantic(ATTRIBUTE_SEMANTIC_TEXCOORD, 0);
constexpr AttributeSemantic kColor = makeAttributeSemantic(ATTRIBUTE_SEMANTIC_COLOR, 0);
// The numbers reappear in the expected format lists. The offsets and strides rely on their sizes:
// 12 bytes for this one and 8 for kRG32F.
const mwGfx::MwFormat kRGB32F = mwGfx::MwFormat(52);
const mwGfx::MwFormat kRG32F = mwGfx::MwFormat(51);

class RecorderCacheTest : public ::testing::Test {
protected:
    // The node is set before any test body runs, as the cache passes it on to recorder creation.
    RecorderCacheTest() { cache.setRenderNode(node); }
    ~RecorderCacheTest() override { cache.shutdown(); }

    // The outer list has one entry per vertex buffer and the inner list its attributes in memory
    // order, so offsets follow from the sizes of the attributes before.
    SharedPtr<Mesh> makeMesh(std::vector<std::vector<VertexAttribute>> const& buffers,
                             std::uint32_t topology = 3) {
        std::vector<VertexBufferLayout> layouts;
        for (auto const& attributes : buffers) {
            // Stores a pointer into the caller's list, which stays alive for the whole call and
            // therefore through initialize.
            layouts.push_back({attributes.data(), static_cast<std::uint32_t>(attributes.size())});
        }
        SharedPtr<Mesh> mesh = manager.createMesh();
        mesh->initialize(layouts.data(), layouts.size(), mwGfx::MW_FORMAT_R32_UINT, topology);
        return mesh;
    }

    // Inputs as given; descriptor sets with one binding for every set number in sets.
    SharedPtr<Effect> makeEffect(std::vector<Effect::VertexShaderInput> const& inputs,
                                 std::set<std::uint64_t> const& sets = {}) {
        static const MwBindingDefinition binding[1] = {{mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER, 1, 1, 0, 1}};
        // Room for three sets, so the set numbers passed in must be 0, 1 or 2. A set that is not
        // named keeps a count of zero and a null binding pointer.
        std::uint64_t counts[3] = {0, 0, 0};
        MwBindingDefinition const* bindings[3] = {nullptr, nullptr, nullptr};
        for (std::uint64_t s : sets) {
            counts[s] = 1;
            bindings[s] = binding;
        }
        ShaderPipelineDefinition definition;
        SharedPtr<Effect> effect = manager.createEffect();
        effect->initialize(definition, 3, counts, bindings, inputs.data(), inputs.size(), 0);
        return effect;
    }

    fakegfx::Scope fake;
    ScopedRecorderFunctions recorderFunctions;
    RenderResourceManager manager{fakegfx::state().manager()};
    mwGfx::MwRenderNode* node = reinterpret_cast<mwGfx::MwRenderNode*>(0x40);
    MwRenderTechniqueData technique;
    RecorderCache cache;
};

// The cache key is made of the effect, the mesh's vertex layout and its topology. The mesh itself
// is not part of it, which is what lets many meshes share one recorder.
TEST_F(RecorderCacheTest, RecordersAreSharedPerEffectLayoutAndTopology) {
    const std::vector<std::vector<VertexAttribute>> layout = {{{kRGB32F, kPosition}}};
    SharedPtr<Effect> effect = makeEffect({{kPosition, 0}});
    SharedPtr<Effect> otherEffect = makeEffect({{kPosition, 0}});
    SharedPtr<Mesh> a = makeMesh(layout, 3);
    SharedPtr<Mesh> b = makeMesh(layout, 3);
    SharedPtr<Mesh> lines = makeMesh(layout, 4);
    SharedPtr<Mesh> otherLayout = makeMesh({{{kRGB32F, kPosition}, {kRG32F, kTexcoord}}}, 3);
    // The precondition for sharing: two separate meshes with equal attribute lists get the same
    // layout id.
    ASSERT_EQ(a->getVertexBufferLayoutId(), b->getVertexBufferLayoutId());

    auto ra = cache.getOrCreateRecorder(effect.get(), a.get(), technique);
    auto rb = cache.getOrCreateRecorder(effect.get(), b.get(), technique);
    EXPECT_EQ(ra.recorder, rb.recorder);
    EXPECT_EQ(Recorded::get().created.size(), 1u);

    // Each differing key part gives a recorder of its own.
    std::set<mwGfx::MwRenderCommandRecorder*> recorders = {ra.recorder};
    // Each of these three lookups differs from the first in a single key part: topology 4, then a
    // layout with a texture coordinate, then another effect with the same inputs. With the first
    // recorder that makes four.
    recorders.insert(cache.getOrCreateRecorder(effect.get(), lines.get(), technique).recorder);
    recorders.insert(cache.getOrCreateRecorder(effect.get(), otherLayout.get(), technique).recorder);
    recorders.insert(cache.getOrCreateRecorder(otherEffect.get(), a.get(), technique).recorder);
    EXPECT_EQ(recorders.size(), 4u);
    EXPECT_EQ(Recorded::get().created.size(), 4u);
    // Entry 1 belongs to the line mesh, the second miss, so the topology comes from the mesh and
    // not from the technique data.
    EXPECT_EQ(Recorded::get().created[1].topology, 4u);
    EXPECT_EQ(Recorded::get().created[0].node, node);

    // A hit ignores new technique data: the recorder keeps what it was created with.
    MwRenderTechniqueData other;
    MwViewportState viewport;
    other.viewportState = &viewport;
    EXPECT_EQ(cache.getOrCreateRecorder(effect.get(), a.get(), other).recorder, ra.recorder);
    EXPECT_EQ(Recorded::get().created.size(), 4u);

    // Lookup only.
    RenderSet::RenderElement element(b.get(), nullptr, 0);
    // The element refers to mesh b, though the recorder was made for mesh a: the lookup goes by
    // layout and topology.
    EXPECT_EQ(cache.getRecorder(effect.get(), &element).recorder, ra.recorder);
    SharedPtr<Effect> unused = makeEffect({{kPosition, 0}});
    // A lookup must not create on a miss. It gives a null recorder and an index count of zero, so
    // a caller has to test the recorder before drawing.
    RecorderCache::RecorderCacheResult missing = cache.getRecorder(unused.get(), &element);
    EXPECT_EQ(missing.recorder, nullptr);
    EXPECT_EQ(missing.vertexBufferIndexCount, 0u);
}

// The recorder's layout is built from the effect's inputs: locations come from the effect, while
// formats, offsets and strides come from the mesh.
TEST_F(RecorderCacheTest, VertexLayoutFollowsTheEffectInputs) {
    // One buffer with position (offset 0) and texcoord (offset 12), stride 20.
    SharedPtr<Mesh> single = makeMesh({{{kRGB32F, kPosition}, {kRG32F, kTexcoord}}});
    SharedPtr<Effect> posUv = makeEffect({{kPosition, 0}, {kTexcoord, 1}});
    auto result = cache.getOrCreateRecorder(posUv.get(), single.get(), technique);
    ASSERT_EQ(result.vertexBufferIndexCount, 1u);
    EXPECT_EQ(result.vertexBufferIndices[0], 0u);
    // Refers into the record's vector, which the next creation may reallocate, so it is read
    // before the second recorder is made.
    Creation const& c = Recorded::get().created.back();
    ASSERT_EQ(c.buffers.size(), 1u);
    EXPECT_EQ(c.buffers[0].locations, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(c.buffers[0].offsets, (std::vector<std::uint32_t>{0, 12}));
    EXPECT_EQ(c.buffers[0].formats, (std::vector<std::uint32_t>{52, 51}));
    EXPECT_EQ(c.buffers[0].stride, 20u);

    // Inputs spread over buffers 0 and 2 of a three-buffer mesh: two recorder buffers, and the returned
    // indices name the mesh buffers in the order the recorder's layout uses.
    SharedPtr<Mesh> split =
        makeMesh({{{kRGB32F, kPosition}}, {{kRG32F, kTexcoord}}, {{kRGB32F, kNormal}, {kRGB32F, kColor}}});
    // Position is in mesh buffer 0 and color in mesh buffer 2. Buffer 1 feeds none of the inputs,
    // so it must be left out of the recorder's layout.
    SharedPtr<Effect> posColor = makeEffect({{kPosition, 0}, {kColor, 3}});
    result = cache.getOrCreateRecorder(posColor.get(), split.get(), technique);
    Creation const& d = Recorded::get().created.back();
    ASSERT_EQ(result.vertexBufferIndexCount, 2u);
    ASSERT_EQ(d.buffers.size(), 2u);
    // The order of the two buffers is not prescribed. Keying them by mesh buffer checks the one
    // thing that matters: index k names the mesh buffer that belongs at position k of the layout.
    std::map<std::uint64_t, Creation::Buffer> byMeshBuffer;
    for (std::uint64_t k = 0; k < 2; ++k) {
        byMeshBuffer[result.vertexBufferIndices[k]] = d.buffers[k];
    }
    ASSERT_EQ(byMeshBuffer.count(0), 1u);
    ASSERT_EQ(byMeshBuffer.count(2), 1u);
    EXPECT_EQ(byMeshBuffer[0].locations, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(byMeshBuffer[0].stride, 12u);
    EXPECT_EQ(byMeshBuffer[2].locations, (std::vector<std::uint32_t>{3}));
    // Color follows the 12-byte normal. The stride is the full 24 bytes of the mesh buffer even
    // though the effect does not read the normal.
    EXPECT_EQ(byMeshBuffer[2].offsets, (std::vector<std::uint32_t>{12}));
    EXPECT_EQ(byMeshBuffer[2].stride, 24u);
}

// A recorder over a partial mapping would read inputs nothing feeds: none is made, one fatal error per
// effect and layout is logged, and the pair is not tried again; the effect still draws meshes that feed it.
TEST_F(RecorderCacheTest, AMeshThatDoesNotFeedEveryInputGetsNoRecorderAndOneFatalError) {
    // The same effect meets both meshes: this one lacks the texture coordinate the effect needs,
    // the other has it.
    SharedPtr<Mesh> mesh = makeMesh({{{kRGB32F, kPosition}}});
    SharedPtr<Mesh> full = makeMesh({{{kRGB32F, kPosition}, {kRG32F, kTexcoord}}});
    // Position resolves, texcoord does not: the resolved buffer keeps no completed layout.
    SharedPtr<Effect> effect = makeEffect({{kPosition, 0}, {kTexcoord, 1}});
    ResolvedInputAssemblerState state;
    Effect::VertexShaderInput const* inputs = nullptr;
    std::uint64_t count = 0;
    effect->getVertexInputLayout(inputs, count);
    // Resolving is tested directly first, to show that one unmatched input makes the whole result
    // false although the position was found.
    EXPECT_FALSE(resolveVertexShaderInputAttributes(inputs, count, mesh.get(), state));

    std::vector<std::string> lines;
    // The sink refers to a local vector, so it must be removed before that vector goes out of
    // scope.
    mwCommon::Logger::getInstance().setSink([&lines](std::string const& line) { lines.push_back(line); },
                                            false);
    // Repeats the request as a draw loop would. All three calls must return nothing, but the error
    // is logged for the first one alone.
    for (int frame = 0; frame < 3; ++frame) {
        RecorderCache::RecorderCacheResult result =
            cache.getOrCreateRecorder(effect.get(), mesh.get(), technique);
        EXPECT_EQ(result.recorder, nullptr);
        EXPECT_EQ(result.vertexBufferIndexCount, 0u);
    }
    // The failure is remembered for the effect together with the layout. Blocking the effect as a
    // whole would lose this recorder too.
    EXPECT_NE(cache.getOrCreateRecorder(effect.get(), full.get(), technique).recorder, nullptr);
    mwCommon::Logger::getInstance().setSink(nullptr);

    EXPECT_EQ(Recorded::get().created.size(), 1u);
    // The failed pair is not counted as a recorder, so the one entry is that of the full mesh.
    EXPECT_EQ(cache.getRecorderCount(), 1u);
    RenderSet::RenderElement element(mesh.get(), nullptr, 0);
    // The plain lookup must also give null for the failed pair.
    EXPECT_EQ(cache.getRecorder(effect.get(), &element).recorder, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[FATAL ERROR] Failed to map mesh and effect semantics!"), std::string::npos)
        << lines[0];
    // The space after the id keeps a shorter id from matching the start of a longer one, such as 1
    // within 12.
    EXPECT_NE(lines[0].find("Effect " + std::to_string(effect->getId()) + " "), std::string::npos) << lines[0];
}

// The position of a layout is its place in the passed list, not its set number. For sets 0 and 2
// the expected positions are 0 and 1, because the empty set 1 leaves no gap.
TEST_F(RecorderCacheTest, OnlySetsWithBindingsArePassedAtConsecutivePositions) {
    struct Case {
        std::set<std::uint64_t> sets;
        std::vector<std::uint64_t> expectedSets;
    };
    const Case cases[] = {{{}, {}}, {{0, 2}, {0, 2}}, {{1}, {1}}, {{0, 1, 2}, {0, 1, 2}}};
    SharedPtr<Mesh> mesh = makeMesh({{{kRGB32F, kPosition}}});
    for (Case const& c : cases) {
        // A new effect for each case guarantees a cache miss, so the last creation recorded
        // belongs to this case.
        SharedPtr<Effect> effect = makeEffect({{kPosition, 0}}, c.sets);
        cache.getOrCreateRecorder(effect.get(), mesh.get(), technique);
        Creation const& created = Recorded::get().created.back();
        ASSERT_EQ(created.layouts.size(), c.expectedSets.size());
        for (std::size_t i = 0; i < c.expectedSets.size(); ++i) {
            EXPECT_EQ(created.layouts[i].layout, effect->getDescriptorSetLayoutHandle(c.expectedSets[i]));
            EXPECT_EQ(created.layouts[i].position, i);
        }
    }
}

TEST_F(RecorderCacheTest, ShutdownDestroysEveryRecorderAndTheCacheStartsOver) {
    cache.shutdown(); // empty: nothing happens
    EXPECT_TRUE(Recorded::get().destroyed.empty());

    SharedPtr<Mesh> mesh = makeMesh({{{kRGB32F, kPosition}}});
    SharedPtr<Mesh> lines = makeMesh({{{kRGB32F, kPosition}}}, 4);
    SharedPtr<Effect> effect = makeEffect({{kPosition, 0}});
    auto a = cache.getOrCreateRecorder(effect.get(), mesh.get(), technique).recorder;
    // Differs from the first recorder by topology alone, which gives shutdown two entries to
    // destroy.
    auto b = cache.getOrCreateRecorder(effect.get(), lines.get(), technique).recorder;
    cache.shutdown();
    // Compared as a set because the order of destruction is not prescribed.
    std::set<mwGfx::MwRenderCommandRecorder*> destroyed(Recorded::get().destroyed.begin(),
                                                        Recorded::get().destroyed.end());
    EXPECT_EQ(destroyed, (std::set<mwGfx::MwRenderCommandRecorder*>{a, b}));
    EXPECT_EQ(cache.getRecorderCount(), 0u);

    cache.getOrCreateRecorder(effect.get(), mesh.get(), technique);
    // The record counts creations over the whole test: two before shutdown and one after. A stale
    // entry would have been returned as a hit and left the count at 2.
    EXPECT_EQ(Recorded::get().created.size(), 3u);
}

TEST(RecorderCacheKeyTest, HashCoversOnlyTheFieldsWhateverTheStorageHeld) {
    // Two keys built over storage full of different garbage hash alike.
    alignas(RecorderCacheKey) unsigned char storageA[sizeof(RecorderCacheKey)];
    alignas(RecorderCacheKey) unsigned char storageB[sizeof(RecorderCacheKey)];
    // Different fill values on purpose. Bytes that the constructor does not write, such as
    // padding, keep them, so a hash over the raw memory would tell these equal keys apart.
    std::memset(storageA, 0xAB, sizeof(storageA));
    std::memset(storageB, 0x5C, sizeof(storageB));
    // The effect pointer serves as an identity value here; no effect exists at that address.
    auto* a = new (storageA) RecorderCacheKey(reinterpret_cast<Effect const*>(0x10), 7, 3);
    auto* b = new (storageB) RecorderCacheKey(reinterpret_cast<Effect const*>(0x10), 7, 3);
    EXPECT_TRUE(RecorderCacheKeyEqual()(*a, *b));
    EXPECT_EQ(RecorderCacheKeyHash()(*a), RecorderCacheKeyHash()(*b));
}

} // namespace

// Covers both ways to be incomplete: no pipeline object at all, and an object that has no vertex
// stage.
TEST(RecorderCachePipelineCheckTest, APipelineWithoutAVertexFunctionIsIncomplete) {
    EXPECT_FALSE(hasVertexFunction(nullptr)); // a stage failed to translate: no pipeline at all
    mwGfx::_MwGraphicsShaderPipeline noStages;
    EXPECT_FALSE(hasVertexFunction(&noStages));
}

TEST_F(RecorderCacheTest, EffectWithoutACompletePipelineGetsNoRecorderAndOneError) {
    // This test needs its own function table, because the fixture's table leaves the completeness
    // check at its default and its other tests do get recorders for effects without stages.
    RecorderCacheFunctions f;
    f.createRecorder = [](mwGfx::MwRenderNode*, MwRenderTechniqueData,
                          MwCommandRecorderDescriptorLayoutDefinition const*, std::uint64_t,
                          mwGfx::_MwGraphicsShaderPipeline*, mwGfx::MwCommandRecorderVertexLayout) {
        // An empty entry is enough, since the test checks that no creation takes place. Adding it
        // first would still keep the handle non-null.
        Recorded::get().created.emplace_back();
        return reinterpret_cast<mwGfx::MwRenderCommandRecorder*>(Recorded::get().created.size());
    };
    f.destroyRecorder = [](mwGfx::MwRenderNode*, mwGfx::MwRenderCommandRecorder* recorder) {
        Recorded::get().destroyed.push_back(recorder);
    };
    // With this check installed the cache must reject the effect before it reaches createRecorder.
    f.isPipelineComplete = &hasVertexFunction;
    // Replaces the table the fixture installed. The fixture's destructor clears the setting
    // afterwards, so the next test is not affected.
    setRecorderCacheFunctions(&f);
    std::vector<std::string> errors;
    mwCommon::Logger::getInstance().setSink([&errors](std::string const& line) { errors.push_back(line); },
                                            false);

    // The stand-in effects have no shader stages, so no graphics pipeline.
    SharedPtr<Mesh> mesh = makeMesh({{{kRGB32F, kPosition}}});
    SharedPtr<Mesh> lines = makeMesh({{{kRGB32F, kPosition}}}, 4);
    SharedPtr<Effect> effect = makeEffect({{kPosition, 0}});
    ASSERT_EQ(effect->getGraphicsShaderPipeline(), nullptr);
    // Six requests in all, with two topologies in each of three rounds. The second mesh shows that
    // the refusal belongs to the effect: a new topology gets no recorder and no further message.
    for (int frame = 0; frame < 3; ++frame) {
        RecorderCache::RecorderCacheResult result =
            cache.getOrCreateRecorder(effect.get(), mesh.get(), technique);
        EXPECT_EQ(result.recorder, nullptr);
        EXPECT_EQ(result.vertexBufferIndexCount, 0u);
        EXPECT_EQ(cache.getOrCreateRecorder(effect.get(), lines.get(), technique).recorder, nullptr);
    }
    mwCommon::Logger::getInstance().setSink(nullptr);

    EXPECT_TRUE(Recorded::get().created.empty());
    EXPECT_EQ(cache.getRecorderCount(), 0u);
    RenderSet::RenderElement element(mesh.get(), nullptr, 0);
    EXPECT_EQ(cache.getRecorder(effect.get(), &element).recorder, nullptr);
    // One message for all six requests, unlike a semantic mismatch, which is reported per effect
    // and layout.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("effect " + std::to_string(effect->getId()) + " "), std::string::npos)
        << errors[0];
    // Refused requests must leave nothing behind for shutdown to destroy; a null recorder stored
    // in the cache would show up here.
    cache.shutdown();
    EXPECT_TRUE(Recorded::get().destroyed.empty());
}
