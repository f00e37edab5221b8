// Transfer memory, uploads, allocation blocks and GPU resources on the device (lavapipe, validation on).

#include "gfx/DescriptorSets.h"
#include "gfx/Device.h"
#include "gfx/Formats.h"
#include "gfx/GPUResourceManager.h"
#include "gfx/MarrowGraphics.h"
#include "gfx/MetalFormatMapping.h"
#include "gfx/Resources.h"

#include "gpu_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace mwGfx;
using gfxtest::LogCapture;
using gfxtest::pattern;
using gfxtest::Watchdog;

// The usage bits decide both alignment and memory. The tests expect 256 bytes for uniform and
// storage, 16 for vertex, and no heap for index or mappable buffers. kMappableUniform carries no
// upload bit because its test writes it through the mapped pointer.
constexpr uint32_t kVertex = MW_BUFFER_USAGE_VERTEX | MW_BUFFER_USAGE_UPLOAD;
constexpr uint32_t kUniform = MW_BUFFER_USAGE_UNIFORM | MW_BUFFER_USAGE_UPLOAD;
constexpr uint32_t kStorage = MW_BUFFER_USAGE_STORAGE | MW_BUFFER_USAGE_UPLOAD;
constexpr uint32_t kIndex = MW_BUFFER_USAGE_INDEX | MW_BUFFER_USAGE_UPLOAD;
constexpr uint32_t kMappableUniform = MW_BUFFER_USAGE_UNIFORM | MW_BUFFER_USAGE_MAPPABLE;
constexpr uint32_t kSampledImage = MW_IMAGE_USAGE_SAMPLED | MW_IMAGE_USAGE_UPLOAD;

// Gives each test its own graphics handle and keeps a record of what the test creates. A test
// first describes resources with buffer() and image(), then gives them memory with place(), and
// only then uploads and reads back. Uploads to a resource that was not placed are refused.
class GpuResources : public ::testing::Test {
protected:
    // A failed assertion here makes gtest skip the test body, so the tests can use handle, rm and
    // device without checking them.
    void SetUp() override {
        handle = mwInitializeWithMetal(false, 0, nullptr);
        ASSERT_NE(handle, nullptr);
        rm = mwGetResourceManager(handle);
        device = mwGetMetalDevice(handle);
    }
    void TearDown() override {
        // Blocks go before the buffers and images placed in them, because destroying a block sets
        // the buffer and texture pointers of its members to null and so needs those members alive.
        for (_MwAllocBlock* block : blocks) {
            mwDestroyAllocBlock(rm, block);
        }
        for (_MwBuffer* buffer : buffers) {
            mwDestroyBuffer(rm, buffer);
        }
        for (_MwImage* image : images) {
            mwDestroyImage(rm, image);
        }
        // The handle goes last: rm was obtained from it and is used by all three loops above.
        mwShutdown(handle);
    }

    // Only describes the buffer; its device buffer stays null until place() succeeds. The fixture
    // destroys it in TearDown, so a test must not destroy the returned pointer itself.
    _MwBuffer* buffer(uint32_t usage, uint64_t size) {
        buffers.push_back(mwCreateBuffer(rm, usage, size));
        return buffers.back();
    }
    // Like buffer(), this gives an image without memory until place(), and the fixture keeps the
    // duty to destroy it. The layer count is in faces for cubes: 6 for one cube, 12 for an array
    // of two.
    _MwImage* image(MwImageType type, MwFormat format, uint32_t w, uint32_t h, uint32_t d, uint32_t layers,
                    uint32_t mips, uint32_t usage = kSampledImage) {
        images.push_back(mwCreateImage(rm, type, usage, format, w, h, d, layers, mips));
        return images.back();
    }
    // Puts all the given resources into one allocation block and returns null when that fails. A
    // test that destroys the returned block itself must also clear blocks, or TearDown would
    // destroy it a second time.
    _MwAllocBlock* place(std::vector<_MwBuffer*> bs, std::vector<_MwImage*> is = {}) {
        _MwAllocBlock* block = mwCreateAllocBlock(rm, bs.data(), bs.size(), is.data(), is.size());
        // A failed placement leaves nothing to destroy, so only real blocks are recorded for
        // TearDown.
        if (block != nullptr) {
            blocks.push_back(block);
        }
        return block;
    }
    // A size of 0 stands for b->size, which for a mappable buffer is one slot's copy and not the
    // whole allocation. To read another slot, pass its offset, such as 256 * slot for a 256-byte
    // uniform buffer.
    std::vector<uint8_t> read(_MwBuffer* b, uint64_t offset = 0, uint64_t size = 0) {
        return gfxtest::readBuffer(device, b->buffer, offset, size != 0 ? size : b->size);
    }
    // Uploads `texels` mip-major and returns them for comparison.
    std::vector<std::unique_ptr<TexelData>> texelsFor(const _MwImage& img, uint32_t mips, uint32_t slices,
                                                      uint32_t seed) {
        // The result is ordered by level first, then slice, so level i and slice j sit at i *
        // slices + j. With 2 levels and 3 slices, level 1 slice 2 is entry 5. uploadImageArray and
        // expectImageHolds rely on the same order.
        std::vector<std::unique_ptr<TexelData>> out;
        for (uint32_t i = 0; i < mips; ++i) {
            // Each level halves the size but never drops below 1: a 5 x 3 image has levels 5 x 3,
            // 2 x 1 and 1 x 1. Depth shrinks too, but only for 3D images; elsewhere it is 1 and
            // layers are separate entries.
            const uint32_t w = std::max(1u, img.width >> i), h = std::max(1u, img.height >> i);
            const uint32_t d = img.type == MW_IMAGE_TYPE_3D ? std::max(1u, img.depth >> i) : 1u;
            uint64_t bytes = 0;
            // A non-zero block size marks a compressed format, whose data is counted in rows of 4
            // x 4 blocks, rounded up. A 5 x 5 level with 16-byte blocks needs 2 blocks per row and
            // (5 + 3) / 4 = 2 rows, so 64 bytes.
            if (getBytesPerBlock(img.format) != 0) {
                bytes = getImageBlocksPerRow(img.format, w) * getBytesPerBlock(img.format) * ((h + 3) / 4);
            } else {
                bytes = getBytesPerPixel(img.format) * w * h * d;
            }
            for (uint32_t j = 0; j < slices; ++j) {
                // The seed differs for each level and slice, up to 100 slices and 10 levels per
                // image seed, so data that lands in the wrong level or slice fails the comparison.
                std::vector<uint8_t> p = pattern(bytes, seed * 1000 + i * 100 + j);
                out.push_back(
                    std::make_unique<TexelData>(p.data(), bytes, w, h, d, static_cast<MwFormat>(img.format)));
            }
        }
        return out;
    }
    // The pointers are borrowed from texels, which must outlive the upload. Passing
    // pointers(...).data() straight into a call works because the temporary vector lives until the
    // end of that full expression.
    static std::vector<const TexelData*> pointers(const std::vector<std::unique_ptr<TexelData>>& texels) {
        std::vector<const TexelData*> out;
        for (const auto& t : texels) {
            out.push_back(t.get());
        }
        return out;
    }
    // Reads each level and slice back from the device and compares it with the entry texelsFor
    // made for it. mips and slices must be the values given to texelsFor, because slices is the
    // stride of the index.
    void expectImageHolds(const _MwImage& img, uint32_t mips, uint32_t slices,
                          const std::vector<std::unique_ptr<TexelData>>& texels, const std::string& what) {
        for (uint32_t i = 0; i < mips; ++i) {
            for (uint32_t j = 0; j < slices; ++j) {
                const TexelData& t = *texels[i * slices + j];
                EXPECT_EQ(gfxtest::readTexture(device, img.texture, i, j), t.bytes)
                    << what << " mip " << i << " slice " << j;
            }
        }
    }

    // rm and device are both obtained from handle and are not released by the fixture; they must
    // not be used after mwShutdown.
    _MwHandleMetal* handle = nullptr;
    GPUResourceManager* rm = nullptr;
    mtl::Device* device = nullptr;
    // These three lists hold what TearDown has to destroy.
    std::vector<_MwBuffer*> buffers;
    std::vector<_MwImage*> images;
    std::vector<_MwAllocBlock*> blocks;
};

// ---------------------------------------------------------------------------------------------------
// Per-frame and immediate uploads

TEST_F(GpuResources, UploadsOfSevenFramesLandInTheirSlicesAndReadBackIntact) {
    // Seven frames over three slots give slots 0, 1, 2, 0, 1, 2, 0, so each slot's staging memory
    // is used at least twice.
    constexpr int kFrames = 7;
    constexpr uint64_t kSize = 4096;
    std::vector<_MwBuffer*> perFrame, immediate, afterImmediate;
    for (int f = 0; f < kFrames; ++f) {
        perFrame.push_back(buffer(kVertex, kSize));
        immediate.push_back(buffer(kStorage, kSize));
        afterImmediate.push_back(buffer(kUniform, kSize));
    }
    // This one buffer is overwritten in every frame, while the others are each written in a single
    // frame.
    _MwBuffer* everyFrame = buffer(kVertex, kSize);
    std::vector<_MwBuffer*> all = perFrame;
    all.insert(all.end(), immediate.begin(), immediate.end());
    all.insert(all.end(), afterImmediate.begin(), afterImmediate.end());
    all.push_back(everyFrame);
    ASSERT_NE(place(all), nullptr);

    // The slice size is not a multiple of 16, so a slot's first upload may not begin exactly at
    // slot * slice. Slot 1 starts at 44739242 and its first vertex upload is staged at 44739248;
    // slot 2 starts at 89478484 and stages at 89478496.
    const uint64_t slice = rm->getSliceSize();
    EXPECT_EQ(slice, 44739242u);
    const uint8_t* transfer = static_cast<const uint8_t*>(rm->getTransferBuffer()->contents());
    for (int f = 0; f < kFrames; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        mwBeginFrame(handle);
        const uint64_t slot = rm->getFrameIndex();
        EXPECT_EQ(slot, uint64_t(f % 3));
        // Beginning a frame moves the transfer offset back to the start of the slot's slice. The
        // value is still unaligned here; rounding up happens when an upload asks for space.
        EXPECT_EQ(rm->getTransferOffset(), slot * slice);

        // The seeds run 10 to 16, 20 to 26, 30 to 36 and 40 to 46, so no two uploads in this test
        // share a seed.
        const std::vector<uint8_t> a = pattern(kSize, 10 + f), b = pattern(kSize, 20 + f),
                                   c = pattern(kSize, 30 + f), e = pattern(kSize, 40 + f);
        mwUploadBufferForThisFrame(rm, perFrame[f], 0, a.data(), kSize);
        // Staged at the start of the slot's own slice (16-byte aligned).
        const uint64_t staged = (slot * slice + 15) / 16 * 16;
        // The bytes must already be in transfer memory when the upload call returns, before the
        // frame is executed.
        EXPECT_EQ(std::memcmp(transfer + staged, a.data(), kSize), 0);
        {
            // An immediate upload inside the open frame neither waits for the frame nor touches its
            // staged bytes.
            Watchdog watchdog("immediate upload inside an open frame");
            mwUploadBuffer(rm, immediate[f], 0, b.data(), kSize);
        }
        // A per-frame upload after the immediate one must still be recorded into the same open
        // frame.
        mwUploadBufferForThisFrame(rm, afterImmediate[f], 0, c.data(), kSize);
        mwUploadBufferForThisFrame(rm, everyFrame, 0, e.data(), kSize);
        // Staging for this frame may not spill into the slice of the next slot, which can belong
        // to a frame still in flight.
        EXPECT_GE(rm->getTransferOffset(), slot * slice);
        EXPECT_LE(rm->getTransferOffset(), (slot + 1) * slice);
        mwExecuteFrame(handle);
        // Checked at once, because the next frame replaces these bytes.
        EXPECT_EQ(read(everyFrame), e);
    }
    // Reading these only after all seven frames also shows that reusing a slot's staging memory
    // did not disturb what earlier frames had uploaded.
    for (int f = 0; f < kFrames; ++f) {
        EXPECT_EQ(read(perFrame[f]), pattern(kSize, 10 + f)) << "per-frame, frame " << f;
        EXPECT_EQ(read(immediate[f]), pattern(kSize, 20 + f)) << "immediate, frame " << f;
        EXPECT_EQ(read(afterImmediate[f]), pattern(kSize, 30 + f)) << "after immediate, frame " << f;
    }
}

TEST_F(GpuResources, StagingFollowsTheUsageAlignment) {
    _MwBuffer* uniform = buffer(kUniform, 100);
    _MwBuffer* vertex = buffer(kVertex, 40);
    _MwBuffer* vertex2 = buffer(kVertex, 40);
    ASSERT_NE(place({uniform, vertex, vertex2}), nullptr);
    const std::vector<uint8_t> bytes = pattern(100, 1);
    mwBeginFrame(handle);
    // This is the first frame, so its slot is 0 and its slice starts at 0, which makes the offsets
    // below absolute positions in the transfer buffer.
    mwUploadBufferForThisFrame(rm, vertex, 0, bytes.data(), 20);   // [0, 20)
    mwUploadBufferForThisFrame(rm, uniform, 0, bytes.data(), 100); // 256-aligned: [256, 356)
    EXPECT_EQ(rm->getTransferOffset(), 356u);
    mwUploadBufferForThisFrame(rm, vertex2, 0, bytes.data(), 40); // 16-aligned: [368, 408)
    EXPECT_EQ(rm->getTransferOffset(), 408u);
    mwExecuteFrame(handle);
}

TEST_F(GpuResources, PerFrameUploadsCopyOnlyTheirRanges) {
    _MwBuffer* target = buffer(kVertex, 1024);
    ASSERT_NE(place({target}), nullptr);
    const std::vector<uint8_t> fill(1024, 0xAA);
    // The constant fill makes any byte written outside the two uploaded ranges, [0, 100) and [512,
    // 612), show up in the comparison.
    mwUploadBuffer(rm, target, 0, fill.data(), fill.size());
    const std::vector<uint8_t> p1 = pattern(100, 1), p2 = pattern(100, 2);
    mwBeginFrame(handle);
    mwUploadBufferForThisFrame(rm, target, 0, p1.data(), 100);
    mwUploadBufferForThisFrame(rm, target, 512, p2.data(), 100);
    mwExecuteFrame(handle);
    std::vector<uint8_t> expected = fill;
    std::copy(p1.begin(), p1.end(), expected.begin());
    std::copy(p2.begin(), p2.end(), expected.begin() + 512);
    EXPECT_EQ(read(target), expected);
}

TEST_F(GpuResources, RefusedPerFrameUploadsWriteNothing) {
    _MwBuffer* small = buffer(kVertex, 1024);
    // At 48 MiB this buffer can hold the 46 MiB upload, so that case is refused for the size of
    // the slice and not for the size of the buffer.
    _MwBuffer* large = buffer(kStorage, 48ull << 20);
    // Left out of place() on purpose, so it has a size but no device memory.
    _MwBuffer* unplaced = buffer(kVertex, 1024);
    ASSERT_NE(place({small, large}), nullptr);
    const std::vector<uint8_t> fill(1024, 0x5C);
    mwUploadBuffer(rm, small, 0, fill.data(), fill.size());
    const std::vector<uint8_t> big(46ull << 20, 0x11); // larger than a 44739242-byte slice

    // One upload that has to be refused; size is how many bytes of big are offered to target at
    // offset.
    struct Case {
        const char* name;
        _MwBuffer* target;
        uint64_t offset;
        uint64_t size;
    };
    // The wrapping case catches a plain offset + size check: the largest 64-bit value minus 10,
    // plus 100, wraps to 89, which looks as if it fits into 1024 bytes.
    const Case cases[] = {
        {"past the end", small, 1000, 100},
        {"offset past the end", small, 2048, 1},
        {"offset wraps around", small, std::numeric_limits<uint64_t>::max() - 10, 100},
        {"larger than the slice", large, 0, big.size()},
        {"buffer without memory", unplaced, 0, 16},
    };
    LogCapture log;
    for (int f = 0; f < 3; ++f) { // once in each slot
        mwBeginFrame(handle);
        for (const Case& c : cases) {
            log.clear();
            // A refused upload must not use up staging space, so the offset is compared before and
            // after.
            const uint64_t before = rm->getTransferOffset();
            EXPECT_FALSE(rm->uploadBufferForThisFrame(c.target, c.offset, c.size, big.data())) << c.name;
            EXPECT_EQ(log.count("[ERROR] uploadBufferForThisFrame"), 1u) << c.name;
            EXPECT_EQ(rm->getTransferOffset(), before) << c.name;
        }
        // The slice fills up: what no longer fits is refused, what fits still lands.
        const std::vector<uint8_t> part(30ull << 20, uint8_t(0x20 + f));
        // 30 MiB is 31457280 bytes. Another 20 MiB would bring the total to 52428800, past the
        // 44739242 bytes of the slice, so the second upload is refused although the buffer itself
        // has room.
        EXPECT_TRUE(rm->uploadBufferForThisFrame(large, 0, part.size(), part.data()));
        EXPECT_FALSE(rm->uploadBufferForThisFrame(large, 0, 20ull << 20, big.data()));
        const std::vector<uint8_t> tail = pattern(24, f);
        // 1000 + 24 is exactly 1024, so this also checks that an upload ending on the last byte of
        // the buffer is accepted. About 13 MB of the slice is still free for it.
        EXPECT_TRUE(rm->uploadBufferForThisFrame(small, 1000, tail.size(), tail.data()));
        mwExecuteFrame(handle);

        std::vector<uint8_t> expected = fill;
        std::copy(tail.begin(), tail.end(), expected.begin() + 1000);
        EXPECT_EQ(read(small), expected) << "frame " << f;
        // The refused 20 MiB upload was aimed at offset 0 with bytes 0x11, so the first MiB is
        // enough to show whether any of it got through.
        EXPECT_EQ(read(large, 0, 1 << 20), std::vector<uint8_t>(1 << 20, uint8_t(0x20 + f))) << "frame " << f;
    }
}

TEST_F(GpuResources, RefusedImmediateUploadsWriteNothing) {
    _MwBuffer* target = buffer(kVertex, 256);
    _MwImage* img = image(MW_IMAGE_TYPE_2D, MW_FORMAT_RGBA8_UNORM, 4, 4, 1, 1, 2);
    _MwImage* unplacedImage = image(MW_IMAGE_TYPE_2D, MW_FORMAT_RGBA8_UNORM, 4, 4, 1, 1, 1);
    ASSERT_NE(place({target}, {img}), nullptr);
    const std::vector<uint8_t> fill(256, 0x33);
    // Known contents go in first, so that the refused uploads below can be shown to change
    // nothing.
    ASSERT_TRUE(rm->uploadBuffer(target, 0, fill.size(), fill.data()));
    auto good = texelsFor(*img, 2, 1, 1);
    ASSERT_TRUE(rm->uploadImageArray(img, 2, 1, pointers(good).data()));

    LogCapture log;
    const std::vector<uint8_t> junk(512, 0xEE);
    // 200 + 100 ends at 300, past the 256 bytes. In the next call the sum wraps to 1, so the check
    // cannot rely on plain addition.
    EXPECT_FALSE(rm->uploadBuffer(target, 200, 100, junk.data()));
    EXPECT_FALSE(rm->uploadBuffer(target, std::numeric_limits<uint64_t>::max(), 2, junk.data()));
    EXPECT_EQ(log.count("[ERROR] uploadBuffer"), 2u);
    EXPECT_EQ(read(target), fill);

    // Built with two slices although the image has one, which gives four valid entries for the
    // cases: 0 and 1 are level 0, 2 and 3 are level 1.
    auto bad = texelsFor(*img, 2, 2, 2);
    // Level 0 needs 4 * 4 * 4 = 64 bytes and this entry has 63. level1 has the right size, so only
    // the first entry can cause the refusal.
    TexelData shortLevel(junk.data(), 4 * 4 * 4 - 1, 4, 4, MW_FORMAT_RGBA8_UNORM);
    TexelData level1(junk.data(), 2 * 2 * 4, 2, 2, MW_FORMAT_RGBA8_UNORM);
    // One image upload that has to be refused, with its texels in the level-first order of
    // texelsFor.
    struct Case {
        const char* name;
        _MwImage* target;
        uint32_t mips;
        uint32_t slices;
        std::vector<const TexelData*> texels;
    };
    // In the second case level 0 is valid and only level 1 is missing. The whole array therefore
    // has to be checked before any level is copied, or level 0 would already be overwritten.
    const Case cases[] = {
        {"level 0 one byte short", img, 2, 1, {&shortLevel, &level1}},
        {"missing texel data", img, 2, 1, {bad[0].get(), nullptr}},
        {"more mips than the image", img, 3, 1, {bad[0].get(), bad[1].get(), bad[2].get()}},
        {"more slices than the image", img, 1, 2, {bad[0].get(), bad[1].get()}},
        {"image without memory", unplacedImage, 1, 1, {bad[0].get()}},
    };
    for (const Case& c : cases) {
        log.clear();
        EXPECT_FALSE(rm->uploadImageArray(c.target, c.mips, c.slices, c.texels.data())) << c.name;
        EXPECT_EQ(log.count("[ERROR] uploadImageArray"), 1u) << c.name;
    }
    // Both levels must still hold the first upload, including level 0, for which some refused
    // calls offered data of the right size.
    expectImageHolds(*img, 2, 1, good, "after refused uploads");
    // No level and no slice: nothing to copy, and the call returns.
    EXPECT_TRUE(rm->uploadImageArray(img, 0, 1, nullptr));
    EXPECT_TRUE(rm->uploadImageArray(img, 1, 0, nullptr));
}

TEST_F(GpuResources, ImmediateImageUploadInsideAnOpenFrameDoesNotWait) {
    _MwImage* img = image(MW_IMAGE_TYPE_2D, MW_FORMAT_RGBA8_UNORM, 8, 8, 1, 1, 1);
    _MwBuffer* target = buffer(kVertex, 64);
    ASSERT_NE(place({target}, {img}), nullptr);
    auto texels = texelsFor(*img, 1, 1, 3);
    const std::vector<uint8_t> bytes = pattern(64, 4);
    // Four frames bring the test back to slot 0, so the upload is also tried inside a frame whose
    // slot was used before.
    for (int f = 0; f < 4; ++f) {
        mwBeginFrame(handle);
        // Leaves a per-frame upload pending in the open frame while the image upload below runs.
        mwUploadBufferForThisFrame(rm, target, 0, bytes.data(), bytes.size());
        {
            Watchdog watchdog("image upload inside an open frame");
            EXPECT_TRUE(rm->uploadImageArray(img, 1, 1, pointers(texels).data()));
            // An upload with nothing to copy must also return inside an open frame, without
            // waiting for work that was never submitted.
            EXPECT_TRUE(rm->uploadImageArray(img, 0, 0, nullptr));
        }
        mwExecuteFrame(handle);
    }
    expectImageHolds(*img, 1, 1, texels, "image");
    EXPECT_EQ(read(target), bytes);
}

TEST_F(GpuResources, MappableBufferGivesEachSlotItsOwnCopy) {
    _MwBuffer* mapped = buffer(kMappableUniform, 256);
    _MwBuffer* plain = buffer(kUniform, 256);
    ASSERT_NE(place({mapped, plain}), nullptr);
    // One 256-byte copy for each of the three slots.
    EXPECT_EQ(mapped->allocatedSize, 768u);
    auto* base = static_cast<uint8_t*>(mapped->buffer->contents());
    ASSERT_NE(base, nullptr);
    for (int f = 0; f < 4; ++f) {
        mwBeginFrame(handle);
        auto* p = static_cast<uint8_t*>(mwMapBufferForThisFrame(rm, mapped));
        // Frame 3 is back in slot 0 and gets the same address as frame 0.
        EXPECT_EQ(p, base + 256 * (f % 3)) << "frame " << f;
        // Each frame writes its own value, so after frame 3 slot 0 must hold 0x43 and no longer
        // 0x40.
        std::memset(p, 0x40 + f, 256);
        mwExecuteFrame(handle);
        EXPECT_EQ(read(mapped, 256 * (f % 3), 256), std::vector<uint8_t>(256, uint8_t(0x40 + f)));
    }
    LogCapture log;
    // Two refusals: a buffer without the mappable usage, and slot 3, where the valid slots are 0
    // to 2. Each returns null and logs one error.
    EXPECT_EQ(mwMapBufferForThisFrame(rm, plain), nullptr);
    EXPECT_EQ(rm->mapBufferForFrame(mapped, 3), nullptr);
    EXPECT_EQ(log.count("[ERROR] mapBufferForFrame"), 2u);
}

// ---------------------------------------------------------------------------------------------------
// Image uploads

TEST_F(GpuResources, EveryUncompressedFormatUploadsAndReadsBack) {
    std::vector<_MwImage*> imgs;
    // Walks the format values by number and keeps those that map to a pixel format and are not
    // block compressed; compressed formats have their own test.
    for (uint32_t f = 0; f <= MW_FORMAT_BC7_SRGB; ++f) {
        const mtl::PixelFormat pf = toMtlPixelFormat(convertToMetalFormat(f));
        if (pf == mtl::PixelFormat::Invalid || getBytesPerBlock(f) != 0) {
            continue;
        }
        // An unsupported format is reported but not placed, because one image that cannot be
        // created makes the whole block fail and would hide the results of the others. ADD_FAILURE
        // lets the loop go on to the remaining formats.
        if (!device->supportsTextureFormat(pf, mtl::TextureUsageShaderRead)) {
            ADD_FAILURE() << "format " << f << " cannot be sampled on " << device->name();
            continue;
        }
        // The odd size gives levels of 5 x 3, 2 x 1 and 1 x 1, so row lengths are not neat powers
        // of two.
        imgs.push_back(image(MW_IMAGE_TYPE_2D, static_cast<MwFormat>(f), 5, 3, 1, 1, 3));
    }
    // Without this count, a format that lost its mapping would be skipped above and the test would
    // still pass.
    EXPECT_EQ(imgs.size(), 39u); // 4 x 3 of 8 bits, 19, 20, 21, 5 x 3 of 16 bits, 3 x 3 of 32 bits
    ASSERT_NE(place({}, imgs), nullptr);
    for (_MwImage* img : imgs) {
        auto texels = texelsFor(*img, 3, 1, img->format);
        ASSERT_TRUE(rm->uploadImageArray(img, 3, 1, pointers(texels).data())) << img->format;
        expectImageHolds(*img, 3, 1, texels, "format " + std::to_string(img->format));
    }
}

TEST_F(GpuResources, ImageShapesUploadEveryLevelAndSlice) {
    // One image to create and upload. slices is the number of separate texel entries per level,
    // not the depth.
    struct Shape {
        const char* name;
        MwImageType type;
        uint32_t w, h, d, layers, mips, slices;
    };
    // For arrays and cubes slices equals layers. The 3D image has one slice per level, whose entry
    // holds the full depth: 4 x 4 x 4 texels at level 0 and 2 x 2 x 2 at level 1.
    const Shape shapes[] = {
        {"1D", MW_IMAGE_TYPE_1D, 8, 1, 1, 1, 2, 1},
        {"2D array", MW_IMAGE_TYPE_2D_ARRAY, 6, 4, 1, 3, 2, 3},
        {"cube", MW_IMAGE_TYPE_CUBE, 1, 1, 1, 6, 1, 6},
        {"cube array", MW_IMAGE_TYPE_CUBE_ARRAY, 4, 4, 1, 12, 2, 12},
        {"3D", MW_IMAGE_TYPE_3D, 4, 4, 4, 1, 2, 1},
    };
    std::vector<_MwImage*> imgs;
    for (const Shape& s : shapes) {
        imgs.push_back(image(s.type, MW_FORMAT_RGBA8_UNORM, s.w, s.h, s.d, s.layers, s.mips));
    }
    ASSERT_NE(place({}, imgs), nullptr);
    // The array length of a cube array counts whole cubes, so 12 layers become 12 / 6 = 2.
    EXPECT_EQ(imgs[3]->texture->arrayLength(), 2u) << "cube array of 12 layers";
    EXPECT_EQ(imgs[3]->texture->textureType(), mtl::TextureType::TypeCubeArray);
    for (size_t k = 0; k < imgs.size(); ++k) {
        const Shape& s = shapes[k];
        auto texels = texelsFor(*imgs[k], s.mips, s.slices, uint32_t(k + 1));
        ASSERT_TRUE(rm->uploadImageArray(imgs[k], s.mips, s.slices, pointers(texels).data())) << s.name;
        expectImageHolds(*imgs[k], s.mips, s.slices, texels, s.name);
    }
}

TEST_F(GpuResources, BlockCompressedLevelsUploadByBlocks) {
    // Support for BC formats depends on the device, so the test is skipped where they are missing.
    if (!device->limits().supportsBCTextureCompression) {
        GTEST_SKIP() << "no BC texture compression on " << device->name();
    }
    std::vector<_MwImage*> imgs;
    // 5 x 5 with three levels covers the rounding: 2 x 2 blocks at level 0, then 2 x 2 and 1 x 1
    // texels that still take one whole block each.
    for (MwFormat f : {MW_FORMAT_BC7_UNORM, MW_FORMAT_BC7_SRGB, MW_FORMAT_BC4_UNORM, MW_FORMAT_BC4_SNORM}) {
        imgs.push_back(image(MW_IMAGE_TYPE_2D, f, 5, 5, 1, 1, 3));
    }
    // Adds slices to block rows: level 0 is 2 x 1 blocks, or 32 bytes per slice, and level 1 is a
    // single block of 16 bytes.
    imgs.push_back(image(MW_IMAGE_TYPE_2D_ARRAY, MW_FORMAT_BC7_UNORM, 8, 4, 1, 2, 2));
    ASSERT_NE(place({}, imgs), nullptr);
    for (_MwImage* img : imgs) {
        const uint32_t slices = img->layerCount;
        auto texels = texelsFor(*img, img->mipCount, slices, img->format);
        // The width check leaves out the array image, which has the same format but only 32 bytes
        // in its first entry.
        if (img->format == MW_FORMAT_BC7_UNORM && img->width == 5) {
            EXPECT_EQ(texels[0]->byteSize, 64u); // 2 x 2 blocks of 16 bytes
        }
        ASSERT_TRUE(rm->uploadImageArray(img, img->mipCount, slices, pointers(texels).data())) << img->format;
        expectImageHolds(*img, img->mipCount, slices, texels, "format " + std::to_string(img->format));
    }
}

// ---------------------------------------------------------------------------------------------------
// Allocation blocks

TEST_F(GpuResources, BlockPlacesManyBuffersAndImagesWithoutOverlap) {
    // The 48 buffers take these in turn, eight of each, so heap buffers are mixed with index and
    // mappable ones that live outside the heap.
    const uint32_t usages[] = {kVertex, kUniform, kStorage, kIndex, kMappableUniform, MW_BUFFER_USAGE_UPLOAD};
    std::vector<_MwBuffer*> bs;
    for (int i = 0; i < 48; ++i) {
        // Sizes run from 100 to 46959 bytes in steps of 997, so most are not multiples of the
        // alignment and need padding between neighbours.
        bs.push_back(buffer(usages[i % 6], 100 + 997 * uint64_t(i)));
    }
    std::vector<_MwImage*> is;
    const MwFormat formats[] = {MW_FORMAT_RGBA8_UNORM, MW_FORMAT_R32_FLOAT, MW_FORMAT_RG16_FLOAT,
                                MW_FORMAT_RGBA8_SRGB};
    // Even entries are plain 2D images, odd ones are arrays of two layers; widths grow from 8 to
    // 53.
    for (int i = 0; i < 16; ++i) {
        is.push_back(image(i % 2 ? MW_IMAGE_TYPE_2D_ARRAY : MW_IMAGE_TYPE_2D, formats[i % 4], 8 + 3 * i, 8, 1,
                           1 + i % 2, 2));
    }
    _MwAllocBlock* block = place(bs, is);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block->buffers.size(), bs.size());
    ASSERT_EQ(block->textures.size(), is.size());
    // The heap size limit has not been lowered here, so everything that needs a heap must fit into
    // a single one.
    EXPECT_EQ(block->heaps.size(), 1u);

    for (size_t i = 0; i < bs.size(); ++i) {
        const _MwBuffer& b = *bs[i];
        // The block holds the owning reference and the buffer only a plain pointer to it, at the
        // same index as in the arguments to place().
        ASSERT_EQ(b.buffer, block->buffers[i].get()) << i;
        const uint64_t alignment = mwGetBufferMinimumAlignment(rm, b.usage);
        if (b.usage & MW_BUFFER_USAGE_MAPPABLE) {
            // The size is rounded up first and then tripled, so each slot's copy starts aligned.
            // Buffer 4 has 4088 bytes, which becomes 4096 and then 12288.
            EXPECT_EQ(b.allocatedSize, (b.size + alignment - 1) / alignment * alignment * 3) << i;
            EXPECT_EQ(b.buffer->heap(), nullptr) << i;
            EXPECT_NE(b.buffer->contents(), nullptr) << i;
        } else if (b.usage & MW_BUFFER_USAGE_INDEX) {
            // Index buffers get their own private device allocation instead of a range in the
            // block's heap.
            EXPECT_EQ(b.buffer->heap(), nullptr) << i;
            EXPECT_EQ(b.buffer->storageMode(), mtl::StorageMode::Private) << i;
        } else {
            EXPECT_EQ(b.buffer->heap(), block->heaps[0].get()) << i;
            EXPECT_EQ(b.allocatedSize % alignment, 0u) << i;
        }
        EXPECT_GE(b.buffer->length(), b.size) << i;
    }
    for (size_t i = 0; i < is.size(); ++i) {
        ASSERT_EQ(is[i]->texture, block->textures[i].get()) << i;
        EXPECT_EQ(is[i]->texture->heap(), block->heaps[0].get()) << i;
    }

    // Distinct bytes everywhere, then everything read back: no two resources share memory.
    for (size_t i = 0; i < bs.size(); ++i) {
        const std::vector<uint8_t> p = pattern(bs[i]->size, uint32_t(i));
        ASSERT_TRUE(rm->uploadBuffer(bs[i], 0, p.size(), p.data())) << i;
    }
    std::vector<std::vector<std::unique_ptr<TexelData>>> texels;
    for (size_t i = 0; i < is.size(); ++i) {
        texels.push_back(texelsFor(*is[i], 2, is[i]->layerCount, uint32_t(100 + i)));
        ASSERT_TRUE(rm->uploadImageArray(is[i], 2, is[i]->layerCount, pointers(texels.back()).data())) << i;
    }
    // For mappable buffers this covers the first of the three copies, since read() takes b->size
    // bytes from offset 0.
    for (size_t i = 0; i < bs.size(); ++i) {
        EXPECT_EQ(read(bs[i]), pattern(bs[i]->size, uint32_t(i))) << "buffer " << i;
    }
    for (size_t i = 0; i < is.size(); ++i) {
        expectImageHolds(*is[i], 2, is[i]->layerCount, texels[i], "image " + std::to_string(i));
    }

    mwDestroyAllocBlock(rm, block);
    // The block was destroyed by hand, so it has to leave the list before TearDown runs.
    blocks.clear();
    // The buffers and images outlive their block, but their device pointers must be null
    // afterwards and not dangle.
    for (_MwBuffer* b : bs) {
        EXPECT_EQ(b->buffer, nullptr);
    }
    for (_MwImage* img : is) {
        EXPECT_EQ(img->texture, nullptr);
    }
}

TEST_F(GpuResources, BlockSizesFollowTheBlockAlignment) {
    const mtl::SizeAndAlign uniformReq = device->heapBufferSizeAndAlign(100, 2);
    _MwBuffer* u1 = buffer(kUniform, 100);
    _MwBuffer* u2 = buffer(kUniform, 100);
    _MwAllocBlock* twoUniforms = place({u1, u2});
    ASSERT_NE(twoUniforms, nullptr);
    // The exact sizes hold only when the device's own alignment divides 256. Each 100-byte buffer
    // then takes 256 bytes and the heap 512; on other devices the padding may be larger and is not
    // checked.
    if (256 % uniformReq.align == 0) {
        EXPECT_EQ(u1->allocatedSize, 256u);
        EXPECT_EQ(u2->allocatedSize, 256u);
        ASSERT_EQ(twoUniforms->heaps.size(), 1u);
        EXPECT_EQ(twoUniforms->heaps[0]->size(), 512u);
    }

    _MwBuffer* m1 = buffer(kMappableUniform, 100);
    _MwBuffer* m2 = buffer(MW_BUFFER_USAGE_VERTEX | MW_BUFFER_USAGE_MAPPABLE, 20);
    _MwAllocBlock* onlyMappable = place({m1, m2});
    ASSERT_NE(onlyMappable, nullptr);
    // Mappable buffers are allocated one by one, so a block made only of them has no heap.
    EXPECT_TRUE(onlyMappable->heaps.empty());
    // 100 rounds up to 256, times three slots. The vertex buffer below has the smaller alignment
    // of 16: 20 rounds up to 32, times three is 96.
    EXPECT_EQ(m1->allocatedSize, 768u);
    EXPECT_EQ(m2->allocatedSize, 96u);
    EXPECT_EQ(m1->buffer->storageMode(), mtl::StorageMode::Shared);

    _MwBuffer* v = buffer(kVertex, 64);
    _MwImage* img = image(MW_IMAGE_TYPE_2D, MW_FORMAT_RGBA8_UNORM, 16, 16, 1, 1, 1);
    _MwAllocBlock* mixed = place({v}, {img});
    ASSERT_NE(mixed, nullptr);
    // Describes the same texture as img, so the device can be asked for the alignment that image
    // needs.
    mtl::TextureDescriptor td;
    td.pixelFormat = mtl::PixelFormat::RGBA8Unorm;
    td.width = td.height = 16;
    td.usage = mtl::TextureUsageShaderRead;
    // Buffers and textures share the heap, so the stricter of the two alignments applies to every
    // size in the block.
    const uint64_t blockAlignment =
        std::max(device->heapBufferSizeAndAlign(64, 2).align, device->heapTextureSizeAndAlign(td).align);
    EXPECT_EQ(v->allocatedSize % std::max<uint64_t>(blockAlignment, 16), 0u);
    EXPECT_EQ(img->allocatedSize % blockAlignment, 0u);
    ASSERT_EQ(mixed->heaps.size(), 1u);
    // Only a lower bound, because the heap may be larger than the sum of its resources.
    EXPECT_GE(mixed->heaps[0]->size(), v->allocatedSize + img->allocatedSize);
}

TEST_F(GpuResources, BlockSplitsIntoEqualHeapsAndFailsWhenAResourceFitsNone) {
    const uint64_t kSize = 64 * 1024;
    // The padded size depends on the device, so it is measured with one placed buffer and the
    // limits below are set as multiples of it.
    _MwBuffer* probe = buffer(kStorage, kSize);
    ASSERT_NE(place({probe}), nullptr);
    const uint64_t s = probe->allocatedSize;

    // Four equal buffers under a limit of two of them per heap: two heaps of two.
    rm->setHeapSizeLimit(2 * s);
    std::vector<_MwBuffer*> four;
    for (int i = 0; i < 4; ++i) {
        four.push_back(buffer(kStorage, kSize));
    }
    _MwAllocBlock* split = place(four);
    ASSERT_NE(split, nullptr);
    ASSERT_EQ(split->heaps.size(), 2u);
    // The heaps are filled in argument order: the first two buffers take all of the first heap and
    // the other two go to the second.
    EXPECT_EQ(split->heaps[0]->size(), split->heaps[1]->size());
    EXPECT_EQ(four[0]->buffer->heap(), split->heaps[0].get());
    EXPECT_EQ(four[1]->buffer->heap(), split->heaps[0].get());
    EXPECT_EQ(four[2]->buffer->heap(), split->heaps[1].get());
    EXPECT_EQ(four[3]->buffer->heap(), split->heaps[1].get());
    for (size_t i = 0; i < four.size(); ++i) {
        const std::vector<uint8_t> p = pattern(kSize, uint32_t(i));
        ASSERT_TRUE(rm->uploadBuffer(four[i], 0, kSize, p.data()));
    }
    for (size_t i = 0; i < four.size(); ++i) {
        EXPECT_EQ(read(four[i]), pattern(kSize, uint32_t(i))) << i;
    }

    // Three under a limit of one and a half: two heaps of 1.5 each, and the third buffer fits in neither.
    rm->setHeapSizeLimit(s + s / 2);
    std::vector<_MwBuffer*> three;
    for (int i = 0; i < 3; ++i) {
        three.push_back(buffer(kStorage, kSize));
    }
    LogCapture log;
    EXPECT_EQ(place(three), nullptr);
    EXPECT_EQ(log.count("[ERROR] createAllocBlock"), 1u);
    // The first two buffers would each have fitted into a heap, but a block is placed completely
    // or not at all, so none of the three may keep a device buffer.
    for (_MwBuffer* b : three) {
        EXPECT_EQ(b->buffer, nullptr);
    }

    // No heap size at all is accepted.
    rm->setHeapSizeLimit(s / 2);
    log.clear();
    EXPECT_EQ(place({buffer(kStorage, kSize)}), nullptr);
    EXPECT_EQ(log.count("[ERROR] createAllocBlock"), 1u);
}

TEST_F(GpuResources, BlockWithAnUnsupportedImageFails) {
    // Metal has no pixel format with three 32-bit float components, so this image can be described
    // but not given a texture.
    _MwImage* threeComponent = image(MW_IMAGE_TYPE_2D, MW_FORMAT_RGB32_FLOAT, 4, 4, 1, 1, 1);
    _MwBuffer* b = buffer(kVertex, 64);
    LogCapture log;
    EXPECT_EQ(place({b}, {threeComponent}), nullptr);
    EXPECT_EQ(log.count("[ERROR] createAllocBlock"), 1u);
    // The vertex buffer is valid by itself, yet it must stay unplaced when the image next to it
    // fails.
    EXPECT_EQ(b->buffer, nullptr);
    EXPECT_EQ(threeComponent->texture, nullptr);
}

TEST_F(GpuResources, DestroyingABlockWhileTheGpuStillReadsItDefersTheFree) {
    _MwBuffer* source = buffer(kStorage, 4096);
    _MwImage* img = image(MW_IMAGE_TYPE_2D, MW_FORMAT_RGBA8_UNORM, 16, 16, 1, 1, 1);
    _MwAllocBlock* block = place({source}, {img});
    ASSERT_NE(block, nullptr);
    const std::vector<uint8_t> bytes = pattern(4096, 9);
    ASSERT_TRUE(rm->uploadBuffer(source, 0, bytes.size(), bytes.data()));
    auto texels = texelsFor(*img, 1, 1, 9);
    ASSERT_TRUE(rm->uploadImageArray(img, 1, 1, pointers(texels).data()));

    // A frame's work that still reads the block: queued behind a command buffer that is not committed.
    mtl::Ref<mtl::CommandQueue> queue = device->newCommandQueue();
    mtl::Ref<mtl::CommandBuffer> blocker = queue->commandBuffer();
    // Enqueueing fixes this command buffer's place in the queue before it is committed. The reader
    // committed later cannot start until the blocker is committed too, which keeps its copies
    // pending for as long as the test wants.
    blocker->enqueue();
    // Shared storage, so the CPU can read the copied bytes after the reader has finished.
    mtl::Ref<mtl::Buffer> hostBuffer = device->newBuffer(4096, mtl::ResourceStorageModeShared);
    mtl::Ref<mtl::Buffer> hostImage = device->newBuffer(16 * 16 * 4, mtl::ResourceStorageModeShared);
    mtl::Ref<mtl::CommandBuffer> reader = queue->commandBuffer();
    mtl::BlitCommandEncoder* blit = reader->blitCommandEncoder();
    blit->copyFromBuffer(source->buffer, 0, hostBuffer.get(), 0, 4096);
    blit->copyFromTexture(img->texture, 0, 0, {0, 0, 0}, {16, 16, 1}, hostImage.get(), 0, 16 * 4,
                          16 * 16 * 4);
    blit->endEncoding();
    reader->commit();

    mwDestroyAllocBlock(rm, block);
    blocks.clear();
    // The pointers are cleared at once even though the memory has to stay alive until the reader
    // is done.
    EXPECT_EQ(source->buffer, nullptr);
    EXPECT_EQ(img->texture, nullptr);
    // Confirms that the block really was destroyed before the copies finished; otherwise the rest
    // of the test would prove nothing.
    EXPECT_NE(reader->status(), mtl::CommandBufferStatus::Completed);

    // Lets the queue run: the blocker has no work of its own, so the reader follows it and can be
    // waited for. Waiting before this commit would never return.
    blocker->commit();
    reader->waitUntilCompleted();
    EXPECT_EQ(reader->status(), mtl::CommandBufferStatus::Completed) << reader->error();
    const auto* b = static_cast<const uint8_t*>(hostBuffer->contents());
    // The right bytes show that the block's memory outlived mwDestroyAllocBlock until the reader
    // had used it.
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4096), bytes);
    const auto* t = static_cast<const uint8_t*>(hostImage->contents());
    EXPECT_EQ(std::vector<uint8_t>(t, t + 16 * 16 * 4), texels[0]->bytes);
}

// ---------------------------------------------------------------------------------------------------
// Descriptor-set reuse, views, samplers, shader modules

TEST_F(GpuResources, DescriptorSetIsUpdatableFromTheFrameAfterItWasSignalled) {
    _MwBuffer* uniform = buffer(kUniform, 256);
    ASSERT_NE(place({uniform}), nullptr);
    MwBindingDefinition def;
    def.type = MW_DESCRIPTOR_UNIFORM_BUFFER;
    def.stages = MW_SHADER_STAGE_VERTEX | MW_SHADER_STAGE_FRAGMENT;
    def.descriptorCount = 1;
    def.binding = 0;
    def.access = MW_ACCESS_READ;
    _MwDescriptorSetLayout* layout = mwCreateDescriptorSetLayout(rm, &def, 1);
    ASSERT_NE(layout, nullptr);
    const uint64_t counts[] = {2};
    _MwDescriptorPool* pool = mwCreateDescriptorPool(rm, counts, &layout, 1);
    _MwDescriptorSet* sets[2] = {};
    mwAllocateDescriptorSets(rm, pool, layout, sets, 2);
    ASSERT_NE(sets[0], nullptr);
    ASSERT_NE(sets[1], nullptr);
    const uint64_t offset = 0, size = 256;
    MwDescriptorUpdate update;
    // The update only points at bound, offset and size, so these must stay alive for both
    // mwSetDescriptorBindings calls below.
    _MwBuffer* const bound[] = {uniform};
    update.buffers = bound;
    update.descriptorCount = 1;
    update.binding = 0;
    update.offsets = &offset;
    update.sizes = &size;
    mwSetDescriptorBindings(rm, sets[0], &update, 1);
    // The layout names two shader stages, and the bound buffer is recorded under the fragment
    // stage at its binding index.
    EXPECT_EQ(sets[0]->buffers.at(MW_SHADER_STAGE_FRAGMENT)[0], uniform);

    // Signalled before the first frame (counter 0): never reported updatable.
    mwSignalDescriptorSetUnused(rm, sets[1]);
    EXPECT_FALSE(mwIsDescriptorSetUpdatable(rm, sets[1]));

    mwBeginFrame(handle);
    // Signalling ties the set to the current frame. It becomes updatable once the frame counter
    // has moved past that frame, which happens in mwBeginFrame and not in mwExecuteFrame.
    mwSignalDescriptorSetUnused(rm, sets[0]);
    EXPECT_FALSE(mwIsDescriptorSetUpdatable(rm, sets[0])) << "still in the frame that used it";
    mwExecuteFrame(handle);
    EXPECT_FALSE(mwIsDescriptorSetUpdatable(rm, sets[0])) << "the frame counter only moves at the next begin";
    mwBeginFrame(handle);
    EXPECT_TRUE(mwIsDescriptorSetUpdatable(rm, sets[0]));
    // The set signalled at counter 0 stays locked even though the counter has moved on, so
    // signalling is only useful inside or after the first frame.
    EXPECT_FALSE(mwIsDescriptorSetUpdatable(rm, sets[1]));
    mwSetDescriptorBindings(rm, sets[0], &update, 1);
    mwExecuteFrame(handle);

    mwDestroyDescriptorPool(rm, pool);
    mwDestroyDescriptorSetLayout(rm, layout);
}

TEST_F(GpuResources, ViewsSamplersAndShaderModules) {
    _MwImage* img = image(MW_IMAGE_TYPE_2D_ARRAY, MW_FORMAT_RGBA8_UNORM, 8, 8, 1, 4, 3);
    ASSERT_NE(place({}, {img}), nullptr);
    // The four numbers are two ranges given as start and end, with the end excluded: layers 1 and
    // 2, and levels 1 and 2, which gives counts of 2.
    _MwImageView* view = mwCreateImageView(rm, img, 1, 3, 1, 3);
    EXPECT_EQ(view->image, img);
    // The view refers to the image's own texture and keeps the layer and level range beside it.
    EXPECT_EQ(view->texture.get(), img->texture);
    EXPECT_EQ(view->firstLayer, 1u);
    EXPECT_EQ(view->layerCount, 2u);
    EXPECT_EQ(view->firstMip, 1u);
    EXPECT_EQ(view->mipCount, 2u);
    mwDestroyImageView(rm, view);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // This checks only that the device accepts samplers made from mixed and out-of-range values.
    // How each value is translated is checked in the SamplerDescriptor test.
    for (uint32_t k = 0; k < 8; ++k) {
        MwSamplerParams p;
        p.mipMode = k % 4; // 3: left at the default
        p.minFilter = k % 2;
        p.magFilter = (k + 1) % 2;
        p.addressModeU = k % 6; // 5: left at the default
        p.addressModeV = (k + 1) % 6;
        p.addressModeW = (k + 2) % 6;
        // NaN, huge, zero and negative values are included because they must be brought into a
        // valid range before the device sees them.
        const float anisotropy[] = {0.0f, nan, 16.7f, 1e30f, 1.0f, 4.0f, -3.0f, 2.5f};
        p.maxAnisotropy = anisotropy[k];
        p.minLod = 0.0f;
        p.maxLod = float(k);
        p.compareFunction = k + 1; // 8: left at the default
        p.borderColor = k;         // 6, 7: left at the default
        _MwSampler* sampler = mwCreateSampler(rm, &p);
        ASSERT_NE(sampler, nullptr);
        EXPECT_TRUE(sampler->state) << k;
        mwDestroySampler(rm, sampler);
    }

    std::vector<uint32_t> words(1024);
    for (uint32_t i = 0; i < words.size(); ++i) {
        words[i] = i * 7;
    }
    // The size is in bytes: 1024 words of 4 bytes. The words are plain numbers and not a real
    // shader, so creating the module must only keep them as given.
    _MwShaderModule* module = mwCreateShaderModuleFromSPIRV(rm, "unused", words.data(), 4096);
    EXPECT_EQ(module->code, words);
    mwDestroyShaderModule(rm, module);

    // Each destroy function must accept null and return without doing anything.
    mwDestroyBuffer(rm, nullptr);
    mwDestroyImage(rm, nullptr);
    mwDestroyImageView(rm, nullptr);
    mwDestroySampler(rm, nullptr);
    mwDestroyShaderModule(rm, nullptr);
    mwDestroyAllocBlock(rm, nullptr);
    EXPECT_EQ(mwGetBufferMinimumAlignment(rm, MW_BUFFER_USAGE_STORAGE), 256u);
    EXPECT_EQ(mwGetBufferMinimumAlignment(rm, MW_BUFFER_USAGE_VERTEX), 16u);
}

// Needs no device or fixture, since makeSamplerDescriptor only turns parameters into a descriptor.
// Values outside the known range must fall back to a default.
TEST(SamplerDescriptor, ParametersMapToTheDeviceValues) {
    using A = mtl::SamplerAddressMode;
    // The index is the parameter value and the entry the expected device mode; the tables below
    // are read in the same way.
    const A modes[] = {
        A::Repeat,     A::MirrorRepeat, A::ClampToEdge, A::ClampToBorderColor, A::MirrorClampToEdge,
        A::ClampToEdge /* 5: the default */};
    // The three axes get different values in each round, such as 4, 5 and 0 for u = 4, so mixed-up
    // axes would be noticed.
    for (uint32_t u = 0; u < 6; ++u) {
        MwSamplerParams p;
        p.addressModeU = u;
        p.addressModeV = (u + 1) % 6;
        p.addressModeW = (u + 2) % 6;
        const mtl::SamplerDescriptor d = makeSamplerDescriptor(p);
        EXPECT_EQ(d.sAddressMode, modes[u]) << u;
        EXPECT_EQ(d.tAddressMode, modes[(u + 1) % 6]) << u;
        EXPECT_EQ(d.rAddressMode, modes[(u + 2) % 6]) << u;
    }
    using B = mtl::SamplerBorderColor;
    // Values come in pairs with the same colour: 0 and 1, 2 and 3, 4 and 5.
    const B borders[] = {B::TransparentBlack, B::TransparentBlack, B::OpaqueBlack,     B::OpaqueBlack,
                         B::OpaqueWhite,      B::OpaqueWhite,      B::TransparentBlack /* 6: default */};
    for (uint32_t b = 0; b < 7; ++b) {
        MwSamplerParams p;
        p.borderColor = b;
        EXPECT_EQ(makeSamplerDescriptor(p).borderColor, borders[b]) << b;
    }
    for (uint32_t c = 0; c < 9; ++c) {
        MwSamplerParams p;
        // Values 0 to 7 carry over unchanged; 8 is out of range and becomes 0.
        p.compareFunction = c;
        EXPECT_EQ(makeSamplerDescriptor(p).compareFunction, mtl::CompareFunction(c < 8 ? c : 0)) << c;
    }
    using M = mtl::SamplerMipFilter;
    const M mips[] = {M::NotMipmapped, M::Nearest, M::Linear, M::NotMipmapped /* 3: default */};
    for (uint32_t m = 0; m < 4; ++m) {
        MwSamplerParams p;
        p.mipMode = m;
        EXPECT_EQ(makeSamplerDescriptor(p).mipFilter, mips[m]) << m;
    }
    // The value is held between 1 and 16 and its fraction dropped: 16.7 gives 16 and 2.5 gives 2.
    // NaN gives 1, which needs care because every ordered comparison with NaN is false.
    const struct {
        float given, expected;
    } anisotropy[] = {{0.0f, 1.0f},   {std::numeric_limits<float>::quiet_NaN(), 1.0f},
                      {-3.0f, 1.0f},  {1.0f, 1.0f},
                      {16.7f, 16.0f}, {2.5f, 2.0f}};
    for (const auto& a : anisotropy) {
        MwSamplerParams p;
        p.maxAnisotropy = a.given;
        EXPECT_EQ(makeSamplerDescriptor(p).maxAnisotropy, a.expected) << a.given;
    }
    MwSamplerParams p;
    // Filter value 1 selects linear. 2 is used for the other filter and must end up as nearest.
    p.minFilter = 1;
    p.magFilter = 2;
    p.minLod = 0.5f;
    p.maxLod = 7.0f;
    const mtl::SamplerDescriptor d = makeSamplerDescriptor(p);
    EXPECT_EQ(d.minFilter, mtl::SamplerMinMagFilter::Linear);
    EXPECT_EQ(d.magFilter, mtl::SamplerMinMagFilter::Nearest);
    EXPECT_EQ(d.lodMinClamp, 0.5f);
    EXPECT_EQ(d.lodMaxClamp, 7.0f);
    // No parameter sets these two fields, so they must keep the same values for every sampler.
    EXPECT_TRUE(d.normalizedCoordinates);
    EXPECT_FALSE(d.supportArgumentBuffers);
}

} // namespace
