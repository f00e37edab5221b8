/*
 * Builds a package in memory: one record per resource with its data, then a directory that points
 * back at the records, then an end record that points at the directory. A scene is split so that
 * textures, cubemaps and shaders become resources of their own, while the scene file keeps lists
 * of their ids. The order is fixed: ids are handed out first, the scene file is written with them,
 * and its section offsets then give the dependency pairs. On failure the output vector is left
 * empty.
 */
#include "tools/pkgwriter/PackageWriter.h"

#include "src/loader/LoaderLog.h"
#include "src/loader/qar/QarMemoryStream.h"
#include "src/loader/qar/QarReader.h"
#include "tools/qarwriter/QarWriter.h"

#include <bit>
#include <cstdio>
#include <cstring>

namespace mw {

namespace {

using namespace NorvaneEngine::Loader;

constexpr char kWriter[] = "Package writer";

// Appends the value's bytes exactly as they lie in memory, padding and host byte order included. T
// must therefore be trivially copyable and laid out as the format wants it.
template <class T> void put(std::vector<uint8_t>& out, const T& value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

void putBytes(std::vector<uint8_t>& out, const void* data, size_t size) {
    if (size != 0) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        out.insert(out.end(), bytes, bytes + size);
    }
}

// One section-0 or section-1 record: header, level sizes, levels.
std::vector<uint8_t> textureRecord(const QarTexture& texture, bool cubemap) {
    // Works on a copy, because the mip count and block size are derived from the actual levels and
    // replace whatever the caller's header holds.
    TextureBlockHeader h = texture.header;
    // A layer count of 0 is treated as 1, which also keeps the division below from dividing by
    // zero.
    const uint64_t layers = h.layerCount == 0 ? 1 : h.layerCount;
    // A cubemap's levels cover all its layers: 24 levels over 6 layers make 4 mips. For a plain
    // texture the number of levels is the mip count.
    h.mipCount = static_cast<uint32_t>(cubemap ? texture.levels.size() / layers : texture.levels.size());
    uint64_t data = 0;
    for (const auto& level : texture.levels) {
        data += level.size();
    }
    // The size covers the whole record: header, a 4-byte size per level, and the data. Levels of
    // 64, 16 and 4 bytes add 12 + 84 bytes to the header.
    h.blockSize = static_cast<uint32_t>(sizeof(TextureBlockHeader) + 4 * texture.levels.size() + data);
    std::vector<uint8_t> out;
    out.reserve(h.blockSize);
    put(out, h);
    for (const auto& level : texture.levels) {
        put(out, static_cast<uint32_t>(level.size()));
    }
    for (const auto& level : texture.levels) {
        putBytes(out, level.data(), level.size());
    }
    return out;
}

// Maps a stage bit to a type by its position: stage 16 is bit 4 and gives the first shader type
// plus 4. Zero, several bits at once or a bit above 5 give the first type, the same as stage 1.
uint16_t shaderType(uint32_t stage) {
    if (stage == 0 || !std::has_single_bit(stage) || std::countr_zero(stage) > 5) {
        return kPackageFirstShaderType;
    }
    return static_cast<uint16_t>(kPackageFirstShaderType + std::countr_zero(stage));
}

} // namespace

bool writePackage(const std::vector<PackageResource>& resources, std::vector<uint8_t>& bytes,
                  std::string* error) {
    bytes.clear();
    // The end record stores the count in 16 bits, so a larger list is refused before anything is
    // written.
    if (resources.size() > UINT16_MAX) {
        return loaderFail(error, kWriter, "%zu resources; a package holds at most %u", resources.size(), UINT16_MAX);
    }
    std::vector<uint8_t> out;
    put(out, kPackageMagic);
    put(out, uint32_t(0));
    std::vector<uint64_t> localOffsets;
    for (const PackageResource& r : resources) {
        const size_t pairBytes = r.dependencies.size() * sizeof(PackageDependencyPair);
        // These limits keep the narrowing casts below, in both loops, from cutting off a length.
        if (r.name.size() > UINT16_MAX || pairBytes > UINT16_MAX || r.data.size() > UINT32_MAX) {
            return loaderFail(error, kWriter, "resource %d: its name, dependencies or data are too large", r.id);
        }
        // Taken before the header is appended, so it is the position where this record starts,
        // counted from the start of the package.
        localOffsets.push_back(out.size());
        PackageLocalHeader local;
        local.nameLength = static_cast<uint16_t>(r.name.size());
        // The pairs are stored once, either here or in the directory, and the other place records
        // a length of 0.
        local.dependencyByteCount = r.dependenciesInDirectory ? 0 : static_cast<uint16_t>(pairBytes);
        put(out, local);
        putBytes(out, r.name.data(), r.name.size());
        if (!r.dependenciesInDirectory) {
            putBytes(out, r.dependencies.data(), pairBytes);
        }
        putBytes(out, r.data.data(), r.data.size());
    }
    const uint64_t directory = out.size();
    // Must visit the resources in the same order as the first loop, since localOffsets is matched
    // by index.
    for (size_t i = 0; i < resources.size(); ++i) {
        const PackageResource& r = resources[i];
        const size_t pairBytes = r.dependencies.size() * sizeof(PackageDependencyPair);
        PackageDirectoryEntry d;
        d.id = r.id;
        d.type = r.type;
        d.flags = r.flags;
        d.storedSize = static_cast<uint32_t>(r.data.size());
        // The data is stored as it is, so both sizes are equal.
        d.size = d.storedSize;
        d.nameLength = static_cast<uint16_t>(r.name.size());
        d.dependencyByteCount = r.dependenciesInDirectory ? static_cast<uint16_t>(pairBytes) : 0;
        d.localHeaderOffset = localOffsets[i];
        put(out, d);
        putBytes(out, r.name.data(), r.name.size());
        if (r.dependenciesInDirectory) {
            putBytes(out, r.dependencies.data(), pairBytes);
        }
    }
    PackageEndRecord end;
    end.entryCount = static_cast<uint16_t>(resources.size());
    end.directoryOffset = directory;
    put(out, end);
    bytes = std::move(out);
    return true;
}

// Writes the complete scene file first, then assembles a second one in which sections 0 to 2 hold
// only resource ids and the other sections are copied unchanged. Section offsets are computed
// afresh, because the replaced sections differ in size.
bool writeQarPackageForm(const QarScene& scene, const std::vector<uint32_t>& textureIds,
                         const std::vector<uint32_t>& cubemapIds, const std::vector<uint32_t>& shaderIds,
                         std::vector<uint8_t>& bytes, std::string* error) {
    bytes.clear();
    std::vector<uint8_t> full;
    if (!writeQar(scene, full, error)) {
        return false;
    }
    SceneSectionTable source;
    // The section table is at the very start of the file. It is copied out because a byte buffer
    // does not promise the alignment the struct needs.
    std::memcpy(&source, full.data(), sizeof(source));
    std::vector<uint8_t> sections[kQarSectionCount];
    // The order must match the section numbers: 0 textures, 1 cubemaps, 2 shaders.
    const std::vector<uint32_t>* ids[] = {&textureIds, &cubemapIds, &shaderIds};
    for (uint32_t k = 0; k < kQarSectionCount; ++k) {
        if (k < 3) {
            putBytes(sections[k], ids[k]->data(), ids[k]->size() * 4);
        } else if (source.sections[k].size != 0) {
            const auto begin = full.begin() + static_cast<std::ptrdiff_t>(source.sections[k].offset);
            sections[k].assign(begin, begin + static_cast<std::ptrdiff_t>(source.sections[k].size));
        }
    }
    SceneSectionTable header;
    header.flag = source.flag;
    uint64_t total = sizeof(SceneSectionTable);
    for (uint32_t k = 0; k < kQarSectionCount; ++k) {
        // An empty section takes no space or padding and keeps its default table entry.
        if (sections[k].empty()) {
            continue;
        }
        // Rounds up to the next multiple of the alignment. With an alignment of 16, for example,
        // 100 would become 112 and 112 would stay.
        total = (total + kQarSectionAlignment - 1) / kQarSectionAlignment * kQarSectionAlignment;
        header.sections[k] = {total, sections[k].size()};
        total += sections[k].size();
    }
    std::vector<uint8_t> out;
    out.reserve(total);
    put(out, header);
    for (uint32_t k = 0; k < kQarSectionCount; ++k) {
        if (!sections[k].empty()) {
            // Fills the gap up to the computed offset with zeros. This only ever grows the buffer,
            // because the offsets were laid out over the same sections in the same order.
            out.resize(header.sections[k].offset, 0);
            putBytes(out, sections[k].data(), sections[k].size());
        }
    }

    QarMemoryStream stream(out.data(), out.size());
    QarReader reader(stream);
    QarRecords records;
    // Reads the result back with the loader's own reader, so a scene it would refuse fails here
    // and never reaches the caller.
    if (!reader.readAll(records, true)) {
        return loaderFail(error, kWriter, "the package form of the scene would be refused: %s", reader.error().c_str());
    }
    bytes = std::move(out);
    return true;
}

bool scenePackageResources(const QarScene& scene, const std::string& sceneName,
                           std::vector<PackageResource>& resources, std::string* error) {
    resources.clear();
    // Ids run on across the kinds: 2 textures, 1 cubemap and 3 shaders get 1 to 2, 3, and 4 to 6,
    // and the scene gets 7.
    int32_t next = 1;
    std::vector<uint32_t> ids[3];
    auto nameOr = [&](uint32_t index, const char* kind, size_t i) {
        const std::string& name = scene.name(index);
        // An unnamed item is called after its kind and its index within that kind, such as
        // texture_0.
        return name.empty() ? std::string(kind) + "_" + std::to_string(i) : name;
    };
    for (size_t i = 0; i < scene.textures.size(); ++i) {
        resources.push_back({next,
                             kPackageTextureType,
                             kPackageSceneFlags,
                             nameOr(scene.textures[i].header.nameIndex, "texture", i),
                             textureRecord(scene.textures[i], false),
                             {},
                             true});
        ids[0].push_back(static_cast<uint32_t>(next++));
    }
    for (size_t i = 0; i < scene.cubemaps.size(); ++i) {
        resources.push_back({next,
                             kPackageCubemapType,
                             kPackageSceneFlags,
                             nameOr(scene.cubemaps[i].header.nameIndex, "cubemap", i),
                             textureRecord(scene.cubemaps[i], true),
                             {},
                             true});
        ids[1].push_back(static_cast<uint32_t>(next++));
    }
    for (size_t i = 0; i < scene.shaders.size(); ++i) {
        const QarShader& shader = scene.shaders[i];
        PackageResource r{next,
                          shaderType(shader.header.stage),
                          kPackageSceneFlags,
                          nameOr(shader.header.nameIndex, "shader", i),
                          {},
                          {},
                          true};
        // Shader code is held in 4-byte words, so the word count is turned into bytes.
        putBytes(r.data, shader.code.data(), shader.code.size() * 4);
        resources.push_back(std::move(r));
        ids[2].push_back(static_cast<uint32_t>(next++));
    }
    PackageResource sceneResource{next, kPackageSceneType, kPackageSceneFlags, sceneName, {}, {}, true};
    if (!writeQarPackageForm(scene, ids[0], ids[1], ids[2], sceneResource.data, error)) {
        resources.clear();
        return false;
    }
    // Each dependency's pair points at its id in sections 0 to 2 (the scene reads them from there).
    SceneSectionTable header;
    std::memcpy(&header, sceneResource.data.data(), sizeof(header));
    for (uint32_t k = 0; k < 3; ++k) {
        for (size_t i = 0; i < ids[k].size(); ++i) {
            // Ids take 4 bytes each: with section 1 at offset 256, the third cubemap's id is at
            // 256 + 4 * 2 = 264.
            const uint64_t offset = header.sections[k].offset + 4 * i;
            // Eight bytes must remain from this offset on, four beyond the id itself, so a scene
            // file that ends right after an id is refused.
            if (offset + 8 > sceneResource.data.size()) {
                resources.clear();
                return loaderFail(error, kWriter, "the scene file ends before the placeholder of resource %u",
                                ids[k][i]);
            }
            sceneResource.dependencies.push_back(
                {static_cast<uint32_t>(offset), static_cast<int32_t>(ids[k][i])});
        }
    }
    // The scene goes last, after the resources it depends on.
    resources.push_back(std::move(sceneResource));
    return true;
}

} // namespace mw
