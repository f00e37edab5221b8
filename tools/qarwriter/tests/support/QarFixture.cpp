/*
 * Builds one fixed scene in memory and offers helpers that read and patch fields in raw file
 * bytes. The scene is assembled by appending records to the vectors of a single QarScene, and
 * later records refer to earlier ones by their position, so the order of the appends is part of
 * the data. Names go through qarAddName, which changes the scene and hands back an index. Texture
 * contents come from a seeded byte sequence and shader code from a small SPIR-V text assembled on
 * the spot, so no input files are read.
 */
#include "QarFixture.h"

#include "tools/qarwriter/QarWriter.h"

#include <spirv-tools/libspirv.hpp>

#include <bit>
#include <cstdlib>
#include <string>
#include <cstring>
#include <numbers>

namespace mw::test {

namespace {

// Byte i is seed + 7 * i modulo 256, so seed 3 gives 3, 10, 17. As 7 is odd, the sequence repeats
// only after 256 bytes, and two levels with different seeds differ at every offset.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return bytes;
}

// Each entry of levelSizes is the byte count of one mip level and is not checked against the
// format or dimensions, so the caller has to work it out. The name is added to the scene here, but
// the texture is only returned and the caller must append it.
QarTexture texture(QarScene& s, const char* name, uint32_t format, uint32_t w, uint32_t h,
                   std::vector<uint32_t> levelSizes) {
    QarTexture t;
    t.header.format = format;
    t.header.type = 2; // 2D
    t.header.width = w;
    t.header.height = h;
    t.header.depth = 1;
    t.header.layerCount = 1;
    t.header.nameIndex = qarAddName(s, name);
    for (size_t m = 0; m < levelSizes.size(); ++m) {
        // The seed moves with format and level: format 90 starts its levels at 90 and 91.
        t.levels.push_back(pattern(levelSizes[m], static_cast<uint8_t>(format + m)));
    }
    return t;
}

// Keeps the bit pattern instead of converting the number: 1u becomes a tiny denormal, not 1.0f.
float bitsAsFloat(uint32_t bits) {
    return std::bit_cast<float>(bits);
}

} // namespace

// A stage other than Fragment or Compute gets the Vertex model and no execution mode.
std::vector<uint32_t> minimalShaderCode(uint32_t stage) {
    const char* model = "Vertex";
    const char* mode = "";
    if (stage == ShaderBlockHeader::Fragment) {
        model = "Fragment";
        // Vulkan requires an origin mode on fragment entry points, and a compute entry point needs
        // its workgroup size.
        mode = "OpExecutionMode %main OriginUpperLeft\n";
    } else if (stage == ShaderBlockHeader::Compute) {
        model = "GLCompute";
        mode = "OpExecutionMode %main LocalSize 1 1 1\n";
    }
    // SPIR-V fixes the order of sections: execution modes come after the entry point and before
    // the types, which is why mode is spliced in at this place.
    const std::string text = std::string("OpCapability Shader\nOpMemoryModel Logical GLSL450\nOpEntryPoint ") +
                             model + " %main \"main\"\n" + mode +
                             "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n"
                             "%main = OpFunction %void None %fn\n%entry = OpLabel\nOpReturn\nOpFunctionEnd\n";
    std::vector<uint32_t> code;
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_0);
    // The text is built from constants, so a failure here means the text itself is malformed;
    // aborting keeps empty code from reaching a scene.
    if (!tools.Assemble(text, &code)) {
        std::abort();
    }
    return code;
}

QarScene makeFixtureScene() {
    QarScene s;
    s.flag = 1;

    // The sizes follow from the formats: 4x4 texels of 4 bytes are 64, then 16 and 4. BC7 takes 16
    // bytes per 4x4 block, so 8x8 needs 64. The mask halves each side with a floor of 1: 8x2, 4x1,
    // 2x1, 1x1.
    s.textures.push_back(texture(s, "albedo", 3, 4, 4, {64, 16, 4}));  // RGBA8
    s.textures.push_back(texture(s, "normalBc7", 90, 8, 8, {64, 16})); // BC7: 2x2 and 1x1 blocks
    s.textures.push_back(texture(s, "mask", 0, 8, 2, {16, 4, 2, 1}));  // R8, 8x2 .. 1x1 (floored)

    QarTexture sky;
    sky.header.format = 41; // RGBA16F
    sky.header.type = TextureBlockHeader::kTypeCube;
    sky.header.width = 2;
    sky.header.height = 2;
    sky.header.depth = 1;
    sky.header.layerCount = 6;
    sky.header.nameIndex = qarAddName(s, "skyCube");
    // Levels are stored mip by mip with the six faces together, so face f of mip m is at 6 * m +
    // f. A texel has 8 bytes, which makes 32 for a 2x2 face and 8 for 1x1.
    for (uint32_t m = 0; m < 2; ++m) {
        for (uint32_t face = 0; face < 6; ++face) {
            sky.levels.push_back(pattern(m == 0 ? 32 : 8, static_cast<uint8_t>(16 * m + face)));
        }
    }
    s.cubemaps.push_back(sky);

    // The order of the calls below fixes the shader indices 0, 1 and 2 that the material stages
    // use.
    auto shader = [&](const char* name, uint32_t stage) {
        QarShader sh;
        sh.header.stage = stage;
        sh.header.nameIndex = qarAddName(s, name);
        sh.code = minimalShaderCode(stage);
        s.shaders.push_back(sh);
    };
    shader("opaque.vert", ShaderBlockHeader::Vertex);
    shader("opaque.frag", ShaderBlockHeader::Fragment);
    shader("cull.comp", ShaderBlockHeader::Compute);

    s.vertexLayouts.push_back({{}, {52, 51, 52, 53}}); // position, uv0, normal, tangent: 48 bytes
    s.vertexLayouts.push_back({{}, {52}});             // position only: 12 bytes

    QarMesh quad;
    quad.header.vertexLayoutIndex = 0;
    quad.header.boundingSphere = {0.0f, 0.0f, 0.0f, 1.5f};
    for (uint32_t v = 0; v < 4; ++v) {
        // Twelve words are the 48 bytes of layout 0. Word 3 of vertex 2 is 2 + 0.125 * 3 = 2.375,
        // and all these values are exact in binary.
        for (uint32_t w = 0; w < 12; ++w) {
            quad.vertexWords.push_back(std::bit_cast<uint32_t>(float(v) + 0.125f * float(w)));
        }
    }
    quad.indices = {0, 1, 2, 2, 3, 0};
    s.meshes.push_back(quad);

    QarMesh tri;
    tri.header.vertexLayoutIndex = 1;
    tri.header.boundingSphere = {1.0f, 2.0f, 3.0f, 0.5f};
    // Three words per vertex, where 0x3f800000 is the bit pattern of 1.0f: (0,0,0), (1,0,0),
    // (0,1,0).
    tri.vertexWords = {0, 0, 0, 0x3f800000u, 0, 0, 0, 0x3f800000u, 0};
    tri.indices = {0, 1, 2};
    s.meshes.push_back(tri);

    QarMaterialDescriptor lit;
    lit.head.vertexLayoutIndex = 0;
    lit.head.nameIndex = qarAddName(s, "opaqueLitDefault");
    lit.stages = {{ShaderBlockHeader::Vertex, 0}, {ShaderBlockHeader::Fragment, 1}};
    auto binding = [](uint32_t set, uint32_t number, uint32_t stageMask, uint32_t kind, uint32_t semantic) {
        QarMaterialBinding b;
        b.block.setIndex = set;
        b.block.binding = number;
        b.block.stageMask = stageMask;
        b.block.kind = kind;
        b.block.semantic = semantic;
        b.block.access = 0;
        b.block.count = 1;
        return b;
    };
    lit.bindings.push_back(binding(0, 0, 3, 4, 0)); // the routine's technique data, a dynamic uniform buffer
    lit.bindings.push_back(binding(1, 0, 1, 4, 0));
    lit.bindings.push_back(binding(2, 0, 2, 1, 7));
    QarMaterialBinding cube = binding(2, 1, 2, 3, 0);
    cube.extra = {{11, 12}};
    lit.bindings.push_back(cube);
    s.materialDescriptors.push_back(lit);

    QarMaterialDescriptor cull;
    // A compute effect takes no vertex input, so it has no layout to point to.
    cull.head.vertexLayoutIndex = kQarNoIndex;
    cull.head.nameIndex = qarAddName(s, "cullCompute");
    cull.stages = {{ShaderBlockHeader::Compute, 2}};
    QarMaterialBinding storage = binding(0, 0, 4, 6, 0);
    storage.block.access = 2;
    cull.bindings.push_back(storage);
    s.materialDescriptors.push_back(cull);

    // Block numbers count the entries of lit.bindings from zero: 2 is binding 0 of set 2, and 3 is
    // the cube at binding 1.
    s.uniformData.push_back({{0, 0, 2, 0}, {1, 0}}); // effect 0, binding block 2: texture 1, sampler 0
    s.uniformData.push_back({{0, 0, 3, 0}, {0, 1}}); // effect 0, binding block 3: cubemap 0, sampler 1

    QarMaterial stone;
    stone.head.descriptorIndex = 0;
    stone.head.setIndex = 2;
    stone.head.nameIndex = qarAddName(s, "stone");
    stone.uniformDataIndices = {0, 1};
    s.materials.push_back(stone);
    // This material has neither a name nor uniform data, so the absent case of both is present
    // beside stone.
    QarMaterial plain;
    plain.head.descriptorIndex = 1;
    plain.head.setIndex = 2;
    plain.head.nameIndex = kQarNoIndex;
    s.materials.push_back(plain);

    SamplerBlock linear;
    linear.mipMode = 2;
    linear.minFilter = 1;
    linear.magFilter = 1;
    linear.maxAnisotropy = 8.0f;
    linear.maxLod = 16.0f;
    linear.anisotropyEnable = 1;
    s.samplers.push_back(linear);
    SamplerBlock clamp;
    clamp.mipMode = 1;
    clamp.addressU = clamp.addressV = clamp.addressW = 2;
    clamp.minLod = 0.5f;
    clamp.maxLod = 1.0f;
    clamp.borderColor = 4;
    s.samplers.push_back(clamp);

    s.materialExtras.push_back({0, qarAddName(s, "OPAQUE"), 0, 0});
    s.materialExtras.push_back({0, qarAddName(s, "TRANSPARENT"), 0, 1});

    auto node = [&](const char* name, std::array<float, 3> position) {
        QarNode n;
        n.block.position = position;
        n.block.nameIndex = qarAddName(s, name);
        return n;
    };
    QarNode n0 = node("quadNode", {1, 2, 3});
    n0.meshIndex = 0;
    n0.materialIndices = {0};
    // The squares add up to 1, so this is a unit quaternion.
    n0.block.rotation = {0.0f, 0.70710677f, 0.0f, 0.70710677f};
    QarNode n1 = node("camera", {0, 1, 10});
    QarNode n2 = node("sun", {0, 50, 0});
    QarNode n3 = node("triNode", {-1, 0, 0});
    n3.meshIndex = 1;
    n3.materialIndices = {1};
    n3.block.scale = {2, 2, 2};
    QarNode n4 = node("lamp", {3, 1, 0});
    QarNode root = node("root", {0, 0, 0});
    root.childIndices = {0, 1, 2, 3, 4};
    // The camera, lights, timeline and animation channels below use positions in this list. The
    // root comes last, at index 5, after all of its children.
    s.nodes = {n0, n1, n2, n3, n4, root};
    s.treeNodeCount = 6;

    CameraBlock camera;
    camera.nodeIndex = 1;
    camera.horizontalFov = std::numbers::pi_v<float> / 2;
    camera.nearPlane = 0.1f;
    camera.farPlane = 100.0f;
    camera.aspect = 16.0f / 9.0f;
    camera.active = 1;
    s.cameras.push_back(camera);

    LightBlock sun;
    sun.type = LightBlock::kDirectional;
    sun.nodeIndex = 2;
    sun.color = {3, 3, 2.5f};
    sun.direction = {0, -1, 0};
    s.lights.push_back(sun);
    LightBlock lamp;
    lamp.type = LightBlock::kPoint;
    lamp.nodeIndex = 4;
    lamp.color = {1, 0.5f, 0.25f};
    lamp.radius = 7.5f;
    lamp.spotFalloff = {0.9f, 0.8f};
    s.lights.push_back(lamp);

    auto event = [](uint32_t type, uint32_t nodeIndex, float start, float end) {
        TimelineEventBlock e;
        e.type = type;
        e.nodeIndex = nodeIndex;
        e.startTime = start;
        e.endTime = end;
        return e;
    };
    QarTimelineFrame f0;
    TimelineEventBlock move = event(TimelineEventBlock::Translation, 0, 0.0f, 1.0f);
    move.startValue = {1, 2, 3, 0};
    move.endValue = {4, 5, 6, 0};
    f0.events.push_back(move);
    TimelineEventBlock turn = event(TimelineEventBlock::Rotation, 3, 0.0f, 2.0f);
    turn.startValue = {0, 0, 0, 1};
    turn.endValue = {0, 1, 0, 0};
    f0.events.push_back(turn);
    QarTimelineFrame f1;
    TimelineEventBlock fov = event(TimelineEventBlock::FovChange, 1, 0.5f, 1.5f);
    fov.startValue = {1.0f, 0, 0, 0};
    fov.endValue = {0.8f, 0, 0, 0};
    f1.events.push_back(fov);
    TimelineEventBlock hide = event(TimelineEventBlock::Visibility, 3, 1.0f, 1.0f);
    // The value is an integer kept in a float slot; writing 1.0f would store 0x3f800000 instead of
    // 1.
    hide.startValue = {bitsAsFloat(1u), 0, 0, 0};
    f1.events.push_back(hide);
    // Left empty on purpose of position: frames are identified by their place in the list, so
    // dropping it would move f3 to index 2.
    QarTimelineFrame f2;
    QarTimelineFrame f3;
    f3.events.push_back(event(7, 999, 0.0f, 0.0f)); // unknown type: skipped, its node is not used
    s.timeline = {f0, f1, f2, f3};

    QarAnimations anim;
    QarAnimationChannel c0;
    c0.head.nodeIndex = 0;
    c0.translationKeys = {{0.0f, {0, 0, 0}}, {1.0f, {1, 0, 0}}};
    c0.rotationKeys = {{0.5f, {0, 0, 0, 1}}};
    QarAnimationChannel c1;
    c1.head.nodeIndex = 3;
    c1.scaleKeys = {{0.25f, {1, 2, 1}}};
    anim.channels = {c0, c1};
    QarAnimationFrame a0;
    // The first number is a position in anim.channels, not a node: channel 1 drives node 3.
    // Channel 0 stops in frame 2, while channel 1 gets no stop event.
    a0.events = {{0, AnimationFrameEvent::kStart}, {1, AnimationFrameEvent::kStart}};
    QarAnimationFrame a2;
    a2.events = {{0, AnimationFrameEvent::kStop}};
    anim.frames = {a0, {}, a2, {}};
    s.animations = anim;
    return s;
}

// The copy works at unaligned offsets, but nothing checks the range: offset + 4 must not exceed
// the size of bytes.
uint32_t get32(const std::vector<uint8_t>& bytes, uint64_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + offset, sizeof(v));
    return v;
}

uint64_t get64(const std::vector<uint8_t>& bytes, uint64_t offset) {
    uint64_t v = 0;
    std::memcpy(&v, bytes.data() + offset, sizeof(v));
    return v;
}

// Overwrites in place and does not grow the vector, so the four bytes must already exist.
void put32(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

void put64(std::vector<uint8_t>& bytes, uint64_t offset, uint64_t value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

// The file starts with a table of 16-byte entries, the offset in the first 8 bytes and the size in
// the next 8. Section 3 has its offset at byte 48 and its size at byte 56.
uint64_t sectionOffset(const std::vector<uint8_t>& bytes, QarSection s) {
    return get64(bytes, 16 * static_cast<uint64_t>(s));
}

uint64_t sectionSize(const std::vector<uint8_t>& bytes, QarSection s) {
    return get64(bytes, 16 * static_cast<uint64_t>(s) + 8);
}

} // namespace mw::test
