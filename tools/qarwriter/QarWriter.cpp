/*
 * Turns a scene held in memory into the bytes of a scene file and proves them by reading them
 * back. writeQar checks cubemap image counts and names, completes a copy of the scene, writes each
 * section into its own byte vector through a ByteSink, and joins the non-empty ones behind the
 * section table. Record headers go out ahead of their payloads, so completion has to set every
 * count and block size before writing starts. A refused scene leaves the output vector empty.
 */
#include "tools/qarwriter/QarWriter.h"

#include "src/loader/LoaderLog.h"
#include "src/loader/qar/QarMemoryStream.h"
#include "src/loader/qar/QarReader.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <type_traits>

namespace mw {

namespace {

// Appends raw bytes to a vector it does not own, so the vector has to outlive the sink. Several
// sinks may follow one another on the same vector, since the write position is simply its end.
class ByteSink {
public:
    explicit ByteSink(std::vector<uint8_t>& out) : out_(out) {}

    // Copies the object's memory as it stands, so the file gets the byte order and struct layout
    // of the machine that runs the writer.
    template <class T> void put(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        putBytes(&value, sizeof(T));
    }
    template <class T> void putList(const std::vector<T>& values) {
        static_assert(std::is_trivially_copyable_v<T>);
        putBytes(values.data(), values.size() * sizeof(T));
    }
    void putBytes(const void* data, size_t size) {
        // An empty vector may hand over a null data pointer, so nothing is computed from it when
        // there are no bytes.
        if (size != 0) {
            const auto* bytes = static_cast<const uint8_t*>(data);
            out_.insert(out_.end(), bytes, bytes + size);
        }
    }
    // Alignment is counted from the start of the vector, not from the current record. It must not
    // be 0. With 10 bytes in the vector, padTo(4) adds two zeros.
    void padTo(uint64_t alignment) {
        while (out_.size() % alignment != 0) {
            out_.push_back(0);
        }
    }

private:
    std::vector<uint8_t>& out_;
};

uint32_t u32(uint64_t value) {
    return static_cast<uint32_t>(value);
}

// Rounds up to a multiple of 4: 5 becomes 8, while 8 stays 8.
uint64_t padded4(uint64_t size) {
    return (size + 3) & ~uint64_t(3);
}

constexpr char kWriter[] = "Scene writer";

// Derives mipCount and blockSize from the images in levels. For a cubemap, levels holds the images
// of all layers, so 12 images with a layerCount of 2 give 6 mips; a layerCount of 0 counts as one
// layer. The division drops a remainder, which is why writeQar checks divisibility first.
void completeTexture(QarTexture& t, bool cubemap) {
    TextureBlockHeader& h = t.header;
    const uint64_t layers = h.layerCount == 0 ? 1 : h.layerCount;
    h.mipCount = u32(cubemap ? t.levels.size() / layers : t.levels.size());
    uint64_t data = 0;
    for (const auto& level : t.levels) {
        data += level.size();
    }
    // One 4-byte length per image precedes the image data, and the padding is part of the block
    // size. This sum has to match what writeTextures emits.
    h.blockSize = u32(padded4(sizeof(TextureBlockHeader) + 4 * t.levels.size() + data));
}

// Writes each record as header, all image lengths, then all image data. Textures and cubemaps
// share this layout and differ only in how mipCount was derived.
void writeTextures(ByteSink& sink, const std::vector<QarTexture>& textures) {
    for (const QarTexture& t : textures) {
        sink.put(t.header);
        for (const auto& level : t.levels) {
            sink.put(u32(level.size()));
        }
        for (const auto& level : t.levels) {
            sink.putList(level);
        }
        // The images may end at any byte. Padding here makes the record as long as its blockSize
        // says and starts the next one at a multiple of 4.
        sink.padTo(4);
    }
}

} // namespace

// Searches from the front, so a name that is present twice yields its first index. New names go to
// the end, which keeps indices handed out earlier valid.
uint32_t qarAddName(QarScene& scene, std::string_view name) {
    for (size_t i = 0; i < scene.names.size(); ++i) {
        if (scene.names[i] == name) {
            return u32(i);
        }
    }
    scene.names.emplace_back(name);
    return u32(scene.names.size() - 1);
}

// Overwrites the derived fields whatever they held before, so callers need to fill in only the
// lists. Running it again on an unchanged scene changes nothing.
void completeQarScene(QarScene& s) {
    for (QarTexture& t : s.textures) {
        completeTexture(t, false);
    }
    for (QarTexture& t : s.cubemaps) {
        completeTexture(t, true);
    }
    for (QarShader& sh : s.shaders) {
        sh.header.codeSize = u32(4 * sh.code.size());
        sh.header.blockSize = u32(sizeof(ShaderBlockHeader) + sh.header.codeSize);
    }
    for (QarVertexLayout& l : s.vertexLayouts) {
        l.head.attributeCount = u32(l.formats.size());
        l.head.blockSize = u32(sizeof(VertexDescriptorBlock) + 4 * l.formats.size());
    }
    for (QarMesh& m : s.meshes) {
        m.header.vertexWordCount = u32(m.vertexWords.size());
        m.header.indexCount = u32(m.indices.size());
        m.header.blockSize = u32(sizeof(MeshDataBlock) + 4 * (m.vertexWords.size() + m.indices.size()));
    }
    for (QarMaterialDescriptor& d : s.materialDescriptors) {
        uint64_t size = sizeof(MaterialDescriptorBlock) + sizeof(ShaderStageEntry) * d.stages.size();
        // Each binding's blockSize is set before it is added to size, because the descriptor's own
        // block size covers its stages and its bindings together with their extras.
        for (QarMaterialBinding& b : d.bindings) {
            b.block.extraCount = u32(b.extra.size());
            b.block.blockSize =
                u32(sizeof(MaterialBindingBlock) + sizeof(MaterialBindingExtra) * b.extra.size());
            size += b.block.blockSize;
        }
        d.head.shaderCount = u32(d.stages.size());
        d.head.bindingCount = u32(d.bindings.size());
        d.head.blockSize = u32(size);
    }
    for (QarUniformData& u : s.uniformData) {
        u.head.wordCount = u32(u.words.size());
        u.head.blockSize = u32(sizeof(UniformDataBlock) + 4 * u.words.size());
    }
    for (QarMaterial& m : s.materials) {
        m.head.bindingRefCount = u32(m.uniformDataIndices.size());
        m.head.blockSize = u32(sizeof(MaterialDataBlock) + 4 * m.uniformDataIndices.size());
    }
    for (SamplerBlock& b : s.samplers) {
        b.blockSize = sizeof(SamplerBlock);
    }
    for (MaterialExtraDataBlock& x : s.materialExtras) {
        x.blockSize = sizeof(MaterialExtraDataBlock);
    }
    for (QarNode& n : s.nodes) {
        n.block.materialCount = u32(n.materialIndices.size());
        n.block.childCount = u32(n.childIndices.size());
        // The mesh index is written only for nodes with materials. Without them any other value
        // would be lost in the file, and the scene read back would differ from this one.
        if (n.materialIndices.empty()) {
            n.meshIndex = kQarNoIndex;
        }
        // The leading 4 bytes are the mesh index, which shares the condition of the material list.
        // A node with 2 materials and 3 children adds 12 + 12 = 24 bytes to its NodeBlock.
        const uint64_t materialBytes = n.materialIndices.empty() ? 0 : 4 + 4 * n.materialIndices.size();
        n.block.blockSize = u32(sizeof(NodeBlock) + materialBytes + 4 * n.childIndices.size());
    }
    // Only 0 means "derive it". A count set by the caller is kept, even if it differs from the
    // number of nodes.
    if (s.treeNodeCount == 0) {
        s.treeNodeCount = u32(s.nodes.size());
    }
    for (CameraBlock& c : s.cameras) {
        c.blockSize = sizeof(CameraBlock);
    }
    for (LightBlock& l : s.lights) {
        l.blockSize = sizeof(LightBlock);
    }
    for (QarTimelineFrame& f : s.timeline) {
        for (TimelineEventBlock& e : f.events) {
            e.blockSize = sizeof(TimelineEventBlock);
        }
        f.head.eventCount = u32(f.events.size());
        f.head.blockSize = u32(sizeof(TimelineFrameBlock) + sizeof(TimelineEventBlock) * f.events.size());
    }
    // Only counts are set here: the animation heads get no block size, so these counts are what
    // tells where one key or event list ends and the next begins.
    if (s.animations) {
        QarAnimations& a = *s.animations;
        a.head.channelCount = static_cast<int32_t>(a.channels.size());
        a.head.frameCount = static_cast<int32_t>(a.frames.size());
        for (QarAnimationChannel& c : a.channels) {
            c.head.translationKeyCount = static_cast<int32_t>(c.translationKeys.size());
            c.head.rotationKeyCount = static_cast<int32_t>(c.rotationKeys.size());
            c.head.scaleKeyCount = static_cast<int32_t>(c.scaleKeys.size());
        }
        for (QarAnimationFrame& f : a.frames) {
            f.head.eventCount = static_cast<int32_t>(f.events.size());
        }
    }
}

bool writeQar(const QarScene& input, std::vector<uint8_t>& bytes, std::string* error) {
    bytes.clear();

    // What completion cannot make consistent, and what the reader cannot see.
    for (size_t i = 0; i < input.cubemaps.size(); ++i) {
        // With 7 images and 2 layers, mipCount would come out as 3 and account for only 6 of the
        // images.
        const QarTexture& t = input.cubemaps[i];
        const size_t layers = t.header.layerCount == 0 ? 1 : t.header.layerCount;
        if (t.levels.size() % layers != 0) {
            return loaderFail(error, kWriter, "cubemap %zu has %zu images, not a whole number of mips of %zu layers", i,
                            t.levels.size(), layers);
        }
    }
    // Maps each name to the first node that uses it, so the message can give both indices. Nodes
    // with an empty name are skipped, and any number of them may exist.
    std::map<std::string, size_t> nodeNames;
    for (size_t i = 0; i < input.nodes.size(); ++i) {
        const std::string& name = input.name(input.nodes[i].block.nameIndex);
        if (name.empty()) {
            continue;
        }
        const auto [it, added] = nodeNames.emplace(name, i);
        if (!added) {
            return loaderFail(error, kWriter, "nodes %zu and %zu share the name \"%s\"; node names must be unique",
                            it->second, i, name.c_str());
        }
    }
    for (size_t i = 0; i < input.names.size(); ++i) {
        if (input.names[i].size() > kQarMaxNameLength) {
            return loaderFail(error, kWriter, "name %zu has %zu bytes, more than %u", i, input.names[i].size(),
                            kQarMaxNameLength);
        }
    }

    // The caller's scene stays as it was. The completed copy is also what the read-back is
    // compared with, since the input's own counts may be stale.
    QarScene scene = input;
    completeQarScene(scene);

    std::array<std::vector<uint8_t>, kQarSectionCount> sections;
    // The section's enum value is its index in the array and in the header's table. A vector that
    // nobody writes to stays empty and gets no place in the file.
    auto sinkFor = [&](QarSection s) { return ByteSink(sections[static_cast<uint32_t>(s)]); };

    {
        ByteSink sink = sinkFor(QarSection::Textures);
        writeTextures(sink, scene.textures);
    }
    {
        ByteSink sink = sinkFor(QarSection::Cubemaps);
        writeTextures(sink, scene.cubemaps);
    }
    {
        ByteSink sink = sinkFor(QarSection::Shaders);
        for (const QarShader& sh : scene.shaders) {
            sink.put(sh.header);
            sink.putList(sh.code);
        }
    }
    {
        ByteSink sink = sinkFor(QarSection::VertexLayouts);
        for (const QarVertexLayout& l : scene.vertexLayouts) {
            sink.put(l.head);
            sink.putList(l.formats);
        }
    }
    {
        ByteSink sink = sinkFor(QarSection::Meshes);
        for (const QarMesh& m : scene.meshes) {
            sink.put(m.header);
            sink.putList(m.vertexWords);
            sink.putList(m.indices);
        }
    }
    {
        ByteSink sink = sinkFor(QarSection::MaterialDescriptors);
        for (const QarMaterialDescriptor& d : scene.materialDescriptors) {
            sink.put(d.head);
            sink.putList(d.stages);
            for (const QarMaterialBinding& b : d.bindings) {
                sink.put(b.block);
                sink.putList(b.extra);
            }
        }
    }
    {
        ByteSink sink = sinkFor(QarSection::UniformData);
        for (const QarUniformData& u : scene.uniformData) {
            sink.put(u.head);
            sink.putList(u.words);
        }
    }
    {
        ByteSink sink = sinkFor(QarSection::Materials);
        for (const QarMaterial& m : scene.materials) {
            sink.put(m.head);
            sink.putList(m.uniformDataIndices);
        }
    }
    // These records have a fixed size and no payload, so the whole list goes out in one piece.
    sinkFor(QarSection::Samplers).putList(scene.samplers);
    sinkFor(QarSection::MaterialExtras).putList(scene.materialExtras);
    // The node section opens with the tree node count. Without nodes even that word is left out,
    // because it alone would make the section non-empty.
    if (!scene.nodes.empty()) {
        ByteSink sink = sinkFor(QarSection::Nodes);
        sink.put(scene.treeNodeCount);
        for (const QarNode& n : scene.nodes) {
            sink.put(n.block);
            if (!n.materialIndices.empty()) {
                sink.put(n.meshIndex);
                sink.putList(n.materialIndices);
            }
            sink.putList(n.childIndices);
        }
    }
    sinkFor(QarSection::Cameras).putList(scene.cameras);
    sinkFor(QarSection::Lights).putList(scene.lights);
    {
        ByteSink sink = sinkFor(QarSection::Timeline);
        for (const QarTimelineFrame& f : scene.timeline) {
            sink.put(f.head);
            sink.putList(f.events);
        }
    }
    if (scene.animations) {
        ByteSink sink = sinkFor(QarSection::Animations);
        const QarAnimations& a = *scene.animations;
        sink.put(a.head);
        for (const QarAnimationChannel& c : a.channels) {
            sink.put(c.head);
            sink.putList(c.translationKeys);
            sink.putList(c.rotationKeys);
            sink.putList(c.scaleKeys);
        }
        for (const QarAnimationFrame& f : a.frames) {
            sink.put(f.head);
            sink.putList(f.events);
        }
    }
    {
        ByteSink sink = sinkFor(QarSection::Names);
        for (const std::string& name : scene.names) {
            sink.put(u32(name.size()));
            sink.putBytes(name.data(), name.size());
        }
    }

    // Positions are worked out before anything is written, because the table stands at the front
    // of the file. Empty sections keep their default entry.
    SceneSectionTable header;
    header.flag = scene.flag;
    uint64_t total = sizeof(SceneSectionTable);
    for (uint32_t k = 0; k < kQarSectionCount; ++k) {
        if (sections[k].empty()) {
            continue;
        }
        // Rounds up to the next aligned position. With an alignment of 16, a section after byte
        // 277 starts at 288.
        total = (total + kQarSectionAlignment - 1) / kQarSectionAlignment * kQarSectionAlignment;
        header.sections[k] = {total, sections[k].size()};
        total += sections[k].size();
    }
    bytes.reserve(total);
    ByteSink out(bytes);
    out.put(header);
    // Has to visit the same sections in the same order as the loop above, with the same alignment,
    // or the positions in the table would be wrong. Padding counts from the start of bytes, which
    // was cleared on entry, so it matches file positions.
    for (uint32_t k = 0; k < kQarSectionCount; ++k) {
        if (!sections[k].empty()) {
            out.padTo(kQarSectionAlignment);
            out.putList(sections[k]);
        }
    }

    // Read the bytes back the way the engine will.
    QarMemoryStream stream(bytes.data(), bytes.size());
    // The stream was given a pointer into bytes, so bytes is cleared only once reading is over.
    QarReader reader(stream);
    QarScene back;
    if (!reader.readScene(back)) {
        const std::string reason = reader.error();
        bytes.clear();
        return loaderFail(error, kWriter, "the scene would be refused by the reader: %s", reason.c_str());
    }
    // Catches a scene that the reader accepts but that lost or changed something on the way
    // through the file.
    if (!(back == scene)) {
        bytes.clear();
        return loaderFail(error, kWriter, "the written file does not read back as the scene that was written");
    }
    return true;
}

// A scene that writeQar refuses never reaches the file system, so a file already at the path is
// left alone.
bool writeQarFile(const QarScene& scene, const std::string& path, std::string* error) {
    std::vector<uint8_t> bytes;
    return writeQar(scene, bytes, error) && writeBytesFile(bytes, path, error);
}

bool writeBytesFile(const std::vector<uint8_t>& bytes, const std::string& path, std::string* error) {
    // Opening with "wb" empties a file that already exists, so its old content is gone even if the
    // write then fails.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return loaderFail(error, kWriter, "cannot create %s: %s", path.c_str(), std::strerror(errno));
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Buffered data may reach the disk only at closing, so a full disk can first show up here. The
    // file is closed after a short write too, before it is removed.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        std::remove(path.c_str());
        return loaderFail(error, kWriter, "writing %s failed", path.c_str());
    }
    return true;
}

} // namespace mw
