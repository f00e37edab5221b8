#pragma once

// In-memory forms of a scene asset file.
//
// QarRecords is what the reader hands to the loaders: every record of every section, checked,
// with the bulk payloads (texels, SPIR-V, vertices, indices) left in the file as byte ranges.
// QarScene holds the same records with the payloads in memory: the writer's input, and what
// QarReader::readScene returns.

#include "src/loader/qar/QarFormat.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mw {

// A byte range of the file.
struct QarDataRange {
    uint64_t offset = 0;
    uint64_t size = 0;
    bool operator==(const QarDataRange&) const = default;
};

struct QarVertexLayout {
    VertexDescriptorBlock head;
    std::vector<uint32_t> formats; // MwFormat per attribute
    bool operator==(const QarVertexLayout&) const = default;
};

struct QarMaterialBinding {
    MaterialBindingBlock block;
    std::vector<MaterialBindingExtra> extra;
    bool operator==(const QarMaterialBinding&) const = default;
};

struct QarMaterialDescriptor {
    MaterialDescriptorBlock head;
    std::vector<ShaderStageEntry> stages;
    std::vector<QarMaterialBinding> bindings;
    bool operator==(const QarMaterialDescriptor&) const = default;
};

struct QarUniformData {
    UniformDataBlock head;
    std::vector<uint32_t> words;
    bool operator==(const QarUniformData&) const = default;
};

struct QarMaterial {
    MaterialDataBlock head;
    std::vector<uint32_t> uniformDataIndices;
    bool operator==(const QarMaterial&) const = default;
};

struct QarNode {
    NodeBlock block;
    uint32_t meshIndex = kQarNoIndex; // kQarNoIndex when the node has no materials
    std::vector<uint32_t> materialIndices;
    std::vector<uint32_t> childIndices;
    bool operator==(const QarNode&) const = default;
};

struct QarTimelineFrame {
    TimelineFrameBlock head;
    std::vector<TimelineEventBlock> events;
    bool operator==(const QarTimelineFrame&) const = default;
};

struct QarAnimationChannel {
    AnimationChannelBlock head;
    std::vector<Keyframe3> translationKeys;
    std::vector<AnimationBlock::AnimationKeyframe4> rotationKeys;
    std::vector<Keyframe3> scaleKeys;
    bool operator==(const QarAnimationChannel&) const = default;
};

struct QarAnimationFrame {
    AnimationFrameBlock head;
    std::vector<AnimationFrameEvent> events; // empty when head.eventCount < 1
    bool operator==(const QarAnimationFrame&) const = default;
};

struct QarAnimations {
    AnimationBlock head;
    std::vector<QarAnimationChannel> channels;
    std::vector<QarAnimationFrame> frames; // one per timeline frame
    bool operator==(const QarAnimations&) const = default;
};

// The sections without bulk payloads, shared by both forms.
struct QarSceneCommon {
    uint64_t flag = 0;
    std::vector<std::string> names;
    std::vector<QarVertexLayout> vertexLayouts;
    std::vector<QarMaterialDescriptor> materialDescriptors;
    std::vector<QarUniformData> uniformData;
    std::vector<QarMaterial> materials;
    std::vector<SamplerBlock> samplers;
    std::vector<MaterialExtraDataBlock> materialExtras;
    uint32_t treeNodeCount = 0;
    std::vector<QarNode> nodes;
    std::vector<CameraBlock> cameras;
    std::vector<LightBlock> lights;
    std::vector<QarTimelineFrame> timeline;
    std::optional<QarAnimations> animations; // present iff section 14 is

    // The name of a name index; empty for kQarNoIndex or an index past the table.
    const std::string& name(uint32_t index) const;

    bool operator==(const QarSceneCommon&) const = default;
};

// ---- reader form: payloads stay in the file ----------------------------------------------------

struct QarTextureRecord {
    TextureBlockHeader header;
    std::vector<QarDataRange> levels; // section 0: per mip; section 1: mip m, layer l at m * layers + l
    bool operator==(const QarTextureRecord&) const = default;
};

struct QarShaderRecord {
    ShaderBlockHeader header;
    QarDataRange code;
    bool operator==(const QarShaderRecord&) const = default;
};

struct QarMeshRecord {
    MeshDataBlock header;
    QarDataRange vertices;
    QarDataRange indices;
    uint32_t stride = 0;      // bytes, from the mesh's vertex layout
    uint32_t vertexCount = 0; // vertexWordCount / (stride / 4)
    bool operator==(const QarMeshRecord&) const = default;
};

struct QarRecords : QarSceneCommon {
    SceneSectionTable header;
    std::vector<QarTextureRecord> textures;
    std::vector<QarTextureRecord> cubemaps;
    std::vector<QarShaderRecord> shaders;
    std::vector<QarMeshRecord> meshes;

    // Package form (the scene resource of a package): sections 0 to 2 hold one u32 resource id per
    // texture, cubemap and shader module instead of their records.
    bool packageForm = false;
    std::vector<uint32_t> textureIds;
    std::vector<uint32_t> cubemapIds;
    std::vector<uint32_t> shaderIds;

    size_t textureCount() const { return packageForm ? textureIds.size() : textures.size(); }
    size_t cubemapCount() const { return packageForm ? cubemapIds.size() : cubemaps.size(); }
    size_t shaderCount() const { return packageForm ? shaderIds.size() : shaders.size(); }
};

// ---- full form: payloads in memory -------------------------------------------------------------

struct QarTexture {
    TextureBlockHeader header;
    std::vector<std::vector<uint8_t>> levels; // same order as QarTextureRecord::levels
    bool operator==(const QarTexture&) const = default;
};

struct QarShader {
    ShaderBlockHeader header;
    std::vector<uint32_t> code; // SPIR-V words
    bool operator==(const QarShader&) const = default;
};

struct QarMesh {
    MeshDataBlock header;
    std::vector<uint32_t> vertexWords;
    std::vector<uint32_t> indices;
    bool operator==(const QarMesh&) const = default;
};

struct QarScene : QarSceneCommon {
    std::vector<QarTexture> textures;
    std::vector<QarTexture> cubemaps;
    std::vector<QarShader> shaders;
    std::vector<QarMesh> meshes;
    bool operator==(const QarScene&) const = default;
};

} // namespace mw
