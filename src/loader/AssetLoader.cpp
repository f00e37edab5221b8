/*
 * Turns a scene file, alone or together with objects supplied by a package, into textures,
 * cubemaps, meshes, effects and materials. loadAll runs once per loader in two halves: it reads
 * and checks the records and shaders, then creates the resources in a pool, allocates it, uploads
 * and builds the materials. records_ carries the file's tables between the steps; in package form
 * the position in an id list is also the position in textures_, cubemaps_ or shaderModules_.
 * Errors inside loadAll's checks go through fail(), which keeps the first message. getDefaults
 * belongs before the pool's allocation and generateDefaults after it.
 */
#include "src/loader/AssetLoader.h"

#include "gfx/Formats.h"
#include "gfx/Resources.h"
#include "gfx/shadertools/ShaderReflection.h"
#include "gfx/shadertools/SpirvValidation.h"
#include "src/loader/AssetLoaderTables.h"
#include "src/loader/EffectContracts.h"
#include "mwRenderer/src/RenderResourceGfx.h"
#include "src/loader/LoaderLog.h"
#include "mwRenderer/src/DefaultMeshes.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>

namespace mw {

using namespace mwRenderer;

namespace {

// Descriptors per binding that the routines, the render handle and the materials write: one each, so
// array elements from 1 up would stay unwritten.
constexpr uint32_t kWrittenDescriptorCount = 1;

// The set of a material that the scene passes bind with its draws (sets 0 and 1 are the routine's).
constexpr uint32_t kDrawnMaterialSet = 2;

// Binding kinds that a material's references fill: section-0 textures (1, 2) and cubemaps (3), each with
// a sampler.
bool isMaterialImageKind(uint32_t kind) {
    return kind >= 1 && kind <= 3;
}

} // namespace

AssetLoader::AssetLoader(std::istream& stream, const std::string& sceneName, RenderResourceManager* manager,
                         std::map<int, void*>& sharedResources, bool explicitSRGB)
    : stream_(stream), reader_(stream), sceneName_(sceneName), manager_(manager),
      sharedResources_(sharedResources), explicitSRGB_(explicitSRGB) {
    // Until a header has been read, the sections have size 0 and the largest possible offset, so a
    // default entry does not look like a section at the start of the file.
    for (SceneSectionEntry& e : header_.sections) {
        e.offset = ~uint64_t(0);
        e.size = 0;
    }
    // Construction cannot report failure, so streamUsable_ stays false here, and handleHeader and
    // loadAll refuse to work later.
    if (!stream_.good()) {
        loaderLog(mwCommon::Logger::Error, "ERROR AssetLoader::AssetLoader: Could not open t_file");
        return;
    }
    streamUsable_ = true;
    // A header that does not read is no error at this point: header_ keeps its defaults, and
    // loadAll reads the file again in full and reports the reason.
    if (reader_.readHeader()) {
        header_ = reader_.header();
        flag_ = header_.flag != 0;
    }
}

AssetLoader::~AssetLoader() {
    // unloadAll leaves the cubemaps alone, so they are released separately, here and in
    // dropCreatedResources.
    unloadAll();
    cubemaps_.clear();
}

// Takes a printf format, so the arguments must match its placeholders in type. The text is cut at
// 1023 characters. It returns false in every case, which lets a check end with "return fail(...)".
bool AssetLoader::fail(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    loaderLog(mwCommon::Logger::Error, "AssetLoader (%s): %s", sceneName_.c_str(), text);
    // Later failures are logged but do not replace the first, which is nearest to the cause.
    if (error_.empty()) {
        error_ = text;
    }
    return false;
}

// Returns 1 on success and -2 on failure; after a failure header_ and flag_ keep their earlier
// values.
int AssetLoader::handleHeader() {
    if (!streamUsable_ || !reader_.readHeader()) {
        return -2;
    }
    header_ = reader_.header();
    flag_ = header_.flag != 0;
    return 1;
}

// Gives one handle per entry, in the order of meshes_. Entries must not be null, since they are
// dereferenced here; an unloaded loader gives an empty list.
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

// Hands the pool to the caller and forgets it, so a second call returns null. generateDefaults
// needs pool_ and must therefore run before this.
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
    // Set before any work is done, so a failed load uses up the loader as well: a second call is
    // refused and not retried on a half-read stream.
    loaded_ = true;
    if (!streamUsable_) {
        return fail("the scene file could not be opened");
    }
    // The order matters and the chain stops at the first failure. checkRecords looks at the
    // package objects that takeSharedResources placed, and checkShaders relies on limits
    // checkRecords has tested. The pool has not been touched yet, so dropping the tables is enough
    // cleanup.
    if (!readRecords() || !takeSharedResources() || !checkRecords() || !checkShaders()) {
        shaderCode_.clear();
        resourceIds_.clear();
        textures_.clear();
        cubemaps_.clear();
        shaderModules_.clear();
        records_ = QarRecords{};
        return false;
    }

    // getDefaults may have made the pool already. Using the same one lets the default mesh be
    // allocated together with the scene's resources.
    if (pool_ == nullptr) {
        pool_ = manager_->createResourcePool(true);
    }
    getBitmaps();
    getMeshDatas();
    getBitmapsForCubemaps();
    // A failure is held back here and takes effect at the uploads, where it short-circuits them
    // and leads to the common cleanup.
    const bool modulesMade = getShaderModules();
    getTextureSamplers();
    // Whatever is to live in the pool has to be requested before this call; getDefaults refuses a
    // pool that is already allocated for the same reason.
    if (!pool_->allocate()) {
        fail("the GPU memory for the scene's %zu textures, %zu cubemaps and %zu meshes could not be "
             "allocated",
             textures_.size(), cubemaps_.size(), meshes_.size());
        dropCreatedResources();
        return false;
    }
    // The file was checked as a whole before; only an I/O failure or a refused upload can stop the uploads.
    // The uploads overlap: each is staged while the GPU copies the one before.
    mwGfx::GPUResourceManager* gpu = manager_->getGPUResourceManager();
    // Begin and end hang on the same condition and must stay paired. The result of the uploads is
    // therefore kept in a variable: an early return on failure would leave the batch open.
    if (gpu != nullptr) {
        mwRenderer::gfx().mwBeginUploadBatch(gpu);
    }
    const bool uploaded = modulesMade && generateTextures() && generateMeshes() && generateCubemaps();
    if (gpu != nullptr) {
        mwRenderer::gfx().mwEndUploadBatch(gpu);
    }
    bool made = false;
    // made stays false both when an upload failed and when the materials failed, so the two cases
    // share one cleanup.
    if (uploaded) {
        generateExtraMaterialAndEffectData();
        made = generateMaterials();
    }
    if (!made) {
        dropCreatedResources();
        return false;
    }
    freeTemporaryTables();
    return true;
}

// First half of the default mesh: it is entered into the pool, which must not be allocated yet.
// Called before loadAll, it lets loadAll allocate the pool; the contents follow with
// generateDefaults.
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

// Second half: fills the default mesh once its memory exists. After a failed loadAll there may be
// no pool left, and the call then reports that and returns false.
bool AssetLoader::generateDefaults() {
    if (pool_ == nullptr || !pool_->isAllocated()) {
        loaderLog(mwCommon::Logger::Error,
                  "AssetLoader::generateDefaults: no default mesh in an allocated resource pool");
        return false;
    }
    if (!mwRenderer::DefaultMeshes::uploadUnitCubeForMeshSemantic(*manager_)) {
        loaderLog(mwCommon::Logger::Error,
                  "AssetLoader::generateDefaults: the default unit-cube mesh could not be uploaded");
        return false;
    }
    return true;
}

bool AssetLoader::readRecords() {
    // A filled map of shared resources is what marks the package form; with an empty map the file
    // must bring its own textures, cubemaps and shaders.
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
        // One entry is added per id even when the map has no object for it: operator[] then
        // inserts a null pointer. This keeps positions equal to the indices used by the records. A
        // null entry is refused later, where something uses it.
        for (uint32_t id : ids) {
            resourceIds_.push_back(id);
            void*& object = sharedResources_[static_cast<int>(id)];
            // The map holds untyped pointers, so nothing checks this cast: an object must really
            // be of the type its id list stands for.
            table.push_back(Resource(static_cast<decltype(Resource().get())>(object)));
        }
    };
    // resourceIds_ receives the ids in this order: textures, cubemaps, shaders.
    take(records_.textureIds, textures_);
    take(records_.cubemapIds, cubemaps_);
    take(records_.shaderIds, shaderModules_);
    return true;
}

// Block-compressed textures (BC, ETC2, ASTC) exist only where the device samples them. False with the
// device's name in deviceName.
bool AssetLoader::deviceSamples(uint32_t format, std::string& deviceName) const {
    mwGfx::GPUResourceManager* gpu = manager_ != nullptr ? manager_->getGPUResourceManager() : nullptr;
    // Without a GPU manager there is no device to ask, and a format with 0 bytes per block is not
    // block-compressed. Both cases pass without a query.
    if (gpu == nullptr || mwGfx::getBytesPerBlock(format) == 0) {
        return true;
    }
    return mwRenderer::gfx().mwSupportsSampledImageFormat(gpu, static_cast<mwGfx::MwFormat>(format), &deviceName);
}

// Checks that need more than the reader's record tables: what the resource steps below rely on.
bool AssetLoader::checkRecords() {
    const QarRecords& r = records_;
    for (QarSection s : {QarSection::Textures, QarSection::Cubemaps}) {
        const auto& table = s == QarSection::Textures ? r.textures : r.cubemaps;
        for (size_t i = 0; i < table.size(); ++i) {
            if (std::string device; !deviceSamples(table[i].header.format, device)) {
                return fail("%s record %zu \"%s\" is in format %u, which %s cannot sample", qarSectionInfo(s).name,
                            i, r.name(table[i].header.nameIndex).c_str(), table[i].header.format, device.c_str());
            }
        }
    }

    for (size_t d = 0; d < r.materialDescriptors.size(); ++d) {
        const QarMaterialDescriptor& descriptor = r.materialDescriptors[d];
        for (const ShaderStageEntry& stage : descriptor.stages) {
            // In a standalone file shaderModules_ is still empty at this point, so the size test
            // confines the null test to package form.
            if (qarStageSlot(stage.stage) >= 0 && shaderModules_.size() > stage.shaderIndex &&
                !shaderModules_[stage.shaderIndex]) {
                return fail("material descriptor %zu uses shader %u, which the package did not provide", d,
                            stage.shaderIndex);
            }
        }
        const char* effectName = r.name(descriptor.head.nameIndex).c_str();
        // One binding number once per set, and below the graphics layer's table size.
        for (size_t b = 0; b < descriptor.bindings.size(); ++b) {
            const MaterialBindingBlock& block = descriptor.bindings[b].block;
            if (block.binding >= mwGfx::kMaxDescriptorBindings) {
                return fail("effect \"%s\" (material descriptor %zu), binding %zu: binding number %u is not "
                            "below %llu",
                            effectName, d, b, block.binding,
                            static_cast<unsigned long long>(mwGfx::kMaxDescriptorBindings));
            }
            // A count of 0 gets past this test, but a shader that uses the binding needs at least
            // one element and is refused in checkShaders.
            if (block.count > kWrittenDescriptorCount) {
                return fail("effect \"%s\" (material descriptor %zu): binding %u of set %u has %u array "
                            "elements; the engine writes %u descriptor to a binding",
                            effectName, d, block.binding, block.setIndex, block.count, kWrittenDescriptorCount);
            }
            // The bundle takes its dynamic offsets from the layout and the routine packs them by what it
            // writes, so the two must agree on every uniform buffer.
            if (const uint32_t written = qarWrittenUniformBufferKind(block.setIndex, block.binding);
                block.setIndex == 1 && qarIsUniformBufferKind(block.kind) && written != block.kind) {
                // A written kind of 0 means the render handle leaves this binding alone. The first
                // text has one placeholder fewer than the second; the surplus argument is ignored
                // by vsnprintf.
                return fail(written == 0 ? "effect \"%s\" (material descriptor %zu): binding %u of set %u is a "
                                           "uniform buffer (kind %u), which the render handle does not write"
                                         : "effect \"%s\" (material descriptor %zu): binding %u of set %u is a "
                                           "uniform buffer of kind %u; the render handle writes kind %u there",
                            effectName, d, block.binding, block.setIndex, block.kind, written);
            }
            if (!checkRoutineBinding(d, block)) {
                return false;
            }
            // Looks at the earlier blocks alone, so a pair is compared once and the message names
            // the earlier block first.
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
        // checkShaders walks the effect's input table for inputCount entries, so a larger count
        // would run past the table's end.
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
        // The size is in bytes and an index takes 4: 144 bytes make 36 indices. The vector is
        // reused from mesh to mesh to save allocations.
        indices.resize(mesh.indices.size / 4);
        if (!reader_.readData(mesh.indices, indices.data())) {
            return fail("mesh %zu could not be read: %s", i, reader_.error().c_str());
        }
        // With 24 vertices, index 23 passes and 24 is refused. A mesh without indices passes, as
        // there is nothing to find.
        const auto bad = std::find_if(indices.begin(), indices.end(),
                                      [&](uint32_t index) { return index >= mesh.vertexCount; });
        if (bad != indices.end()) {
            return fail("the scene file was refused: mesh %zu: index %zu is %u, not below the %u vertices", i,
                        size_t(bad - indices.begin()), *bad, mesh.vertexCount);
        }
    }

    // The recorder of a draw maps every vertex input of the material's effect to an attribute of the
    // mesh; a mesh on a smaller layout would leave inputs that nothing feeds.
    for (size_t n = 0; n < r.nodes.size(); ++n) {
        const QarNode& node = r.nodes[n];
        // Meshes and materials meet in the nodes, so the pairs are tested here and not per mesh. A
        // pair that several nodes share is tested again for each.
        for (uint32_t m : node.materialIndices) {
            const QarMaterial& material = r.materials[m];
            const QarMaterialDescriptor& descriptor = r.materialDescriptors[material.head.descriptorIndex];
            const QarMeshRecord& mesh = r.meshes[node.meshIndex];
            const uint32_t layout = mesh.header.vertexLayoutIndex;
            if (const uint32_t unfed = qarFirstUnfedEffectInput(r, descriptor, mesh); unfed != kQarNoIndex) {
                return fail("mesh %u (node %zu \"%s\") on vertex layout %u of %u attributes does not feed "
                            "vertex input %u of effect \"%s\" (material %u \"%s\")",
                            node.meshIndex, n, r.name(node.block.nameIndex).c_str(), layout,
                            r.vertexLayouts[layout].head.attributeCount, unfed,
                            r.name(descriptor.head.nameIndex).c_str(), m, r.name(material.head.nameIndex).c_str());
            }
        }
    }

    // A material fills every image binding of its own set exactly once, with an image of the kind the
    // binding takes. The draws bind the material's set 2 beside the routine's sets 0 and 1, so set 2 of its
    // effect is the material's own set and holds only what a material gives: images with their samplers.
    for (size_t m = 0; m < r.materials.size(); ++m) {
        const QarMaterial& material = r.materials[m];
        const QarMaterialDescriptor& descriptor = r.materialDescriptors[material.head.descriptorIndex];
        const char* name = r.name(material.head.nameIndex).c_str();
        const uint32_t set = material.head.setIndex;
        for (const QarMaterialBinding& b : descriptor.bindings) {
            // Two rules apply to a binding of set 2: the material's own set must be 2 as well, and
            // the kind must be an image. A material on set 1 thus passes this loop if its effect
            // has nothing in set 2.
            if (b.block.setIndex != kDrawnMaterialSet) {
                continue;
            }
            if (set != kDrawnMaterialSet) {
                return fail("material %zu \"%s\": binding %u of set %u of its effect \"%s\" is filled by the "
                            "material alone, whose own set is set %u",
                            m, name, b.block.binding, kDrawnMaterialSet,
                            r.name(descriptor.head.nameIndex).c_str(), set);
            }
            if (!isMaterialImageKind(b.block.kind)) {
                return fail(
                    "material %zu \"%s\": binding %u of set %u has kind %u, which no material resource "
                    "fills (a material gives textures and cubemaps with their samplers)",
                    m, name, b.block.binding, set, b.block.kind);
            }
        }
        const bool hasSet = std::any_of(descriptor.bindings.begin(), descriptor.bindings.end(),
                                        [&](const QarMaterialBinding& b) { return b.block.setIndex == set; });
        if (!hasSet) {
            continue; // no set of its own: its references are not used
        }
        // One counter per binding block, indexed by the block's position in the descriptor and not
        // by its binding number.
        std::vector<uint32_t> writes(descriptor.bindings.size(), 0);
        for (uint32_t k : material.uniformDataIndices) {
            const QarUniformData& u = r.uniformData[k];
            // Counts first and compares after: the first reference makes 1 and passes, a second to
            // the same block makes 2 and is refused. Blocks of other kinds are counted too, before
            // the image tests below skip them.
            if (++writes[u.head.bindingIndex] > 1) {
                return fail("material %zu fills binding block %u of material descriptor %u twice", m,
                            u.head.bindingIndex, material.head.descriptorIndex);
            }
            const MaterialBindingBlock& block = descriptor.bindings[u.head.bindingIndex].block;
            if (!isMaterialImageKind(block.kind)) {
                continue;
            }
            const bool cubemap = block.kind == 3;
            const auto& images = cubemap ? cubemaps_ : textures_;
            // words[0] is the index of the texture or cubemap. In package form the entry may be
            // null, because takeSharedResources keeps a place for ids that had no object.
            if (records_.packageForm && !images[u.words[0]]) {
                return fail("material %zu uses %s %u, which the package did not provide", m,
                            cubemap ? "cubemap" : "texture", u.words[0]);
            }
            // A cubemap binding samples a cube, and so does the sky routine with the sky material's one.
            if (cubemap && referencedImageType(block.kind, u.words[0]) != mwGfx::MW_IMAGE_TYPE_CUBE) {
                return fail(
                    "material %zu \"%s\": binding %u of set %u takes a cubemap, and cubemap %u is not a "
                    "cube texture",
                    m, name, block.binding, set, u.words[0]);
            }
        }
        for (size_t b = 0; b < descriptor.bindings.size(); ++b) {
            const MaterialBindingBlock& block = descriptor.bindings[b].block;
            // The loop above excluded double writes, so testing for 0 leaves exactly one reference
            // per image block. Blocks of other sets and kinds are left out, as the material does
            // not fill them.
            if (block.setIndex == set && isMaterialImageKind(block.kind) && writes[b] == 0) {
                return fail("material %zu gives no resource for binding %u of set %u of material "
                            "descriptor %u",
                            m, block.binding, block.setIndex, material.head.descriptorIndex);
            }
        }
    }
    return true;
}

// A binding of a set that the routine drawing the effect fills (sets 0 and 1, and the bindings of set 2 it
// writes itself) is one the routine writes, of the kind it writes: the bundle packs its dynamic offsets by
// the layout, the routine by what it writes. Effects no routine draws by name are left to the set-1 rule.
bool AssetLoader::checkRoutineBinding(size_t descriptorIndex, const MaterialBindingBlock& block) {
    const QarMaterialDescriptor& descriptor = records_.materialDescriptors[descriptorIndex];
    // Contracts are found by effect name, so an effect without a name cannot have one.
    if (descriptor.head.nameIndex == kQarNoIndex) {
        return true;
    }
    const std::string& effectName = records_.name(descriptor.head.nameIndex);
    const EffectContract* contract = findEffectContract(effectName);
    if (contract == nullptr) {
        return true;
    }
    const auto written = std::find_if(contract->fixed.begin(), contract->fixed.end(), [&](const ContractBinding& c) {
        return c.set == block.setIndex && c.binding == block.binding;
    });
    if (written == contract->fixed.end()) {
        // Accepted here because the kind is tested elsewhere: checkRecords demands an image kind
        // for set 2 of an effect that a material uses. An unknown binding in another set is
        // refused below.
        if (block.setIndex == kDrawnMaterialSet) {
            return true; // the material's own images
        }
        return fail("effect \"%s\" (material descriptor %zu): binding %u of set %u (kind %u) is none that the %s "
                    "writes",
                    effectName.c_str(), descriptorIndex, block.binding, block.setIndex, block.kind,
                    contract->routine);
    }
    // Kinds must be equal, not merely similar: a dynamic buffer takes an offset at bind time and a
    // plain one does not, so mixing them would shift the offsets that follow.
    if (written->kind != block.kind) {
        return fail("effect \"%s\" (material descriptor %zu): binding %u of set %u has kind %u; the %s writes "
                    "kind %u there (%s)",
                    effectName.c_str(), descriptorIndex, block.binding, block.setIndex, block.kind,
                    contract->routine, written->kind, written->what);
    }
    return true;
}

// The index must already be known to lie inside its table, as nothing here tests it.
uint32_t AssetLoader::referencedImageType(uint32_t kind, uint32_t index) const {
    const bool cubemap = kind == 3;
    // A standalone file has no texture objects while the checks run, so the type comes from the
    // record. In package form it comes from the finished image.
    if (!records_.packageForm) {
        return qarImageType((cubemap ? records_.cubemaps : records_.textures)[index].header.type);
    }
    const Texture* texture = (cubemap ? cubemaps_ : textures_)[index].get();
    // Without an image the type is "not given". The cubemap test in checkRecords refuses that
    // value, while the comparison in checkShaders lets it through.
    return texture != nullptr && texture->getMwImage() != nullptr ? texture->getMwImage()->type
                                                                  : mwGfx::MW_IMAGE_TYPE_NOT_GIVEN;
}

namespace {

// What a binding holds, as far as the draw that binds it cares.
enum class BindingClass { UniformBuffer, StorageBuffer, ImageSampler, StorageImage };

// Dynamic and plain buffers fall into one class because SPIR-V does not tell them apart: being
// dynamic is a property of the layout. Kinds not named here count as sampled images.
BindingClass classOfReflectedKind(uint32_t kind) {
    switch (kind) {
    case mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER:
    case mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER:
        return BindingClass::UniformBuffer;
    case mwGfx::MW_DESCRIPTOR_STORAGE_BUFFER:
    case mwGfx::MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER:
        return BindingClass::StorageBuffer;
    case mwGfx::MW_DESCRIPTOR_STORAGE_IMAGE:
        return BindingClass::StorageImage;
    default:
        return BindingClass::ImageSampler;
    }
}

// Translates the file's number to a descriptor type first, so both sides of a comparison go
// through the same grouping.
BindingClass classOfFileKind(uint32_t kind) {
    return classOfReflectedKind(qarBindingType(kind));
}

using mwGfx::mwShaderTools::ImageDeclaration;
using mwGfx::mwShaderTools::ImageDimension;

// How a shader declares an image to sample one of this image type: the types of the scene's textures
// and cubemaps are never arrays.
ImageDeclaration declarationFor(uint32_t imageType) {
    ImageDeclaration d;
    d.dimension = imageType == mwGfx::MW_IMAGE_TYPE_1D     ? ImageDimension::Dim1D
                  : imageType == mwGfx::MW_IMAGE_TYPE_2D   ? ImageDimension::Dim2D
                  : imageType == mwGfx::MW_IMAGE_TYPE_3D   ? ImageDimension::Dim3D
                  : imageType == mwGfx::MW_IMAGE_TYPE_CUBE ? ImageDimension::Cube
                                                           : ImageDimension::Other;
    return d;
}

const char* describe(const ImageDeclaration& d) {
    static constexpr const char* kNames[2][5] = {
        {"1D", "2D", "3D", "cube", "other"},
        {"1D array", "2D array", "3D array", "cube array", "other array"}};
    // The column is the numeric value of the dimension, so the names above must follow the order
    // of ImageDimension, and a new dimension needs a new column in both rows.
    return kNames[d.arrayed ? 1 : 0][static_cast<uint32_t>(d.dimension)];
}

} // namespace

// Every shader is valid SPIR-V, and every resource a stage of an effect declares is a binding of the
// effect's layout: a draw would otherwise bind nothing where the shader reads.
bool AssetLoader::checkShaders() {
    const QarRecords& r = records_;
    // code[i] points to the words of shader i. It stays null for a package shader that has no
    // module, and the steps below pass over such a shader.
    std::vector<const std::vector<uint32_t>*> code(r.shaderCount(), nullptr);
    if (r.packageForm) {
        for (size_t i = 0; i < shaderModules_.size(); ++i) {
            if (shaderModules_[i] && shaderModules_[i]->getMwShaderModule() != nullptr) {
                code[i] = &shaderModules_[i]->getMwShaderModule()->code;
            }
        }
    } else {
        // Sized once before the loop, because code keeps pointers to the elements and growing the
        // vector later would invalidate them.
        shaderCode_.resize(r.shaders.size());
        for (size_t i = 0; i < r.shaders.size(); ++i) {
            // The size is in bytes and SPIR-V consists of 4-byte words: 1024 bytes make 256 words.
            shaderCode_[i].resize(r.shaders[i].code.size / 4);
            if (!reader_.readData(r.shaders[i].code, shaderCode_[i].data())) {
                return fail("shader %zu could not be read: %s", i, reader_.error().c_str());
            }
            code[i] = &shaderCode_[i];
        }
    }

    // In package form this dereferences the module, so it may be called just for a shader that has
    // code.
    auto shaderName = [&](size_t i) {
        return r.packageForm ? shaderModules_[i]->getName() : r.name(r.shaders[i].header.nameIndex);
    };
    std::vector<std::unique_ptr<mwGfx::mwShaderTools::MwShaderReflection>> reflections(code.size());
    std::vector<std::vector<ImageDeclaration>> images(code.size());
    std::string message;
    for (size_t i = 0; i < code.size(); ++i) {
        if (code[i] == nullptr) {
            continue;
        }
        // Validation comes before reflection, so the reflection code below works on well-formed
        // modules.
        if (!mwGfx::mwShaderTools::validateSpirv(code[i]->data(), code[i]->size(), message)) {
            return fail("shader %zu \"%s\" is not valid SPIR-V: %s", i, shaderName(i).c_str(),
                        message.c_str());
        }
        reflections[i] =
            std::make_unique<mwGfx::mwShaderTools::MwShaderReflection>(code[i]->data(), code[i]->size());
        mwGfx::mwShaderTools::reflectImageDeclarations(code[i]->data(), code[i]->size(), images[i]);
    }

    for (size_t d = 0; d < r.materialDescriptors.size(); ++d) {
        const QarMaterialDescriptor& descriptor = r.materialDescriptors[d];
        const std::string& effectName = r.name(descriptor.head.nameIndex);
        for (const ShaderStageEntry& stage : descriptor.stages) {
            // No reflection means the shader had no code to look at, so there is nothing to
            // compare.
            if (!reflections[stage.shaderIndex]) {
                continue;
            }
            // The pipeline looks for the entry point of the entry's stage in the module.
            const uint32_t stageFlag = qarStageFlags(stage.stage);
            if (reflections[stage.shaderIndex]->stage != stageFlag) {
                return fail("effect \"%s\" (material descriptor %zu): the stage entry of stage %u names shader %u "
                            "\"%s\", whose code is of another stage",
                            effectName.c_str(), d, stage.stage, stage.shaderIndex,
                            shaderName(stage.shaderIndex).c_str());
            }
            // Goes from the shader to the layout and not back: a layout may hold bindings that
            // this stage does not use, but a used binding must be in the layout.
            for (const auto& used : reflections[stage.shaderIndex]->allBindings) {
                const auto declared = std::find_if(
                    descriptor.bindings.begin(), descriptor.bindings.end(), [&](const QarMaterialBinding& b) {
                        return b.block.setIndex == used.set && b.block.binding == used.binding;
                    });
                if (declared == descriptor.bindings.end()) {
                    return fail("effect \"%s\" (material descriptor %zu): shader \"%s\" uses binding %u of "
                                "set %u, which the effect's layout does not have",
                                effectName.c_str(), d, shaderName(stage.shaderIndex).c_str(), used.binding,
                                used.set);
                }
                // Compares classes and not kinds, since a shader's uniform buffer matches a
                // dynamic as well as a plain one in the layout.
                if (classOfFileKind(declared->block.kind) != classOfReflectedKind(used.kind)) {
                    return fail("effect \"%s\" (material descriptor %zu): shader \"%s\" uses binding %u of "
                                "set %u as another kind of resource than the effect's layout (kind %u)",
                                effectName.c_str(), d, shaderName(stage.shaderIndex).c_str(), used.binding,
                                used.set, declared->block.kind);
                }
                // Both sides are translated to the same stage flags. A binding marked for the
                // vertex stage alone gives 0 against a fragment shader and is refused.
                if ((qarStageFlags(declared->block.stageMask) & stageFlag) == 0) {
                    return fail("effect \"%s\" (material descriptor %zu): shader \"%s\" uses binding %u of "
                                "set %u, whose stageMask 0x%x leaves out its stage %u",
                                effectName.c_str(), d, shaderName(stage.shaderIndex).c_str(), used.binding,
                                used.set, declared->block.stageMask, stage.stage);
                }
                // An arraySize of 0 counts as one element. As checkRecords limits the layout's
                // count to 1, a shader that declares an array of 4 is refused here.
                const uint32_t elements = std::max(used.arraySize, 1u);
                if (declared->block.count < elements) {
                    return fail("effect \"%s\" (material descriptor %zu): shader \"%s\" uses %u elements of "
                                "binding %u of set %u; the effect's layout has %u",
                                effectName.c_str(), d, shaderName(stage.shaderIndex).c_str(), elements,
                                used.binding, used.set, declared->block.count);
                }
            }
        }
    }

    // The vertex shader of a drawn effect reads no more components of an input than the attribute of the
    // mesh that feeds it holds: the recorder maps the inputs to the mesh's attributes by semantic.
    for (size_t n = 0; n < r.nodes.size(); ++n) {
        const QarNode& node = r.nodes[n];
        for (uint32_t m : node.materialIndices) {
            const QarMaterialDescriptor& descriptor = r.materialDescriptors[r.materials[m].head.descriptorIndex];
            const QarMeshRecord& mesh = r.meshes[node.meshIndex];
            const QarVertexLayout& layout = r.vertexLayouts[mesh.header.vertexLayoutIndex];
            const auto vertex = std::find_if(descriptor.stages.begin(), descriptor.stages.end(),
                                             [](const ShaderStageEntry& e) { return e.stage == ShaderBlockHeader::Vertex; });
            // Without a vertex stage, or without its reflection, there are no inputs to compare
            // for this pair.
            if (vertex == descriptor.stages.end() || !reflections[vertex->shaderIndex]) {
                continue;
            }
            const mwRenderer::Effect::VertexShaderInput* inputs = qarEffectInputs(r, descriptor);
            const uint32_t inputCount = qarEffectInputCount(r, descriptor);
            // Follows an input in three steps: its location selects the effect's input, that input
            // gives a semantic, and the semantic's place in kQarAttributeSemantics is the
            // attribute's number in the mesh. A semantic at place 3 is found in a layout of 4
            // attributes and not in one of 3.
            for (const auto& read : reflections[vertex->shaderIndex]->data.stageInputs) {
                const auto* input = std::find_if(inputs, inputs + inputCount,
                                                 [&](const auto& i) { return i.location == read.location; });
                // A null pointer means that the effect has no input at this location; the end of
                // the searched range means that the mesh has no such attribute.
                const auto* fed = input == inputs + inputCount
                                      ? nullptr
                                      : std::find(kQarAttributeSemantics,
                                                  kQarAttributeSemantics + layout.head.attributeCount,
                                                  input->semantic);
                // Inputs of more than one column are matrices and are left out, because a single
                // attribute's component count says nothing about them.
                if (fed == nullptr || fed == kQarAttributeSemantics + layout.head.attributeCount ||
                    read.columnCount > 1) {
                    continue; // unfed inputs were refused before
                }
                const uint32_t format = layout.formats[fed - kQarAttributeSemantics];
                // An attribute may hold more than is read: 4 components feed a vec3, and 2 do not.
                if (qarAttributeComponentCount(format) < read.vectorSize) {
                    return fail("mesh %u (node %zu \"%s\"): vertex layout %u gives vertex input %u of effect "
                                "\"%s\" in format %u of %u components; its vertex shader \"%s\" reads %u",
                                node.meshIndex, n, r.name(node.block.nameIndex).c_str(),
                                mesh.header.vertexLayoutIndex, read.location, r.name(descriptor.head.nameIndex).c_str(),
                                format, qarAttributeComponentCount(format), shaderName(vertex->shaderIndex).c_str(),
                                read.vectorSize);
                }
            }
        }
    }

    // Every image a material names is of the type its effect's shaders sample at that binding: another
    // type is undefined to the driver.
    for (size_t m = 0; m < r.materials.size(); ++m) {
        const QarMaterial& material = r.materials[m];
        const QarMaterialDescriptor& descriptor = r.materialDescriptors[material.head.descriptorIndex];
        for (uint32_t k : material.uniformDataIndices) {
            const QarUniformData& u = r.uniformData[k];
            const MaterialBindingBlock& block = descriptor.bindings[u.head.bindingIndex].block;
            // References outside the material's own set, or to other kinds, do not name an image,
            // so words[0] must not be used as an image index for them.
            if (block.setIndex != material.head.setIndex || !isMaterialImageKind(block.kind)) {
                continue;
            }
            const uint32_t type = referencedImageType(block.kind, u.words[0]);
            const ImageDeclaration given = declarationFor(type);
            for (const ShaderStageEntry& stage : descriptor.stages) {
                // The test for code also keeps images[] meaningful: a shader without code has an
                // empty list, which would look like one that samples nothing.
                if (qarStageSlot(stage.stage) < 0 || code[stage.shaderIndex] == nullptr) {
                    continue;
                }
                for (const ImageDeclaration& sampled : images[stage.shaderIndex]) {
                    // A stage may sample several images, so the declaration is matched by set and
                    // binding. A 2D texture under a cube sampler is refused, and so is an arrayed
                    // declaration of any dimension. An unknown type is let through because there
                    // is nothing to compare.
                    if (sampled.set == block.setIndex && sampled.binding == block.binding &&
                        type != mwGfx::MW_IMAGE_TYPE_NOT_GIVEN &&
                        (sampled.dimension != given.dimension || sampled.arrayed)) {
                        return fail("material %zu \"%s\": binding %u of set %u is given %s %u, a %s texture; "
                                    "shader \"%s\" samples a %s texture there",
                                    m, r.name(material.head.nameIndex).c_str(), block.binding, block.setIndex,
                                    block.kind == 3 ? "cubemap" : "texture", u.words[0], describe(given),
                                    shaderName(stage.shaderIndex).c_str(), describe(sampled));
                    }
                }
            }
        }
    }
    return true;
}

// Common cleanup for failures after the pool was made. It also forgets a pool that getDefaults
// created, so generateDefaults fails afterwards. The first error text and loaded_ stay, so the
// loader can still report the reason but not load again.
void AssetLoader::dropCreatedResources() {
    freeTemporaryTables();
    unloadAll();
    cubemaps_.clear();
    pool_ = nullptr; // managed: it goes with its last texture and buffer
}

// Releases what is needed during loading alone; it runs after success as well as from
// dropCreatedResources. records_ is not part of it and stays.
void AssetLoader::freeTemporaryTables() {
    shaderCode_.clear();
    textureLevels_.clear();
    effectExtraData_.clear();
    materialExtraData_.clear();
}

} // namespace mw
