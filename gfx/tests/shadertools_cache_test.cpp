/*
 * Pins down the binary format in which a shader reflection is saved and how reading it back
 * behaves. One sample reflection feeds most tests: it is serialized to a scratch file, compared
 * with bytes assembled by hand, read back, or damaged and read again. Reflections of real compiled
 * shaders go through the same round trip. The hand-built bytes and the patched offsets depend on
 * the sample's values and on the field order, so a change to either must be carried through to
 * them.
 */
#include "gfx/shadertools/ShaderReflection.h"
#include "gfx/shadertools/ShaderReflectionFile.h"

#include "shadertools_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace mwGfx::mwShaderTools;
using namespace shadertools_test;
using mwGfx::MwBindingDefinition;

namespace {

using Bytes = std::vector<unsigned char>;

// Builds expected file contents.
struct ByteBuilder {
    Bytes bytes;
    // Low byte first, and only the low 16 bits are kept: 14 becomes 0E 00.
    ByteBuilder& u16(uint32_t v) {
        bytes.push_back(static_cast<unsigned char>(v));
        bytes.push_back(static_cast<unsigned char>(v >> 8));
        return *this;
    }
    ByteBuilder& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
        }
        return *this;
    }
    // A string is its length in four bytes, then its characters with no terminator, so "_12" takes
    // 7 bytes and an empty name 4.
    ByteBuilder& str(std::string const& s) {
        u32(static_cast<uint32_t>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    ByteBuilder& zeros(size_t n) {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
};

void expectSameReflection(MwShaderReflection const& a, MwShaderReflection const& b) {
    EXPECT_EQ(a.data, b.data);
    EXPECT_EQ(a.stage, b.stage);
    EXPECT_EQ(a.descriptorSets, b.descriptorSets);
    EXPECT_EQ(a.allBindings, b.allBindings);
    // Equal sizes keep the index below valid in both lists. A failed assertion leaves only this
    // helper; the calling test goes on.
    ASSERT_EQ(a.bindingDefinitions.size(), b.bindingDefinitions.size());
    for (size_t i = 0; i < a.bindingDefinitions.size(); ++i) {
        MwBindingDefinition const& x = a.bindingDefinitions[i];
        MwBindingDefinition const& y = b.bindingDefinitions[i];
        EXPECT_EQ(x.type, y.type) << i;
        EXPECT_EQ(x.stages, y.stages) << i;
        EXPECT_EQ(x.descriptorCount, y.descriptorCount) << i;
        EXPECT_EQ(x.binding, y.binding) << i;
        EXPECT_EQ(x.access, y.access) << i;
    }
}

// A reflection that uses every record kind.
MwShaderReflection sampleReflection() {
    MwShaderReflection r;
    BufferReflection block;
    block.declaredSize = 0x100000010ull; // only the low 32 bits are stored
    block.basic = {1, 2, 1, 4, 0, "Block"};
    block.fallbackName = "_12";
    block.blockFallbackName = "_13";
    block.members = {{16, 0, 1, 16, "world", VARIABLE_TYPE_MAT4}};
    r.data.uniformBlocks = {block};
    r.data.combinedImageSamplers = {{0, 3, 4, 0, 1, ""}};
    r.data.pushConstants = {{0, "push", {{2, 8, 4}}}};
    r.data.stageInputs = {{1, 32, 3, 1, 0, "normal", 13, 12, 20}};
    r.stage = 17;
    // Key 1 stands before key 0 and the value 3 is listed twice, so sorting or dropping duplicates
    // would show in the file.
    r.descriptorSets = {{1, {2}}, {0, {3, 3}}};
    r.bindingDefinitions = {{4, 16, 1, 3, 1}};
    r.allBindings = {r.data.combinedImageSamplers[0], block.basic};
    return r;
}

TEST(ShaderReflectionFile, EmptyComputeReflectionIs54Bytes) {
    ScratchFile file("shadertools_empty.bin");
    MwShaderReflection r;
    r.stage = 32;
    ASSERT_TRUE(r.serialize(file.path()));
    // Version 2 bytes, nine empty counts 36, stage 4, three more empty counts 12: 54 in all.
    Bytes const expected = ByteBuilder().u16(1).zeros(36).u32(32).zeros(12).bytes;
    EXPECT_EQ(file.bytes(), expected);
}

TEST(ShaderReflectionFile, BindingDefinitionIs16Bytes) {
    ScratchFile file("shadertools_binding.bin");
    MwShaderReflection r;
    r.stage = 16;
    MwBindingDefinition definition;
    definition.type = 4;
    definition.stages = 16;
    definition.descriptorCount = 1;
    definition.binding = 3;
    definition.access = 1;
    r.bindingDefinitions = {definition};
    ASSERT_TRUE(r.serialize(file.path()));
    Bytes const bytes = file.bytes();
    ASSERT_EQ(bytes.size(), 70u);
    // The record starts at 50, after the version (2), nine counts (36), the stage (4) and the
    // counts of descriptor sets and binding definitions (8). The count of allBindings fills the
    // last 4 of the 70 bytes.
    Bytes const record(bytes.begin() + 50, bytes.begin() + 66);
    EXPECT_EQ(record, (Bytes{0x04, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
                             0x00, 0x01, 0x00}));
}

TEST(ShaderReflectionFile, EveryRecordKindIsWrittenInOrder) {
    ScratchFile file("shadertools_layout.bin");
    ASSERT_TRUE(sampleReflection().serialize(file.path()));

    ByteBuilder b;
    b.u16(1);
    // uniform blocks: declared size (low 32 bits), binding record, fallback names, members
    b.u32(1).u32(0x10).u32(1).u32(2).u32(1).u16(4).u16(0).str("Block").str("_12").str("_13");
    b.u32(1).u32(16).u32(0).u32(1).u32(16).str("world").u16(14);
    b.u32(0); // storage blocks
    // combined image samplers: an empty name is four zero bytes
    b.u32(1).u32(0).u32(3).u32(4).u16(0).u16(1).u32(0);
    b.u32(0).u32(0).u32(0); // storage images, sampled images, samplers
    b.u32(1).u32(0).str("push").u32(1).u32(2).u32(8).u32(4);
    b.u32(1).u32(1).u32(32).u32(3).u32(1).u32(0).str("normal").u32(13).u32(12).u32(20);
    b.u32(0); // stage outputs
    b.u32(17);
    // Two entries: key 1 with one value, 2, then key 0 with two values, 3 and 3.
    b.u32(2).u32(1).u32(1).u32(2).u32(0).u32(2).u32(3).u32(3);
    b.u32(1).u16(4).u32(16).u32(1).u32(3).u16(1);
    // The entries of allBindings are written out in full, although the same two records already
    // stand earlier in the file.
    b.u32(2).u32(0).u32(3).u32(4).u16(0).u16(1).u32(0);
    b.u32(1).u32(2).u32(1).u16(4).u16(0).str("Block");
    EXPECT_EQ(file.bytes(), b.bytes);
}

TEST(ShaderReflectionFile, RoundTripKeepsEveryRecord) {
    ScratchFile file("shadertools_roundtrip.bin");
    MwShaderReflection expected = sampleReflection();
    // The size 0x100000010 loses its upper half when written, so 0x10 is what comes back.
    expected.data.uniformBlocks[0].declaredSize = 0x10;
    {
        MwShaderReflection read;
        ASSERT_TRUE(sampleReflection().serialize(file.path()));
        ASSERT_TRUE(read.deserialize(file.path()));
        expectSameReflection(read, expected);
    }
    for (char const* fixture : {"reflect_vertex.vert", "reflect_images.frag", "reflect_compute.comp"}) {
        SCOPED_TRACE(fixture);
        std::vector<uint32_t> const words = compileFixture(fixture);
        MwShaderReflection const reflected(words.data(), words.size());
        ASSERT_TRUE(reflected.serialize(file.path()));
        MwShaderReflection read;
        ASSERT_TRUE(read.deserialize(file.path()));
        expectSameReflection(read, reflected);
    }
}

TEST(ShaderReflectionFile, VersionIsNotChecked) {
    ScratchFile file("shadertools_version.bin");
    ASSERT_TRUE(sampleReflection().serialize(file.path()));
    Bytes bytes = file.bytes();
    // Changes the low byte of the version, turning 1 into 7; the rest of the file stays valid.
    bytes[0] = 7;
    file.write(bytes);
    MwShaderReflection read;
    EXPECT_TRUE(read.deserialize(file.path()));
    EXPECT_EQ(read.stage, 17u);
    EXPECT_EQ(read.allBindings.size(), 2u);
}

TEST(ShaderReflectionFile, FailedReadsLeaveTheReflectionUnchanged) {
    ScratchFile file("shadertools_bad.bin");
    ASSERT_TRUE(sampleReflection().serialize(file.path()));
    Bytes const valid = file.bytes();

    MwShaderReflection target;
    target.stage = 4;
    target.allBindings = {{9, 9, 1, 2, 1, "keep"}};
    auto expectUnchanged = [&](char const* what) {
        EXPECT_EQ(target.stage, 4u) << what;
        ASSERT_EQ(target.allBindings.size(), 1u) << what;
        EXPECT_EQ(target.allBindings[0].name, "keep") << what;
        EXPECT_TRUE(target.data.uniformBlocks.empty()) << what;
    };

    ScratchFile missing("shadertools_missing.bin");
    EXPECT_FALSE(target.deserialize(missing.path()));
    expectUnchanged("missing file");

    // Every file that ends early fails.
    for (size_t length = 0; length < valid.size(); ++length) {
        file.write(Bytes(valid.begin(), valid.begin() + length));
        EXPECT_FALSE(target.deserialize(file.path())) << "length " << length;
    }
    // One check after the loop is enough: all attempts share target, so a record left behind by
    // one of them would still show.
    expectUnchanged("truncated");

    // Counts larger than what follows fail before anything of that size is allocated.
    struct {
        // Offsets into the sample file. The first count follows the 2-byte version. The fallback
        // name length is at 35, after that count (4), the declared size (4), 20 bytes of binding
        // numbers and name length, and the 5 letters of Block. Two 7-byte names later, at 49,
        // comes the member count.
        size_t offset;
        char const* what;
    } const counts[] = {
        {2, "uniform block count"},
        {2 + 4 + 4 + 20 + 5, "fallback name length"}, // after the block's binding record named "Block"
        {35 + 7 + 7, "member count"},
        {valid.size() - 9, "name length"}, // of the last binding record, "Block"
    };
    for (auto const& c : counts) {
        // The file's own size is the smallest of these values but still too large, because part of
        // the file lies before each count.
        for (uint32_t value : {0xFFFFFFFFu, 0x10000000u, static_cast<uint32_t>(valid.size())}) {
            Bytes bytes = valid;
            // Copied in host byte order, which matches the file on little-endian machines.
            std::memcpy(&bytes[c.offset], &value, 4);
            file.write(bytes);
            EXPECT_FALSE(target.deserialize(file.path())) << c.what << " " << value;
        }
    }
    expectUnchanged("large counts");
}

TEST(ShaderReflectionFile, SerializeReportsOpenAndWriteFailures) {
    MwShaderReflection const r = sampleReflection();
    EXPECT_FALSE(r.serialize((std::string(MW_TEST_BINARY_DIR) + "/no/such/folder/r.bin").c_str()));
    // Every write to this device fails with "no space left".
    if (std::FILE* probe = std::fopen("/dev/full", "wb")) {
        std::fclose(probe);
        EXPECT_FALSE(r.serialize("/dev/full"));
    }
}

} // namespace
