// The texture and mesh streamers over the recording graphics stand-in: a resource whose GPU memory or
// upload fails is refused with a line naming it, and nothing of it is kept.

#include "support/PackageTestSupport.h"

#include "src/loader/package/Streamers.h"
#include "src/loader/package/UnregisteredStreamers.h"
#include "src/loader/qar/QarFormat.h"
#include "src/scenario/tests/SceneTestSupport.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace pkgtest;

// Builds one package holding a texture and a mesh, then loads one of the two per table row, with
// either no graphics call failing or one named call made to fail. Each row gets its own renderer,
// context, streamers and loader, so nothing a streamer gathers carries over to the next row. The
// row ends by tearing the loader down and counting the graphics objects still alive.
constexpr uint16_t kTexture = 4, kMesh = 33;

// Appends the object's memory as it stands, padding and host byte order included, so T must be
// trivially copyable.
template <class T> void put(std::vector<uint8_t>& bytes, const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof(T));
}

// A 4 x 4 RGBA8 texture of one level.
std::vector<uint8_t> textureBytes() {
    mw::TextureBlockHeader h;
    // 36 for the header, 4 for the level's size word and 64 for the texels: 4 x 4 of 4 bytes each.
    h.blockSize = 36 + 4 + 64;
    h.format = 3;
    h.type = 2;
    h.width = 4;
    h.height = 4;
    h.depth = 1;
    h.mipCount = 1;
    h.layerCount = 1;
    std::vector<uint8_t> bytes;
    put(bytes, h);
    put(bytes, uint32_t(64));
    const std::vector<uint8_t> texels = pattern(64, 3);
    bytes.insert(bytes.end(), texels.begin(), texels.end());
    return bytes;
}

// One attribute of format 52 (RGB32F): three vertices and one triangle.
std::vector<uint8_t> meshBytes() {
    std::vector<uint8_t> bytes;
    // The layout's own size in bytes (8 + 4 per attribute = 12), its attribute count and the one
    // format.
    for (uint32_t word : {12u, 1u, 52u}) {
        put(bytes, word);
    }
    mw::MeshDataBlock block;
    // Counted in 4-byte words, not vertices: 3 vertices x 3 floats. The indices 0 to 2 stay below
    // that vertex count.
    block.vertexWordCount = 9;
    block.indexCount = 3;
    put(bytes, block);
    for (int w = 0; w < 9; ++w) {
        put(bytes, float(w));
    }
    for (uint32_t index : {0u, 1u, 2u}) {
        put(bytes, index);
    }
    return bytes;
}

TEST(StreamerMemory, AResourceWhoseMemoryOrUploadFailsIsRefused) {
    const struct {
        const char* what;
        int32_t id;
        const char* failing; // empty: nothing fails
        // Null means the resource must load; otherwise the line the refusal must log.
        const char* message;
    } cases[] = {
        {"texture", 1, "", nullptr},
        {"texture without memory", 1, "mwCreateAllocBlock",
         "texture resource 1 (\"albedo\") is refused: it got no GPU memory"},
        {"texture upload refused", 1, "mwUploadImageArray",
         "texture resource 1 (\"albedo\") is refused: its texels could not be uploaded"},
        {"mesh", 2, "", nullptr},
        {"mesh without memory", 2, "mwCreateAllocBlock",
         "mesh resource 2 (\"rock\") is refused: it got no GPU memory"},
        {"mesh upload refused", 2, "mwUploadBuffer",
         "mesh resource 2 (\"rock\") is refused: its vertices or indices could not be uploaded"},
    };
    const std::string file =
        writePackageFile("streamer_memory.pkg", {resource(1, kTexture, "albedo", textureBytes()),
                                                 resource(2, kMesh, "rock", meshBytes())});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scenetest::RendererRig renderer;
        StreamerContext context;
        context.resourceManager = &renderer.manager;
        Loader::Streamers types;
        types[kTexture] = std::make_unique<NorvaneEngine::Loader::TextureStreamer>();
        types[kMesh] = std::make_unique<NorvaneEngine::Loader::MeshStreamer>();
        auto loader = std::make_unique<Loader>(
            0x312, &context, types, std::make_unique<NorvaneEngine::Loader::NullResourceLoaderThread>());
        loader->mount(file);
        // Set only once the renderer exists and the package is mounted, so the failure is aimed at
        // the load itself.
        if (*c.failing != '\0') {
            fakegfx::state().failCall(c.failing);
        }
        LogCapture log;
        testing::internal::CaptureStdout();
        loader->blockingLoad(c.id);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(loader->isLoaded(c.id), c.message == nullptr) << log.text();
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(c.message, "[ERROR] ")) << log.text();
        }
        // The loader goes first, while the renderer and context it points to still exist; the
        // manager then destroys what is pending, and only after that are the counts meaningful.
        loader->release_all();
        loader.reset();
        renderer.manager.destroyPendingResources();
        for (const char* kind : {"image", "buffer", "block"}) {
            // Checked for the loading rows too: a refused resource leaves nothing behind, and a
            // released one is fully freed.
            EXPECT_EQ(fakegfx::state().live(kind), 0) << kind;
        }
    }
}

} // namespace
