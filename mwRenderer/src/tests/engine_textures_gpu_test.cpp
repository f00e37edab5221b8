// The built-in engine textures on the real graphics layer (lavapipe, validation on): created, placed and
// filled, then read back.

#include "gfx/Device.h"
#include "gfx/GPUResourceManager.h"
#include "gfx/MarrowGraphics.h"
#include "gfx/tests/gpu_test_support.h"
#include "mwRenderer/src/EngineTextures.h"
#include "mwRenderer/src/RenderResourceManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace mwRenderer;

namespace {

namespace fs = std::filesystem;

// The stream closes at the end of the statement, so the whole file is on disk before the upload
// opens it.
void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(EngineTexturesGpu, UploadedContentsReadBack) {
    gfxtest::Watchdog watchdog("engine textures");
    gfxtest::LogCapture log;
    const fs::path assets =
        fs::temp_directory_path() / ("mw_engine_textures_gpu_" + std::to_string(getpid()));
    fs::create_directories(assets);
    // The sizes are those the textures need at four bytes per texel: 16 * 16 * 16 * 4 = 16384 for
    // the gradient and 128 * 128 * 4 = 65536 for the BRDF table.
    const std::vector<uint8_t> gradient = gfxtest::pattern(16384, 1);
    const std::vector<uint8_t> brdf = gfxtest::pattern(65536, 2);
    writeFile(assets / "colorGradient.data", gradient);
    writeFile(assets / "brdfLut.data", brdf);

    _MwHandleMetal* handle = mwInitializeWithMetal(false, 0, nullptr);
    ASSERT_NE(handle, nullptr);
    mtl::Device* device = mwGetMetalDevice(handle);
    auto* manager = new RenderResourceManager(mwGetResourceManager(handle));
    {
        // The inner block releases these shared pointers before the manager is deleted and the
        // graphics layer is shut down below.
        std::vector<SharedPtr<Texture>> textures;
        ResourcePool* pool = manager->createResourcePool(true);
        createEngineTextures(pool, textures);
        // The images have to be placed in memory before they can be filled.
        pool->allocate();
        ASSERT_TRUE(uploadEngineTexturesData(*manager, textures, assets.string() + "/")) << log.text();

        SharedPtr<Texture> sky = manager->getTextureWithSemantic(TEXTURE_SEMANTIC_SKY);
        ASSERT_EQ(sky, textures[0]);
        const uint8_t grey[6] = {128, 128, 196, 64, 128, 128}; // +X, -X, +Y, -Y, +Z, -Z
        // Each sky face is its own layer with a single texel, read back separately: one grey value
        // three times, then opaque alpha.
        for (uint32_t face = 0; face < 6; ++face) {
            SCOPED_TRACE(face);
            EXPECT_EQ(gfxtest::readTexture(device, sky->getMwImage()->texture, 0, face),
                      (std::vector<uint8_t>{grey[face], grey[face], grey[face], 255}));
        }
        // The gradient is a volume texture, and one read returns all 16 depth slices, which is why
        // it can be compared with the whole file.
        EXPECT_EQ(gfxtest::readTexture(device, textures[1]->getMwImage()->texture, 0, 0), gradient);
        EXPECT_EQ(gfxtest::readTexture(device, textures[2]->getMwImage()->texture, 0, 0),
                  (std::vector<uint8_t>{255, 255, 255, 255}));
        EXPECT_EQ(gfxtest::readTexture(device, textures[3]->getMwImage()->texture, 0, 0), brdf);
    }
    // The manager works on the resource manager owned by the handle, so it has to go first.
    delete manager;
    mwShutdown(handle);
    fs::remove_all(assets);
}

} // namespace
