/*
 * Stores a shader reflection in a cache file and restores it, one function pair per record type,
 * with larger records built from the functions of smaller ones. Writing passes every byte through
 * writeBytes, whose failure flag sticks, so the record writers return nothing and serialize looks
 * at the flag once at the end. Reading works on the whole file in memory, with one cursor shared
 * by all readers, and each reader's result stops the chain at the first failure. The bytes carry
 * no field tags, so each reader must take its fields in exactly the order and widths its writer
 * used.
 */
#include "gfx/shadertools/ShaderReflectionFile.h"

#include <memory>
#include <utility>

namespace mwGfx::mwShaderTools {

namespace {

// Smallest encoded size of each list element, used to bound counts read from a file.
constexpr size_t kMinStringBytes = 4;
// These minimums must follow the record layouts: one that is too large would reject valid files,
// while one that is too small only loosens the count check. With an empty name this record takes 4
// + 4 + 4 + 2 + 2 + 4 = 20 bytes.
constexpr size_t kMinBasicBytes = 4 + 4 + 4 + 2 + 2 + kMinStringBytes;
constexpr size_t kMinMemberBytes = 4 * 4 + kMinStringBytes + 2;
// Size field, basic part, two empty names and an empty member list: 4 + 20 + 8 + 4 = 36 bytes.
constexpr size_t kMinBlockBytes = 4 + kMinBasicBytes + 2 * kMinStringBytes + 4;
constexpr size_t kRangeBytes = 3 * 4;
constexpr size_t kMinPushConstantBytes = 4 + kMinStringBytes + 4;
// Five numbers before the name and three after it: 20 + 4 + 12 = 36 bytes.
constexpr size_t kMinStageIOBytes = 5 * 4 + kMinStringBytes + 3 * 4;
constexpr size_t kMinSetEntryBytes = 4 + 4;
// A binding definition holds no string or list, so 16 bytes is its exact size and not just a lower
// bound.
constexpr size_t kBindingDefinitionBytes = 2 + 4 + 4 + 4 + 2;

// After a failure nothing more is written, so the file cannot continue past a gap. A count of
// zero, as for an empty string, is no failure and leaves the flag alone.
void writeBytes(ReflectionFileWriter& out, void const* bytes, size_t count) {
    if (out.failed || count == 0) {
        return;
    }
    if (std::fwrite(bytes, 1, count, out.file) != count) {
        out.failed = true;
    }
}

// Keeps only the low 16 bits of value. Shifting instead of copying memory fixes the byte order on
// every host: 0x1234 becomes 34 12.
void writeU16(ReflectionFileWriter& out, uint64_t value) {
    unsigned char const bytes[2] = {static_cast<unsigned char>(value),
                                    static_cast<unsigned char>(value >> 8)};
    writeBytes(out, bytes, 2);
}

// Takes 64 bits so that sizes and counts can be passed directly, but stores the low 32 only:
// 0x12345678 becomes 78 56 34 12.
void writeU32(ReflectionFileWriter& out, uint64_t value) {
    unsigned char const bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16),
                                    static_cast<unsigned char>(value >> 24)};
    writeBytes(out, bytes, 4);
}

// The count goes first because readList needs it to size its vector; an empty list is just four
// zero bytes.
template <typename T, typename Writer>
void writeList(ReflectionFileWriter& out, std::vector<T> const& list, Writer writer) {
    writeU32(out, list.size());
    for (T const& element : list) {
        writer(out, element);
    }
}

// On failure the cursor and value stay as they were. On success the upper 16 bits of value are
// zero, so a u16 field can be read straight into a 32-bit member.
bool readU16(ReflectionFileReader& in, uint32_t& value) {
    if (in.failed || in.remaining() < 2) {
        in.failed = true;
        return false;
    }
    unsigned char const* p = in.data + in.position;
    value = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
    in.position += 2;
    return true;
}

// The bytes are widened to unsigned 32-bit before shifting, so a top byte of 0x80 or more does not
// run into the sign bit of an int.
bool readU32(ReflectionFileReader& in, uint32_t& value) {
    if (in.failed || in.remaining() < 4) {
        in.failed = true;
        return false;
    }
    unsigned char const* p = in.data + in.position;
    value = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
            static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    in.position += 4;
    return true;
}

// Overload for the 64-bit record fields, which take four bytes in the file. The upper half comes
// back as zero: a size stored from 0x100000010 is read as 0x10.
bool readU32(ReflectionFileReader& in, uint64_t& value) {
    uint32_t v = 0;
    if (!readU32(in, v)) {
        return false;
    }
    value = v;
    return true;
}

// Reads a count and checks that count elements of at least minElementBytes each fit in what remains.
bool readCount(ReflectionFileReader& in, size_t minElementBytes, uint32_t& count) {
    if (!readU32(in, count)) {
        return false;
    }
    // Dividing avoids the overflow that count * minElementBytes could have. With 100 bytes left
    // and a minimum of 20, a count of 5 passes and 6 fails. Passing does not promise that the
    // elements fit, since their strings and lists may be longer; the element readers check those
    // themselves.
    if (count > in.remaining() / minElementBytes) {
        in.failed = true;
        return false;
    }
    return true;
}

template <typename T, typename Reader>
bool readList(ReflectionFileReader& in, size_t minElementBytes, std::vector<T>& list, Reader reader) {
    uint32_t count = 0;
    if (!readCount(in, minElementBytes, count)) {
        return false;
    }
    // The count was checked first, so a damaged count cannot ask for more elements than the file
    // has room for. Clearing before resizing makes every element start from its default values.
    list.clear();
    list.resize(count);
    for (T& element : list) {
        // A failure here leaves the list at full length with the later elements still at their
        // defaults, so a caller must discard the record when false is returned.
        if (!reader(in, element)) {
            return false;
        }
    }
    return true;
}

} // namespace

// ---- writing ----

void writeString(ReflectionFileWriter& out, std::string const& text) {
    // The explicit length lets a name hold any byte, including zero, and no terminator is written.
    writeU32(out, text.size());
    writeBytes(out, text.data(), text.size());
}

void serializeBasicReflection(ReflectionFileWriter& out, BasicReflection const& record) {
    writeU32(out, record.set);
    writeU32(out, record.binding);
    writeU32(out, record.arraySize);
    // Kind and access are 32-bit in memory but two bytes here; the reader must use readU16 for
    // both.
    writeU16(out, record.kind);
    writeU16(out, record.access);
    writeString(out, record.name);
}

void serializeStructMemberReflection(ReflectionFileWriter& out, StructMemberReflection const& record) {
    writeU32(out, record.offset);
    writeU32(out, record.arrayStride);
    writeU32(out, record.arraySize);
    writeU32(out, record.matrixStride);
    writeString(out, record.name);
    writeU16(out, record.type);
}

void serializeBufferReflection(ReflectionFileWriter& out, BufferReflection const& record) {
    // The declared size is a 64-bit field narrowed to four bytes, which the 64-bit overload of
    // readU32 widens again.
    writeU32(out, record.declaredSize);
    serializeBasicReflection(out, record.basic);
    writeString(out, record.fallbackName);
    writeString(out, record.blockFallbackName);
    writeList(out, record.members, serializeStructMemberReflection);
}

void serializeBufferRangeReflection(ReflectionFileWriter& out, BufferRangeReflection const& record) {
    writeU32(out, record.index);
    writeU32(out, record.offset);
    writeU32(out, record.size);
}

void serializePushConstant(ReflectionFileWriter& out, PushConstantReflection const& record) {
    writeU32(out, record.reserved);
    writeString(out, record.name);
    writeList(out, record.ranges, serializeBufferRangeReflection);
}

void serializeStageIOReflection(ReflectionFileWriter& out, StageIOReflection const& record) {
    writeU32(out, record.location);
    writeU32(out, record.componentWidth);
    writeU32(out, record.vectorSize);
    writeU32(out, record.columnCount);
    writeU32(out, record.reserved);
    writeString(out, record.name);
    writeU32(out, record.baseType);
    writeU32(out, record.size);
    writeU32(out, record.offset);
}

void serializeDescriptorSetBindings(ReflectionFileWriter& out, DescriptorSetBindings const& record) {
    writeU32(out, record.set);
    writeList(out, record.bindings, [](ReflectionFileWriter& o, uint32_t binding) { writeU32(o, binding); });
}

void serializeBindingDefinition(ReflectionFileWriter& out, MwBindingDefinition const& record) {
    writeU16(out, record.type);
    writeU32(out, record.stages);
    writeU32(out, record.descriptorCount);
    writeU32(out, record.binding);
    writeU16(out, record.access);
}

void serializeRawData(ReflectionFileWriter& out, ShaderReflectionData const& record) {
    // The two block lists share one encoding, as do the four image and sampler lists, so only
    // their position tells them apart. Swapping two of them here without the same swap in
    // deserializeRawData would load records into the wrong list with no error.
    writeList(out, record.uniformBlocks, serializeBufferReflection);
    writeList(out, record.storageBlocks, serializeBufferReflection);
    writeList(out, record.combinedImageSamplers, serializeBasicReflection);
    writeList(out, record.storageImages, serializeBasicReflection);
    writeList(out, record.sampledImages, serializeBasicReflection);
    writeList(out, record.samplers, serializeBasicReflection);
    writeList(out, record.pushConstants, serializePushConstant);
    writeList(out, record.stageInputs, serializeStageIOReflection);
    writeList(out, record.stageOutputs, serializeStageIOReflection);
}

// An empty reflection takes 54 bytes: 2 for the version, 9 * 4 for the empty lists of the raw
// data, 4 for the stage and 3 * 4 for the last three lists.
void serializeShaderReflection(ReflectionFileWriter& out, MwShaderReflection const& record) {
    writeU16(out, c_serializationVersionNumber);
    serializeRawData(out, record.data);
    writeU32(out, record.stage);
    writeList(out, record.descriptorSets, serializeDescriptorSetBindings);
    writeList(out, record.bindingDefinitions, serializeBindingDefinition);
    writeList(out, record.allBindings, serializeBasicReflection);
}

// ---- reading ----

bool readString(ReflectionFileReader& in, std::string& text) {
    uint32_t length = 0;
    // With one byte per element the check becomes length <= remaining, which keeps the assign
    // below inside the buffer.
    if (!readCount(in, 1, length)) {
        return false;
    }
    text.assign(reinterpret_cast<char const*>(in.data + in.position), length);
    in.position += length;
    return true;
}

bool deserializeBasicReflection(ReflectionFileReader& in, BasicReflection& record) {
    // The && chain runs left to right, which fixes the order of the reads, and stops at the first
    // failure. The other record readers rely on the same rule.
    return readU32(in, record.set) && readU32(in, record.binding) && readU32(in, record.arraySize) &&
           readU16(in, record.kind) && readU16(in, record.access) && readString(in, record.name);
}

bool deserializeStructMemberReflection(ReflectionFileReader& in, StructMemberReflection& record) {
    return readU32(in, record.offset) && readU32(in, record.arrayStride) && readU32(in, record.arraySize) &&
           readU32(in, record.matrixStride) && readString(in, record.name) && readU16(in, record.type);
}

bool deserializeBufferReflection(ReflectionFileReader& in, BufferReflection& record) {
    return readU32(in, record.declaredSize) && deserializeBasicReflection(in, record.basic) &&
           readString(in, record.fallbackName) && readString(in, record.blockFallbackName) &&
           readList(in, kMinMemberBytes, record.members, deserializeStructMemberReflection);
}

bool deserializeBufferRangeReflection(ReflectionFileReader& in, BufferRangeReflection& record) {
    return readU32(in, record.index) && readU32(in, record.offset) && readU32(in, record.size);
}

bool deserializePushConstant(ReflectionFileReader& in, PushConstantReflection& record) {
    return readU32(in, record.reserved) && readString(in, record.name) &&
           readList(in, kRangeBytes, record.ranges, deserializeBufferRangeReflection);
}

bool deserializeStageIOReflection(ReflectionFileReader& in, StageIOReflection& record) {
    return readU32(in, record.location) && readU32(in, record.componentWidth) &&
           readU32(in, record.vectorSize) && readU32(in, record.columnCount) &&
           readU32(in, record.reserved) && readString(in, record.name) && readU32(in, record.baseType) &&
           readU32(in, record.size) && readU32(in, record.offset);
}

bool deserializeDescriptorSetBindings(ReflectionFileReader& in, DescriptorSetBindings& record) {
    // The lambda is needed because readU32 has two overloads, so its bare name could not be
    // deduced as the Reader argument.
    return readU32(in, record.set) &&
           readList(in, 4, record.bindings,
                    [](ReflectionFileReader& i, uint32_t& b) { return readU32(i, b); });
}

bool deserializeBindingDefinition(ReflectionFileReader& in, MwBindingDefinition& record) {
    return readU16(in, record.type) && readU32(in, record.stages) && readU32(in, record.descriptorCount) &&
           readU32(in, record.binding) && readU16(in, record.access);
}

bool deserializeRawData(ReflectionFileReader& in, ShaderReflectionData& record) {
    // Each minimum must belong to the record type of its list, because readList cannot check that
    // the two match.
    return readList(in, kMinBlockBytes, record.uniformBlocks, deserializeBufferReflection) &&
           readList(in, kMinBlockBytes, record.storageBlocks, deserializeBufferReflection) &&
           readList(in, kMinBasicBytes, record.combinedImageSamplers, deserializeBasicReflection) &&
           readList(in, kMinBasicBytes, record.storageImages, deserializeBasicReflection) &&
           readList(in, kMinBasicBytes, record.sampledImages, deserializeBasicReflection) &&
           readList(in, kMinBasicBytes, record.samplers, deserializeBasicReflection) &&
           readList(in, kMinPushConstantBytes, record.pushConstants, deserializePushConstant) &&
           readList(in, kMinStageIOBytes, record.stageInputs, deserializeStageIOReflection) &&
           readList(in, kMinStageIOBytes, record.stageOutputs, deserializeStageIOReflection);
}

bool deserializeShaderReflection(ReflectionFileReader& in, MwShaderReflection& record) {
    uint32_t version = 0; // not checked: every version is read like version 1
    return readU16(in, version) && deserializeRawData(in, record.data) && readU32(in, record.stage) &&
           readList(in, kMinSetEntryBytes, record.descriptorSets, deserializeDescriptorSetBindings) &&
           readList(in, kBindingDefinitionBytes, record.bindingDefinitions, deserializeBindingDefinition) &&
           readList(in, kMinBasicBytes, record.allBindings, deserializeBasicReflection);
}

// ---- files ----

bool MwShaderReflection::serialize(char const* path) const {
    // Binary mode keeps newline bytes from being translated on platforms that do so. Opening also
    // empties an existing file, so its earlier contents are gone even if a later write fails.
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return false;
    }
    ReflectionFileWriter out{file, false};
    serializeShaderReflection(out, *this);
    // Buffered bytes are only written (and can only fail) on close.
    bool const closed = std::fclose(file) == 0;
    // The close result was taken beforehand, so the file is closed even when a write has already
    // failed.
    return !out.failed && closed;
}

bool MwShaderReflection::deserialize(char const* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    std::vector<unsigned char> bytes;
    bool readOk = std::fseek(file, 0, SEEK_END) == 0;
    // The size is the position after seeking to the end; -1 stands for a failed seek as well as a
    // failed ftell, and both are caught by the test below.
    long const size = readOk ? std::ftell(file) : -1;
    readOk = readOk && size >= 0 && std::fseek(file, 0, SEEK_SET) == 0;
    if (readOk) {
        bytes.resize(static_cast<size_t>(size));
        // A short read counts as failure. An empty file passes here and is then refused when the
        // two version bytes are missing.
        readOk = std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    }
    std::fclose(file);
    if (!readOk) {
        return false;
    }

    // The reader only points into bytes, so the vector must outlive it. The records keep no such
    // pointers because strings are copied out.
    ReflectionFileReader in{bytes.data(), bytes.size(), 0, false};
    // Reading goes into a separate object, and only a complete result is moved into this one, so a
    // partly filled list never reaches the caller's reflection.
    MwShaderReflection read;
    if (!deserializeShaderReflection(in, read)) {
        return false;
    }
    *this = std::move(read);
    // Success means that all fields were read; bytes left over after the last list are not looked
    // at.
    return true;
}

} // namespace mwGfx::mwShaderTools
