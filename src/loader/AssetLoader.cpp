#include "src/loader/AssetLoader.h"

#include "src/loader/AssetLoaderTables.h"
#include "src/loader/LoaderLog.h"
#include "mwRenderer/src/DefaultMeshes.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace mw {

using namespace mwRenderer;

AssetLoader::AssetLoader(std::istream& stream, const std::string& sceneName, RenderResourceManager* manager,
                         std::map<int, void*>& sharedResources, bool explicitSRGB)
    : stream_(stream), reader_(stream), sceneName_(sceneName), manager_(manager),
      sharedResources_(sharedResources), explicitSRGB_(explicitSRGB) {
    for (SceneSectionEntry& e : header_.sections) {
        e.offset = ~uint64_t(0);
        e.size = 0;
    }
    if (!stream_.good()) {
        loaderLog(mwCommon::Logger::Error, "ERROR AssetLoader::AssetLoader: Could not open t_file");
        return;
    }
    streamUsable_ = true;
    if (reader_.readHeader()) {
        header_ = reader_.header();
        flag_ = header_.flag != 0;
    }
}

AssetLoader::~AssetLoader() {
    unloadAll();
    cubemaps_.clear();
}

bool AssetLoader::fail(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    loaderLog(mwCommon::Logger::Error, "AssetLoader (%s): %s", sceneName_.c_str(), text);
    if (error_.empty()) {
        error_ = text;
    }
    return false;
}

int AssetLoader::handleHeader() {
    if (!streamUsable_ || !reader_.readHeader()) {
        return -2;
    }
    header_ = reader_.header();
    flag_ = header_.flag != 0;
    return 1;
}

std::vector<MeshHandle> AssetLoader::getMeshHandles() const {
    std::vector<MeshHandle> handles;
    handles.reserve(meshes_.size());
    for (const SharedPtr<Mesh>& mesh : meshes_) {
        handles.emplace_back(mesh->getId());
    }
    return handles;
}

std::vector<MaterialHandle> AssetLoader::getMaterialHandles() const {
    std::vector<MaterialHandle> handles;
    handles.reserve(materials_.size());
    for (const SharedPtr<Material>& material : materials_) {
        handles.emplace_back(material->getId());
    }
    return handles;
}

ResourcePool* AssetLoader::takeResourcePool() {
    ResourcePool* pool = pool_;
    pool_ = nullptr;
    return pool;
}

void AssetLoader::unloadAll() {
    // Users before what they use: materials hold effects, effects name their shader modules.
    materials_.clear();
    effects_.clear();
    shaderModules_.clear();
    samplers_.clear();
    meshes_.clear();
    textures_.clear();
}

bool AssetLoader::loadAll() {
    if (loaded_) {
        return fail("loadAll was already called");
    }
    loaded_ = true;
    if (!streamUsable_) {
        return fail("the scene file could not be opened");
    }
    if (!readRecords() || !takeSharedResources() || !checkRecords()) {
        resourceIds_.clear();
        textures_.clear();
        cubemaps_.clear();
        shaderModules_.clear();
        records_ = QarRecords{};
        return false;
    }

    if (pool_ == nullptr) {
        pool_ = manager_->createResourcePool(true);
    }
    getBitmaps();
    getMeshDatas();
    getBitmapsForCubemaps();
    const bool modulesMade = getShaderModules();
    getTextureSamplers();
    pool_->allocate();
    // The file was checked as a whole before; only an I/O failure can stop the payload reads.
    const bool uploaded = modulesMade && generateTextures() && generateMeshes() && generateCubemaps();
    if (!uploaded) {
        freeTemporaryTables();
        unloadAll();
        cubemaps_.clear();
        pool_ = nullptr; // managed: it goes with its last texture and buffer
        return false;
    }
    generateExtraMaterialAndEffectData();
    generateMaterials();
    freeTemporaryTables();
    return true;
}

bool AssetLoader::getDefaults() {
    if (pool_ == nullptr) {
        pool_ = manager_->createResourcePool(true);
    }
    if (pool_->isAllocated()) {
        loaderLog(mwCommon::Logger::Error, "AssetLoader::getDefaults: the resource pool is already allocated");
        return false;
    }
    mwRenderer::DefaultMeshes::createUnitCubeForMeshSemantic(*manager_, pool_);
    return true;
}

bool AssetLoader::generateDefaults() {
    if (pool_ == nullptr || !pool_->isAllocated() ||
        !mwRenderer::DefaultMeshes::uploadUnitCubeForMeshSemantic(*manager_)) {
        loaderLog(mwCommon::Logger::Error,
                  "AssetLoader::generateDefaults: no default mesh in an allocated resource pool");
        return false;
    }
    return true;
}

bool AssetLoader::readRecords() {
    const bool packageForm = !sharedResources_.empty();
    if (!reader_.readAll(records_, packageForm)) {
        return fail("the scene file was refused: %s", reader_.error().c_str());
    }
    header_ = records_.header;
    flag_ = header_.flag != 0;
    return true;
}

bool AssetLoader::takeSharedResources() {
    if (!records_.packageForm) {
        return true;
    }
    auto take = [&](const std::vector<uint32_t>& ids, auto& table) {
        using Resource = typename std::remove_reference_t<decltype(table)>::value_type;
        for (uint32_t id : ids) {
            resourceIds_.push_back(id);
            void*& object = sharedResources_[static_cast<int>(id)];
            table.push_back(Resource(static_cast<decltype(Resource().get())>(object)));
        }
    };
    take(records_.textureIds, textures_);
    take(records_.cubemapIds, cubemaps_);
    take(records_.shaderIds, shaderModules_);
    return true;
}

// Checks that need more than the reader's record tables: what the resource steps below rely on.
bool AssetLoader::checkRecords() {
    const QarRecords& r = records_;
    for (QarSection s : {QarSection::Textures, QarSection::Cubemaps}) {
        const auto& table = s == QarSection::Textures ? r.textures : r.cubemaps;
        for (size_t i = 0; i < table.size(); ++i) {
            if (table[i].header.type > TextureBlockHeader::kTypeCube) {
                loaderLog(mwCommon::Logger::FatalError, "invalid TextureBlockHeader::Type found!");
                return fail("%s record %zu has type %u; types 0 to 6 exist", qarSectionInfo(s).name, i,
                            table[i].header.type);
            }
        }
    }

    for (size_t d = 0; d < r.materialDescriptors.size(); ++d) {
        const QarMaterialDescriptor& descriptor = r.materialDescriptors[d];
        for (const ShaderStageEntry& stage : descriptor.stages) {
            if (qarStageSlot(stage.stage) >= 0 && shaderModules_.size() > stage.shaderIndex &&
                !shaderModules_[stage.shaderIndex]) {
                return fail("material descriptor %zu uses shader %u, which the package did not provide", d,
                            stage.shaderIndex);
            }
        }
        // One binding number once per set, and below the graphics layer's table size.
        for (size_t b = 0; b < descriptor.bindings.size(); ++b) {
            const MaterialBindingBlock& block = descriptor.bindings[b].block;
            if (block.binding >= mwGfx::kMaxDescriptorBindings) {
                return fail("material descriptor %zu, binding %zu: binding number %u is not below %llu", d, b,
                            block.binding, static_cast<unsigned long long>(mwGfx::kMaxDescriptorBindings));
            }
            for (size_t c = 0; c < b; ++c) {
                const MaterialBindingBlock& other = descriptor.bindings[c].block;
                if (other.setIndex == block.setIndex && other.binding == block.binding) {
                    return fail("material descriptor %zu: bindings %zu and %zu both are binding %u of set %u",
                                d, c, b, block.binding, block.setIndex);
                }
            }
        }
        const uint32_t inputCount = qarEffectInputCount(r, descriptor);
        const uint32_t tableLength = qarEffectInputTableLength(r.name(descriptor.head.nameIndex));
        if (inputCount > tableLength) {
            return fail("material descriptor %zu: vertex layout %u has %u attributes; the effect takes at "
                        "most %u vertex inputs",
                        d, descriptor.head.vertexLayoutIndex, inputCount, tableLength);
        }
    }

    // Every index of a mesh names one of its vertices; the indices are read again for the upload.
    std::vector<uint32_t> indices;
    for (size_t i = 0; i < r.meshes.size(); ++i) {
        const QarMeshRecord& mesh = r.meshes[i];
        indices.resize(mesh.indices.size / 4);
        if (!reader_.readData(mesh.indices, indices.data())) {
            return fail("mesh %zu could not be read: %s", i, reader_.error().c_str());
        }
        const auto bad = std::find_if(indices.begin(), indices.end(),
                                      [&](uint32_t index) { return index >= mesh.vertexCount; });
        if (bad != indices.end()) {
            return fail("the scene file was refused: mesh %zu: index %zu is %u, not below the %u vertices", i,
                        size_t(bad - indices.begin()), *bad, mesh.vertexCount);
        }
    }

    // A material fills every image binding of its own set exactly once.
    for (size_t m = 0; m < r.materials.size(); ++m) {
        const QarMaterial& material = r.materials[m];
        const QarMaterialDescriptor& descriptor = r.materialDescriptors[material.head.descriptorIndex];
        const bool hasSet = std::any_of(
            descriptor.bindings.begin(), descriptor.bindings.end(),
            [&](const QarMaterialBinding& b) { return b.block.setIndex == material.head.setIndex; });
        if (!hasSet) {
            continue; // no set of its own: its references are not used
        }
        std::vector<uint32_t> writes(descriptor.bindings.size(), 0);
        for (uint32_t k : material.uniformDataIndices) {
            const QarUniformData& u = r.uniformData[k];
            if (++writes[u.head.bindingIndex] > 1) {
                return fail("material %zu fills binding block %u of material descriptor %u twice", m,
                            u.head.bindingIndex, material.head.descriptorIndex);
            }
            const uint32_t kind = descriptor.bindings[u.head.bindingIndex].block.kind;
            if (kind >= 1 && kind <= 3) {
                const auto& images = kind == 3 ? cubemaps_ : textures_;
                if (records_.packageForm && !images[u.words[0]]) {
                    return fail("material %zu uses %s %u, which the package did not provide", m,
                                kind == 3 ? "cubemap" : "texture", u.words[0]);
                }
            }
        }
        for (size_t b = 0; b < descriptor.bindings.size(); ++b) {
            const MaterialBindingBlock& block = descriptor.bindings[b].block;
            if (block.setIndex == material.head.setIndex && block.kind >= 1 && block.kind <= 3 &&
                writes[b] == 0) {
                return fail("material %zu gives no resource for binding %u of set %u of material "
                            "descriptor %u",
                            m, block.binding, block.setIndex, material.head.descriptorIndex);
            }
        }
    }
    return true;
}

void AssetLoader::freeTemporaryTables() {
    textureLevels_.clear();
    effectExtraData_.clear();
    materialExtraData_.clear();
}

} // namespace mw
