// Textures, cubemaps, shader modules and samplers of the asset loader.

#include "src/loader/AssetLoader.h"

#include "gfx/GPUResourceManager.h"
#include "src/loader/AssetLoaderTables.h"
#include "src/loader/LoaderLog.h"

#include <algorithm>
#include <bit>

namespace mw {

using namespace mwRenderer;

namespace {

constexpr uint32_t kTextureUsage = mwGfx::MW_IMAGE_USAGE_UPLOAD | mwGfx::MW_IMAGE_USAGE_SAMPLED;

// Level extents halve per mip and stay at least 1, as the texel sizes were checked.
uint64_t levelExtent(uint32_t extent, uint32_t mip) {
    // A 256 by 64 texture at mip 7 gives 256 >> 7 = 2 for the width, while 64 >> 7 = 0 is raised
    // to 1 for the height.
    return std::max<uint64_t>(uint64_t(extent) >> mip, 1);
}

// A layer count of 0 in the header stands for one layer; generateCubemaps applies the same rule
// when it works out mips, so the two must change together.
SharedPtr<Texture> createTexture(ResourcePool* pool, const TextureBlockHeader& h, const std::string& name) {
    return pool->createTexture(qarImageType(h.type), h.width, h.height, h.depth,
                               static_cast<mwGfx::MwFormat>(h.format), h.mipCount,
                               h.layerCount == 0 ? 1 : h.layerCount, name, kTextureUsage);
}

} // namespace

// Creates the textures without texels and notes where each level's bytes lie in the file. Entry i
// of textures_ and of textureLevels_ belongs to texture record i, a match generateTextures depends
// on, so no record may be skipped here.
void AssetLoader::getBitmaps() {
    if (records_.packageForm) {
        return; // taken from the shared resources
    }
    for (const QarTextureRecord& record : records_.textures) {
        const TextureBlockHeader& h = record.header;
        std::vector<TexelImage> levels;
        levels.reserve(record.levels.size());
        for (uint32_t m = 0; m < record.levels.size(); ++m) {
            levels.push_back({record.levels[m].offset, record.levels[m].size, levelExtent(h.width, m),
                              levelExtent(h.height, m), levelExtent(h.depth, m), h.format});
        }
        textures_.push_back(createTexture(pool_, h, records_.name(h.nameIndex)));
        textureLevels_.push_back(std::move(levels));
    }
}

// No level lists are kept for cubemaps: generateCubemaps builds them from the records again and
// relies on cubemaps_ having the order of records_.cubemaps.
void AssetLoader::getBitmapsForCubemaps() {
    if (records_.packageForm) {
        return;
    }
    for (const QarTextureRecord& record : records_.cubemaps) {
        cubemaps_.push_back(createTexture(pool_, record.header, records_.name(record.header.nameIndex)));
    }
}

bool AssetLoader::getShaderModules() {
    if (records_.packageForm) {
        return true;
    }
    // The code was read and validated by checkShaders.
    shaderModules_.reserve(records_.shaders.size());
    // shaderCode_ must hold an entry for each shader record, in the same order, so checkShaders
    // has to run first.
    for (size_t i = 0; i < records_.shaders.size(); ++i) {
        const QarShaderRecord& record = records_.shaders[i];
        shaderModules_.push_back(manager_->createShaderModule(records_.name(record.header.nameIndex),
                                                              shaderCode_[i].data(), record.code.size));
    }
    shaderCode_.clear();
    return true;
}

mwGfx::MwSamplerParams samplerParamsOf(const SamplerBlock& block) {
    mwGfx::MwSamplerParams params;
    params.mipMode = block.mipMode;
    params.minFilter = block.minFilter;
    params.magFilter = block.magFilter;
    params.addressModeU = block.addressU;
    params.addressModeV = block.addressV;
    params.addressModeW = block.addressW;
    params.maxAnisotropy = block.maxAnisotropy;
    // The block keeps the bias as the bit pattern of a float, so the bits are reinterpreted, not
    // converted: 0x3F800000 becomes 1.0, where a numeric conversion would give 1065353216.
    params.lodBias = std::bit_cast<float>(block.lodBias);
    params.minLod = block.minLod;
    params.maxLod = block.maxLod;
    params.anisotropyEnable = block.anisotropyEnable;
    params.compareEnable = block.compareEnable;
    params.compareFunction = block.compareEnable;
    params.borderColor = block.borderColor;
    return params;
}

void AssetLoader::getTextureSamplers() {
    for (const SamplerBlock& block : records_.samplers) {
        const mwGfx::MwSamplerParams params = samplerParamsOf(block);
        samplers_.push_back(manager_->createSampler(&params));
    }
}

// The texels go from the file straight into the graphics layer's upload memory: each level is handed
// to the upload as a source that reads its checked file range into the place the upload gives it.
bool AssetLoader::uploadFromFile(Texture& texture, const std::vector<TexelImage>& levels, const char* what,
                                 size_t index, const std::string& name) {
    std::vector<mwGfx::TexelData> texels;
    std::vector<const mwGfx::TexelData*> list;
    // list points into texels, so the full capacity is reserved up front; a reallocation during
    // the loop would leave the earlier pointers dangling.
    texels.reserve(levels.size());
    list.reserve(levels.size());
    bool readFailed = false;
    for (const TexelImage& level : levels) {
        // The upload may ask for less than the level holds but not for more, which would read
        // beyond the checked range. level and readFailed are captured by reference, and both
        // outlive the upload call below.
        auto source = [this, &level, &readFailed](void* destination, uint64_t size) {
            if (size > level.size || !reader_.readData({level.offset, size}, destination)) {
                readFailed = true;
                return false;
            }
            return true;
        };
        texels.push_back(mwGfx::TexelData::fromSource(source, level.size, level.width, level.height,
                                                      level.depth,
                                                      static_cast<mwGfx::MwFormat>(level.format)));
        list.push_back(&texels.back());
    }
    const bool uploaded = texture.upload(list.data());
    // A failed read is tested first, since it can also make the upload fail; this way the log
    // names the file problem, not the GPU.
    if (readFailed) {
        return fail("the texels of %s %zu could not be read: %s", what, index, reader_.error().c_str());
    }
    if (!uploaded) {
        return fail("%s %zu \"%s\" could not be uploaded to the GPU", what, index, name.c_str());
    }
    return true;
}

bool AssetLoader::generateTextures() {
    const std::streampos position = stream_.tellg();
    bool ok = true;
    // The first failure ends the loop through ok, not by a return, so the stream is still put back
    // where it was. For the package form getBitmaps adds no levels, and nothing is uploaded.
    for (size_t i = 0; ok && i < textureLevels_.size(); ++i) {
        ok = uploadFromFile(*textures_[i], textureLevels_[i], "texture", i,
                            records_.name(records_.textures[i].header.nameIndex));
    }
    // A failed read leaves error bits set, and seekg would then not move the stream, so they are
    // cleared first.
    stream_.clear();
    stream_.seekg(position);
    textureLevels_.clear();
    return ok;
}

bool AssetLoader::generateCubemaps() {
    if (records_.packageForm) {
        return true;
    }
    std::vector<TexelImage> levels;
    for (size_t i = 0; i < records_.cubemaps.size(); ++i) {
        const QarTextureRecord& record = records_.cubemaps[i];
        const TextureBlockHeader& h = record.header;
        const uint32_t layers = h.layerCount == 0 ? 1 : h.layerCount;
        levels.clear();
        for (size_t k = 0; k < record.levels.size(); ++k) {
            // Levels are taken mip by mip, with all layers of a mip together. With 6 layers, level
            // 13 is 13 / 6 = mip 2, layer 1; a width of 64 then gives 64 >> 2 = 16.
            const uint32_t mip = static_cast<uint32_t>(k / layers);
            levels.push_back({record.levels[k].offset, record.levels[k].size, levelExtent(h.width, mip),
                              levelExtent(h.height, mip), 1, h.format});
        }
        if (!uploadFromFile(*cubemaps_[i], levels, "cubemap", i, records_.name(h.nameIndex))) {
            return false;
        }
    }
    return true;
}

} // namespace mw
