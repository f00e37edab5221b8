/*
 * Builds a small scene in memory, writes it to bytes and finds fields in those bytes, so a caller
 * can load the scene or change single words first. makeScene fills its lists in dependency order,
 * because records refer to one another by position: effects to shaders, materials to effects and
 * uniform data, nodes to materials, and cameras, lights, events and the channel to nodes. write
 * serialises the result, and the helpers after it follow the section table to a node record and
 * its child entries. Times are frame numbers divided by 60, so the timeline lasts 50 seconds.
 */
#pragma once

// A small scene file written with the scene writer: a node hierarchy with a rotated block and a camera
// dolly, five render objects (opaque, foliage with an alpha texture, opaque + foliage, transparent,
// foliage without an alpha texture), two cameras, a directional and a point light, and a 3000-frame
// timeline: camera A flies along a keyframe channel, a cut switches to camera B at frame 1800, B zooms
// over frames 2400 to 2699, and the window is hidden when frame 600 is left.

#include "src/loader/qar/QarScene.h"
#include "tools/qarwriter/QarWriter.h"
#include "tools/qarwriter/tests/support/QarFixture.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace flight {

// Node numbers.
enum Node : uint32_t {
    // These values index the scene's node list and are also stored in child lists, cameras,
    // lights, events and the channel, so renumbering one changes the written bytes. The root has
    // the highest number, and the node count is that number plus one.
    kBuilding = 0,
    kBlock = 1,
    kTree = 2,
    kHedge = 3,
    kWindow = 4,
    kShrub = 5,
    kDolly = 6,
    kCamA = 7,
    kCamB = 8,
    kSun = 9,
    kLamp = 10,
    kRoot = 11,
};

inline constexpr int kFrames = 3000;
inline constexpr uint32_t kCutFrame = 1800;
inline constexpr uint32_t kZoomFirst = 2400;
inline constexpr uint32_t kZoomEnd = 2700; // exclusive
inline constexpr uint32_t kHideFrame = 600;
// The window in seconds has to match the zoom frames: 2400 / 60 = 40 and 2700 / 60 = 45. Change
// both pairs together, or the blend no longer spans the frames that hold its events.
inline constexpr float kZoomStart = 40.0f; // s
inline constexpr float kZoomStop = 45.0f;
inline constexpr float kZoomTo = 0.5f;       // rad
inline constexpr float kFlightSpeed = 10.0f; // camera A moves along its local -z at 10 units/s

// The effects the scenario needs, by descriptor index.
enum Effect : uint32_t {
    // makeScene has to call effect() in this order, because a descriptor's index is its position
    // in the list.
    kOpaqueEffect = 0,
    kFoliageEffect = 1,
    kTransparentEffect = 2,
    kShadowCaster = 3,
    kZPrePass = 4,
    kShadowCasterFoliage = 5,
    kZPrePassFoliage = 6,
};

inline mw::QarScene makeScene() {
    using namespace mw;
    QarScene s;
    s.flag = 1;

    QarTexture alpha;
    alpha.header.format = 3;
    alpha.header.type = 2;
    alpha.header.width = 4;
    alpha.header.height = 4;
    alpha.header.depth = 1;
    alpha.header.layerCount = 1;
    alpha.header.nameIndex = qarAddName(s, "leafAlpha");
    alpha.levels.push_back(std::vector<uint8_t>(64, 0xC0));
    s.textures.push_back(alpha);

    auto shader = [&](const char* name, uint32_t stage) {
        QarShader sh;
        sh.header.stage = stage;
        sh.header.nameIndex = qarAddName(s, name);
        sh.code = mw::test::minimalShaderCode(stage);
        s.shaders.push_back(sh);
    };
    // The order counts: the effects name these two as shaders 0 and 1.
    shader("mesh.vert", ShaderBlockHeader::Vertex);
    shader("mesh.frag", ShaderBlockHeader::Fragment);

    s.vertexLayouts.push_back({{}, {52, 51, 52, 53}});

    QarMesh box;
    box.header.vertexLayoutIndex = 0;
    box.header.boundingSphere = {0.0f, 0.0f, 0.0f, 1.0f};
    // Four vertices of twelve words, all zero, so the bounding sphere is set by hand and could not
    // be derived from them.
    box.vertexWords.assign(4 * 12, 0);
    box.indices = {0, 1, 2, 2, 3, 0};
    s.meshes.push_back(box);

    auto binding = [](uint32_t set, uint32_t number, uint32_t kind, uint32_t semantic) {
        QarMaterialBinding b;
        b.block.setIndex = set;
        b.block.binding = number;
        b.block.stageMask = 3;
        b.block.kind = kind;
        b.block.semantic = semantic;
        b.block.count = 1;
        return b;
    };
    auto effect = [&](const char* name, bool texture, uint32_t semantic) {
        QarMaterialDescriptor d;
        d.head.vertexLayoutIndex = 0;
        d.head.nameIndex = qarAddName(s, name);
        d.stages = {{ShaderBlockHeader::Vertex, 0}, {ShaderBlockHeader::Fragment, 1}};
        d.bindings.push_back(binding(0, 0, 4, 0));
        d.bindings.push_back(binding(1, 0, 4, 0));
        // Without a texture the descriptor has no binding in set 2, and the semantic argument is
        // ignored.
        if (texture) {
            d.bindings.push_back(binding(2, 0, 1, semantic));
        }
        s.materialDescriptors.push_back(d);
    };
    effect("opaqueLitDefault", true, 0);
    effect("foliageLit", true, 7);
    effect("transparentLit", false, 0);
    effect("shadowCaster", false, 0);
    effect("zPrePass", false, 0);
    effect("shadowCasterFoliage", true, 0);
    effect("zPrePassFoliage", true, 0);

    // Record 0 belongs to the opaque effect and record 1 to the foliage effect, both for set 2,
    // where those effects bind their texture. Materials refer to them by position.
    s.uniformData.push_back({{0, kOpaqueEffect, 2, 0}, {0, 0}});
    s.uniformData.push_back({{0, kFoliageEffect, 2, 0}, {0, 0}});

    auto material = [&](const char* name, uint32_t descriptor, std::vector<uint32_t> data, const char* type) {
        QarMaterial m;
        m.head.descriptorIndex = descriptor;
        m.head.setIndex = 2;
        m.head.nameIndex = qarAddName(s, name);
        m.uniformDataIndices = std::move(data);
        // materials.size() is read before the push, so it is the index this material is about to
        // get. Swapping the two statements would attach the type to the following index.
        s.materialExtras.push_back({0, qarAddName(s, type), 0, static_cast<uint32_t>(s.materials.size())});
        s.materials.push_back(m);
    };
    material("brick", kOpaqueEffect, {0}, "OPAQUE");
    material("leaves", kFoliageEffect, {1}, "FOLIAGE");
    material("glass", kTransparentEffect, {}, "TRANSPARENT");
    // Typed as foliage but built on the effect without a texture, which gives the shrub its
    // foliage material with no alpha texture.
    material("bareLeaves", kTransparentEffect, {}, "FOLIAGE");

    SamplerBlock linear;
    linear.mipMode = 2;
    linear.minFilter = 1;
    linear.magFilter = 1;
    linear.maxLod = 16.0f;
    s.samplers.push_back(linear);

    const float h = std::numbers::sqrt2_v<float> / 2.0f;
    auto node = [&](const char* name, std::array<float, 3> position, std::vector<uint32_t> materials = {}) {
        QarNode n;
        n.block.position = position;
        n.block.nameIndex = qarAddName(s, name);
        if (!materials.empty()) {
            n.meshIndex = 0;
            n.materialIndices = std::move(materials);
        }
        return n;
    };
    s.nodes.resize(12);
    s.nodes[kBuilding] = node("building", {2, 0, 0}, {0});
    s.nodes[kBlock] = node("block", {10, 0, 0});
    // The turn carries local +x to -z and local +z to +x. The building's offset (2, 0, 0) ends at
    // world (10, 0, -2), the tree's (0, 0, 2) at (12, 0, 0) and the lamp's (0, 4, 1) at (11, 4,
    // 0).
    s.nodes[kBlock].block.rotation = {0.0f, h, 0.0f, h}; // 90 degrees about +y
    s.nodes[kBlock].childIndices = {kBuilding, kTree, kLamp};
    s.nodes[kTree] = node("tree", {0, 0, 2}, {1});
    s.nodes[kHedge] = node("hedge", {-3, 0, 0}, {0, 1});
    s.nodes[kWindow] = node("window", {0, 2, -4}, {2});
    s.nodes[kShrub] = node("shrub", {4, 0, 4}, {3});
    s.nodes[kDolly] = node("dolly", {0, 5, 0});
    // Because of the half turn, camera A's local -z points along world +z: its flight leads from
    // (0, 5, 0) to (0, 5, 500) in 50 seconds.
    s.nodes[kDolly].block.rotation = {0.0f, 1.0f, 0.0f, 0.0f}; // half turn about +y
    s.nodes[kDolly].childIndices = {kCamA};
    s.nodes[kCamA] = node("camA", {0, 0, 0});
    s.nodes[kCamB] = node("camB", {50, 10, 50});
    s.nodes[kSun] = node("sun", {0, 100, 0});
    s.nodes[kLamp] = node("lamp", {0, 4, 1});
    s.nodes[kRoot] = node("root", {0, 0, 0});
    s.nodes[kRoot].childIndices = {kBlock, kHedge, kWindow, kShrub, kDolly, kCamB, kSun};
    s.treeNodeCount = 12;

    CameraBlock a;
    a.nodeIndex = kCamA;
    a.horizontalFov = std::numbers::pi_v<float> / 2.0f;
    a.nearPlane = 0.1f;
    a.farPlane = 500.0f;
    a.aspect = 16.0f / 9.0f;
    a.active = 1;
    CameraBlock b;
    b.nodeIndex = kCamB;
    b.horizontalFov = 1.2f;
    b.nearPlane = 0.5f;
    b.farPlane = 1000.0f;
    b.aspect = 1.5f;
    s.cameras = {a, b};

    LightBlock sun;
    sun.type = LightBlock::kDirectional;
    sun.nodeIndex = kSun;
    sun.color = {3, 3, 2.5f};
    sun.direction = {0, -1, 0};
    LightBlock lamp;
    lamp.type = LightBlock::kPoint;
    lamp.nodeIndex = kLamp;
    lamp.color = {1, 0.5f, 0.25f};
    lamp.radius = 7.5f;
    s.lights = {sun, lamp};

    auto event = [](uint32_t type, uint32_t nodeIndex, float start, float end, float from, float to) {
        TimelineEventBlock e;
        e.type = type;
        e.nodeIndex = nodeIndex;
        e.startTime = start;
        e.endTime = end;
        e.startValue = {from, 0, 0, 0};
        e.endValue = {to, 0, 0, 0};
        return e;
    };
    s.timeline.resize(kFrames);
    s.timeline[0].events.push_back(event(TimelineEventBlock::CameraChange, kCamA, 0, 0, 0, 0));
    const float cut = kCutFrame / 60.0f;
    // A camera change ignores its times, so the frame that holds the event decides when the cut
    // happens.
    s.timeline[kCutFrame].events.push_back(event(TimelineEventBlock::CameraChange, kCamB, cut, cut, 0, 0));
    // Converts camera B's horizontal angle to the vertical one: 2 * atan(tan(0.6) / 1.5) is about
    // 0.856 rad, the value the zoom starts from.
    const float bFov = 2.0f * std::atan(std::tan(b.horizontalFov * 0.5f) / b.aspect);
    // An event acts only while its own frame is integrated, so the zoom repeats the same event in
    // all 300 frames. At 42.5 s the blend is half way, about 0.678 rad.
    for (uint32_t f = kZoomFirst; f < kZoomEnd; ++f) {
        s.timeline[f].events.push_back(
            event(TimelineEventBlock::FovChange, kCamB, kZoomStart, kZoomStop, bFov, kZoomTo));
    }
    TimelineEventBlock hide = event(TimelineEventBlock::Visibility, kWindow, 10.0f, 10.0f, 0, 0);
    // The flag is stored as integer bits in the first float slot, hence the bit cast instead of a
    // number conversion.
    hide.startValue[0] = std::bit_cast<float>(0u); // visible = false
    s.timeline[kHideFrame].events.push_back(hide);

    QarAnimations anim;
    QarAnimationChannel flightChannel;
    flightChannel.head.nodeIndex = kCamA;
    const float duration = kFrames / 60.0f;
    flightChannel.translationKeys = {{0.0f, {0, 0, 0}}, {duration, {0, 0, -kFlightSpeed * duration}}};
    flightChannel.rotationKeys = {{0.0f, {0, 0, 0, 1}}};
    anim.channels.push_back(flightChannel);
    anim.frames.resize(kFrames);
    // Stop comes before Start so that a repeated pass through frame 0 replaces the running flight
    // instead of adding a second one. In the reverse order the first pass would stop what it had
    // just started.
    anim.frames[0].events = {{0, AnimationFrameEvent::kStop}, {0, AnimationFrameEvent::kStart}};
    s.animations = anim;
    return s;
}

inline std::vector<uint8_t> write(const mw::QarScene& scene) {
    std::vector<uint8_t> bytes;
    std::string error;
    // A failed write yields an empty vector, never partial output, and the error text is dropped;
    // callers test for empty.
    if (!mw::writeQar(scene, bytes, &error)) {
        bytes.clear();
    }
    return bytes;
}

// Little-endian field access and record positions in written bytes.
inline uint32_t get32(const std::vector<uint8_t>& bytes, uint64_t offset) {
    uint32_t v = 0;
    // Copying allows unaligned offsets. Neither this nor put32 checks bounds, so four bytes must
    // exist at the offset.
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}
inline void put32(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, 4);
}
inline uint64_t sectionOffset(const std::vector<uint8_t>& bytes, mw::QarSection s) {
    uint64_t v = 0;
    // Table entries are 16 bytes apart and begin with a 64-bit offset; the entry of section 10 is
    // at byte 160.
    std::memcpy(&v, bytes.data() + 16 * static_cast<uint32_t>(s), 8);
    return v;
}
// Start of node record n in section 10.
inline uint64_t nodeRecord(const std::vector<uint8_t>& bytes, uint32_t n) {
    uint64_t at = sectionOffset(bytes, mw::QarSection::Nodes) + 4;
    // Records vary in length and start with their own size in bytes, so reaching record n means
    // walking over the n before it. The number n is not checked.
    for (uint32_t i = 0; i < n; ++i) {
        at += get32(bytes, at);
    }
    return at;
}
// Position of child entry c of node n (a node with materials lists mesh and materials first).
inline uint64_t childEntry(const std::vector<uint8_t>& bytes, uint32_t n, uint32_t c) {
    const uint64_t at = nodeRecord(bytes, n);
    const uint32_t materials = get32(bytes, at + 44);
    // The fixed part is 60 bytes. With no materials child 1 is at 60 + 4 = 64; with two materials
    // child 0 is at 60 + 4 + 8 = 72.
    return at + 60 + (materials > 0 ? 4 + 4 * uint64_t(materials) : 0) + 4 * uint64_t(c);
}

} // namespace flight
