// The streamers no loader registers, driven through a resource loader on the block road: a scene zone
// (records, dependency list, swapped pair lists, channels and events resolved to the zone's own node
// objects), a scene group longer than one block, a sampler and a mesh made over the recording
// graphics stand-in, and a script buffer; and the zones, groups and meshes they must refuse.

#include "support/PackageTestSupport.h"

#include "mwRenderer/src/Mesh.h"
#include "src/loader/package/UnregisteredStreamers.h"
#include "src/scenario/AnimationChannel.h"
#include "src/scenario/Object.h"
#include "src/scenario/SceneEvent.h"
#include "src/scenario/tests/SceneTestSupport.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

namespace {

using namespace pkgtest;
using NorvaneEngine::Loader::LuaStreamer;
using NorvaneEngine::Loader::MeshStreamer;
using NorvaneEngine::Loader::SamplerStreamer;
using NorvaneEngine::Loader::Scene2Streamer;
using NorvaneEngine::Loader::SceneGroupStreamer;

constexpr uint16_t kZone = 30, kGroup = 31, kSampler = 32, kMesh = 33, kLua = 34;

// A loader with the five streamers; the context's manager is the rig's when one is given.
struct Rig {
    explicit Rig(mwRenderer::RenderResourceManager* manager = nullptr) {
        context.resourceManager = manager;
        Loader::Streamers types;
        types[kZone] = std::make_unique<Scene2Streamer>();
        types[kGroup] = std::make_unique<SceneGroupStreamer>();
        auto samplerStreamer = std::make_unique<SamplerStreamer>();
        auto meshStreamer = std::make_unique<MeshStreamer>();
        samplers = samplerStreamer.get();
        meshes = meshStreamer.get();
        types[kSampler] = std::move(samplerStreamer);
        types[kMesh] = std::move(meshStreamer);
        types[kLua] = std::make_unique<LuaStreamer>();
        loader = std::make_unique<Loader>(
            0x312, &context, types, std::make_unique<NorvaneEngine::Loader::NullResourceLoaderThread>());
    }
    StreamerContext context;
    SamplerStreamer* samplers = nullptr; // owned by the loader
    MeshStreamer* meshes = nullptr;      // owned by the loader
    std::unique_ptr<Loader> loader;
};

class Bytes {
public:
    template <class T> Bytes& put(const T& value) {
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        data.insert(data.end(), p, p + sizeof(T));
        return *this;
    }
    Bytes& i32(int32_t v) { return put(v); }
    Bytes& u32(uint32_t v) { return put(v); }
    Bytes& f32(float v) { return put(v); }
    Bytes& zeros(size_t n) {
        data.insert(data.end(), n, 0);
        return *this;
    }
    std::vector<uint8_t> data;
};

mw::TimelineEventBlock event(uint32_t node, uint32_t type, float a, float b) {
    mw::TimelineEventBlock e;
    e.blockSize = 52;
    e.nodeIndex = node;
    e.startTime = 0.0f;
    e.endTime = 1.0f;
    e.type = type;
    e.startValue = {a, a, a, 0.0f};
    e.endValue = {b, b, b, 0.0f};
    return e;
}

// Counts {1 light, 1 camera, 2 nodes, 1 first dependency, 0 second, 2 frames, 1 channel, 2 pair lists}.
// Returns the bytes and the offset of the dependency placeholder.
std::pair<std::vector<uint8_t>, uint32_t> zoneBytes() {
    Bytes b;
    for (int32_t c : {1, 1, 2, 1, 0, 2, 1, 2}) {
        b.i32(c);
    }
    mw::LightBlock light;
    light.nodeIndex = 1;
    light.radius = 7.5f;
    b.put(light);
    mw::CameraBlock camera;
    camera.nodeIndex = 0;
    camera.horizontalFov = 1.25f;
    b.put(camera);
    b.zeros(80).zeros(80);
    const uint32_t placeholder = static_cast<uint32_t>(b.data.size());
    b.zeros(8);
    b.u32(0).i32(0);                             // pair list 0: n = 0
    b.u32(0).i32(2).u32(2).u32(1).u32(4).u32(3); // pair list 1: (1, 2), (3, 4), stored swapped
    // Channel on node 1: one translation, one rotation, no scale keys (head order t, s, r).
    b.i32(1).i32(1).i32(0).i32(1);
    b.f32(0.5f).f32(1).f32(2).f32(3);
    b.f32(0.5f).f32(0).f32(0).f32(0).f32(1);
    // Frame 0: translation of node 0, an event of type 7 (skipped), visibility of node 1.
    b.i32(0).i32(0).i32(3).i32(0).i32(0).i32(0);
    b.put(event(0, 0, 1.0f, 2.0f)).put(event(1, 7, 0, 0)).put(event(1, 5, 0, 0));
    // Frame 1: an event on node 5, which the zone does not have.
    b.i32(0).i32(0).i32(1).i32(0).i32(0).i32(0);
    b.put(event(5, 0, 0, 0));
    return {b.data, placeholder};
}

TEST(UnregisteredStreamers, AZoneResolvesItsEventsAndChannelsToItsOwnNodes) {
    Rig rig;
    auto [bytes, placeholder] = zoneBytes();
    rig.loader->mount(writePackageFile("zone.pkg", {resource(5, kLua, "script", pattern(16, 1)),
                                                    resource(9, kZone, "zone", bytes, {{placeholder, 5}})}));
    LogCapture log;
    testing::internal::CaptureStdout();
    rig.loader->blockingLoad(9);
    const std::string out = testing::internal::GetCapturedStdout();
    auto* z = static_cast<Scene2Streamer::zone*>(rig.loader->getResource(9));
    ASSERT_NE(z, nullptr) << log.text();
    EXPECT_NE(out.find("begin data called\nreceive block\nend block\nget data called\n"), std::string::npos)
        << out;

    ASSERT_EQ(z->lights.size(), 1u);
    EXPECT_EQ(z->lights[0].radius, 7.5f);
    ASSERT_EQ(z->cameras.size(), 1u);
    EXPECT_EQ(z->cameras[0].horizontalFov, 1.25f);
    EXPECT_EQ(z->nodes.size(), 2u);
    ASSERT_EQ(z->objects.size(), 2u);
    for (const auto* object : z->objects) {
        EXPECT_EQ(object->Type(), NorvaneEngine::Scene::Object::TypePlain);
    }
    EXPECT_EQ(z->firstDependencies, std::vector<void*>{rig.loader->getResource(5)});
    EXPECT_TRUE(z->secondDependencies.empty());
    ASSERT_EQ(z->pairLists.size(), 2u);
    EXPECT_EQ(z->pairLists[0], nullptr);
    ASSERT_NE(z->pairLists[1], nullptr);
    EXPECT_EQ(*z->pairLists[1], (std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}, {3, 4}}));

    ASSERT_EQ(z->channels.size(), 1u);
    EXPECT_EQ(z->channels[0]->target, z->objects[1]);
    ASSERT_EQ(z->channels[0]->translationKeys.size(), 1u);
    EXPECT_EQ(z->channels[0]->translationKeys[0].value, glm::vec3(1, 2, 3));
    EXPECT_EQ(z->channels[0]->rotationKeys.size(), 1u);
    EXPECT_TRUE(z->channels[0]->scaleKeys.empty());

    ASSERT_EQ(z->frames.size(), 2u);
    const auto& first = z->frames[0]->getEvents();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]->type(), NorvaneEngine::Scene::TimelineEvent::Translation);
    EXPECT_EQ(first[1]->type(), NorvaneEngine::Scene::TimelineEvent::Visibility);
    // The translation moves node 0's object.
    first[0]->apply(1.0f, 1.0f);
    EXPECT_EQ(z->objects[0]->getPosition(), glm::vec3(2.0f));
    EXPECT_TRUE(z->frames[1]->getEvents().empty());
    EXPECT_TRUE(log.contains("zone resource 9: frame 1: an event names node 5 of 2; it is left out"))
        << log.text();

    rig.loader->blockingRelease(9); // the zone and everything it made go (the sanitizer build sees leaks)
    EXPECT_FALSE(rig.loader->isLoaded(5));
}

TEST(UnregisteredStreamers, ZonesThatDoNotFitTheirBytesAreRefused) {
    const auto [good, placeholder] = zoneBytes();
    (void)placeholder;
    const struct {
        const char* what;
        size_t at; // where a word is written; SIZE_MAX: cut the bytes there instead
        int32_t value;
        size_t cut;
    } rows[] = {
        {"negative node count", 8, -1, 0},
        {"more lights than bytes", 0, 1000, 0},
        {"cut inside the nodes", SIZE_MAX, 0, 32 + 48 + 32 + 100},
        {"cut inside the last frame", SIZE_MAX, 0, 0},
        {"shorter than the header", SIZE_MAX, 0, 20},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> bytes = good;
        if (row.at != SIZE_MAX) {
            std::memcpy(bytes.data() + row.at, &row.value, 4);
        } else {
            bytes.resize(row.cut != 0 ? row.cut : bytes.size() - 10);
        }
        Rig rig;
        rig.loader->mount(writePackageFile("zone_bad.pkg", {resource(9, kZone, "zone", bytes)}));
        LogCapture log;
        testing::internal::CaptureStdout();
        rig.loader->blockingLoad(9);
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(rig.loader->isLoaded(9));
        EXPECT_TRUE(log.contains("zone resource 9 (\"zone\") is refused: ")) << log.text();
    }
}

TEST(UnregisteredStreamers, AGroupLongerThanOneBlockKeepsEveryEntry) {
    constexpr int32_t kEntries = 80; // 4 + 80 * 56 = 4484 bytes: two blocks
    Bytes b;
    b.i32(kEntries);
    std::vector<NorvaneEngine::Loader::PackageDependencyPair> pairs;
    for (int32_t k = 0; k < kEntries; ++k) {
        b.zeros(40);
        b.data[b.data.size() - 40] = static_cast<uint8_t>(k);
        if (k == 0 || k == 72 || k == 79) {
            pairs.push_back({static_cast<uint32_t>(b.data.size()), 5}); // entry 72 straddles the blocks
        }
        b.zeros(8).u32(static_cast<uint32_t>(1000 + k)).zeros(4);
    }
    ASSERT_EQ(b.data.size(), 4484u);
    Rig rig;
    rig.loader->mount(writePackageFile("group.pkg", {resource(5, kLua, "script", pattern(8, 1)),
                                                     resource(6, kGroup, "group", b.data, pairs)}));
    testing::internal::CaptureStdout();
    rig.loader->blockingLoad(6);
    testing::internal::GetCapturedStdout();
    auto* group = static_cast<SceneGroupStreamer::Group*>(rig.loader->getResource(6));
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->entries.size(), size_t(kEntries));
    const uint64_t address = reinterpret_cast<uintptr_t>(rig.loader->getResource(5));
    for (int32_t k = 0; k < kEntries; ++k) {
        const auto& e = group->entries[size_t(k)];
        EXPECT_EQ(e.id, uint32_t(1000 + k)) << k;
        EXPECT_EQ(e.head[0], uint8_t(k)) << k;
        EXPECT_EQ(e.object, (k == 0 || k == 72 || k == 79) ? address : 0u) << k;
    }
    EXPECT_EQ(rig.loader->referenceCount(5), 3u);

    // A count beyond the entries the resource holds.
    std::vector<uint8_t> cut(b.data.begin(), b.data.begin() + 4 + 50 * 56);
    rig.loader->mount(writePackageFile("group_cut.pkg", {resource(7, kGroup, "cut", cut)}));
    LogCapture log;
    testing::internal::CaptureStdout();
    rig.loader->blockingLoad(7);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(rig.loader->isLoaded(7));
    EXPECT_TRUE(log.contains("scene group resource 7 (\"cut\") is refused: it ends before its last entry"))
        << log.text();
}

TEST(UnregisteredStreamers, SamplersMeshesAndScriptsBecomeTheirObjects) {
    scenetest::RendererRig renderer;
    Rig rig(&renderer.manager);
    mw::SamplerBlock sampler;
    sampler.blockSize = 56;
    sampler.maxAnisotropy = 4.0f;
    sampler.addressU = 2;
    sampler.compareEnable = 1;
    Bytes samplerBytes;
    samplerBytes.put(sampler);

    // Two attributes of format 52 (RGB32F): stride 24, so 18 words are 3 vertices.
    Bytes mesh;
    mesh.u32(16).u32(2).u32(52).u32(52);
    mw::MeshDataBlock block;
    block.vertexWordCount = 18;
    block.indexCount = 3;
    mesh.put(block);
    for (int w = 0; w < 18; ++w) {
        mesh.f32(float(w));
    }
    mesh.u32(0).u32(1).u32(2);
    std::vector<uint8_t> badMesh = mesh.data;
    const uint32_t three = 3;
    std::memcpy(badMesh.data() + badMesh.size() - 4, &three, 4); // index 3 of 3 vertices

    const std::vector<uint8_t> script = pattern(10000, 4);
    rig.loader->mount(writePackageFile(
        "objects.pkg",
        {resource(1, kSampler, "sampler", samplerBytes.data), resource(2, kMesh, "mesh", mesh.data),
         resource(3, kMesh, "bad mesh", badMesh), resource(4, kLua, "script", script),
         resource(5, kSampler, "short sampler", pattern(40, 1))}));
    LogCapture log;
    testing::internal::CaptureStdout();
    for (int32_t id = 1; id <= 5; ++id) {
        rig.loader->blockingLoad(id);
    }
    testing::internal::GetCapturedStdout();

    ASSERT_TRUE(rig.loader->isLoaded(1)) << log.text();
    ASSERT_FALSE(fakegfx::state().samplerParams.empty());
    const mwGfx::MwSamplerParams& params = fakegfx::state().samplerParams.back();
    EXPECT_EQ(params.maxAnisotropy, 4.0f);
    EXPECT_EQ(params.addressModeU, 2u);
    EXPECT_EQ(params.compareEnable, 1u);
    auto* madeSampler = static_cast<mwRenderer::Sampler*>(rig.loader->getResource(1));
    EXPECT_NE(dynamic_cast<mwRenderer::Sampler*>(static_cast<mwRenderer::RenderResource*>(madeSampler)),
              nullptr);
    EXPECT_EQ(rig.samplers->samplerIds(),
              (std::unordered_map<const void*, uint32_t>{{madeSampler, madeSampler->getId()}}));

    auto* made = static_cast<mwRenderer::Mesh*>(rig.loader->getResource(2));
    ASSERT_NE(made, nullptr) << log.text();
    EXPECT_EQ(made->getIndexCount(), 3u);
    EXPECT_FALSE(rig.loader->isLoaded(3));
    EXPECT_TRUE(
        log.contains("mesh resource 3 (\"bad mesh\") is refused: an index is not below the vertex count"))
        << log.text();
    EXPECT_FALSE(rig.loader->isLoaded(5));
    EXPECT_TRUE(log.contains("sampler resource 5 (\"short sampler\") is refused")) << log.text();

    auto* buffer = static_cast<std::vector<char>*>(rig.loader->getResource(4));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(buffer->begin(), buffer->end()), script);
    rig.loader->release_all();
    EXPECT_TRUE(rig.samplers->samplerIds().empty());
    rig.loader.reset();
}

// One mesh resource: a vertex layout of the given formats, then a mesh record naming a layout by its
// position among the layouts read so far, the vertex words and the indices.
std::vector<uint8_t> meshBytes(std::vector<uint32_t> formats, uint32_t layoutIndex, uint32_t vertexWords,
                               std::vector<uint32_t> indices) {
    Bytes b;
    b.u32(8 + 4 * uint32_t(formats.size())).u32(uint32_t(formats.size()));
    for (uint32_t f : formats) {
        b.u32(f);
    }
    mw::MeshDataBlock block;
    block.vertexWordCount = vertexWords;
    block.indexCount = uint32_t(indices.size());
    block.vertexLayoutIndex = layoutIndex;
    block.boundingSphere = {0, 0, 0, 1};
    b.put(block);
    for (uint32_t w = 0; w < vertexWords; ++w) {
        b.f32(float(w));
    }
    for (uint32_t i : indices) {
        b.u32(i);
    }
    return b.data;
}

// Meshes delivered one after another: each is built with the layout its index names among those read so
// far (its own is the last), so a mesh whose own layout has 12-byte vertices but names the first mesh's
// 24-byte layout has half the vertices. An index past the layouts read so far is refused. The meshes the
// loader holds are listed by address with their ids.
TEST(UnregisteredStreamers, MeshesTakeTheLayoutTheirIndexNamesAmongThoseReadSoFar) {
    scenetest::RendererRig renderer;
    Rig rig(&renderer.manager);
    // 18 words: 3 vertices of 24 bytes (two RGB32F attributes) or 6 of 12 bytes (one).
    rig.loader->mount(writePackageFile(
        "meshes.pkg", {resource(1, kMesh, "first", meshBytes({52, 52}, 0, 18, {0, 1, 2})),
                       resource(2, kMesh, "names the first", meshBytes({52}, 0, 18, {2, 1, 0})),
                       resource(3, kMesh, "past the layouts", meshBytes({52}, 3, 18, {0, 1, 2})),
                       resource(4, kMesh, "names the second", meshBytes({52, 52}, 1, 18, {5, 4, 3})),
                       resource(5, kMesh, "index past the named layout's vertices",
                                meshBytes({52}, 0, 18, {5, 4, 3}))}));
    LogCapture log;
    testing::internal::CaptureStdout();
    for (int32_t id = 1; id <= 5; ++id) {
        rig.loader->blockingLoad(id);
    }
    testing::internal::GetCapturedStdout();

    const struct {
        int32_t id;
        uint32_t stride, attributes, vertices;
    } made[] = {{1, 24, 2, 3}, {2, 24, 2, 3}, {4, 12, 1, 6}};
    MeshStreamer* meshes = rig.meshes;
    std::unordered_map<const void*, uint32_t> expectedIds;
    for (const auto& m : made) {
        SCOPED_TRACE(m.id);
        auto* mesh = static_cast<mwRenderer::Mesh*>(rig.loader->getResource(m.id));
        ASSERT_NE(mesh, nullptr) << log.text();
        ASSERT_EQ(mesh->getVertexBufferCount(), 1u);
        EXPECT_EQ(mesh->getVertexBufferStride(0), m.stride);
        const mwRenderer::VertexAttribute* attributes = nullptr;
        const uint32_t* offsets = nullptr;
        uint64_t count = 0;
        mesh->getVertexBufferLayout(0, attributes, offsets, count);
        EXPECT_EQ(count, m.attributes);
        EXPECT_EQ(mesh->getVertexBuffer(0)->getSize(), uint64_t(m.stride) * m.vertices);
        expectedIds[mesh] = mesh->getId();
    }
    EXPECT_FALSE(rig.loader->isLoaded(3));
    EXPECT_TRUE(log.contains("mesh resource 3 (\"past the layouts\") is refused: its vertexLayoutIndex 3 is not "
                             "below the 3 vertex layouts read so far"))
        << log.text();
    EXPECT_FALSE(rig.loader->isLoaded(5));
    EXPECT_TRUE(log.contains("mesh resource 5 (\"index past the named layout's vertices\") is refused: an index "
                             "is not below the vertex count"))
        << log.text();
    // The refused meshes' layouts were read too.
    EXPECT_EQ(meshes->vertexLayoutCount(), 5u);
    EXPECT_EQ(meshes->meshIds(), expectedIds);

    void* second = rig.loader->getResource(2);
    rig.loader->blockingRelease(2);
    expectedIds.erase(second);
    EXPECT_EQ(meshes->meshIds(), expectedIds);
    rig.loader->release_all();
    EXPECT_TRUE(meshes->meshIds().empty());
}

// A vertex format with no vertex form (21 is a texel format only; 0xFFFFFFFF is none) would become an
// attribute the pipeline drops: the mesh is refused, and so is a later one that names that layout.
TEST(UnregisteredStreamers, MeshesWhoseLayoutHasNoVertexFormatAreRefused) {
    scenetest::RendererRig renderer;
    Rig rig(&renderer.manager);
    rig.loader->mount(writePackageFile(
        "formats.pkg", {resource(1, kMesh, "texel format", meshBytes({52, 21}, 0, 18, {0, 1, 2})),
                        resource(2, kMesh, "no format", meshBytes({0xFFFFFFFFu}, 1, 18, {0, 1, 2})),
                        resource(3, kMesh, "names the first", meshBytes({52}, 0, 18, {0, 1, 2})),
                        resource(4, kMesh, "good", meshBytes({52}, 3, 18, {0, 1, 2}))}));
    LogCapture log;
    testing::internal::CaptureStdout();
    for (int32_t id = 1; id <= 4; ++id) {
        rig.loader->blockingLoad(id);
    }
    testing::internal::GetCapturedStdout();
    const struct {
        int32_t id;
        const char* message;
    } refused[] = {
        {1, "mesh resource 1 (\"texel format\") is refused: attribute 1 of its vertex layout has format 21, "
            "which no vertex attribute has"},
        {2, "mesh resource 2 (\"no format\") is refused: attribute 0 of its vertex layout has format "
            "4294967295, which no vertex attribute has"},
        {3, "mesh resource 3 (\"names the first\") is refused: attribute 1 of its vertex layout has format 21"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.id);
        EXPECT_FALSE(rig.loader->isLoaded(r.id));
        EXPECT_TRUE(log.contains(r.message, "[ERROR] ")) << log.text();
    }
    EXPECT_NE(rig.loader->getResource(4), nullptr) << log.text();
    rig.loader->release_all();
}

// Meshes are drawn as triangle lists: indices that end inside a triangle refuse the mesh.
TEST(UnregisteredStreamers, MeshesThatAreNoWholeTriangleListAreRefused) {
    scenetest::RendererRig renderer;
    Rig rig(&renderer.manager);
    rig.loader->mount(writePackageFile(
        "triangles.pkg", {resource(1, kMesh, "five indices", meshBytes({52}, 0, 18, {0, 1, 2, 2, 3})),
                          resource(2, kMesh, "one index", meshBytes({52}, 1, 18, {0})),
                          resource(3, kMesh, "good", meshBytes({52}, 2, 18, {0, 1, 2}))}));
    LogCapture log;
    testing::internal::CaptureStdout();
    for (int32_t id = 1; id <= 3; ++id) {
        rig.loader->blockingLoad(id);
    }
    testing::internal::GetCapturedStdout();
    for (const char* name : {"five indices", "one index"}) {
        SCOPED_TRACE(name);
        const std::string message = std::string("(\"") + name +
                                    "\") is refused: its index count is not a whole number of triangles";
        EXPECT_TRUE(log.contains(message, "[ERROR] ")) << log.text();
    }
    EXPECT_FALSE(rig.loader->isLoaded(1));
    EXPECT_FALSE(rig.loader->isLoaded(2));
    EXPECT_NE(rig.loader->getResource(3), nullptr) << log.text();
    rig.loader->release_all();
}

// A zone and a scene group hold one reference of their own on each dependency they list, which their
// release drops: the script that a zone, a group and another script share stays loaded for as long as
// one of them is, and goes with the last. A group entry whose id is not the resource at its address
// holds nothing.
TEST(UnregisteredStreamers, ZonesAndGroupsHoldTheDependenciesTheyListUntilReleased) {
    Rig rig;
    auto [zone, placeholder] = zoneBytes();
    Bytes group;
    group.i32(2);
    for (uint32_t listedId : {5u, 77u}) {
        group.zeros(48).u32(listedId).zeros(4);
    }
    const std::vector<NorvaneEngine::Loader::PackageDependencyPair> groupPairs = {{4 + 40, 5}, {4 + 56 + 40, 5}};
    rig.loader->mount(writePackageFile(
        "shared.pkg", {resource(5, kLua, "shared", pattern(16, 1)),
                       resource(6, kLua, "other user", pattern(16, 2), {{0, 5}}),
                       resource(9, kZone, "zone", zone, {{placeholder, 5}}),
                       resource(10, kGroup, "group", group.data, groupPairs)}));
    LogCapture log;
    testing::internal::CaptureStdout();
    for (int32_t id : {6, 9, 10}) {
        rig.loader->blockingLoad(id);
        ASSERT_TRUE(rig.loader->isLoaded(id)) << id << log.text();
    }
    // One per dependency pair (1 + 1 + 2), the zone's own and the group's own for its matching entry.
    EXPECT_EQ(rig.loader->referenceCount(5), 6u);
    EXPECT_TRUE(log.contains("scene group resource 10: 1 entries name a resource id that is not loaded with the "
                             "entry's object; they hold no reference"))
        << log.text();

    const struct {
        int32_t released;
        uint32_t left; // references on the shared script afterwards
    } steps[] = {{9, 4}, {6, 3}};
    for (const auto& step : steps) {
        rig.loader->blockingRelease(step.released);
        EXPECT_FALSE(rig.loader->isLoaded(step.released));
        EXPECT_EQ(rig.loader->referenceCount(5), step.left) << "after releasing " << step.released;
    }
    // The group holds the last reference; its release drops it on the loader's thread.
    rig.loader->blockingRelease(10);
    testing::internal::GetCapturedStdout();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rig.loader->isLoaded(5) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(rig.loader->isLoaded(5));
}

} // namespace
