// Image uploads whose texels come from a source that writes straight into the upload memory (lavapipe,
// validation on): what the sources write lands in the image, each source is asked once for exactly its
// level's bytes, and a failing or too small source drops the whole upload.

#include "gfx/GPUResourceManager.h"
#include "gfx/MarrowGraphics.h"
#include "gfx/Resources.h"

#include "gpu_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace mwGfx;
using gfxtest::LogCapture;
using gfxtest::pattern;

constexpr uint32_t kSampledImage = MW_IMAGE_USAGE_SAMPLED | MW_IMAGE_USAGE_UPLOAD;

class TexelSourceUpload : public ::testing::Test {
protected:
    void SetUp() override {
        handle = mwInitializeWithMetal(false, 0, nullptr);
        ASSERT_NE(handle, nullptr);
        rm = mwGetResourceManager(handle);
        device = mwGetMetalDevice(handle);
    }
    void TearDown() override {
        if (block != nullptr) {
            mwDestroyAllocBlock(rm, block);
        }
        for (_MwImage* image : images) {
            mwDestroyImage(rm, image);
        }
        mwShutdown(handle);
    }

    _MwImage* placedImage(MwImageType type, uint32_t size, uint32_t layers, uint32_t mips) {
        _MwImage* image =
            mwCreateImage(rm, type, kSampledImage, MW_FORMAT_RGBA8_UNORM, size, size, 1, layers, mips);
        images.push_back(image);
        block = mwCreateAllocBlock(rm, nullptr, 0, &image, 1);
        return block != nullptr ? image : nullptr;
    }

    // A source over `bytes` that records the sizes it was asked for, or fails when `fails` is set.
    struct Recorded {
        std::vector<uint8_t> bytes;
        bool fails = false;
        std::vector<uint64_t> asked;
    };
    static TexelData sourced(Recorded& r, uint64_t byteSize, uint32_t extent) {
        return TexelData::fromSource(
            [&r](void* destination, uint64_t size) {
                r.asked.push_back(size);
                if (r.fails) {
                    return false;
                }
                std::memcpy(destination, r.bytes.data(), size);
                return true;
            },
            byteSize, extent, extent, 1, MW_FORMAT_RGBA8_UNORM);
    }

    _MwHandleMetal* handle = nullptr;
    GPUResourceManager* rm = nullptr;
    mtl::Device* device = nullptr;
    std::vector<_MwImage*> images;
    _MwAllocBlock* block = nullptr;
};

TEST_F(TexelSourceUpload, SourcedLevelsAndFacesLandInTheImage) {
    // A cube with two mips: twelve sourced entries, mip-major, each asked once for its level's bytes.
    _MwImage* cube = placedImage(MW_IMAGE_TYPE_CUBE, 4, 6, 2);
    ASSERT_NE(cube, nullptr);
    std::vector<Recorded> recorded(12);
    std::vector<TexelData> texels;
    std::vector<const TexelData*> list;
    texels.reserve(12);
    for (uint32_t k = 0; k < 12; ++k) {
        const uint32_t extent = k < 6 ? 4 : 2;
        const uint64_t bytes = uint64_t(extent) * extent * 4;
        recorded[k].bytes = pattern(bytes, 50 + k);
        texels.push_back(sourced(recorded[k], bytes, extent));
        list.push_back(&texels.back());
    }
    ASSERT_TRUE(rm->uploadImageArray(cube, 2, 6, list.data()));
    for (uint32_t k = 0; k < 12; ++k) {
        EXPECT_EQ(recorded[k].asked, std::vector<uint64_t>{recorded[k].bytes.size()}) << k;
        EXPECT_EQ(gfxtest::readTexture(device, cube->texture, k / 6, k % 6), recorded[k].bytes) << k;
    }
}

TEST_F(TexelSourceUpload, AFailingOrShortSourceDropsTheWholeUpload) {
    _MwImage* img = placedImage(MW_IMAGE_TYPE_2D, 4, 1, 2);
    ASSERT_NE(img, nullptr);
    const std::vector<uint8_t> good0 = pattern(64, 1), good1 = pattern(16, 2);
    const TexelData held0(good0.data(), good0.size(), 4, 4, MW_FORMAT_RGBA8_UNORM);
    const TexelData held1(good1.data(), good1.size(), 2, 2, MW_FORMAT_RGBA8_UNORM);
    const TexelData* held[2] = {&held0, &held1};
    ASSERT_TRUE(rm->uploadImageArray(img, 2, 1, held));

    struct Case {
        const char* name;
        bool level1Fails;
        uint64_t level1Size;
        std::vector<uint64_t> level1Asked; // what the source of mip 1 is asked for
    };
    const Case cases[] = {
        {"the source of mip 1 fails", true, 16, {16}},
        {"the source of mip 1 has one byte fewer than the level", false, 15, {}},
    };
    LogCapture log;
    for (const Case& c : cases) {
        log.clear();
        Recorded r0{pattern(64, 7), false, {}};
        Recorded r1{pattern(16, 8), c.level1Fails, {}};
        const TexelData t0 = sourced(r0, 64, 4);
        const TexelData t1 = sourced(r1, c.level1Size, 2);
        const TexelData* list[2] = {&t0, &t1};
        EXPECT_FALSE(rm->uploadImageArray(img, 2, 1, list)) << c.name;
        EXPECT_EQ(log.count("[ERROR] uploadImageArray"), 1u) << c.name;
        EXPECT_EQ(r1.asked, c.level1Asked) << c.name;
        // Mip 0 was staged (or not even asked for) but nothing was copied to the image.
        EXPECT_EQ(gfxtest::readTexture(device, img->texture, 0, 0), good0) << c.name;
        EXPECT_EQ(gfxtest::readTexture(device, img->texture, 1, 0), good1) << c.name;
    }
}

// In an upload batch an upload returns once its copy is submitted, and the next one is staged while that
// copy still waits. A command buffer enqueued ahead and left uncommitted holds both copies back until
// both uploads have returned: each image must still get its own bytes.
TEST_F(TexelSourceUpload, BatchedUploadsStagedWhileEarlierCopiesWaitKeepTheirBytes) {
    _MwImage* first =
        mwCreateImage(rm, MW_IMAGE_TYPE_2D, kSampledImage, MW_FORMAT_RGBA8_UNORM, 8, 8, 1, 1, 1);
    _MwImage* second =
        mwCreateImage(rm, MW_IMAGE_TYPE_2D, kSampledImage, MW_FORMAT_RGBA8_UNORM, 8, 8, 1, 1, 1);
    images.push_back(first);
    images.push_back(second);
    _MwImage* both[2] = {first, second};
    block = mwCreateAllocBlock(rm, nullptr, 0, both, 2);
    ASSERT_NE(block, nullptr);
    const std::vector<uint8_t> bytes0 = pattern(256, 11), bytes1 = pattern(256, 12);
    const TexelData texel0(bytes0.data(), bytes0.size(), 8, 8, MW_FORMAT_RGBA8_UNORM);
    const TexelData texel1(bytes1.data(), bytes1.size(), 8, 8, MW_FORMAT_RGBA8_UNORM);
    const TexelData* list0[1] = {&texel0};
    const TexelData* list1[1] = {&texel1};

    mtl::Ref<mtl::CommandBuffer> gate = rm->getCommandQueue()->commandBuffer();
    gate->enqueue();
    rm->beginUploadBatch();
    ASSERT_TRUE(rm->uploadImageArray(first, 1, 1, list0));
    ASSERT_TRUE(rm->uploadImageArray(second, 1, 1, list1));
    gate->commit();
    rm->endUploadBatch();
    EXPECT_EQ(gfxtest::readTexture(device, first->texture, 0, 0), bytes0);
    EXPECT_EQ(gfxtest::readTexture(device, second->texture, 0, 0), bytes1);
}

} // namespace
