#pragma once

// Checked reader of the scene asset file (".qar").
//
// The file is outside input: every size, count, offset, index and name length read from it is
// checked against the file, its section and the tables it indexes before anything is allocated or
// indexed. A failed check logs one error line naming the section and the record, keeps the text
// in error(), and makes the read fail. Nothing is read outside the file and no allocation is larger
// than the bytes the file actually holds for it.

#include "src/loader/qar/QarScene.h"

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace mw {

class QarReader {
public:
    // The stream must be seekable; it is not owned. A stream that is not good at construction
    // (a file that did not open) makes every read fail.
    explicit QarReader(std::istream& stream);

    // Reads and checks the 264-byte header: every present section must lie inside the file.
    bool readHeader();
    const SceneSectionTable& header() const { return header_; }
    bool hasSection(QarSection s) const { return header_[s].size != 0; }
    uint64_t fileSize() const { return fileSize_; }

    // Section readers; each needs readHeader() first. An absent section gives an empty result.
    bool readNames(std::vector<std::string>& names);
    bool readTextures(QarSection section, std::vector<QarTextureRecord>& textures); // Textures or Cubemaps
    // One section-0 (Textures) or section-1 (Cubemaps) record alone on the stream, from its first byte to
    // its end (a package's texture resource): the same checks as in the file, its blockSize unused.
    bool readTextureRecord(QarSection section, QarTextureRecord& record);
    // Sections 0 to 2 of the package form: one u32 resource id every 4 bytes.
    bool readResourceIds(QarSection section, std::vector<uint32_t>& ids);
    bool readShaders(std::vector<QarShaderRecord>& shaders);
    bool readVertexLayouts(std::vector<QarVertexLayout>& layouts);
    bool readMeshes(std::vector<QarMeshRecord>& meshes); // stride and vertex count are set by checkReferences
    bool readMaterialDescriptors(std::vector<QarMaterialDescriptor>& descriptors);
    bool readUniformData(std::vector<QarUniformData>& uniformData);
    bool readMaterials(std::vector<QarMaterial>& materials);
    bool readSamplers(std::vector<SamplerBlock>& samplers);
    bool readMaterialExtras(std::vector<MaterialExtraDataBlock>& extras);
    bool readNodes(uint32_t& treeNodeCount, std::vector<QarNode>& nodes);
    bool readCameras(std::vector<CameraBlock>& cameras);
    bool readLights(std::vector<LightBlock>& lights);
    bool readTimeline(std::vector<QarTimelineFrame>& frames);
    bool readAnimations(std::optional<QarAnimations>& animations);

    // Checks every index between the tables (record indices, name indices, the node forest) and
    // fills each mesh's stride and vertex count.
    bool checkReferences(QarRecords& records);

    // Header, every section and checkReferences; with `packageForm` sections 0 to 2 are read as
    // resource ids.
    bool readAll(QarRecords& records, bool packageForm = false);

    // Copies a byte range of the file (one that a record of this reader gave).
    bool readData(const QarDataRange& range, void* destination);
    bool readData(const QarDataRange& range, std::vector<uint8_t>& bytes);
    // Reads a mesh's vertices and indices; every index must be below the mesh's vertex count.
    // `recordIndex` names the mesh in messages.
    bool readMeshData(const QarMeshRecord& mesh, uint64_t recordIndex, std::vector<uint32_t>& vertexWords,
                      std::vector<uint32_t>& indices);

    // readAll, then every payload into memory.
    bool readScene(QarScene& scene);

    // The text of the first failure; empty while nothing failed.
    const std::string& error() const { return error_; }

private:
    bool fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool failRecord(QarSection s, uint64_t record, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    bool readAt(uint64_t offset, void* destination, uint64_t size);
    bool parseTextureRecord(QarSection section, uint64_t pos, uint32_t blockSize, uint64_t index,
                            QarTextureRecord& record);
    bool ready();

    template <class Parse> bool walkSizedRecords(QarSection s, uint64_t begin, Parse&& parse);
    template <class Record> bool readFixedRecords(QarSection s, std::vector<Record>& records);

    std::istream& stream_;
    SceneSectionTable header_;
    uint64_t fileSize_ = 0;
    bool headerRead_ = false;
    bool streamUsable_ = false;
    std::string error_;
};

} // namespace mw
