/*
 * Turns the byte stream of a packaged resource into a live object: a GPU texture or cubemap, a
 * shader module or a scene. ReceiveStream gathers or parses the bytes, builds the object through
 * the loader's context and leaves its raw address in request.data. Input that is refused returns
 * early and leaves request.data as it was. Textures and shader modules are also kept in held_,
 * whose reference keeps the raw address valid until ReleaseData drops it; a scene is deleted
 * directly.
 */
#include "src/loader/package/Streamers.h"

#include "gfx/GPUResourceManager.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/ResourcePool.h"
#include "mwRenderer/src/ShaderModule.h"
#include "mwRenderer/src/Texture.h"
#include "src/loader/LoaderLog.h"
#include "src/loader/SceneLoader.h"
#include "src/loader/package/ResourceLoader.h"
#include "src/loader/qar/QarMemoryStream.h"
#include "src/loader/qar/QarReader.h"
#include "src/scenario/Scenario.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace NorvaneEngine::Loader {

namespace {

constexpr uint32_t kTextureUsage = mwGfx::MW_IMAGE_USAGE_UPLOAD | mwGfx::MW_IMAGE_USAGE_SAMPLED;

// Null when the request has no loader or the loader has no context, so callers test this one
// result before they build anything.
mwRenderer::RenderResourceManager* managerOf(const PackageRequest& request) {
    const StreamerContext* context = request.loader != nullptr ? request.loader->context() : nullptr;
    return context != nullptr ? context->resourceManager : nullptr;
}

// The name may be null, and the log formats below pass it to %s, which needs a real string.
const char* nameOf(const PackageRequest& request) {
    return request.name != nullptr ? request.name : "";
}

} // namespace

// Bytes already in memory are used in place and storage stays empty; other streams are read to
// their end into storage. The returned pointer therefore lives only as long as the stream's buffer
// or storage, and the caller must keep both.
std::pair<const char*, size_t> streamBytes(std::istream& stream, std::vector<char>& storage) {
    if (auto* buffer = dynamic_cast<PackageStreamer::membuf*>(stream.rdbuf())) {
        return {buffer->current(), static_cast<size_t>(buffer->remaining())};
    }
    storage.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    return {storage.data(), storage.size()};
}

// Types 0 to 6 index the table: 3 gives 2D, 6 gives a cube. A larger value is logged as fatal and
// falls back to 1D, so a caller that must refuse it has to test the type itself.
int TextureStreamerBase::convertToMwImageType(uint32_t type) {
    if (type > 6) {
        mw::loaderLog(mwCommon::Logger::FatalError, "invalid TextureBlockHeader::Type found!");
        return mwGfx::MW_IMAGE_TYPE_1D;
    }
    static constexpr mwGfx::MwImageType kTypes[] = {
        mwGfx::MW_IMAGE_TYPE_1D, mwGfx::MW_IMAGE_TYPE_1D, mwGfx::MW_IMAGE_TYPE_2D,  mwGfx::MW_IMAGE_TYPE_2D,
        mwGfx::MW_IMAGE_TYPE_3D, mwGfx::MW_IMAGE_TYPE_3D, mwGfx::MW_IMAGE_TYPE_CUBE};
    return kTypes[type];
}

void TextureStreamerBase::ReceiveStream(const PackageRequest& request, std::istream& stream) {
    const char* what = cubemap_ ? "cubemap" : "texture";
    mwRenderer::RenderResourceManager* manager = managerOf(request);
    if (manager == nullptr) {
        mw::loaderLog(mwCommon::Logger::Error, "%s resource %d: no resource manager", what, request.id);
        return;
    }
    std::vector<char> storage;
    const auto [bytes, size] = streamBytes(stream, storage);
    mw::QarMemoryStream memory(bytes, size);
    mw::QarReader reader(memory);
    mw::QarTextureRecord record;
    const mw::QarSection section = cubemap_ ? mw::QarSection::Cubemaps : mw::QarSection::Textures;
    if (!reader.readTextureRecord(section, record)) {
        mw::loaderLog(mwCommon::Logger::Error, "%s resource %d (\"%s\") is refused: %s", what, request.id,
                      nameOf(request), reader.error().c_str());
        return;
    }
    const mw::TextureBlockHeader& h = record.header;
    if (h.type > mw::TextureBlockHeader::kTypeCube) {
        convertToMwImageType(h.type); // the fatal line; such a texture is not made
        mw::loaderLog(mwCommon::Logger::Error, "%s resource %d (\"%s\") has type %u; types 0 to 6 exist",
                      what, request.id, nameOf(request), h.type);
        return;
    }
    const auto imageType = static_cast<mwGfx::MwImageType>(convertToMwImageType(h.type));
    // A count of 0 means one layer here, which also keeps the division by layers below defined.
    const uint32_t layers = h.layerCount == 0 ? 1 : h.layerCount;

    // Levels in file order (cubemaps: level-major, layer inner), read from the gathered bytes at upload.
    std::vector<mwGfx::TexelData> texels;
    texels.reserve(record.levels.size());
    for (size_t k = 0; k < record.levels.size(); ++k) {
        // With 6 layers, cubemap level 13 is mip 13 / 6 = 2 (layer 1); for a texture the level's
        // index is the mip itself.
        const uint32_t mip = cubemap_ ? static_cast<uint32_t>(k / layers) : static_cast<uint32_t>(k);
        const mw::QarDataRange range = record.levels[k];
        // The reader worked on this same span, so range.offset counts from bytes. The lambda keeps
        // only the pointer, so storage has to outlive the upload.
        const char* source = bytes + range.offset;
        // Halving stops at 1: a depth of 4 at mip 3 shifts to 0 and is raised to 1, as are width
        // and height below. Cubemap faces have no depth.
        const uint64_t depth = cubemap_ ? 1 : std::max<uint64_t>(uint64_t(h.depth) >> mip, 1);
        texels.push_back(mwGfx::TexelData::fromSource(
            [source, range](void* destination, uint64_t count) {
                // A request for more than the level holds fails instead of reading into the next
                // level or past the end.
                if (count > range.size) {
                    return false;
                }
                std::memcpy(destination, source, count);
                return true;
            },
            range.size, std::max<uint64_t>(uint64_t(h.width) >> mip, 1),
            std::max<uint64_t>(uint64_t(h.height) >> mip, 1), depth, static_cast<mwGfx::MwFormat>(h.format)));
    }
    // Addresses are taken only once texels is complete, because a vector that grows may move its
    // elements.
    std::vector<const mwGfx::TexelData*> list;
    for (const mwGfx::TexelData& t : texels) {
        list.push_back(&t);
    }

    // The order matters: the texture is created in the pool first, allocate then gives the pool
    // its memory, and only after that can texels be uploaded.
    mwRenderer::ResourcePool* pool = manager->createResourcePool(true);
    mwRenderer::SharedPtr<mwRenderer::Texture> texture =
        cubemap_ && request.name == nullptr
            ? pool->createTexture(imageType, h.width, h.height, h.depth,
                                  static_cast<mwGfx::MwFormat>(h.format), h.mipCount, layers, kTextureUsage)
            : pool->createTexture(imageType, h.width, h.height, h.depth,
                                  static_cast<mwGfx::MwFormat>(h.format), h.mipCount, layers, nameOf(request),
                                  kTextureUsage);
    // Refused like a bad record: the texture (and with it its pool) goes, and the request stays empty.
    if (!pool->allocate()) {
        mw::loaderLog(mwCommon::Logger::Error, "%s resource %d (\"%s\") is refused: it got no GPU memory",
                      what, request.id, nameOf(request));
        return;
    }
    if (!texture->upload(list.data())) {
        mw::loaderLog(mwCommon::Logger::Error,
                      "%s resource %d (\"%s\") is refused: its texels could not be "
                      "uploaded to the GPU",
                      what, request.id, nameOf(request));
        return;
    }
    // The address is read before the move, which leaves texture empty. ReleaseData later hands
    // this same address to held_ to find the reference.
    request.data = texture.get();
    held_.hold(std::move(texture));
}

void TextureStreamerBase::ReleaseData(const PackageRequest& request) {
    held_.drop(request.data); // the last reference frees the texture and its pool
}

void ShaderStreamer::ReceiveStream(const PackageRequest& request, std::istream& stream) {
    mwRenderer::RenderResourceManager* manager = managerOf(request);
    if (manager == nullptr) {
        mw::loaderLog(mwCommon::Logger::Error, "shader resource %d: no resource manager", request.id);
        return;
    }
    std::vector<char> storage;
    const auto [bytes, size] = streamBytes(stream, storage);
    // Comparing with request.size catches a stream that ended early. The code must also be whole
    // words: 12 bytes pass as three, 10 are refused.
    if (size != request.size || size == 0 || size % 4 != 0) {
        mw::loaderLog(mwCommon::Logger::Error,
                      "shader resource %d (\"%s\") is refused: %zu bytes of code, a whole number of 4-byte "
                      "words of the resource's %u bytes needed",
                      request.id, nameOf(request), size, request.size);
        return;
    }
    mwRenderer::SharedPtr<mwRenderer::ShaderModule> module =
        manager->createShaderModule(nameOf(request), bytes, size);
    // No module means nothing to hold, and request.data stays unset.
    if (!module) {
        return;
    }
    request.data = module.get();
    held_.hold(std::move(module));
}

void ShaderStreamer::ReleaseData(const PackageRequest& request) {
    held_.drop(request.data);
}

void Scene3Streamer::ReceiveStream(const PackageRequest& request, std::istream& stream) {
    const StreamerContext* context = request.loader != nullptr ? request.loader->context() : nullptr;
    if (context == nullptr) {
        return;
    }
    // The loader enters a dependency that did not load with a null object, so an id found in this
    // map can still have no object behind it.
    std::map<int, void*> shared;
    if (request.dependencies != nullptr) {
        shared.insert(request.dependencies->begin(), request.dependencies->end());
    }
    SceneLoader loader(stream, nameOf(request), shared);
    request.data = loader.load(context->scenario, context->renderer);
}

// A void pointer carries no type, so the cast must name the type that was stored for the right
// destructor to run. Deleting null does nothing.
void Scene3Streamer::ReleaseData(const PackageRequest& request) {
    delete static_cast<Scene::Scenario*>(request.data);
}

} // namespace NorvaneEngine::Loader
