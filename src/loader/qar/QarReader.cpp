/*
 * Reads a sectioned scene file from a seekable stream into vectors of records and rejects sizes,
 * counts and indices that do not fit. readHeader has to succeed before the section readers, which
 * take their ranges from header_; readTextureRecord instead treats the whole stream as one record.
 * Most sections pass through walkSizedRecords, which hands a lambda the position and size of one
 * record after another. Texels, shader code and mesh data stay behind as file ranges for readData
 * and readMeshData. readAll runs the section readers and then checkReferences, and readScene also
 * loads the bulk data.
 */
#include "src/loader/qar/QarReader.h"

#include "src/loader/LoaderLog.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace mw {

namespace {

using ull = unsigned long long;

constexpr uint32_t sectionNumber(QarSection s) {
    return static_cast<uint32_t>(s);
}

// The stages of which the graphics layer makes pipelines: geometry shaders are not among them.
bool isDrawnShaderStage(uint32_t stage) {
    // The stage must be exactly one of these values. A combination such as 3 (vertex and fragment)
    // ends in the default case and is refused.
    switch (stage) {
    case ShaderBlockHeader::Vertex:
    case ShaderBlockHeader::Fragment:
    case ShaderBlockHeader::Compute:
    case ShaderBlockHeader::TessControl:
    case ShaderBlockHeader::TessEvaluation:
        return true;
    default:
        return false;
    }
}

// Why a binding block's kind, stage mask or access is none the engine knows, or null when all are known.
const char* badBindingField(const MaterialBindingBlock& b) {
    if (b.kind < 1 || b.kind > 7) {
        return "its kind is not 1 to 7 (textures 1 and 2, cubemap 3, uniform buffers 4 and 5, storage buffer 6, "
               "storage image 7)";
    }
    constexpr uint32_t kDrawnStageBits = 0x1F; // vertex, fragment, compute, tess control, tess evaluation
    // Clearing the five known bits leaves the unknown ones. 0x03 (vertex and fragment) passes,
    // while 0x21 is refused for bit 5 although its bit 0 is known.
    if (b.stageMask == 0 || (b.stageMask & ~kDrawnStageBits) != 0) {
        return "its stageMask names no stage, or a stage the engine makes no pipelines of (bits 0 to 4)";
    }
    if (b.access > 2) {
        return "its access is not 0 (read), 1 (write) or 2 (read-write)";
    }
    return nullptr;
}

// Formats into a fixed buffer, so a message longer than 1023 characters is cut rather than
// overflowing. It consumes args, and the caller still has to call va_end.
std::string vformat(const char* format, va_list args) {
    char text[1024];
    vsnprintf(text, sizeof(text), format, args);
    return text;
}

} // namespace

// Returns a reference into names, valid only while that vector is unchanged. An index past the
// table gives a shared empty string, so a caller may pass an index that means "no name" without
// testing it first.
const std::string& QarSceneCommon::name(uint32_t index) const {
    static const std::string empty;
    return index < names.size() ? names[index] : empty;
}

// Measures the stream by seeking to its end and back. The stream is used again by later reads, so
// it has to outlive the reader. A stream that cannot seek makes the constructor return early, and
// the failure is reported when readHeader or readTextureRecord tests streamUsable_.
QarReader::QarReader(std::istream& stream) : stream_(stream) {
    if (!stream_.good()) {
        return;
    }
    stream_.seekg(0, std::ios_base::end);
    // tellg gives -1 on a stream in a failed state, which the sign test below catches before the
    // value is turned into an unsigned size.
    const std::streamoff end = stream_.tellg();
    stream_.clear();
    if (end < 0) {
        return;
    }
    stream_.seekg(0, std::ios_base::beg);
    fileSize_ = static_cast<uint64_t>(end);
    // Set only once the size is known and the rewind has worked. The state is tested before
    // clear() wipes it.
    streamUsable_ = static_cast<bool>(stream_);
    stream_.clear();
}

// Formats and logs a message and returns false, so that callers can write "return fail(...)".
// Later errors are logged too, but error_ keeps the first one, which is the closest to the cause.
bool QarReader::fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = "Scene file: " + vformat(format, args);
    va_end(args);
    // The finished text goes through "%s" so that a percent sign inside it is not taken as a
    // format directive.
    loaderLog(mwCommon::Logger::Error, "%s", text.c_str());
    if (error_.empty()) {
        error_ = text;
    }
    return false;
}

// Adds the section number, the section name and the record's index to a message. The detail is
// formatted on its own first, because fail has a variable argument list of its own and cannot be
// given this one.
bool QarReader::failRecord(QarSection s, uint64_t record, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string detail = vformat(format, args);
    va_end(args);
    return fail("section %u (%s), record %llu: %s", sectionNumber(s), qarSectionInfo(s).name, ull(record),
                detail.c_str());
}

// The one place that reads from the stream after construction. It uses absolute offsets, so the
// readers do not depend on where an earlier read left the stream. The destination must have room
// for size bytes.
bool QarReader::readAt(uint64_t offset, void* destination, uint64_t size) {
    // Compares with the remaining bytes instead of adding offset and size, as the sum could wrap.
    // With a 100-byte file, offset 90 and a size of 2^64 - 1 add up to 89 after wrapping, yet the
    // size is clearly above the 10 bytes left.
    if (offset > fileSize_ || size > fileSize_ - offset) {
        return fail("a read of %llu bytes at offset %llu runs past the end of the file (%llu bytes)",
                    ull(size), ull(offset), ull(fileSize_));
    }
    // Callers pass data() of empty vectors, which may be null, so a read of nothing ends before
    // the stream is touched. The offset has been checked by then.
    if (size == 0) {
        return true;
    }
    // seekg does nothing while failbit is set, so state left by earlier use is cleared first.
    stream_.clear();
    stream_.seekg(static_cast<std::streamoff>(offset), std::ios_base::beg);
    stream_.read(static_cast<char*>(destination), static_cast<std::streamsize>(size));
    if (!stream_ || static_cast<uint64_t>(stream_.gcount()) != size) {
        stream_.clear();
        return fail("reading %llu bytes at offset %llu failed", ull(size), ull(offset));
    }
    return true;
}

// Guards the section readers. readHeader empties header_ when it starts, so without this test a
// reader called after a failed header would take its range from an empty table.
bool QarReader::ready() {
    if (!headerRead_) {
        return fail("the header has not been read");
    }
    return true;
}

// Loads the section table and checks it before publishing it. header_ and headerRead_ are reset
// first and set last, so a failed call also withdraws the table of an earlier successful one.
bool QarReader::readHeader() {
    headerRead_ = false;
    header_ = {};
    if (!streamUsable_) {
        return fail("the stream cannot be read (the file did not open)");
    }
    if (fileSize_ < sizeof(SceneSectionTable)) {
        return fail("the file has %llu bytes, fewer than the %zu-byte header", ull(fileSize_),
                    sizeof(SceneSectionTable));
    }
    SceneSectionTable table;
    if (!readAt(0, &table, sizeof(table))) {
        return false;
    }
    for (uint32_t k = 0; k < kQarSectionCount; ++k) {
        const SceneSectionEntry& e = table.sections[k];
        // A section with bytes must lie wholly inside the file. The section readers rely on this
        // when they add offset and size, a sum that then cannot wrap. The offset of an empty
        // section is not looked at here.
        if (e.size != 0 && (e.offset > fileSize_ || e.size > fileSize_ - e.offset)) {
            return fail(
                "section %u (%s) at offset %llu with %llu bytes runs past the end of the file (%llu bytes)",
                k, kQarSections[k].name, ull(e.offset), ull(e.size), ull(fileSize_));
        }
    }
    header_ = table;
    headerRead_ = true;
    return true;
}

// Steps through a section whose records each start with their own byte size. parse gets the
// record's file position, its blockSize and its index, and returns false after reporting an error,
// which ends the walk. begin is separate from the section's offset because the node section has a
// count word before its records.
template <class Parse> bool QarReader::walkSizedRecords(QarSection s, uint64_t begin, Parse&& parse) {
    const SceneSectionEntry& e = header_[s];
    const uint64_t end = e.offset + e.size;
    const uint32_t fixed = qarSectionInfo(s).fixedSize;
    uint64_t index = 0;
    for (uint64_t pos = begin; pos < end; ++index) {
        const uint64_t left = end - pos;
        // The records have to fill the section to its last byte. In a 100-byte section with a
        // 16-byte head, blocks of 40 and 60 bytes end the walk, while blocks of 40 and 50 leave 10
        // bytes and fail here.
        if (left < fixed) {
            return failRecord(s, index,
                              "%llu bytes are left in the section, too few for the %u-byte record head",
                              ull(left), fixed);
        }
        uint32_t blockSize = 0;
        if (!readAt(pos, &blockSize, sizeof(blockSize))) {
            return false;
        }
        // A blockSize below the head would let a parser read into the next record, and a blockSize
        // of 0 would keep the walk in place forever.
        if (blockSize < fixed) {
            return failRecord(s, index, "blockSize %u is smaller than the %u-byte record head", blockSize,
                              fixed);
        }
        if (blockSize > left) {
            return failRecord(s, index, "blockSize %u runs past the end of the section (%llu bytes left)",
                              blockSize, ull(left));
        }
        if (!parse(pos, blockSize, index)) {
            return false;
        }
        // Advances by the stated size, not by what parse has read, so bytes at the end of a block
        // that its parser does not use are skipped.
        pos += blockSize;
    }
    return true;
}

// Reads a section of equally sized records in one go, straight into the vector, then checks the
// size word of each. Record therefore has to be a plain struct with the same layout as in the
// file.
template <class Record> bool QarReader::readFixedRecords(QarSection s, std::vector<Record>& records) {
    records.clear();
    if (!ready()) {
        return false;
    }
    const SceneSectionEntry& e = header_[s];
    // Bytes left over after the last whole record would otherwise be dropped silently by the
    // division below.
    if (e.size % sizeof(Record) != 0) {
        return fail("section %u (%s) has %llu bytes, not a whole number of %zu-byte records",
                    sectionNumber(s), qarSectionInfo(s).name, ull(e.size), sizeof(Record));
    }
    records.resize(e.size / sizeof(Record));
    if (!readAt(e.offset, records.data(), e.size)) {
        records.clear();
        return false;
    }
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].blockSize != sizeof(Record)) {
            // Copied out because clear() destroys the record before the message is built.
            const uint32_t blockSize = records[i].blockSize;
            records.clear();
            return failRecord(s, i, "blockSize %u, this section's records have exactly %zu bytes", blockSize,
                              sizeof(Record));
        }
    }
    return true;
}

// Loads the whole section, then cuts it into names. A record is a 32-bit length followed by that
// many characters, with no padding and no terminator needed. The order is kept, since a name's
// place in the vector is the nameIndex other records use.
bool QarReader::readNames(std::vector<std::string>& names) {
    names.clear();
    if (!ready()) {
        return false;
    }
    const SceneSectionEntry& e = header_[QarSection::Names];
    std::vector<uint8_t> bytes(e.size);
    if (!readAt(e.offset, bytes.data(), e.size)) {
        return false;
    }
    uint64_t pos = 0;
    for (uint64_t index = 0; pos < bytes.size(); ++index) {
        const uint64_t left = bytes.size() - pos;
        if (left < sizeof(uint32_t)) {
            names.clear();
            return failRecord(QarSection::Names, index, "%llu bytes are left, too few for the length word",
                              ull(left));
        }
        uint32_t length = 0;
        // Names have arbitrary lengths, so a length word may lie at an unaligned address; memcpy
        // reads it where a pointer cast might not.
        std::memcpy(&length, bytes.data() + pos, sizeof(length));
        if (length > kQarMaxNameLength) {
            names.clear();
            return failRecord(QarSection::Names, index, "length %u is above the %u-byte limit of a name",
                              length, kQarMaxNameLength);
        }
        // left is at least 4 at this point, so the subtraction cannot wrap. With 12 bytes left, a
        // length of 8 fits exactly and 9 is refused.
        if (length > left - sizeof(uint32_t)) {
            names.clear();
            return failRecord(QarSection::Names, index, "length %u runs past the end of the section", length);
        }
        names.emplace_back(reinterpret_cast<const char*>(bytes.data() + pos + sizeof(uint32_t)), length);
        // A name of 5 characters takes 9 bytes, so the next length word follows 9 bytes further
        // on.
        pos += sizeof(uint32_t) + length;
    }
    return true;
}

// Checks one texture record and turns its list of level sizes into file ranges, without reading
// any texels. The layout is the header, one 32-bit size per level and layer, then the data in the
// same order. After a failure the record may be partly filled, so callers discard it.
bool QarReader::parseTextureRecord(QarSection section, uint64_t pos, uint32_t blockSize, uint64_t index,
                                   QarTextureRecord& record) {
    const bool cubemaps = section == QarSection::Cubemaps;
    record = {};
    TextureBlockHeader& h = record.header;
    if (!readAt(pos, &h, sizeof(h))) {
        return false;
    }
    // A layerCount of 0 counts as a single layer. The header keeps the 0, so code using it later
    // has to apply the same rule.
    const uint32_t layers = h.layerCount == 0 ? 1 : h.layerCount;
    if (!cubemaps && layers > 1) {
        return failRecord(section, index, "layerCount %u; textures of this section have one layer",
                          h.layerCount);
    }
    if (h.type > TextureBlockHeader::kTypeCube) {
        return failRecord(section, index, "type %u; types 0 to 6 exist", h.type);
    }
    // Together with the one-layer rule above, this keeps cube textures out of the Textures
    // section: there layers is 1, never 6.
    if (h.type == TextureBlockHeader::kTypeCube && (layers != 6 || h.depth != 1)) {
        return failRecord(section, index, "a cube texture needs 6 layers of depth 1, not %u of depth %u",
                          layers, h.depth);
    }
    // The faces of a cube are squares.
    if (h.type == TextureBlockHeader::kTypeCube && h.width != h.height) {
        return failRecord(section, index, "a cube texture of %ux%u texels; its faces must be square", h.width,
                          h.height);
    }
    // Has to come before the mip limit, as an extent of zero would give a largest side without any
    // level.
    if (h.width == 0 || h.height == 0 || h.depth == 0) {
        return failRecord(section, index, "extent %ux%ux%u is empty", h.width, h.height, h.depth);
    }
    const uint32_t largest = std::max({h.width, h.height, cubemaps ? 1u : h.depth});
    // The bit width of the largest side is the length of a chain that halves down to 1. A 256x64
    // texture has a largest side of 256, bit width 9, and so at most 9 levels (256, 128, ... 1).
    // In the Cubemaps section the depth is left out.
    const uint32_t maxMips = static_cast<uint32_t>(std::bit_width(largest));
    if (h.mipCount == 0 || h.mipCount > kQarMaxMipCount || h.mipCount > maxMips) {
        return failRecord(section, index, "mipCount %u; a %ux%ux%u texture has 1 to %u levels", h.mipCount,
                          h.width, h.height, h.depth, maxMips);
    }
    QarTexelLayout layout;
    // The level sizes below can only be computed for a format with a known layout, so an unknown
    // format ends here. The layout itself is not needed any further.
    if (!qarTexelLayout(h.format, layout)) {
        return failRecord(section, index, "format %u has no known texel size", h.format);
    }
    const uint64_t levelCount = uint64_t(h.mipCount) * layers;
    // The data starts after the header and the size list. A cubemap with 3 mips and 6 layers has
    // 18 levels and a list of 72 bytes.
    const uint64_t listEnd = sizeof(TextureBlockHeader) + 4 * levelCount;
    // Tested before the vector is allocated, so a huge layerCount cannot ask for more entries than
    // the record could hold.
    if (listEnd > blockSize) {
        return failRecord(section, index, "%llu level sizes do not fit in blockSize %u", ull(levelCount),
                          blockSize);
    }
    std::vector<uint32_t> sizes(levelCount);
    if (!readAt(pos + sizeof(TextureBlockHeader), sizes.data(), 4 * levelCount)) {
        return false;
    }
    record.levels.reserve(levelCount);
    uint64_t dataPos = pos + listEnd;
    const uint64_t recordEnd = pos + blockSize;
    // Levels are stored mip by mip with all layers of a mip together, and record.levels keeps that
    // order. Code that looks up a level has to use m * layers + l, so with 6 layers mip 1 of layer
    // 2 is entry 8.
    for (uint32_t m = 0; m < h.mipCount; ++m) {
        const uint64_t depth = cubemaps ? 1 : (h.depth >> m);
        const uint64_t expected = qarLevelByteSize(h.format, h.width >> m, h.height >> m, depth);
        for (uint32_t l = 0; l < layers; ++l) {
            const uint32_t size = sizes[uint64_t(m) * layers + l];
            // The stored size must equal the computed one exactly, not just be large enough, so
            // later code can derive a level's size from the extent and format.
            if (size != expected) {
                return failRecord(section, index,
                                  "mip %u layer %u holds %u bytes; its extent and format %u need %llu", m, l,
                                  size, h.format, ull(expected));
            }
            // dataPos starts inside the record and moves only by sizes that passed this test, so
            // recordEnd - dataPos never wraps.
            if (size > recordEnd - dataPos) {
                return failRecord(section, index, "the data of mip %u layer %u runs past blockSize %u", m, l,
                                  blockSize);
            }
            record.levels.push_back({dataPos, size});
            dataPos += size;
        }
    }
    return true;
}

// Parses a stream that consists of a single texture record, with no section table in front of it.
// readHeader is not needed, and the section argument only selects the rules and the wording of
// errors.
bool QarReader::readTextureRecord(QarSection section, QarTextureRecord& record) {
    record = {};
    if (!streamUsable_) {
        return fail("the stream cannot be read");
    }
    if (section != QarSection::Textures && section != QarSection::Cubemaps) {
        return fail("section %u does not hold textures", sectionNumber(section));
    }
    const uint32_t fixed = qarSectionInfo(section).fixedSize;
    // The file size serves as the record's blockSize, which is a 32-bit value. A larger file would
    // be cut by the cast below.
    if (fileSize_ < fixed || fileSize_ > UINT32_MAX) {
        return failRecord(section, 0, "a texture record of %llu bytes; it needs %u to %u", ull(fileSize_),
                          fixed, UINT32_MAX);
    }
    if (!parseTextureRecord(section, 0, static_cast<uint32_t>(fileSize_), 0, record)) {
        record = {};
        return false;
    }
    return true;
}

// Collects the texture records of one of the two image sections. The result is either complete or
// empty, as records gathered before an error are dropped.
bool QarReader::readTextures(QarSection section, std::vector<QarTextureRecord>& textures) {
    textures.clear();
    if (!ready()) {
        return false;
    }
    if (section != QarSection::Textures && section != QarSection::Cubemaps) {
        return fail("section %u does not hold textures", sectionNumber(section));
    }
    const bool ok = walkSizedRecords(section, header_[section].offset,
                                     [&](uint64_t pos, uint32_t blockSize, uint64_t index) {
                                         QarTextureRecord record;
                                         if (!parseTextureRecord(section, pos, blockSize, index, record)) {
                                             return false;
                                         }
                                         textures.push_back(std::move(record));
                                         return true;
                                     });
    if (!ok) {
        textures.clear();
    }
    return ok;
}

// Reads an image or shader section in the form where it holds a bare array of 32-bit ids instead
// of records. Nothing in the bytes is tested to tell the two forms apart; readAll chooses by its
// packageForm argument.
bool QarReader::readResourceIds(QarSection section, std::vector<uint32_t>& ids) {
    ids.clear();
    if (!ready()) {
        return false;
    }
    // The other sections have no id form, so asking for one of them is an error of the caller and
    // not of the file.
    if (section != QarSection::Textures && section != QarSection::Cubemaps &&
        section != QarSection::Shaders) {
        return fail("section %u does not hold resource ids", sectionNumber(section));
    }
    const SceneSectionEntry& e = header_[section];
    if (e.size % sizeof(uint32_t) != 0) {
        return fail("section %u (%s) has %llu bytes, not a whole number of resource ids",
                    sectionNumber(section), qarSectionInfo(section).name, ull(e.size));
    }
    ids.resize(e.size / sizeof(uint32_t));
    if (!readAt(e.offset, ids.data(), e.size)) {
        ids.clear();
        return false;
    }
    return true;
}

// Collects shader headers and the file ranges of their code, which is read later through readData.
bool QarReader::readShaders(std::vector<QarShaderRecord>& shaders) {
    shaders.clear();
    if (!ready()) {
        return false;
    }
    const QarSection s = QarSection::Shaders;
    const bool ok =
        walkSizedRecords(s, header_[s].offset, [&](uint64_t pos, uint32_t blockSize, uint64_t index) {
            QarShaderRecord record;
            ShaderBlockHeader& h = record.header;
            if (!readAt(pos, &h, sizeof(h))) {
                return false;
            }
            if (h.codeFormat != ShaderBlockHeader::kCodeFormatSpirv) {
                return failRecord(s, index, "codeFormat %u; only SPIR-V (0) is supported", h.codeFormat);
            }
            // SPIR-V is a sequence of 32-bit words. readScene divides this size by 4 to get its
            // buffer length, so a remainder would make the read longer than the buffer.
            if (h.codeSize == 0 || h.codeSize % 4 != 0) {
                return failRecord(s, index, "codeSize %u is not a positive multiple of 4", h.codeSize);
            }
            // Added in 64 bits: in 32 bits a codeSize near the maximum would wrap to a small sum
            // and pass.
            if (sizeof(ShaderBlockHeader) + uint64_t(h.codeSize) > blockSize) {
                return failRecord(s, index, "codeSize %u runs past blockSize %u", h.codeSize, blockSize);
            }
            record.code = {pos + sizeof(ShaderBlockHeader), h.codeSize};
            shaders.push_back(record);
            return true;
        });
    if (!ok) {
        shaders.clear();
    }
    return ok;
}

// Reads vertex layouts, each a head followed by one 32-bit format per attribute. Their order
// matters, because a mesh refers to its layout by position.
bool QarReader::readVertexLayouts(std::vector<QarVertexLayout>& layouts) {
    layouts.clear();
    if (!ready()) {
        return false;
    }
    const QarSection s = QarSection::VertexLayouts;
    const bool ok =
        walkSizedRecords(s, header_[s].offset, [&](uint64_t pos, uint32_t blockSize, uint64_t index) {
            QarVertexLayout layout;
            if (!readAt(pos, &layout.head, sizeof(layout.head))) {
                return false;
            }
            const uint32_t n = layout.head.attributeCount;
            // The cap comes first because n is a 32-bit value that is multiplied by 4 below.
            if (n > kQarMaxVertexAttributes) {
                return failRecord(s, index, "attributeCount %u is above %u", n, kQarMaxVertexAttributes);
            }
            if (sizeof(VertexDescriptorBlock) + 4 * n > blockSize) {
                return failRecord(s, index, "%u attribute formats do not fit in blockSize %u", n, blockSize);
            }
            layout.formats.resize(n);
            if (!readAt(pos + sizeof(VertexDescriptorBlock), layout.formats.data(), 4 * n)) {
                return false;
            }
            // The call yields the index of the first unsuitable format, or n when there is none,
            // so a result below n also names the attribute for the message.
            if (const uint32_t a = qarFirstNonVertexFormat(layout.formats.data(), n); a != n) {
                return failRecord(s, index, "attribute %u has format %u, which no vertex attribute has", a,
                                  layout.formats[a]);
            }
            layouts.push_back(std::move(layout));
            return true;
        });
    if (!ok) {
        layouts.clear();
    }
    return ok;
}

// Records where the vertex and index data of each mesh lie. The stride and vertex count depend on
// the vertex layout, so they are filled in by checkReferences and not here.
bool QarReader::readMeshes(std::vector<QarMeshRecord>& meshes) {
    meshes.clear();
    if (!ready()) {
        return false;
    }
    const QarSection s = QarSection::Meshes;
    const bool ok =
        walkSizedRecords(s, header_[s].offset, [&](uint64_t pos, uint32_t blockSize, uint64_t index) {
            QarMeshRecord record;
            MeshDataBlock& h = record.header;
            if (!readAt(pos, &h, sizeof(h))) {
                return false;
            }
            // The counts are widened before multiplying, since 4 times a 32-bit count can exceed
            // 32 bits. 32 vertex words and 6 indices make 128 and 24 bytes.
            const uint64_t vertexBytes = 4 * uint64_t(h.vertexWordCount);
            const uint64_t indexBytes = 4 * uint64_t(h.indexCount);
            if (sizeof(MeshDataBlock) + vertexBytes + indexBytes > blockSize) {
                return failRecord(s, index, "%u vertex words and %u indices do not fit in blockSize %u",
                                  h.vertexWordCount, h.indexCount, blockSize);
            }
            // Meshes are drawn as triangle lists.
            if (h.indexCount % 3 != 0) {
                return failRecord(s, index, "indexCount %u is not a whole number of triangles", h.indexCount);
            }
            // The vertex words follow the header directly and the indices follow the vertex words,
            // with no gap between them.
            record.vertices = {pos + sizeof(MeshDataBlock), vertexBytes};
            record.indices = {record.vertices.offset + vertexBytes, indexBytes};
            meshes.push_back(record);
            return true;
        });
    if (!ok) {
        meshes.clear();
    }
    return ok;
}

// Reads material descriptors: a head, the shader stage entries, then the bindings, each followed
// directly by its own extra entries. A binding's position is known only after the extras of the
// one before it, so the bindings are read one at a time with a moving cursor.
bool QarReader::readMaterialDescriptors(std::vector<QarMaterialDescriptor>& descriptors) {
    descriptors.clear();
    if (!ready()) {
        return false;
    }
    const QarSection s = QarSection::MaterialDescriptors;
    const bool ok =
        walkSizedRecords(s, header_[s].offset, [&](uint64_t pos, uint32_t blockSize, uint64_t index) {
            QarMaterialDescriptor d;
            if (!readAt(pos, &d.head, sizeof(d.head))) {
                return false;
            }
            const uint64_t end = pos + blockSize;
            uint64_t at = pos + sizeof(MaterialDescriptorBlock);
            const uint64_t stageBytes = sizeof(ShaderStageEntry) * uint64_t(d.head.shaderCount);
            // Counts are compared with the bytes left in the block before any vector is sized by
            // them, here and in the steps that follow.
            if (stageBytes > end - at) {
                return failRecord(s, index, "%u shader stage entries do not fit in blockSize %u",
                                  d.head.shaderCount, blockSize);
            }
            d.stages.resize(d.head.shaderCount);
            if (!readAt(at, d.stages.data(), stageBytes)) {
                return false;
            }
            for (size_t k = 0; k < d.stages.size(); ++k) {
                if (!isDrawnShaderStage(d.stages[k].stage)) {
                    return failRecord(s, index,
                                      "stage entry %zu has stage %u; the engine makes pipelines of vertex (1), "
                                      "fragment (2), compute (4) and tessellation (8, 16) stages",
                                      k, d.stages[k].stage);
                }
            }
            at += stageBytes;
            // An early test with the least space the bindings can take. It keeps a huge
            // bindingCount from sizing the vector below; the exact test follows in the loop.
            if (sizeof(MaterialBindingBlock) * uint64_t(d.head.bindingCount) > end - at) {
                return failRecord(s, index, "%u binding blocks do not fit in blockSize %u",
                                  d.head.bindingCount, blockSize);
            }
            d.bindings.resize(d.head.bindingCount);
            for (uint32_t b = 0; b < d.head.bindingCount; ++b) {
                QarMaterialBinding& binding = d.bindings[b];
                // Needed again for each binding, since the extras of earlier ones use up space
                // that the test before the loop did not count.
                if (sizeof(MaterialBindingBlock) > end - at) {
                    return failRecord(s, index, "binding %u runs past blockSize %u", b, blockSize);
                }
                if (!readAt(at, &binding.block, sizeof(binding.block))) {
                    return false;
                }
                at += sizeof(MaterialBindingBlock);
                if (binding.block.setIndex > kQarMaxSetIndex) {
                    return failRecord(s, index, "binding %u has setIndex %u; sets 0 to %u exist", b,
                                      binding.block.setIndex, kQarMaxSetIndex);
                }
                // Runs once the block has been read and before its extras, so an unknown kind,
                // stage or access stops the record early. The returned text becomes the end of the
                // message.
                if (const char* bad = badBindingField(binding.block); bad != nullptr) {
                    return failRecord(s, index, "binding %u (binding %u of set %u): %s", b, binding.block.binding,
                                      binding.block.setIndex, bad);
                }
                const uint64_t extraBytes = sizeof(MaterialBindingExtra) * uint64_t(binding.block.extraCount);
                if (extraBytes > end - at) {
                    return failRecord(s, index, "binding %u: %u extra entries run past blockSize %u", b,
                                      binding.block.extraCount, blockSize);
                }
                binding.extra.resize(binding.block.extraCount);
                if (!readAt(at, binding.extra.data(), extraBytes)) {
                    return false;
                }
                at += extraBytes;
            }
            descriptors.push_back(std::move(d));
            return true;
        });
    if (!ok) {
        descriptors.clear();
    }
    return ok;
}

// Reads the word lists that fill material bindings. What the words mean depends on the kind of the
// binding they belong to, so their content is checked later, in checkReferences.
bool QarReader::readUniformData(std::vector<QarUniformData>& uniformData) {
    uniformData.clear();
    if (!ready()) {
        return false;
    }
    const QarSection s = QarSection::UniformData;
    const bool ok =
        walkSizedRecords(s, header_[s].offset, [&](uint64_t pos, uint32_t blockSize, uint64_t index) {
            QarUniformData u;
            if (!readAt(pos, &u.head, sizeof(u.head))) {
                return false;
            }
            // The words may end before the block does. The walk then skips the remainder.
            if (sizeof(UniformDataBlock) + 4 * uint64_t(u.head.wordCount) > blockSize) {
                return failRecord(s, index, "%u words do not fit in blockSize %u", u.head.wordCount,
                                  blockSize);
            }
            u.words.resize(u.head.wordCount);
            if (!readAt(pos + sizeof(UniformDataBlock), u.words.data(), 4 * uint64_t(u.head.wordCount))) {
                return false;
            }
            uniformData.push_back(std::move(u));
            return true;
        });
    if (!ok) {
        uniformData.clear();
    }
    return ok;
}

// Reads materials: a head that selects a descriptor and a set, and a list of indices into the
// uniform data records. Whether those indices exist and belong to that set is left to
// checkReferences, when all sections are loaded.
bool QarReader::readMaterials(std::vector<QarMaterial>& materials) {
    materials.clear();
    if (!ready()) {
        return false;
    }
    const QarSection s = QarSection::Materials;
    const bool ok =
        walkSizedRecords(s, header_[s].offset, [&](uint64_t pos, uint32_t blockSize, uint64_t index) {
            QarMaterial m;
            if (!readAt(pos, &m.head, sizeof(m.head))) {
                return false;
            }
            if (m.head.setIndex > kQarMaxSetIndex) {
                return failRecord(s, index, "setIndex %u; sets 0 to %u exist", m.head.setIndex,
                                  kQarMaxSetIndex);
            }
            // Each reference is one 32-bit index. 3 references need 12 bytes after the head.
            const uint64_t listBytes = 4 * uint64_t(m.head.bindingRefCount);
            if (sizeof(MaterialDataBlock) + listBytes > blockSize) {
                return failRecord(s, index, "%u binding references do not fit in blockSize %u",
                                  m.head.bindingRefCount, blockSize);
            }
            m.uniformDataIndices.resize(m.head.bindingRefCount);
            if (!readAt(pos + sizeof(MaterialDataBlock), m.uniformDataIndices.data(), listBytes)) {
                return false;
            }
            materials.push_back(std::move(m));
            return true;
        });
    if (!ok) {
        materials.clear();
    }
    return ok;
}

// Reads the samplers. A sampler has no variable part, so the lambda ignores blockSize, which the
// walk has already compared with the section's record size.
bool QarReader::readSamplers(std::vector<SamplerBlock>& samplers) {
    samplers.clear();
    if (!ready()) {
        return false;
    }
    const QarSection s = QarSection::Samplers;
    const bool ok = walkSizedRecords(s, header_[s].offset, [&](uint64_t pos, uint32_t, uint64_t) {
        SamplerBlock block;
        if (!readAt(pos, &block, sizeof(block))) {
            return false;
        }
        samplers.push_back(block);
        return true;
    });
    if (!ok) {
        samplers.clear();
    }
    return ok;
}

// Reads the extra material data, which is of fixed size like a sampler. The material and name
// indices in it are checked in checkReferences.
bool QarReader::readMaterialExtras(std::vector<MaterialExtraDataBlock>& extras) {
    extras.clear();
    if (!ready()) {
        return false;
    }
    const QarSection s = QarSection::MaterialExtras;
    const bool ok = walkSizedRecords(s, header_[s].offset, [&](uint64_t pos, uint32_t, uint64_t) {
        MaterialExtraDataBlock block;
        if (!readAt(pos, &block, sizeof(block))) {
            return false;
        }
        extras.push_back(block);
        return true;
    });
    if (!ok) {
        extras.clear();
    }
    return ok;
}

// Reads the node section, which starts with a count word that belongs to no record. treeNodeCount
// is not the number of records: it marks where the top-level nodes begin, and checkReferences
// compares it with the nodes found.
bool QarReader::readNodes(uint32_t& treeNodeCount, std::vector<QarNode>& nodes) {
    treeNodeCount = 0;
    nodes.clear();
    if (!ready()) {
        return false;
    }
    const QarSection s = QarSection::Nodes;
    const SceneSectionEntry& e = header_[s];
    // A scene without a node section is accepted and gives no nodes and a count of 0.
    if (e.size == 0) {
        return true;
    }
    if (e.size < sizeof(uint32_t)) {
        return fail("section 10 (node tree) has %llu bytes, too few for the node count", ull(e.size));
    }
    if (!readAt(e.offset, &treeNodeCount, sizeof(treeNodeCount))) {
        return false;
    }
    const bool ok = walkSizedRecords(
        s, e.offset + sizeof(uint32_t), [&](uint64_t pos, uint32_t blockSize, uint64_t index) {
            QarNode node;
            NodeBlock& b = node.block;
            if (!readAt(pos, &b, sizeof(b))) {
                return false;
            }
            // The mesh index is stored only for nodes with materials. 2 materials and 3 children
            // take 4 + 8 and 12 bytes, while a node with no materials goes straight to its
            // children and its meshIndex is not read.
            const uint64_t materialBytes = b.materialCount > 0 ? 4 + 4 * uint64_t(b.materialCount) : 0;
            const uint64_t childBytes = 4 * uint64_t(b.childCount);
            if (sizeof(NodeBlock) + materialBytes + childBytes > blockSize) {
                return failRecord(s, index, "%u materials and %u children do not fit in blockSize %u",
                                  b.materialCount, b.childCount, blockSize);
            }
            uint64_t at = pos + sizeof(NodeBlock);
            if (b.materialCount > 0) {
                if (!readAt(at, &node.meshIndex, 4)) {
                    return false;
                }
                node.materialIndices.resize(b.materialCount);
                // materialBytes includes the mesh index word, hence the 4 added to the position
                // and taken off the size.
                if (!readAt(at + 4, node.materialIndices.data(), materialBytes - 4)) {
                    return false;
                }
                at += materialBytes;
            }
            // With no materials the cursor still stands right after the node block, which is where
            // the child list then starts.
            node.childIndices.resize(b.childCount);
            if (!readAt(at, node.childIndices.data(), childBytes)) {
                return false;
            }
            nodes.push_back(std::move(node));
            return true;
        });
    if (!ok) {
        treeNodeCount = 0;
        nodes.clear();
    }
    return ok;
}

// Camera records have no variable part, so the section is read as one array. An empty section
// gives an empty vector.
bool QarReader::readCameras(std::vector<CameraBlock>& cameras) {
    return readFixedRecords(QarSection::Cameras, cameras);
}

// Works like readCameras. The node indices of both are checked in checkReferences.
bool QarReader::readLights(std::vector<LightBlock>& lights) {
    return readFixedRecords(QarSection::Lights, lights);
}

// Reads the timeline, one record per frame, with the frame's events stored directly after its
// head. Event types and targets are checked in checkReferences.
bool QarReader::readTimeline(std::vector<QarTimelineFrame>& frames) {
    frames.clear();
    if (!ready()) {
        return false;
    }
    const QarSection s = QarSection::Timeline;
    const bool ok =
        walkSizedRecords(s, header_[s].offset, [&](uint64_t pos, uint32_t blockSize, uint64_t index) {
            QarTimelineFrame frame;
            if (!readAt(pos, &frame.head, sizeof(frame.head))) {
                return false;
            }
            const uint64_t eventBytes = sizeof(TimelineEventBlock) * uint64_t(frame.head.eventCount);
            // Tested before the events vector is sized, so eventCount cannot ask for more events
            // than the block has room for.
            if (sizeof(TimelineFrameBlock) + eventBytes > blockSize) {
                return failRecord(s, index, "%u events do not fit in blockSize %u", frame.head.eventCount,
                                  blockSize);
            }
            frame.events.resize(frame.head.eventCount);
            if (!readAt(pos + sizeof(TimelineFrameBlock), frame.events.data(), eventBytes)) {
                return false;
            }
            frames.push_back(std::move(frame));
            return true;
        });
    if (!ok) {
        frames.clear();
    }
    return ok;
}

// Reads the single animation block of a scene. Its parts carry no sizes of their own, so it cannot
// use walkSizedRecords and follows a cursor from count to count instead. An empty section leaves
// the optional unset and still succeeds, so callers have to test it.
bool QarReader::readAnimations(std::optional<QarAnimations>& animations) {
    animations.reset();
    if (!ready()) {
        return false;
    }
    const QarSection s = QarSection::Animations;
    const SceneSectionEntry& e = header_[s];
    if (e.size == 0) {
        return true;
    }
    const uint64_t end = e.offset + e.size;
    uint64_t at = e.offset;
    // Reads `size` bytes at the cursor, which must stay inside the section.
    auto take = [&](void* destination, uint64_t size, const char* what, uint64_t record) {
        // at never passes end, because it moves only by sizes that went through this test; the
        // subtraction therefore cannot wrap.
        if (size > end - at) {
            return failRecord(s, record, "%s (%llu bytes) runs past the end of the section", what, ull(size));
        }
        if (!readAt(at, destination, size)) {
            return false;
        }
        at += size;
        return true;
    };
    // Filled locally and moved out at the very end, so a failure on the way leaves the caller's
    // optional unset.
    QarAnimations result;
    if (!take(&result.head, sizeof(result.head), "the head", 0)) {
        return false;
    }
    // The counts are signed in the file. A negative one would turn into an enormous number in the
    // unsigned casts below.
    if (result.head.channelCount < 0 || result.head.frameCount < 0) {
        return failRecord(s, 0, "channelCount %d and frameCount %d must not be negative",
                          result.head.channelCount, result.head.frameCount);
    }
    const uint64_t channelCount = uint64_t(result.head.channelCount);
    // Compares the least space the channels can take, their heads alone, so the vector is not
    // sized by a count the section cannot hold. The keys are tested channel by channel in the
    // loop.
    if (channelCount * sizeof(AnimationChannelBlock) > end - at) {
        return failRecord(s, 0, "%llu channels do not fit in the section", ull(channelCount));
    }
    result.channels.resize(channelCount);
    for (uint64_t c = 0; c < channelCount; ++c) {
        QarAnimationChannel& channel = result.channels[c];
        if (!take(&channel.head, sizeof(channel.head), "the channel head", c)) {
            return false;
        }
        const AnimationChannelBlock& h = channel.head;
        if (h.translationKeyCount < 0 || h.rotationKeyCount < 0 || h.scaleKeyCount < 0) {
            return failRecord(s, c, "channel key counts %d, %d, %d must not be negative",
                              h.translationKeyCount, h.rotationKeyCount, h.scaleKeyCount);
        }
        // The total of the three key lists is tested before any of them is resized, so an
        // oversized count is refused without allocating.
        const uint64_t keyBytes = sizeof(Keyframe3) * uint64_t(h.translationKeyCount) +
                                  sizeof(AnimationBlock::AnimationKeyframe4) * uint64_t(h.rotationKeyCount) +
                                  sizeof(Keyframe3) * uint64_t(h.scaleKeyCount);
        if (keyBytes > end - at) {
            return failRecord(s, c, "the channel's keys (%llu bytes) run past the end of the section",
                              ull(keyBytes));
        }
        channel.translationKeys.resize(h.translationKeyCount);
        channel.rotationKeys.resize(h.rotationKeyCount);
        channel.scaleKeys.resize(h.scaleKeyCount);
        // The order of these calls is the order in the file: translation, rotation, scale. Each
        // call moves the cursor for the next, so they cannot be swapped.
        if (!take(channel.translationKeys.data(), sizeof(Keyframe3) * channel.translationKeys.size(),
                  "translation keys", c) ||
            !take(channel.rotationKeys.data(),
                  sizeof(AnimationBlock::AnimationKeyframe4) * channel.rotationKeys.size(), "rotation keys",
                  c) ||
            !take(channel.scaleKeys.data(), sizeof(Keyframe3) * channel.scaleKeys.size(), "scale keys", c)) {
            return false;
        }
    }
    const uint64_t frameCount = uint64_t(result.head.frameCount);
    // Again only the heads are counted here; the events between them are tested one frame at a
    // time.
    if (frameCount * sizeof(AnimationFrameBlock) > end - at) {
        return failRecord(s, 0, "%llu frame entries do not fit in the section", ull(frameCount));
    }
    result.frames.resize(frameCount);
    for (uint64_t f = 0; f < frameCount; ++f) {
        QarAnimationFrame& frame = result.frames[f];
        if (!take(&frame.head, sizeof(frame.head), "the frame entry", f)) {
            return false;
        }
        // Events follow a frame head only when its count is 1 or more. With any other value the
        // next frame head comes directly after this one.
        if (frame.head.eventCount >= 1) {
            const uint64_t count = uint64_t(frame.head.eventCount);
            if (count * sizeof(AnimationFrameEvent) > end - at) {
                return failRecord(s, f, "frame entry: %llu events run past the end of the section",
                                  ull(count));
            }
            frame.events.resize(count);
            if (!take(frame.events.data(), count * sizeof(AnimationFrameEvent), "frame events", f)) {
                return false;
            }
        }
    }
    // The head's counts describe the whole section: bytes left over mean a count was cut.
    if (at != end) {
        return failRecord(s, 0, "%llu bytes after the last of the %llu frame entries belong to no record",
                          ull(end - at), ull(frameCount));
    }
    animations = std::move(result);
    return true;
}

// Checks the indices that records use to refer to each other, so that later code can index without
// tests. It needs the sections to be loaded already and stops at the first bad index. It also
// completes the meshes with their stride and vertex count, which is why it takes r by non-const
// reference.
bool QarReader::checkReferences(QarRecords& r) {
    // kQarNoIndex is accepted as "no name", and QarSceneCommon::name returns an empty string for
    // an index past its table.
    auto nameOk = [&](uint32_t index) { return index == kQarNoIndex || index < r.names.size(); };
    auto badName = [&](QarSection s, uint64_t record, uint32_t index) {
        return failRecord(s, record, "name index %u is past the %zu names", index, r.names.size());
    };

    // In package form both tables are empty, as only ids were read, and the loops have nothing to
    // check.
    for (QarSection s : {QarSection::Textures, QarSection::Cubemaps}) {
        const auto& table = s == QarSection::Textures ? r.textures : r.cubemaps;
        for (size_t i = 0; i < table.size(); ++i) {
            if (!nameOk(table[i].header.nameIndex)) {
                return badName(s, i, table[i].header.nameIndex);
            }
        }
    }
    for (size_t i = 0; i < r.shaders.size(); ++i) {
        if (!nameOk(r.shaders[i].header.nameIndex)) {
            return badName(QarSection::Shaders, i, r.shaders[i].header.nameIndex);
        }
    }

    for (size_t i = 0; i < r.meshes.size(); ++i) {
        QarMeshRecord& mesh = r.meshes[i];
        const uint32_t layoutIndex = mesh.header.vertexLayoutIndex;
        // Comes before the layout is fetched, since the index is used on the vector in the next
        // step.
        if (layoutIndex >= r.vertexLayouts.size()) {
            return failRecord(QarSection::Meshes, i, "vertexLayoutIndex %u is past the %zu vertex layouts",
                              layoutIndex, r.vertexLayouts.size());
        }
        const QarVertexLayout& layout = r.vertexLayouts[layoutIndex];
        const uint64_t stride = qarVertexStride(layout.formats.data(), layout.head.attributeCount);
        // Vertex data is counted in 32-bit words, so a vertex must be a whole number of them. A
        // stride of 0 would also make the division below a division by zero.
        if (stride < 4 || stride % 4 != 0) {
            return failRecord(QarSection::Meshes, i,
                              "vertex layout %u has stride %llu, not a positive multiple of 4", layoutIndex,
                              ull(stride));
        }
        mesh.stride = static_cast<uint32_t>(stride);
        // Whole vertices only: 32 words with a stride of 16 bytes give 32 / 4 = 8 vertices, and 34
        // words give 8 as well. readMeshData holds the indices against this count.
        mesh.vertexCount = mesh.header.vertexWordCount / (mesh.stride / 4);
    }

    for (size_t i = 0; i < r.materialDescriptors.size(); ++i) {
        const QarMaterialDescriptor& d = r.materialDescriptors[i];
        if (!nameOk(d.head.nameIndex)) {
            return badName(QarSection::MaterialDescriptors, i, d.head.nameIndex);
        }
        for (size_t k = 0; k < d.stages.size(); ++k) {
            // The limit comes from shaderCount() and not from shaders.size(), which is 0 in
            // package form, where only shader ids are read.
            if (d.stages[k].shaderIndex >= r.shaderCount()) {
                return failRecord(QarSection::MaterialDescriptors, i,
                                  "stage entry %zu names shader %u of %zu", k, d.stages[k].shaderIndex,
                                  r.shaderCount());
            }
        }
    }

    for (size_t i = 0; i < r.uniformData.size(); ++i) {
        const QarUniformData& u = r.uniformData[i];
        const QarSection s = QarSection::UniformData;
        // The descriptor index and then the binding index have to be checked before the kind can
        // be looked up through them.
        if (u.head.descriptorIndex >= r.materialDescriptors.size()) {
            return failRecord(s, i, "descriptorIndex %u is past the %zu material descriptors",
                              u.head.descriptorIndex, r.materialDescriptors.size());
        }
        const QarMaterialDescriptor& d = r.materialDescriptors[u.head.descriptorIndex];
        if (u.head.bindingIndex >= d.bindings.size()) {
            return failRecord(s, i, "bindingIndex %u is past the %zu bindings of material descriptor %u",
                              u.head.bindingIndex, d.bindings.size(), u.head.descriptorIndex);
        }
        const uint32_t kind = d.bindings[u.head.bindingIndex].block.kind;
        // Textures and cubemaps are described by two words, the image index and the sampler index.
        // A kind 1 record with the words 5 and 2 needs at least 6 textures and 3 samplers. The
        // words of the other kinds are not looked at.
        if (kind >= 1 && kind <= 3) {
            // Kind 3 counts in the cubemap table and kinds 1 and 2 in the texture table, so the
            // same number can be valid for one and not for the other.
            const size_t images = kind == 3 ? r.cubemapCount() : r.textureCount();
            if (u.words.size() < 2) {
                return failRecord(s, i,
                                  "a kind-%u binding needs an image and a sampler word, it has %zu words",
                                  kind, u.words.size());
            }
            if (u.words[0] >= images) {
                return failRecord(s, i, "%s %u is past the %zu in the file",
                                  kind == 3 ? "cubemap" : "texture", u.words[0], images);
            }
            if (u.words[1] >= r.samplers.size()) {
                return failRecord(s, i, "sampler %u is past the %zu samplers", u.words[1], r.samplers.size());
            }
        }
    }

    for (size_t i = 0; i < r.materials.size(); ++i) {
        const QarMaterial& m = r.materials[i];
        const QarSection s = QarSection::Materials;
        if (!nameOk(m.head.nameIndex)) {
            return badName(s, i, m.head.nameIndex);
        }
        if (m.head.descriptorIndex >= r.materialDescriptors.size()) {
            return failRecord(s, i, "descriptorIndex %u is past the %zu material descriptors",
                              m.head.descriptorIndex, r.materialDescriptors.size());
        }
        const QarMaterialDescriptor& d = r.materialDescriptors[m.head.descriptorIndex];
        // Counts the bindings of the descriptor that lie in this material's set, as a descriptor
        // may have bindings in several sets.
        const size_t setBindings = std::count_if(d.bindings.begin(), d.bindings.end(), [&](const auto& b) {
            return b.block.setIndex == m.head.setIndex;
        });
        // Every reference is checked whether or not the set has bindings: later steps index with them all.
        for (uint32_t k : m.uniformDataIndices) {
            if (k >= r.uniformData.size()) {
                return failRecord(s, i, "resource binding %u is past the %zu in the file", k,
                                  r.uniformData.size());
            }
        }
        // A material may refer to fewer resource bindings than its set has, but not to more.
        if (m.uniformDataIndices.size() > setBindings) {
            return failRecord(s, i, "%zu resource bindings for the %zu bindings of set %u",
                              m.uniformDataIndices.size(), setBindings, m.head.setIndex);
        }
        for (uint32_t k : m.uniformDataIndices) {
            const QarUniformData& u = r.uniformData[k];
            // The order of the two tests matters. Once the descriptors are equal, bindingIndex is
            // known to be in range of d.bindings, because the uniform data loop above has checked
            // it against that same descriptor.
            if (u.head.descriptorIndex != m.head.descriptorIndex ||
                d.bindings[u.head.bindingIndex].block.setIndex != m.head.setIndex) {
                return failRecord(s, i,
                                  "resource binding %u is not a binding of set %u of material descriptor %u",
                                  k, m.head.setIndex, m.head.descriptorIndex);
            }
        }
    }

    // An extra record names a material by position, so these records can only be checked against
    // the full material list.
    for (size_t i = 0; i < r.materialExtras.size(); ++i) {
        const MaterialExtraDataBlock& x = r.materialExtras[i];
        if (!nameOk(x.renderTypeNameIndex)) {
            return badName(QarSection::MaterialExtras, i, x.renderTypeNameIndex);
        }
        if (x.materialIndex >= r.materials.size()) {
            return failRecord(QarSection::MaterialExtras, i, "materialIndex %u is past the %zu materials",
                              x.materialIndex, r.materials.size());
        }
    }

    // The node forest: top-level nodes are node N - 1 and every node from N on; every other node has
    // at most one parent. A node that no child list names is no top-level node: it and its subtree are
    // outside the scene graph, which the loaders leave out. A node that is reached from neither is in a
    // cycle of child lists.
    const size_t nodeCount = r.nodes.size();
    const QarSection ns = QarSection::Nodes;
    if (r.header[ns].size != 0) {
        const uint32_t n = r.treeNodeCount;
        // At least one top-level node has to exist, and node N - 1 has to be among the nodes read.
        if (n == 0 || n > nodeCount) {
            return fail("section 10 (node tree): treeNodeCount %u, the section holds %zu nodes", n,
                        nodeCount);
        }
        // With n = 3 and 5 nodes, nodes 2, 3 and 4 are top-level, and nodes 0 and 1 may be
        // children or stand alone.
        auto isRoot = [&](uint32_t node) { return node + 1 >= n; };
        // Holds the parent of each node, with kQarNoIndex for none so far. It serves both to
        // refuse a second parent and to find the nodes where the search below starts.
        std::vector<uint32_t> parent(nodeCount, kQarNoIndex);
        for (size_t i = 0; i < nodeCount; ++i) {
            const QarNode& node = r.nodes[i];
            if (!nameOk(node.block.nameIndex)) {
                return badName(ns, i, node.block.nameIndex);
            }
            // meshIndex is stored only for nodes with materials, so for other nodes it is not
            // checked.
            if (!node.materialIndices.empty() && node.meshIndex >= r.meshes.size()) {
                return failRecord(ns, i, "meshIndex %u is past the %zu meshes", node.meshIndex,
                                  r.meshes.size());
            }
            for (uint32_t m : node.materialIndices) {
                if (m >= r.materials.size()) {
                    return failRecord(ns, i, "material %u is past the %zu materials", m, r.materials.size());
                }
            }
            for (uint32_t c : node.childIndices) {
                // The range is tested first, since parent[c] is read two steps further on.
                if (c >= nodeCount) {
                    return failRecord(ns, i, "child %u is past the %zu nodes", c, nodeCount);
                }
                if (isRoot(c)) {
                    return failRecord(ns, i, "child %u is a top-level node", c);
                }
                // This also refuses a child that is listed twice by the same node.
                if (parent[c] != kQarNoIndex) {
                    return failRecord(ns, i, "child %u is already a child of node %u", c, parent[c]);
                }
                parent[c] = static_cast<uint32_t>(i);
            }
        }
        std::vector<uint8_t> reached(nodeCount, 0);
        std::vector<uint32_t> stack;
        // The search starts from nodes that are in no child list: the top-level ones, which may
        // not be children, and those without a parent.
        for (size_t i = 0; i < nodeCount; ++i) {
            if (isRoot(static_cast<uint32_t>(i)) || parent[i] == kQarNoIndex) {
                stack.push_back(static_cast<uint32_t>(i));
            }
        }
        // Visits the children without testing reached, which still ends: a starting node has no
        // parent and any other node has one, so no node is pushed twice. The explicit stack avoids
        // deep recursion on long chains.
        while (!stack.empty()) {
            const uint32_t node = stack.back();
            stack.pop_back();
            reached[node] = 1;
            for (uint32_t c : r.nodes[node].childIndices) {
                stack.push_back(c);
            }
        }
        for (size_t i = 0; i < nodeCount; ++i) {
            // With n = 3, if nodes 0 and 1 list each other as children, both have a parent and
            // neither is a starting point, so both stay unreached. A node that lists itself ends
            // here as well.
            if (!reached[i]) {
                return failRecord(ns, i,
                                  "the node is not reached from a top-level node or a node without a "
                                  "parent: its child lists form a cycle");
            }
        }
        for (size_t i = 0; i < r.cameras.size(); ++i) {
            if (r.cameras[i].nodeIndex >= nodeCount) {
                return failRecord(QarSection::Cameras, i, "nodeIndex %u is past the %zu nodes",
                                  r.cameras[i].nodeIndex, nodeCount);
            }
            // The target is optional, so kQarNoIndex passes; the camera's own node above is
            // required.
            if (const uint32_t target = r.cameras[i].targetNodeIndex; target != kQarNoIndex && target >= nodeCount) {
                return failRecord(QarSection::Cameras, i, "targetNodeIndex %u is past the %zu nodes", target,
                                  nodeCount);
            }
        }
        for (size_t i = 0; i < r.lights.size(); ++i) {
            if (r.lights[i].nodeIndex >= nodeCount) {
                return failRecord(QarSection::Lights, i, "nodeIndex %u is past the %zu nodes",
                                  r.lights[i].nodeIndex, nodeCount);
            }
        }
    }

    // A node is a camera when it has no materials and a camera record names it.
    std::vector<uint8_t> cameraNode(nodeCount, 0);
    for (const CameraBlock& c : r.cameras) {
        // The range test is needed when the node section is empty: the camera check above is then
        // not run, and nodeCount is 0.
        if (c.nodeIndex < nodeCount && r.nodes[c.nodeIndex].materialIndices.empty()) {
            cameraNode[c.nodeIndex] = 1;
        }
    }
    for (size_t f = 0; f < r.timeline.size(); ++f) {
        const auto& events = r.timeline[f].events;
        for (size_t k = 0; k < events.size(); ++k) {
            const TimelineEventBlock& ev = events[k];
            // Tested first, so the node index of an event type beyond Visibility is never held
            // against the node list.
            if (ev.type > TimelineEventBlock::Visibility) {
                continue; // skipped by the loader
            }
            if (ev.nodeIndex >= nodeCount) {
                return failRecord(QarSection::Timeline, f, "event %zu: nodeIndex %u is past the %zu nodes", k,
                                  ev.nodeIndex, nodeCount);
            }
            // These two event types need a camera as their target. nodeIndex has been checked just
            // above, so it can index cameraNode.
            if ((ev.type == TimelineEventBlock::FovChange || ev.type == TimelineEventBlock::CameraChange) &&
                !cameraNode[ev.nodeIndex]) {
                return failRecord(QarSection::Timeline, f,
                                  "event %zu of type %u targets node %u, which is no camera", k, ev.type,
                                  ev.nodeIndex);
            }
        }
    }

    if (r.animations) {
        const QarAnimations& a = *r.animations;
        for (size_t c = 0; c < a.channels.size(); ++c) {
            // Without nodes nodeCount is 0, so a file that animates any channel then fails.
            if (a.channels[c].head.nodeIndex >= nodeCount) {
                return failRecord(QarSection::Animations, c, "channel nodeIndex %llu is past the %zu nodes",
                                  ull(a.channels[c].head.nodeIndex), nodeCount);
            }
        }
        for (size_t f = 0; f < a.frames.size(); ++f) {
            for (const AnimationFrameEvent& ev : a.frames[f].events) {
                // A frame event refers to a channel by its position in this animation, not to a
                // node.
                if (ev.channelIndex >= a.channels.size()) {
                    return failRecord(QarSection::Animations, f,
                                      "frame entry: channelIndex %u is past the %zu channels",
                                      ev.channelIndex, a.channels.size());
                }
            }
        }
    }
    return true;
}

// Reads the whole file into records and checks it. packageForm says that the texture, cubemap and
// shader sections hold ids instead of records; the other sections are read alike in both forms. On
// failure the records are handed back empty.
bool QarReader::readAll(QarRecords& records, bool packageForm) {
    records = QarRecords{};
    if (!readHeader()) {
        return false;
    }
    records.header = header_;
    records.flag = header_.flag;
    records.packageForm = packageForm;
    // The && chains stop at the first failure, so one bad section is reported without reading the
    // rest.
    const bool images = packageForm ? readResourceIds(QarSection::Textures, records.textureIds) &&
                                          readResourceIds(QarSection::Cubemaps, records.cubemapIds) &&
                                          readResourceIds(QarSection::Shaders, records.shaderIds)
                                    : readTextures(QarSection::Textures, records.textures) &&
                                          readTextures(QarSection::Cubemaps, records.cubemaps) &&
                                          readShaders(records.shaders);
    // checkReferences has to stay last, because it compares sections with each other and needs all
    // of them loaded.
    const bool ok = images && readNames(records.names) && readVertexLayouts(records.vertexLayouts) &&
                    readMeshes(records.meshes) && readMaterialDescriptors(records.materialDescriptors) &&
                    readUniformData(records.uniformData) && readMaterials(records.materials) &&
                    readSamplers(records.samplers) && readMaterialExtras(records.materialExtras) &&
                    readNodes(records.treeNodeCount, records.nodes) && readCameras(records.cameras) &&
                    readLights(records.lights) && readTimeline(records.timeline) &&
                    readAnimations(records.animations) && checkReferences(records);
    if (!ok) {
        records = QarRecords{};
    }
    return ok;
}

// Reads a range into memory of the caller, which must have room for range.size bytes. The range is
// checked against the file, but the destination cannot be.
bool QarReader::readData(const QarDataRange& range, void* destination) {
    return readAt(range.offset, destination, range.size);
}

// Sizes the vector itself and leaves it empty on failure.
bool QarReader::readData(const QarDataRange& range, std::vector<uint8_t>& bytes) {
    bytes.clear();
    // Tested ahead of the resize, so a range beyond the file does not first allocate its size.
    if (range.offset > fileSize_ || range.size > fileSize_ - range.offset) {
        // The null destination is never written: the same range test in readAt fails, and that is
        // what builds the message.
        return readAt(range.offset, nullptr, range.size); // reports the range
    }
    bytes.resize(range.size);
    if (!readAt(range.offset, bytes.data(), range.size)) {
        bytes.clear();
        return false;
    }
    return true;
}

// Loads the vertex words and indices of one mesh. The record's vertexCount must be set, which
// checkReferences does, so use records from readAll and not straight from readMeshes. recordIndex
// is used only in messages.
bool QarReader::readMeshData(const QarMeshRecord& mesh, uint64_t recordIndex,
                             std::vector<uint32_t>& vertexWords, std::vector<uint32_t>& indices) {
    vertexWords.clear();
    indices.clear();
    // The sizes must be multiples of 4, since the vectors hold size / 4 words while readAt writes
    // size bytes: 6 bytes would go into a vector of one word. The range tests keep a bad record
    // from causing a large allocation.
    if (mesh.vertices.size % 4 != 0 || mesh.indices.size % 4 != 0 || mesh.vertices.offset > fileSize_ ||
        mesh.vertices.size > fileSize_ - mesh.vertices.offset || mesh.indices.offset > fileSize_ ||
        mesh.indices.size > fileSize_ - mesh.indices.offset) {
        return failRecord(QarSection::Meshes, recordIndex, "the vertex or index data lies outside the file");
    }
    vertexWords.resize(mesh.vertices.size / 4);
    indices.resize(mesh.indices.size / 4);
    if (!readAt(mesh.vertices.offset, vertexWords.data(), mesh.vertices.size) ||
        !readAt(mesh.indices.offset, indices.data(), mesh.indices.size)) {
        vertexWords.clear();
        indices.clear();
        return false;
    }
    for (size_t k = 0; k < indices.size(); ++k) {
        // Each index must name an existing vertex, so with 8 vertices the highest is 7. The value
        // is copied before the vectors are cleared because the message shows it.
        if (indices[k] >= mesh.vertexCount) {
            const uint32_t value = indices[k];
            vertexWords.clear();
            indices.clear();
            return failRecord(QarSection::Meshes, recordIndex, "index %zu is %u, not below the %u vertices",
                              k, value, mesh.vertexCount);
        }
    }
    return true;
}

// Loads a complete scene: the records through readAll, then the texels, shader code and mesh data
// they point to. The scene is emptied first and again after a failure, so a partly loaded one is
// not handed out.
bool QarReader::readScene(QarScene& scene) {
    scene = QarScene{};
    QarRecords records;
    if (!readAll(records)) {
        return false;
    }
    // Moves just the shared base part. The texture, shader and mesh records are outside it and
    // stay in records, where the loops below still need their file ranges.
    static_cast<QarSceneCommon&>(scene) = std::move(static_cast<QarSceneCommon&>(records));

    // Loads the levels of one image table in record order, so the level order set up by
    // parseTextureRecord carries over to the scene.
    auto readTextureData = [&](const std::vector<QarTextureRecord>& from, std::vector<QarTexture>& to) {
        to.resize(from.size());
        for (size_t i = 0; i < from.size(); ++i) {
            to[i].header = from[i].header;
            to[i].levels.resize(from[i].levels.size());
            for (size_t l = 0; l < from[i].levels.size(); ++l) {
                if (!readData(from[i].levels[l], to[i].levels[l])) {
                    return false;
                }
            }
        }
        return true;
    };
    // Each later step runs only while ok holds, so the first failed read ends the loading.
    bool ok = readTextureData(records.textures, scene.textures) &&
              readTextureData(records.cubemaps, scene.cubemaps);
    scene.shaders.resize(records.shaders.size());
    for (size_t i = 0; ok && i < records.shaders.size(); ++i) {
        scene.shaders[i].header = records.shaders[i].header;
        // The code size was checked to be a multiple of 4, so the words allocated here hold
        // exactly the bytes that readData writes.
        scene.shaders[i].code.resize(records.shaders[i].code.size / 4);
        ok = readData(records.shaders[i].code, scene.shaders[i].code.data());
    }
    scene.meshes.resize(records.meshes.size());
    for (size_t i = 0; ok && i < records.meshes.size(); ++i) {
        scene.meshes[i].header = records.meshes[i].header;
        // The index i matches the record's position in the section, so messages name the same mesh
        // as those from readMeshes.
        ok = readMeshData(records.meshes[i], i, scene.meshes[i].vertexWords, scene.meshes[i].indices);
    }
    if (!ok) {
        scene = QarScene{};
    }
    return ok;
}

} // namespace mw
