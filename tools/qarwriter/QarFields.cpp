/*
 * Lists the counts, indices, enum values and flags stored in a file image, and pairs them with
 * edge values that can be written over them. listQarFields runs a Walker, which checks that the
 * section table lies inside the data, walks the non-empty sections and queues fields as it meets
 * them. Edge values are worked out only after the whole walk, because the edges of an index depend
 * on how many records its target section turned out to hold. qarFieldCases flattens the result
 * into field and value pairs, and sampleQarFieldCases picks a repeatable subset of them by
 * position. applyQarField then writes one value into a buffer, and describeQarFieldCase words the
 * change for a log.
 */
#include "tools/qarwriter/QarFields.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace mw {
namespace {

// What a field's value means, which decides its edge values.
enum class Range {
    Table,   // an index into a section's records (`table`)
    Entries, // an index into a list of `entries` elements (a descriptor's binding blocks)
    Count,   // a count of list elements: one less and one more than the file's
    Kind,    // a binding kind
    Set,     // a set number
    Format,  // an MwFormat
    Enum,    // a value from 0 to `entries`
    Binding, // a binding number (< 16)
    Mask,    // a stage mask
    Byte,    // a one-byte flag
};

// A field found by the walk whose edges are still unset. Range, table and entries hold what
// edges() needs later, since a field can refer to a section that is walked after it: UniformData
// words point into Samplers, for instance.
struct Pending {
    QarField field;
    Range range = Range::Enum;
    QarSection table = QarSection::Textures;
    uint32_t entries = 0;
};

// Largest value that is still positive when read as a signed 32-bit integer.
constexpr uint32_t kBig = 0x7FFFFFFFu;
// All bits set: the largest unsigned value, and -1 when read as signed.
constexpr uint32_t kAll = 0xFFFFFFFFu;

// Holds the state of a single walk. The section methods append to pending_ and record their sizes
// in counts_, and walk() turns both into the final list. Nothing resets this state, so a Walker
// serves one walk() call.
class Walker {
public:
    Walker(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool walk(std::vector<QarField>& fields);

private:
    // Reads four bytes at any alignment, or returns false if they would pass the end of the data.
    // Subtracting after the first test keeps the check from wrapping, which at + 4 > size_ could
    // do for a huge offset.
    bool u32(uint64_t at, uint32_t& value) const {
        if (at > size_ || size_ - at < 4) {
            return false;
        }
        std::memcpy(&value, data_ + at, 4);
        return true;
    }
    // Queues a field and captures its present value. There is no bounds check here, so callers
    // must already know that width bytes at this offset lie inside the data.
    void add(QarSection s, uint64_t record, std::string name, uint64_t at, Range range,
             QarSection table = QarSection::Textures, uint32_t entries = 0, uint32_t width = 4) {
        Pending p;
        p.field.section = s;
        p.field.record = record;
        p.field.name = std::move(name);
        p.field.offset = at;
        p.field.width = width;
        // Cleared first because a one-byte field fills only part of the value; the rest has to
        // read as zero.
        p.field.value = 0;
        std::memcpy(&p.field.value, data_ + at, width);
        p.range = range;
        p.table = table;
        p.entries = entries;
        pending_.push_back(std::move(p));
    }
    void addTable(QarSection s, uint64_t record, std::string name, uint64_t at, QarSection table) {
        add(s, record, std::move(name), at, Range::Table, table);
    }
    // The argument last is inclusive: edges() tries both last and last + 1.
    void addEnum(QarSection s, uint64_t record, std::string name, uint64_t at, uint32_t last) {
        add(s, record, std::move(name), at, Range::Enum, QarSection::Textures, last);
    }

    // Walks a section of records that start with blockSize, as the reader does.
    template <class Parse> bool walkSized(QarSection s, uint64_t begin, Parse&& parse) {
        // The section's end comes from the table even when begin is past its start, which lets
        // nodes() skip its leading word. The parse callback gets the record's start, its end and
        // its index, and returns false to abandon the walk.
        const SceneSectionEntry& e = header_[s];
        const uint64_t end = e.offset + e.size;
        uint64_t index = 0;
        for (uint64_t pos = begin; pos < end; ++index) {
            uint32_t blockSize = 0;
            // The first test keeps the size word inside the section, the second inside the data.
            if (end - pos < 4 || !u32(pos, blockSize)) {
                return false;
            }
            // The lower bound guarantees the fixed part of the record, and the upper bound keeps
            // the record in its section: with 40 bytes left, a blockSize of 48 fails.
            if (blockSize < qarSectionInfo(s).fixedSize || blockSize > end - pos) {
                return false;
            }
            if (!parse(pos, pos + blockSize, index)) {
                return false;
            }
            // Advances by the stored size, not by what the callback looked at, so unread trailing
            // data in a record is skipped.
            pos += blockSize;
        }
        // Stored only after a complete walk; edges() uses it as the limit for indices into this
        // section.
        counts_[static_cast<uint32_t>(s)] = index;
        return true;
    }

    bool textures(QarSection s);
    bool shaders();
    bool layouts();
    bool meshes();
    bool descriptors();
    bool uniformData();
    bool materials();
    bool samplers();
    bool extras();
    bool nodes();
    bool fixedRecords(QarSection s);
    bool timeline();
    bool animations();
    bool names();

    std::vector<uint32_t> edges(const Pending& p) const;

    // Borrowed, not owned: the buffer has to outlive the walk.
    const uint8_t* data_;
    size_t size_;
    SceneSectionTable header_;
    // Records per section, indexed by section number. A section with size 0 is never walked and
    // keeps the count 0.
    std::array<uint64_t, kQarSectionCount> counts_{};
    // Filled by descriptors() and read by uniformData(), so the descriptors must be walked first.
    std::vector<std::vector<uint32_t>> descriptorKinds_; // per descriptor, the kinds of its binding blocks
    uint64_t animationChannels_ = 0;
    std::vector<Pending> pending_;
};

// Builds the name of a repeated field: at("binding", 2, "kind") gives "binding 2 kind", and
// without a field the result ends at the number.
std::string at(const char* what, uint64_t i, const char* field = nullptr) {
    std::string s = std::string(what) + " " + std::to_string(i);
    return field ? s + " " + field : s;
}

// Serves both Textures and Cubemaps, whose records are read through the same header; s decides
// which section the fields are reported under.
bool Walker::textures(QarSection s) {
    return walkSized(s, header_[s].offset, [&](uint64_t pos, uint64_t, uint64_t i) {
        addEnum(s, i, "format", pos + offsetof(TextureBlockHeader, format), 94);
        addEnum(s, i, "type", pos + offsetof(TextureBlockHeader, type), 6);
        add(s, i, "width", pos + offsetof(TextureBlockHeader, width), Range::Count);
        add(s, i, "height", pos + offsetof(TextureBlockHeader, height), Range::Count);
        add(s, i, "depth", pos + offsetof(TextureBlockHeader, depth), Range::Count);
        add(s, i, "mipCount", pos + offsetof(TextureBlockHeader, mipCount), Range::Count);
        add(s, i, "layerCount", pos + offsetof(TextureBlockHeader, layerCount), Range::Count);
        addTable(s, i, "nameIndex", pos + offsetof(TextureBlockHeader, nameIndex), QarSection::Names);
        return true;
    });
}

bool Walker::shaders() {
    const QarSection s = QarSection::Shaders;
    return walkSized(s, header_[s].offset, [&](uint64_t pos, uint64_t, uint64_t i) {
        addEnum(s, i, "stage", pos + offsetof(ShaderBlockHeader, stage), ShaderBlockHeader::Geometry);
        // With a last value of 0 the edges are 0 and 1, which are already in the common set;
        // edges() drops the repeats.
        addEnum(s, i, "codeFormat", pos + offsetof(ShaderBlockHeader, codeFormat), 0);
        add(s, i, "codeSize", pos + offsetof(ShaderBlockHeader, codeSize), Range::Count);
        addTable(s, i, "nameIndex", pos + offsetof(ShaderBlockHeader, nameIndex), QarSection::Names);
        return true;
    });
}

bool Walker::layouts() {
    const QarSection s = QarSection::VertexLayouts;
    return walkSized(s, header_[s].offset, [&](uint64_t pos, uint64_t end, uint64_t i) {
        uint32_t n = 0;
        if (!u32(pos + 4, n)) {
            return false;
        }
        add(s, i, "attributeCount", pos + 4, Range::Count);
        // Formats start after the blockSize and attributeCount words. A count larger than the
        // block can hold is not an error here: the loop stops at the block's end.
        for (uint64_t a = 0, p = pos + 8; a < n && p + 4 <= end; ++a, p += 4) {
            add(s, i, at("attribute", a, "format"), p, Range::Format);
        }
        return true;
    });
}

bool Walker::meshes() {
    const QarSection s = QarSection::Meshes;
    return walkSized(s, header_[s].offset, [&](uint64_t pos, uint64_t, uint64_t i) {
        add(s, i, "vertexWordCount", pos + offsetof(MeshDataBlock, vertexWordCount), Range::Count);
        add(s, i, "indexCount", pos + offsetof(MeshDataBlock, indexCount), Range::Count);
        addTable(s, i, "vertexLayoutIndex", pos + offsetof(MeshDataBlock, vertexLayoutIndex),
                 QarSection::VertexLayouts);
        return true;
    });
}

bool Walker::descriptors() {
    const QarSection s = QarSection::MaterialDescriptors;
    return walkSized(s, header_[s].offset, [&](uint64_t pos, uint64_t end, uint64_t i) {
        // Copied out instead of cast, because a record can start at any byte offset and a direct
        // access could be misaligned.
        MaterialDescriptorBlock head;
        std::memcpy(&head, data_ + pos, sizeof(head));
        add(s, i, "shaderCount", pos + offsetof(MaterialDescriptorBlock, shaderCount), Range::Count);
        add(s, i, "bindingCount", pos + offsetof(MaterialDescriptorBlock, bindingCount), Range::Count);
        addTable(s, i, "vertexLayoutIndex", pos + offsetof(MaterialDescriptorBlock, vertexLayoutIndex),
                 QarSection::VertexLayouts);
        addTable(s, i, "nameIndex", pos + offsetof(MaterialDescriptorBlock, nameIndex), QarSection::Names);
        // The tail is read in sequence: the stage entries, then the binding blocks with their
        // variable extra data. A wrong step over one item would misplace everything behind it.
        uint64_t p = pos + sizeof(head);
        for (uint64_t k = 0; k < head.shaderCount; ++k, p += sizeof(ShaderStageEntry)) {
            // Testing p > end first keeps end - p from wrapping to a huge unsigned number.
            if (p > end || end - p < sizeof(ShaderStageEntry)) {
                return false;
            }
            addEnum(s, i, at("stage entry", k, "stage"), p, ShaderBlockHeader::Geometry);
            addTable(s, i, at("stage entry", k, "shaderIndex"), p + 4, QarSection::Shaders);
        }
        std::vector<uint32_t> kinds;
        for (uint64_t b = 0; b < head.bindingCount; ++b) {
            if (p > end || end - p < sizeof(MaterialBindingBlock)) {
                return false;
            }
            MaterialBindingBlock block;
            std::memcpy(&block, data_ + p, sizeof(block));
            // Keeps the kind in binding order, so that a UniformData record's bindingIndex can
            // look it up.
            kinds.push_back(block.kind);
            add(s, i, at("binding", b, "setIndex"), p + offsetof(MaterialBindingBlock, setIndex), Range::Set);
            add(s, i, at("binding", b, "binding"), p + offsetof(MaterialBindingBlock, binding), Range::Binding);
            add(s, i, at("binding", b, "stageMask"), p + offsetof(MaterialBindingBlock, stageMask), Range::Mask);
            addEnum(s, i, at("binding", b, "semantic"), p + offsetof(MaterialBindingBlock, semantic), 7);
            add(s, i, at("binding", b, "kind"), p + offsetof(MaterialBindingBlock, kind), Range::Kind);
            addEnum(s, i, at("binding", b, "access"), p + offsetof(MaterialBindingBlock, access), 2);
            add(s, i, at("binding", b, "count"), p + offsetof(MaterialBindingBlock, count), Range::Count);
            add(s, i, at("binding", b, "extraCount"), p + offsetof(MaterialBindingBlock, extraCount), Range::Count);
            // Each extra item takes 8 bytes. The product is formed in 64 bits because an
            // extraCount of 0x20000000 would wrap to 0 in 32 bits and pass the check below.
            const uint64_t extra = 8ull * block.extraCount;
            if (end - p - sizeof(block) < extra) {
                return false;
            }
            p += sizeof(block) + extra;
        }
        // One entry per record, even with no bindings, so that the position in this list equals
        // the descriptor's index.
        descriptorKinds_.push_back(std::move(kinds));
        return true;
    });
}

bool Walker::uniformData() {
    const QarSection s = QarSection::UniformData;
    return walkSized(s, header_[s].offset, [&](uint64_t pos, uint64_t end, uint64_t i) {
        UniformDataBlock head;
        std::memcpy(&head, data_ + pos, sizeof(head));
        addTable(s, i, "descriptorIndex", pos + offsetof(UniformDataBlock, descriptorIndex),
                 QarSection::MaterialDescriptors);
        // A descriptorIndex out of range does not fail the walk. It leaves an empty kind list, so
        // bindingIndex gets the edges of an empty list.
        const bool known = head.descriptorIndex < descriptorKinds_.size();
        const std::vector<uint32_t> none;
        const std::vector<uint32_t>& kinds = known ? descriptorKinds_[head.descriptorIndex] : none;
        add(s, i, "bindingIndex", pos + offsetof(UniformDataBlock, bindingIndex), Range::Entries,
            QarSection::Textures, static_cast<uint32_t>(kinds.size()));
        add(s, i, "wordCount", pos + offsetof(UniformDataBlock, wordCount), Range::Count);
        // Words 0 and 1 of an image binding: the texture (a cubemap for kind 3), then the sampler.
        const uint32_t kind = head.bindingIndex < kinds.size() ? kinds[head.bindingIndex] : 0;
        const QarSection image = kind == 3 ? QarSection::Cubemaps : QarSection::Textures;
        // Limits the stored count to the words that fit in the block: a wordCount of 10 with 12
        // bytes left gives 3. The first two words are listed whatever the kind; the kind only
        // selects the table for word 0.
        const uint64_t words = std::min<uint64_t>(head.wordCount, (end - pos - sizeof(head)) / 4);
        if (words > 0) {
            addTable(s, i, "word 0 (image)", pos + sizeof(head), image);
        }
        if (words > 1) {
            addTable(s, i, "word 1 (sampler)", pos + sizeof(head) + 4, QarSection::Samplers);
        }
        return true;
    });
}

bool Walker::materials() {
    const QarSection s = QarSection::Materials;
    return walkSized(s, header_[s].offset, [&](uint64_t pos, uint64_t end, uint64_t i) {
        MaterialDataBlock head;
        std::memcpy(&head, data_ + pos, sizeof(head));
        addTable(s, i, "descriptorIndex", pos + offsetof(MaterialDataBlock, descriptorIndex),
                 QarSection::MaterialDescriptors);
        add(s, i, "setIndex", pos + offsetof(MaterialDataBlock, setIndex), Range::Set);
        add(s, i, "bindingRefCount", pos + offsetof(MaterialDataBlock, bindingRefCount), Range::Count);
        addTable(s, i, "nameIndex", pos + offsetof(MaterialDataBlock, nameIndex), QarSection::Names);
        // As with the uniform words, the stored count is cut to what the block can hold, so a
        // count that is too large yields fewer references and no failure.
        const uint64_t refs = std::min<uint64_t>(head.bindingRefCount, (end - pos - sizeof(head)) / 4);
        for (uint64_t k = 0; k < refs; ++k) {
            addTable(s, i, at("binding reference", k), pos + sizeof(head) + 4 * k, QarSection::UniformData);
        }
        return true;
    });
}

bool Walker::samplers() {
    const QarSection s = QarSection::Samplers;
    return walkSized(s, header_[s].offset, [&](uint64_t pos, uint64_t, uint64_t i) {
        addEnum(s, i, "mipMode", pos + offsetof(SamplerBlock, mipMode), 2);
        addEnum(s, i, "minFilter", pos + offsetof(SamplerBlock, minFilter), 1);
        addEnum(s, i, "magFilter", pos + offsetof(SamplerBlock, magFilter), 1);
        addEnum(s, i, "addressU", pos + offsetof(SamplerBlock, addressU), 4);
        addEnum(s, i, "addressV", pos + offsetof(SamplerBlock, addressV), 4);
        addEnum(s, i, "addressW", pos + offsetof(SamplerBlock, addressW), 4);
        // The table and entries arguments are placeholders that Range::Byte ignores; they are
        // spelled out only to reach the width of 1.
        add(s, i, "anisotropyEnable", pos + offsetof(SamplerBlock, anisotropyEnable), Range::Byte,
            QarSection::Textures, 0, 1);
        add(s, i, "compareEnable", pos + offsetof(SamplerBlock, compareEnable), Range::Byte, QarSection::Textures,
            0, 1);
        addEnum(s, i, "borderColor", pos + offsetof(SamplerBlock, borderColor), 5);
        return true;
    });
}

bool Walker::extras() {
    const QarSection s = QarSection::MaterialExtras;
    return walkSized(s, header_[s].offset, [&](uint64_t pos, uint64_t, uint64_t i) {
        addTable(s, i, "renderTypeNameIndex", pos + offsetof(MaterialExtraDataBlock, renderTypeNameIndex),
                 QarSection::Names);
        addTable(s, i, "materialIndex", pos + offsetof(MaterialExtraDataBlock, materialIndex),
                 QarSection::Materials);
        return true;
    });
}

// The section opens with one word ahead of its records, so the sized walk starts 4 bytes in. A
// section of exactly 4 bytes is valid and holds no records.
bool Walker::nodes() {
    const QarSection s = QarSection::Nodes;
    const uint64_t begin = header_[s].offset;
    uint32_t treeNodeCount = 0;
    if (!u32(begin, treeNodeCount) || header_[s].size < 4) {
        return false;
    }
    // Uses the Nodes table as its limit, so the edges include the number of node records and one
    // less. That number is not known yet at this point; edges() reads it after the walk.
    add(s, 0, "treeNodeCount (section head)", begin, Range::Table, QarSection::Nodes);
    return walkSized(s, begin + 4, [&](uint64_t pos, uint64_t end, uint64_t i) {
        NodeBlock b;
        std::memcpy(&b, data_ + pos, sizeof(b));
        add(s, i, "materialCount", pos + offsetof(NodeBlock, materialCount), Range::Count);
        add(s, i, "childCount", pos + offsetof(NodeBlock, childCount), Range::Count);
        addTable(s, i, "nameIndex", pos + offsetof(NodeBlock, nameIndex), QarSection::Names);
        uint64_t p = pos + sizeof(b);
        // Counts the whole words left in the block. It runs down with p through both loops, so
        // counts that overstate the tail end the listing early.
        uint64_t left = (end - p) / 4;
        // The mesh index is stored only when there are materials. With materialCount 2 and
        // childCount 1 the words are mesh, material 0, material 1, child 0; with materialCount 0
        // the first word is already child 0.
        if (b.materialCount > 0 && left > 0) {
            addTable(s, i, "meshIndex", p, QarSection::Meshes);
            p += 4;
            --left;
            for (uint64_t k = 0; k < b.materialCount && left > 0; ++k, p += 4, --left) {
                addTable(s, i, at("material", k), p, QarSection::Materials);
            }
        }
        for (uint64_t k = 0; k < b.childCount && left > 0; ++k, p += 4, --left) {
            addTable(s, i, at("child", k), p, QarSection::Nodes);
        }
        return true;
    });
}

// Handles sections whose records have no blockSize: the record count is the section size divided
// by the fixed size, and a remainder means the section is malformed. Any section other than
// Cameras is read as lights, so a new caller needs its own branch.
bool Walker::fixedRecords(QarSection s) {
    const SceneSectionEntry& e = header_[s];
    const uint64_t fixed = qarSectionInfo(s).fixedSize;
    if (e.size % fixed != 0) {
        return false;
    }
    const uint64_t n = e.size / fixed;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t pos = e.offset + i * fixed;
        if (s == QarSection::Cameras) {
            addTable(s, i, "nodeIndex", pos + offsetof(CameraBlock, nodeIndex), QarSection::Nodes);
            addTable(s, i, "targetNodeIndex", pos + offsetof(CameraBlock, targetNodeIndex), QarSection::Nodes);
            add(s, i, "active", pos + offsetof(CameraBlock, active), Range::Byte, QarSection::Textures, 0, 1);
        } else {
            addEnum(s, i, "type", pos + offsetof(LightBlock, type), 2);
            addTable(s, i, "nodeIndex", pos + offsetof(LightBlock, nodeIndex), QarSection::Nodes);
        }
    }
    counts_[static_cast<uint32_t>(s)] = n;
    return true;
}

bool Walker::timeline() {
    const QarSection s = QarSection::Timeline;
    return walkSized(s, header_[s].offset, [&](uint64_t pos, uint64_t end, uint64_t i) {
        uint32_t events = 0;
        if (!u32(pos + offsetof(TimelineFrameBlock, eventCount), events)) {
            return false;
        }
        add(s, i, "eventCount", pos + offsetof(TimelineFrameBlock, eventCount), Range::Count);
        uint64_t p = pos + sizeof(TimelineFrameBlock);
        // Stops at the block's end if eventCount promises more events than fit.
        for (uint64_t k = 0; k < events && end - p >= sizeof(TimelineEventBlock); ++k) {
            addTable(s, i, at("event", k, "nodeIndex"), p + offsetof(TimelineEventBlock, nodeIndex),
                     QarSection::Nodes);
            addEnum(s, i, at("event", k, "type"), p + offsetof(TimelineEventBlock, type), 5);
            p += sizeof(TimelineEventBlock);
        }
        return true;
    });
}

// Read strictly in sequence: the head, the channels with their keys, then one entry per frame.
bool Walker::animations() {
    const QarSection s = QarSection::Animations;
    const uint64_t begin = header_[s].offset;
    const uint64_t end = begin + header_[s].size;
    AnimationBlock head;
    if (end - begin < sizeof(head)) {
        return false;
    }
    std::memcpy(&head, data_ + begin, sizeof(head));
    add(s, 0, "head channelCount", begin + offsetof(AnimationBlock, channelCount), Range::Count);
    add(s, 0, "head frameCount", begin + offsetof(AnimationBlock, frameCount), Range::Count);
    uint64_t p = begin + sizeof(head);
    // Signed like the loop limit, so a negative channelCount runs no iterations and leaves c at 0.
    int32_t c = 0;
    for (; c < head.channelCount; ++c) {
        AnimationChannelBlock ch;
        if (end - p < sizeof(ch)) {
            return false;
        }
        std::memcpy(&ch, data_ + p, sizeof(ch));
        // The index is at the very start of the channel block, and only its first four bytes are
        // listed.
        addTable(s, 0, at("channel", c, "nodeIndex (low word)"), p, QarSection::Nodes);
        add(s, 0, at("channel", c, "translationKeyCount"), p + offsetof(AnimationChannelBlock, translationKeyCount),
            Range::Count);
        add(s, 0, at("channel", c, "rotationKeyCount"), p + offsetof(AnimationChannelBlock, rotationKeyCount),
            Range::Count);
        add(s, 0, at("channel", c, "scaleKeyCount"), p + offsetof(AnimationChannelBlock, scaleKeyCount),
            Range::Count);
        // Must precede the size sum: a negative count converted to uint64_t would become enormous
        // and spoil the arithmetic.
        if (ch.translationKeyCount < 0 || ch.rotationKeyCount < 0 || ch.scaleKeyCount < 0) {
            return false;
        }
        // Size of the channel block plus its keys, at 16, 20 and 16 bytes per key. With 2
        // translation, 3 rotation and 1 scale keys that adds 32 + 60 + 16 = 108 bytes to the
        // block.
        const uint64_t keys = sizeof(ch) + 16ull * uint64_t(ch.translationKeyCount) +
                              20ull * uint64_t(ch.rotationKeyCount) + 16ull * uint64_t(ch.scaleKeyCount);
        if (end - p < keys) {
            return false;
        }
        p += keys;
    }
    // Taken from the loop counter, not the head, so it is never negative; it limits the
    // channelIndex edges below.
    animationChannels_ = static_cast<uint64_t>(c);
    for (int32_t f = 0; f < head.frameCount; ++f) {
        AnimationFrameBlock frame;
        if (end - p < sizeof(frame)) {
            return false;
        }
        std::memcpy(&frame, data_ + p, sizeof(frame));
        p += sizeof(frame);
        // A frame without events has nothing behind its block, and its eventCount is not listed as
        // a field.
        if (frame.eventCount < 1) {
            continue;
        }
        // p has already moved past the frame block, so p - 4 addresses its last word.
        add(s, 0, at("frame", f, "eventCount"), p - 4, Range::Count);
        // Checks room for all the events at once, so the loop below needs no test of its own.
        if ((end - p) / sizeof(AnimationFrameEvent) < uint64_t(frame.eventCount)) {
            return false;
        }
        for (int32_t k = 0; k < frame.eventCount; ++k, p += sizeof(AnimationFrameEvent)) {
            // The names come out as "frame 3 event 0 channelIndex". The temporary string lives
            // until the end of the full expression, so passing its c_str() is valid.
            add(s, 0, at("frame", f, (std::string("event ") + std::to_string(k) + " channelIndex").c_str()), p,
                Range::Entries, QarSection::Textures, static_cast<uint32_t>(animationChannels_));
            addEnum(s, 0, at("frame", f, (std::string("event ") + std::to_string(k) + " action").c_str()), p + 4,
                    1);
        }
    }
    // The whole section counts as one record, and all its fields carry record number 0.
    counts_[static_cast<uint32_t>(s)] = 1;
    return true;
}

bool Walker::names() {
    const QarSection s = QarSection::Names;
    const uint64_t end = header_[s].offset + header_[s].size;
    uint64_t i = 0;
    for (uint64_t p = header_[s].offset; p < end; ++i) {
        uint32_t length = 0;
        // The order matters: end - p - 4 is evaluated only once at least 4 bytes are known to
        // remain, so it cannot wrap.
        if (end - p < 4 || !u32(p, length) || length > end - p - 4) {
            return false;
        }
        // Treated as an enum ending at kQarMaxNameLength, which yields the longest allowed length
        // and one more.
        add(s, i, "length", p, Range::Enum, QarSection::Textures, kQarMaxNameLength);
        p += 4 + length;
    }
    counts_[static_cast<uint32_t>(s)] = i;
    return true;
}

// Collects candidates for the field's range, then drops the value already in the file and any
// repeats. An index holding 2 into a table of 5 records gets 0, 1, 4, 5, 0x7FFFFFFF and
// 0xFFFFFFFF.
std::vector<uint32_t> Walker::edges(const Pending& p) const {
    std::vector<uint32_t> v = {0, 1};
    // Adds the last valid index and the first invalid one. For an empty table there is no last
    // index, and n - 1 would wrap.
    auto sized = [&](uint64_t n) {
        if (n > 0) {
            v.push_back(static_cast<uint32_t>(n - 1));
        }
        v.push_back(static_cast<uint32_t>(n));
    };
    switch (p.range) {
    case Range::Table:
        sized(counts_[static_cast<uint32_t>(p.table)]);
        break;
    case Range::Entries:
        sized(p.entries);
        break;
    case Range::Count:
        if (p.field.value > 0) {
            v.push_back(p.field.value - 1);
        }
        // Unsigned, so 0xFFFFFFFF wraps to 0, which is already in the list and is dropped below.
        v.push_back(p.field.value + 1);
        break;
    case Range::Kind:
        for (uint32_t k = 2; k <= 8; ++k) {
            v.push_back(k);
        }
        break;
    case Range::Set:
        v.insert(v.end(), {2, kQarMaxSetIndex + 1});
        break;
    case Range::Format:
        // 94 is also the last value given for a texture's format, and 95 is one past it.
        v.insert(v.end(), {51, 52, 53, 54, 93, 94, 95});
        break;
    case Range::Enum:
        v.insert(v.end(), {p.entries, p.entries + 1});
        break;
    case Range::Binding:
        v.insert(v.end(), {15, 16});
        break;
    case Range::Mask:
        // 0x3F sets the six lowest bits and 0x40 only the next one up.
        v.insert(v.end(), {2, 4, 0x3F, 0x40});
        break;
    case Range::Byte:
        v.push_back(0xFF);
        break;
    }
    // The two large values do not fit in a byte; cut to their low byte, both would repeat 0xFF.
    if (p.range != Range::Byte) {
        v.insert(v.end(), {kBig, kAll});
    }
    std::vector<uint32_t> out;
    for (uint32_t x : v) {
        if (x != p.field.value && std::find(out.begin(), out.end(), x) == out.end()) {
            out.push_back(x);
        }
    }
    return out;
}

// Returns false for a table or section that does not parse, and leaves fields empty in that case
// because it is filled only at the very end.
bool Walker::walk(std::vector<QarField>& fields) {
    fields.clear();
    if (size_ < sizeof(SceneSectionTable)) {
        return false;
    }
    std::memcpy(&header_, data_, sizeof(header_));
    for (const SceneSectionEntry& e : header_.sections) {
        // An empty section may carry any offset. The size is compared with what remains after the
        // offset, so offset + size is never formed here and cannot wrap past the check.
        if (e.size != 0 && (e.offset > size_ || e.size > size_ - e.offset)) {
            return false;
        }
    }
    auto present = [&](QarSection s) { return header_[s].size != 0; };
    // Names first: every name field's table.
    if (present(QarSection::Names) && !names()) {
        return false;
    }
    for (QarSection s : {QarSection::Textures, QarSection::Cubemaps}) {
        if (present(s) && !textures(s)) {
            return false;
        }
    }
    // Evaluation stops at the first section that fails. Descriptors must stay ahead of
    // UniformData, which reads descriptorKinds_. The order also fixes the order of the fields, so
    // changing it renumbers the cases built from them.
    const bool ok = (!present(QarSection::Shaders) || shaders()) &&
                    (!present(QarSection::VertexLayouts) || layouts()) && (!present(QarSection::Meshes) || meshes()) &&
                    (!present(QarSection::MaterialDescriptors) || descriptors()) &&
                    (!present(QarSection::UniformData) || uniformData()) &&
                    (!present(QarSection::Materials) || materials()) &&
                    (!present(QarSection::Samplers) || samplers()) &&
                    (!present(QarSection::MaterialExtras) || extras()) && (!present(QarSection::Nodes) || nodes()) &&
                    (!present(QarSection::Cameras) || fixedRecords(QarSection::Cameras)) &&
                    (!present(QarSection::Lights) || fixedRecords(QarSection::Lights)) &&
                    (!present(QarSection::Timeline) || timeline()) &&
                    (!present(QarSection::Animations) || animations());
    if (!ok) {
        pending_.clear();
        return false;
    }
    fields.reserve(pending_.size());
    for (Pending& p : pending_) {
        // Runs only now that counts_ is final for every section walked.
        p.field.edges = edges(p);
        if (p.field.width == 1) {
            for (uint32_t& e : p.field.edges) {
                // Changes nothing for Range::Byte, whose edges already fit; it would matter for a
                // one-byte field queued with another range.
                e &= 0xFF;
            }
        }
        fields.push_back(std::move(p.field));
    }
    return true;
}

} // namespace

// Uses a fresh Walker per call. The fields hold offsets and copied values, not pointers, so data
// is needed only during the call.
bool listQarFields(const uint8_t* data, size_t size, std::vector<QarField>& fields) {
    return Walker(data, size).walk(fields);
}

// Cases follow field order, then edge order: if the first two fields have 3 and 2 edges, cases 0
// to 2 belong to field 0 and cases 3 and 4 to field 1. Sampling relies on these positions.
std::vector<QarFieldCase> qarFieldCases(const std::vector<QarField>& fields) {
    std::vector<QarFieldCase> cases;
    for (size_t f = 0; f < fields.size(); ++f) {
        for (uint32_t value : fields[f].edges) {
            cases.push_back({f, value});
        }
    }
    return cases;
}

// Returns positions in the list that qarFieldCases builds from the same fields. Sampling is by
// record, not by case: a chosen record contributes every edge of all its fields. Equal fields,
// count and seed give the same sample.
std::vector<size_t> sampleQarFieldCases(const std::vector<QarField>& fields, size_t recordsPerSection,
                                        uint32_t seed) {
    // Ordered containers keep the sections and records in a fixed sequence, which the repeatable
    // choice depends on.
    std::map<uint32_t, std::set<uint64_t>> records; // per section, the records that have fields
    for (const QarField& f : fields) {
        records[static_cast<uint32_t>(f.section)].insert(f.record);
    }
    std::map<uint32_t, std::set<uint64_t>> chosen;
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (const auto& [section, all] : records) {
        const std::vector<uint64_t> list(all.begin(), all.end());
        std::set<uint64_t>& pick = chosen[section];
        // The list is never empty, since a section is entered here only together with a record.
        // The first record is taken even if recordsPerSection is 0.
        pick.insert(list.front());
        if (recordsPerSection > 1) {
            pick.insert(list.back());
        }
        // A draw can hit a record already picked, so the number of tries is capped and the result
        // may fall short of the request. The target is also limited to the records there are:
        // asking for 4 out of 3 stops at 3.
        for (size_t tries = 0; pick.size() < std::min(recordsPerSection, list.size()) && tries < 1000; ++tries) {
            // A linear congruential step whose state carries over from one section to the next.
            // The index below uses the upper bits, because the low bits of such a generator repeat
            // after short periods.
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            pick.insert(list[(state >> 33) % list.size()]);
        }
    }
    std::vector<size_t> sample;
    const std::vector<QarFieldCase> cases = qarFieldCases(fields);
    for (size_t c = 0; c < cases.size(); ++c) {
        const QarField& f = fields[cases[c].field];
        if (chosen[static_cast<uint32_t>(f.section)].count(f.record) != 0) {
            sample.push_back(c);
        }
    }
    return sample;
}

// Writes exactly field.width bytes with no bounds check, so data must be a buffer at least as long
// as the field's offset plus width. Applying field.value again restores the stored bytes.
void applyQarField(uint8_t* data, const QarField& field, uint32_t value) {
    std::memcpy(data + field.offset, &value, field.width);
}

std::string describeQarFieldCase(const QarField& field, uint32_t value) {
    // The longest text, with two ten-digit numbers, is 26 characters, so 64 is ample. The field
    // name has no fixed limit and is therefore joined as a string, outside this buffer.
    char text[64];
    std::snprintf(text, sizeof(text), ": %u -> %u", field.value, value);
    return "section " + std::to_string(static_cast<uint32_t>(field.section)) + " (" +
           qarSectionInfo(field.section).name + ") record " + std::to_string(field.record) + " " + field.name +
           text;
}

} // namespace mw
