#pragma once

// Creates the render resources of one scene asset file: the textures and cubemaps (in one resource
// pool together with the mesh buffers), shader modules, samplers, meshes, effects and materials. The
// loader keeps one reference to every resource it created until it is destroyed, and keeps the file's
// name table and checked records for the scene loader, which reads the scene sections from them.
//
// The file is outside input. It is read and checked as a whole (QarReader) before the first resource is
// created, and the loader adds the checks that need the resource tables (a material that leaves a
// binding its draws read unwritten or names an image of another type than its shaders sample, a
// reference to a package resource that was not delivered, ...). A refused file logs the reason, creates
// nothing and makes loadAll return false; so does an effect whose pipeline is refused at set-up.

#include "mwRenderer/src/RenderResourceHandle.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/SharedPtr.h"
#include "src/loader/qar/QarReader.h"
#include "src/loader/qar/QarScene.h"

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

namespace mw {

class AssetLoader {
public:
    // One mip level of a section-0 texture, located in the file.
    struct TexelImage {
        uint64_t offset = 0;
        uint64_t size = 0;
        uint64_t width = 0;
        uint64_t height = 0;
        uint64_t depth = 0;
        uint32_t format = 0;
    };
    struct MaterialExtraData {
        uint64_t renderTypeId = 0;
    };
    struct EffectExtraData {
        uint32_t effectFlags = 0;
    };

    // The stream and the manager are not owned; the shared-resource map belongs to the caller. When
    // the map holds an entry, sections 0 to 2 are read as resource ids and their objects (Texture for
    // sections 0 and 1, ShaderModule for section 2) are taken from the map.
    AssetLoader(std::istream& stream, const std::string& sceneName,
                mwRenderer::RenderResourceManager* manager, std::map<int, void*>& sharedResources,
                bool explicitSRGB);
    ~AssetLoader();
    AssetLoader(const AssetLoader&) = delete;
    AssetLoader& operator=(const AssetLoader&) = delete;

    // Reads every resource section and creates the resources. False (with the reason in the log and
    // in error()) when the file is refused; nothing is then created or kept.
    bool loadAll();

    // Ids of the loaded meshes (file order of section 4) and materials (section 7).
    std::vector<mwRenderer::MeshHandle> getMeshHandles() const;
    std::vector<mwRenderer::MaterialHandle> getMaterialHandles() const;
    // The pool of the textures and mesh buffers; the caller takes it over and the loader forgets it.
    mwRenderer::ResourcePool* takeResourcePool();

    // The default unit-cube mesh in the loader's pool: getDefaults (before loadAll allocates the pool; it
    // makes the pool when there is none yet) creates it and registers it for mesh semantic 0,
    // generateDefaults (after loadAll) uploads its vertices and indices. False, with an error in the log,
    // when called out of that order.
    bool getDefaults();
    bool generateDefaults();

    // Reads the header again: -2 when that fails, else 1.
    int handleHeader();
    // Drops the loader's references to its textures, meshes, shader modules, effects, materials and
    // samplers.
    void unloadAll();

    const SceneSectionTable& getSectionTable() const { return header_; }
    bool getFlag() const { return flag_; }
    const std::string& getSceneName() const { return sceneName_; }
    const std::vector<std::string>& getNameTable() const { return records_.names; }
    // Every record of the file, checked; sections 10 to 14 are the scene loader's input.
    const QarRecords& getRecords() const { return records_; }
    // Resource ids of sections 0 to 2 of a package scene, in reading order.
    const std::vector<uint32_t>& getResourceIds() const { return resourceIds_; }

    const std::vector<mwRenderer::SharedPtr<mwRenderer::Texture>>& getTextures() const { return textures_; }
    const std::vector<mwRenderer::SharedPtr<mwRenderer::Texture>>& getCubemaps() const { return cubemaps_; }
    const std::vector<mwRenderer::SharedPtr<mwRenderer::ShaderModule>>& getShaderModuleList() const {
        return shaderModules_;
    }
    const std::vector<mwRenderer::SharedPtr<mwRenderer::Sampler>>& getSamplers() const { return samplers_; }
    const std::vector<mwRenderer::SharedPtr<mwRenderer::Mesh>>& getMeshes() const { return meshes_; }
    const std::vector<mwRenderer::SharedPtr<mwRenderer::Effect>>& getEffects() const { return effects_; }
    const std::vector<mwRenderer::SharedPtr<mwRenderer::Material>>& getMaterials() const {
        return materials_;
    }

    // The text of the first failure; empty while nothing failed.
    const std::string& error() const { return error_; }

private:
    bool fail(const char* format, ...) __attribute__((format(printf, 2, 3)));

    bool readRecords();
    bool takeSharedResources();
    bool checkRecords();
    bool checkRoutineBinding(size_t descriptorIndex, const MaterialBindingBlock& block);
    bool deviceSamples(uint32_t format, std::string& deviceName) const;
    bool checkShaders();
    // Image type of the texture (binding kinds 1, 2) or cubemap (kind 3) at a file index;
    // MW_IMAGE_TYPE_NOT_GIVEN when a package texture has no image.
    uint32_t referencedImageType(uint32_t kind, uint32_t index) const;

    void getBitmaps();
    void getBitmapsForCubemaps();
    void getMeshDatas();
    bool getShaderModules();
    void getTextureSamplers();
    bool generateTextures();
    bool uploadFromFile(mwRenderer::Texture& texture, const std::vector<TexelImage>& levels, const char* what,
                        size_t index, const std::string& name);
    bool generateMeshes();
    bool generateCubemaps();
    void generateExtraMaterialAndEffectData();
    bool generateMaterials();
    void freeTemporaryTables();
    // After a failed allocation or upload: lets go of every resource made, and of the pool.
    void dropCreatedResources();

    std::istream& stream_;
    QarReader reader_;
    SceneSectionTable header_;
    bool flag_ = false;
    bool streamUsable_ = false;
    bool loaded_ = false;
    std::string sceneName_;
    mwRenderer::RenderResourceManager* manager_ = nullptr;
    std::map<int, void*>& sharedResources_;
    bool explicitSRGB_ = false;
    std::string error_;

    QarRecords records_;
    std::vector<uint32_t> resourceIds_;
    std::vector<std::vector<TexelImage>> textureLevels_; // per section-0 texture, until uploaded
    std::vector<EffectExtraData> effectExtraData_;       // per material descriptor
    std::vector<MaterialExtraData> materialExtraData_;   // per material
    std::vector<std::vector<uint32_t>> shaderCode_;       // per section-2 shader, checked, until created

    std::vector<mwRenderer::SharedPtr<mwRenderer::Texture>> textures_;
    std::vector<mwRenderer::SharedPtr<mwRenderer::Texture>> cubemaps_;
    std::vector<mwRenderer::SharedPtr<mwRenderer::ShaderModule>> shaderModules_;
    std::vector<mwRenderer::SharedPtr<mwRenderer::Sampler>> samplers_;
    std::vector<mwRenderer::SharedPtr<mwRenderer::Mesh>> meshes_;
    std::vector<mwRenderer::SharedPtr<mwRenderer::Effect>> effects_;
    std::vector<mwRenderer::SharedPtr<mwRenderer::Material>> materials_;
    mwRenderer::ResourcePool* pool_ = nullptr;
};

} // namespace mw
