// Scene files made from the fixture by one targeted change each; every one must be refused with
// a message naming what is wrong, without reading or writing outside a buffer (these tests also
// run under AddressSanitizer and UndefinedBehaviorSanitizer).

#include "support/QarFixture.h"

#include "src/loader/qar/QarMemoryStream.h"
#include "src/loader/qar/QarReader.h"
#include "tools/qarwriter/QarWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace mw {
namespace {

using test::get32;
using test::put32;
using test::put64;
using test::sectionOffset;
using test::sectionSize;
using Bytes = std::vector<uint8_t>;

// Writes the fixture scene once and hands the same bytes to each caller. The static's initializer
// runs on the first call, and a failed write is recorded with ADD_FAILURE instead of stopping, so
// callers check for an empty result. The bytes are const, so a test copies them before changing
// anything.
const Bytes& fixtureBytes() {
    static const Bytes bytes = [] {
        Bytes b;
        std::string error;
        if (!writeQar(test::makeFixtureScene(), b, &error)) {
            ADD_FAILURE() << error;
        }
        return b;
    }();
    return bytes;
}

// Takes the offset from the header of the bytes passed in, so a change that rewrites the header
// also moves what this returns.
uint64_t off(const Bytes& b, QarSection s) {
    return sectionOffset(b, s);
}

// Start of record `index` of a section walked by blockSize (node records start after the count).
uint64_t record(const Bytes& b, QarSection s, uint32_t index) {
    // The 4 skips treeNodeCount, the u32 at the head of the node section.
    uint64_t pos = off(b, s) + (s == QarSection::Nodes ? 4 : 0);
    // Each step trusts the blockSize stored in the bytes, so a record must be located before the
    // sizes in front of it are changed. Texture 1, for example, starts 132 bytes into its section,
    // because texture 0 has blockSize 36 + 12 + 84.
    for (uint32_t i = 0; i < index; ++i) {
        pos += get32(b, pos);
    }
    return pos;
}

// Animation section positions of the fixture: head 12, channel 0 (28 + 2*16 + 20), channel 1
// (28 + 16), then the frame entries.
constexpr uint64_t kAnimChannel0 = 12;
// Comes to 136. Frame 0's entry is there: its event count is at +4 and its first event at +8. That
// event takes 16 bytes, which puts frame 1's entry at +24.
constexpr uint64_t kAnimFrames = 12 + 28 + 52 + 28 + 16;

// One refused file: what labels a failure, change edits a fresh copy of the fixture in place, and
// message is a part of the reader's error that must appear. The part is chosen to tell the
// intended check from others that could refuse the same file.
struct Corruption {
    std::string what;
    std::function<void(Bytes&)> change;
    std::string message;
};

// Builds the whole table of changes. A field offset counts from the start of its record, and a
// changed value is mostly either the first one out of range or one large enough to upset the size
// arithmetic.
std::vector<Corruption> corruptions() {
    using S = QarSection;
    std::vector<Corruption> c;
    // Returns a change that runs later, so everything is captured by value. The record is looked
    // up in the bytes given to the change, not when the table is built.
    auto set32 = [](S s, uint32_t rec, uint64_t field, uint32_t value) {
        return [=](Bytes& b) { put32(b, record(b, s, rec) + field, value); };
    };

    // Truncated files.
    for (uint64_t size : {0, 100, 263}) {
        c.push_back({"file cut to " + std::to_string(size) + " bytes", [size](Bytes& b) { b.resize(size); },
                     "fewer than the 264-byte header"});
    }
    // Cutting at half of a section leaves the header whole, so its offset and size now point past
    // the end. This needs each section to be non-empty, which the fixture provides.
    for (uint32_t k = 0; k < kQarSectionCount; ++k) {
        c.push_back({"file cut inside section " + std::to_string(k),
                     [k](Bytes& b) { b.resize(off(b, QarSection(k)) + sectionSize(b, QarSection(k)) / 2); },
                     "runs past the end of the file"});
    }

    // Header.
    c.push_back({"section offset at the end of the file", [](Bytes& b) { put64(b, 16 * 4, b.size()); },
                 "section 4 (meshes) at offset"});
    // The offset is 2^64 - 8. Adding the section's size wraps to a small number, so a bounds check
    // that simply added the two would find the section inside the file.
    c.push_back({"section offset wrapping around", [](Bytes& b) { put64(b, 0, ~uint64_t(0) - 7); },
                 "runs past the end of the file"});
    // 2^63 is the sign bit of a 64-bit number, so the size would turn negative if it were held in
    // a signed type.
    c.push_back({"section size of 2^63", [](Bytes& b) { put64(b, 16 * 2 + 8, uint64_t(1) << 63); },
                 "runs past the end of the file"});

    // Sized-record walks.
    c.push_back(
        {"texture blockSize 0", set32(S::Textures, 0, 0, 0), "blockSize 0 is smaller than the 36-byte"});
    c.push_back({"texture blockSize past the section", set32(S::Textures, 0, 0, 0x7fffffff),
                 "runs past the end of the section"});
    c.push_back(
        {"sampler blockSize below its record", set32(S::Samplers, 0, 0, 20), "smaller than the 56-byte"});
    // A walk that advances by blockSize would stay on this record for good if 0 were let through.
    c.push_back({"node blockSize 0", set32(S::Nodes, 0, 0, 0), "smaller than the 60-byte"});
    c.push_back({"timeline frame blockSize 0", set32(S::Timeline, 0, 0, 0), "smaller than the 12-byte"});
    c.push_back({"camera blockSize 31", set32(S::Cameras, 0, 0, 31), "exactly 32"});
    // Changes record 1, so the walk has to get past a good light first.
    c.push_back({"light blockSize 0", set32(S::Lights, 1, 0, 0), "exactly 48"});
    // The one camera's section shrinks from 32 to 28 bytes while the record itself stays intact.
    c.push_back({"camera section not whole records",
                 [](Bytes& b) { put64(b, 16 * 11 + 8, sectionSize(b, QarSection::Cameras) - 4); },
                 "not a whole number of 32-byte records"});

    // Textures and cubemaps.
    c.push_back({"mipCount 40", set32(S::Textures, 0, 24, 40), "mipCount 40"});
    // Texture 0 is 4 texels wide and its levels of 64, 16 and 4 bytes already go down to a single
    // texel, so a fourth mip has no extent left.
    c.push_back({"mip chain longer than the extents", set32(S::Textures, 0, 24, 4), "mipCount 4"});
    c.push_back({"section-0 texture with two layers", set32(S::Textures, 0, 28, 2), "one layer"});
    c.push_back(
        {"unknown texel format", set32(S::Textures, 0, 4, 200), "format 200 has no known texel size"});
    c.push_back({"width 0", set32(S::Textures, 0, 12, 0), "is empty"});
    // Offset 36 is the first word after the texture header, the size of level 0. The fixture
    // stores 64 there.
    c.push_back({"level size against extent and format", set32(S::Textures, 0, 36, 63), "holds 63 bytes"});
    // Texture 1 holds 64 bytes in level 0. BC7 takes one byte per texel and RGBA8 four, so the
    // same extents now need 256.
    c.push_back({"BC7 texture stored as RGBA8", set32(S::Textures, 1, 4, 3), "need 256"});
    c.push_back({"cube with five layers", set32(S::Cubemaps, 0, 28, 5), "needs 6 layers"});
    c.push_back({"cubemap mipCount 2000", set32(S::Cubemaps, 0, 24, 2000), "mipCount 2000"});
    c.push_back({"texture type past the cube type", set32(S::Textures, 0, 8, 7), "type 7; types 0 to 6 exist"});
    c.push_back({"cube of non-square faces", set32(S::Cubemaps, 0, 12, 1), "its faces must be square"});

    // Shaders.
    c.push_back({"codeFormat 1", set32(S::Shaders, 0, 8, 1), "only SPIR-V"});
    c.push_back({"codeSize not a multiple of 4", set32(S::Shaders, 0, 12, 6), "positive multiple of 4"});
    // 4096 is a multiple of 4, so it gets past the check above and reaches the one against the
    // record's size.
    c.push_back({"codeSize past the record", set32(S::Shaders, 0, 12, 4096), "runs past blockSize"});

    // Vertex layouts and meshes.
    c.push_back({"eight vertex attributes", set32(S::VertexLayouts, 0, 4, 8), "attributeCount 8 is above 7"});
    // Only attribute 0's format changes (offset 8); the stride in the message follows from the
    // attribute formats.
    c.push_back({"stride 6", set32(S::VertexLayouts, 1, 8, 24), "stride 6"});
    // With no attributes the stride is 0, and a vertex count cannot be had by dividing by it.
    c.push_back({"stride 0", set32(S::VertexLayouts, 1, 4, 0), "stride 0"});
    c.push_back({"attribute format that no vertex attribute has", set32(S::VertexLayouts, 1, 8, 0xffffffff),
                 "attribute 0 has format 4294967295, which no vertex attribute has"});
    c.push_back({"attribute format without a vertex form", set32(S::VertexLayouts, 1, 8, 21),
                 "attribute 0 has format 21, which no vertex attribute has"});
    c.push_back({"vertexWordCount too large", set32(S::Meshes, 0, 4, 0xffffffff), "do not fit in blockSize"});
    // 0x40000000 indices of 4 bytes are 2^32 bytes, which is 0 in 32-bit arithmetic and would seem
    // to fit. The same value serves for wordCount, bindingRefCount and childCount below.
    c.push_back({"indexCount too large", set32(S::Meshes, 1, 8, 0x40000000), "do not fit in blockSize"});
    c.push_back({"vertexLayoutIndex out of range", set32(S::Meshes, 0, 12, 99), "vertexLayoutIndex 99"});
    // Mesh 0 has a 36-byte head and 4 vertices of 48 bytes, so its first index is at byte 228. The
    // value 4 is the first one past vertices 0 to 3.
    c.push_back({"index past the vertices", set32(S::Meshes, 0, 36 + 4 * 48, 4), "not below the 4 vertices"});
    c.push_back({"indexCount not a whole triangle list", set32(S::Meshes, 0, 8, 5),
                 "indexCount 5 is not a whole number of triangles"});

    // Material descriptors, resource bindings, materials, render types.
    c.push_back({"shaderCount too large", set32(S::MaterialDescriptors, 0, 4, 0x20000000),
                 "shader stage entries do not fit"});
    c.push_back({"bindingCount too large", set32(S::MaterialDescriptors, 0, 8, 0x10000000),
                 "binding blocks do not fit"});
    // Binding 0 starts at byte 36, after the 20-byte head and two 8-byte stage entries.
    c.push_back({"binding setIndex 3", set32(S::MaterialDescriptors, 0, 36 + 4, 3), "setIndex 3"});
    c.push_back({"extraCount past the record", set32(S::MaterialDescriptors, 0, 36 + 32, 1000),
                 "extra entries run past"});
    // Byte 24 is the second word of stage entry 0; the first, at byte 20, is the stage itself.
    c.push_back({"shaderIndex out of range", set32(S::MaterialDescriptors, 0, 24, 99), "names shader 99"});
    // Stage values the engine makes no pipeline stage of (32 is geometry), and binding fields past their tables.
    for (uint32_t stage : {0u, 32u, 33u, 64u, 0x7fffffffu, 0xffffffffu}) {
        // The semicolon ends the number in the expected text, so a message about stage 330 could
        // not pass for stage 33.
        c.push_back({"stage entry of stage " + std::to_string(stage), set32(S::MaterialDescriptors, 0, 20, stage),
                     "stage entry 0 has stage " + std::to_string(stage) + ";"});
    }
    // One field of a binding block with the values to be refused; offset counts from the start of
    // the block, and the loop below adds the 36 bytes before binding 0.
    struct BindingField {
        const char* name;
        uint64_t offset;
        std::vector<uint32_t> values;
        const char* message;
    };
    // For kind, 0 and 8 lie just outside the range 1 to 7. A stageMask of 0x7fffffff has the low
    // bits set along with many others, and it must be refused too.
    const BindingField fields[] = {
        {"kind", 20, {0, 8, 0x7fffffff, 0xffffffff}, "its kind is not 1 to 7"},
        {"stageMask", 12, {0, 32, 64, 0x7fffffff}, "its stageMask names no stage"},
        {"access", 24, {3, 0x7fffffff}, "its access is not 0"},
    };
    for (const BindingField& f : fields) {
        for (uint32_t value : f.values) {
            c.push_back({std::string("binding ") + f.name + " " + std::to_string(value),
                         set32(S::MaterialDescriptors, 0, 36 + f.offset, value),
                         std::string("record 0: binding 0 (binding 0 of set 0): ") + f.message});
        }
    }
    c.push_back(
        {"uniform descriptorIndex out of range", set32(S::UniformData, 0, 4, 99), "descriptorIndex 99"});
    c.push_back({"uniform bindingIndex out of range", set32(S::UniformData, 0, 8, 99), "bindingIndex 99"});
    // The words of a uniform record start at byte 16: for this texture binding the image is at 16
    // and the sampler at 20. A wordCount of 1 leaves the sampler out.
    c.push_back(
        {"texture binding with one word", set32(S::UniformData, 0, 12, 1), "needs an image and a sampler"});
    c.push_back({"wordCount too large", set32(S::UniformData, 0, 12, 0x40000000), "words do not fit"});
    c.push_back({"texture index out of range", set32(S::UniformData, 0, 16, 99), "texture 99 is past the 3"});
    c.push_back({"cubemap index out of range", set32(S::UniformData, 1, 16, 1), "cubemap 1 is past the 1"});
    c.push_back({"sampler index out of range", set32(S::UniformData, 0, 20, 99), "sampler 99"});
    c.push_back({"material setIndex 3", set32(S::Materials, 0, 8, 3), "setIndex 3"});
    c.push_back(
        {"material descriptorIndex out of range", set32(S::Materials, 0, 4, 99), "descriptorIndex 99"});
    c.push_back({"bindingRefCount too large", set32(S::Materials, 0, 12, 0x40000000),
                 "binding references do not fit"});
    c.push_back(
        {"resource binding index out of range", set32(S::Materials, 0, 20, 99), "resource binding 99"});
    c.push_back(
        {"render type for a missing material", set32(S::MaterialExtras, 1, 12, 2), "materialIndex 2"});
    c.push_back({"render type name out of range", set32(S::MaterialExtras, 0, 4, 999), "name index 999"});
    c.push_back({"texture name out of range", set32(S::Textures, 2, 32, 999), "name index 999"});

    // Node tree, cameras, lights.
    c.push_back(
        {"treeNodeCount 0", [](Bytes& b) { put32(b, off(b, QarSection::Nodes), 0); }, "treeNodeCount 0"});
    c.push_back({"treeNodeCount above the nodes", [](Bytes& b) { put32(b, off(b, QarSection::Nodes), 7); },
                 "treeNodeCount 7"});
    // With a count of 5 instead of 6, node 4 becomes top-level while node 5 still lists it as a
    // child.
    c.push_back({"a top-level node listed as a child",
                 [](Bytes& b) { put32(b, off(b, QarSection::Nodes), 5); }, "child 4 is a top-level node"});
    c.push_back({"childCount too large", set32(S::Nodes, 5, 48, 0x40000000), "do not fit in blockSize"});
    c.push_back({"child out of range", set32(S::Nodes, 5, 60, 99), "child 99 is past the 6 nodes"});
    // Byte 64 is node 5's second child. Setting it to 0 repeats a child that the node already has.
    c.push_back({"node listed twice", set32(S::Nodes, 5, 64, 0), "already a child of node 5"});
    // The words after the 60-byte node head depend on the node: children in node 5, but a mesh
    // index and then the materials in render node 0.
    c.push_back({"meshIndex out of range", set32(S::Nodes, 0, 60, 2), "meshIndex 2"});
    c.push_back({"node material out of range", set32(S::Nodes, 0, 64, 2), "material 2 is past"});
    c.push_back({"node name out of range", set32(S::Nodes, 1, 56, 999), "name index 999"});
    c.push_back({"camera node out of range", set32(S::Cameras, 0, 4, 6), "nodeIndex 6 is past the 6 nodes"});
    c.push_back({"camera target out of range", set32(S::Cameras, 0, 24, 6), "targetNodeIndex 6 is past the 6 nodes"});
    c.push_back({"light node out of range", set32(S::Lights, 0, 8, 99), "nodeIndex 99"});

    // Timeline.
    c.push_back({"eventCount too large", set32(S::Timeline, 0, 8, 0x01000000), "events do not fit"});
    c.push_back({"event node out of range", set32(S::Timeline, 0, 12 + 4, 6), "nodeIndex 6 is past"});
    // Node 0 exists, so the index passes the range check and only the kind of node is wrong.
    c.push_back({"fov change on a render node", set32(S::Timeline, 1, 12 + 4, 0), "which is no camera"});

    // Keyframe animations.
    auto setAnim = [](uint64_t field, uint32_t value) {
        // The field counts from the start of the section, since channels and frame entries are
        // found by adding up their parts, not by a blockSize.
        return [=](Bytes& b) { put32(b, off(b, QarSection::Animations) + field, value); };
    };
    c.push_back({"negative channelCount", setAnim(4, uint32_t(-1)), "must not be negative"});
    c.push_back({"channelCount too large", setAnim(4, 0x7fffffff), "channels do not fit"});
    c.push_back({"frameCount too large", setAnim(8, 0x7fffffff), "frame entries do not fit"});
    // The three entries still read well, so only the check for leftover bytes can notice the
    // fourth.
    c.push_back({"frameCount cut by one", setAnim(8, 3),
                 "bytes after the last of the 3 frame entries belong to no record"});
    c.push_back({"negative key count", setAnim(kAnimChannel0 + 16, uint32_t(-5)), "must not be negative"});
    c.push_back({"key count too large", setAnim(kAnimChannel0 + 20, 0x10000000), "run past the end"});
    // The channel's nodeIndex is a u64. Cut to 32 bits, 2^40 would become 0, a valid node, so the
    // range check has to see the full value.
    c.push_back(
        {"channel node out of range",
         [](Bytes& b) { put64(b, off(b, QarSection::Animations) + kAnimChannel0, uint64_t(1) << 40); },
         "channel nodeIndex 1099511627776"});
    // At 16 bytes an event, this count comes to 2^32 bytes, again 0 in 32 bits.
    c.push_back({"frame event count too large", setAnim(kAnimFrames + 4, 0x10000000), "events run past"});
    c.push_back({"frame event channel out of range", setAnim(kAnimFrames + 8, 2), "channelIndex 2"});

    // Name table.
    c.push_back({"name longer than 256 bytes", [](Bytes& b) { put32(b, off(b, QarSection::Names), 257); },
                 "length 257 is above the 256-byte limit"});
    // One byte less leaves the last name's length word whole but its text one byte short.
    c.push_back({"last name past the section",
                 [](Bytes& b) { put64(b, 16 * 15 + 8, sectionSize(b, QarSection::Names) - 1); },
                 "runs past the end of the section"});
    c.push_back({"length word cut off",
                 [](Bytes& b) {
                     // Keep "albedo" whole and two bytes of the next length word.
                     put64(b, 16 * 15 + 8, 4 + 6 + 2);
                 },
                 "too few for the length word"});
    return c;
}

// Runs each change on its own copy and checks three things: the read fails, the error holds the
// expected text, and the scene is still empty. EXPECT lets the loop go on, so one run reports all
// the changes that misbehave.
TEST(QarCorruptFiles, EachIsRefusedWithItsMessage) {
    ASSERT_FALSE(fixtureBytes().empty());
    for (const Corruption& c : corruptions()) {
        Bytes bytes = fixtureBytes();
        c.change(bytes);
        QarMemoryStream stream(bytes.data(), bytes.size());
        QarReader reader(stream);
        QarScene scene;
        EXPECT_FALSE(reader.readScene(scene)) << c.what;
        EXPECT_NE(reader.error().find(c.message), std::string::npos)
            << c.what << ": expected \"" << c.message << "\", got \"" << reader.error() << "\"";
        EXPECT_TRUE(scene == QarScene{}) << c.what << ": a refused file leaves an empty scene";
    }
}

TEST(QarCorruptFiles, OddButValidValuesStillLoad) {
    struct Variant {
        const char* what;
        std::function<void(Bytes&)> change;
        std::function<bool(const QarScene&)> check;
    };
    // Frame 1's event count is at kAnimFrames + 28: frame 0 takes an 8-byte head and one 16-byte
    // event, and the count is 4 bytes into the next entry.
    const Variant variants[] = {
        {"layerCount 0 reads as one layer",
         [](Bytes& b) { put32(b, record(b, QarSection::Textures, 0) + 28, 0); },
         [](const QarScene& s) {
             // The stored 0 is kept as read, while the three levels show that it counted as one
             // layer: 3 mips x 1.
             return s.textures[0].header.layerCount == 0 && s.textures[0].levels.size() == 3;
         }},
        {"negative frame eventCount means no events",
         [](Bytes& b) { put32(b, off(b, QarSection::Animations) + kAnimFrames + 8 + 16 + 4, uint32_t(-3)); },
         [](const QarScene& s) { return s.animations->frames[1].events.empty(); }},
        {"unnamed texture", [](Bytes& b) { put32(b, record(b, QarSection::Textures, 0) + 32, kQarNoIndex); },
         [](const QarScene& s) { return s.name(s.textures[0].header.nameIndex).empty(); }},
    };
    for (const Variant& v : variants) {
        Bytes bytes = fixtureBytes();
        v.change(bytes);
        QarMemoryStream stream(bytes.data(), bytes.size());
        QarReader reader(stream);
        QarScene scene;
        // ASSERT and not EXPECT, because the checks index textures and dereference animations,
        // which a refused file leaves empty.
        ASSERT_TRUE(reader.readScene(scene)) << v.what << ": " << reader.error();
        EXPECT_TRUE(v.check(scene)) << v.what;
    }
}

} // namespace
} // namespace mw
