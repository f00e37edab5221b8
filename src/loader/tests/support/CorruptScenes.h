/*
 * Overwrites a few bytes of an intact scene file so that one rule breaks while the section table
 * and sizes stay readable. The caller parses the bytes into QarRecords with readRecords, then
 * passes both to a case's apply. Apply finds its target by searching the bytes for an exact copy
 * of a parsed block, or by adding up block sizes, and writes over one field or more. The records
 * must therefore come from these same bytes before any edit: once a block is changed, a search for
 * its old value no longer finds it. The helpers use position 0 for "not found", since the section
 * table occupies the start of the file.
 */
#pragma once

// Faults of a scene file, nearly all of them ones that its reader accepts, made in place in the bytes of a
// written file (the header and every size stay as they are, so the digest of the header still matches):
// one case per fault, with the text of the refusal. Shared by the loader's table on the recording graphics
// stand-in and the application's table on the device.

#include "src/loader/qar/QarMemoryStream.h"
#include "src/loader/qar/QarReader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace mw::corrupt {

// One row of the table. Both strings are literals, so the pointers stay valid however often a Case
// is copied. The function is a std::function rather than a plain pointer because some of the
// lambdas capture a NaN or an infinity.
struct Case {
    const char* what;
    // Changes the bytes; false when the file has nothing the case can change.
    std::function<bool(std::vector<uint8_t>&, const QarRecords&)> apply;
    // A fragment of the refusal, often cut off in mid-sentence, so it suits a substring search and
    // not an equality test. Some fragments contain effect names, shader names or binding numbers
    // and so depend on the scene: renaming "opaqueLitDefault" there means changing them here.
    const char* message;
    // The record checks of the reader refuse the case already (an index past its table); every other
    // case is one that only the loader's checks find.
    bool readerRefuses = false;
};

// Byte position of the first copy of `record` in [begin, end), or 0 when there is none.
template <typename T>
uint64_t findBytes(const std::vector<uint8_t>& bytes, uint64_t begin, uint64_t end, const T& record) {
    // A section entry that reaches past the file must not let the comparison below read beyond the
    // vector.
    end = std::min<uint64_t>(end, bytes.size());
    // Candidates lie 4 bytes apart counted from begin, so a record at any other distance is not
    // found. The bound is written as a sum because end - sizeof(T) would wrap around when the
    // range is shorter than the record; here the loop simply does not run.
    for (uint64_t at = begin; at + sizeof(T) <= end; at += 4) {
        // Compares raw bytes, so floats match by bit pattern and a NaN can equal itself. Of
        // several identical records the first one is taken, whichever of them the caller had
        // parsed.
        if (std::memcmp(bytes.data() + at, &record, sizeof(T)) == 0) {
            return at;
        }
    }
    // A real match at position 0 would look the same as this result, so begin has to lie behind
    // the section table.
    return 0;
}

// Byte position of the first copy of `record` in section `s`, or 0 when there is none.
template <typename T> uint64_t findRecord(const std::vector<uint8_t>& bytes, const QarRecords& r, QarSection s,
                                          const T& record) {
    // Section offsets count from the start of the file, so they index the byte vector directly.
    const SceneSectionEntry& section = r.header[s];
    return findBytes(bytes, section.offset, section.offset + section.size, record);
}

// Byte position of a binding block within its descriptor's record (its head names it), or 0.
inline uint64_t findBinding(const std::vector<uint8_t>& bytes, const QarRecords& r, const QarMaterialDescriptor& d,
                            const MaterialBindingBlock& block) {
    // Searches in two steps because two effects can hold identical binding blocks: the head fixes
    // the effect, and its blockSize then limits the second search to that one record. A search of
    // the whole section could hit another effect's binding.
    const uint64_t head = findRecord(bytes, r, QarSection::MaterialDescriptors, d.head);
    return head == 0 ? 0 : findBytes(bytes, head, head + d.head.blockSize, block);
}

// Zeroes one field of the first set-1 binding of an effect with shaders. Set 1 (per-object data) is no
// material's set, so the material records stay valid. With freeNumber, only a binding whose number is
// free in set 0 is taken (moved there, it must not collide).
inline bool zeroSetOneBindingField(std::vector<uint8_t>& bytes, const QarRecords& r, size_t fieldOffset,
                                   bool freeNumber) {
    // Goes through effects and bindings in file order and stops after one write. A false result
    // means that nothing was written.
    for (const QarMaterialDescriptor& d : r.materialDescriptors) {
        for (const QarMaterialBinding& binding : d.bindings) {
            const MaterialBindingBlock& block = binding.block;
            // Looks for the binding's number among the set 0 bindings of the same effect. If set 0
            // already has number 0 but not 1, then binding 0 of set 1 is passed over when
            // freeNumber is on, and binding 1 is the one moved. Two bindings with one number in
            // one set would be a different fault from the one the case describes.
            const bool taken = std::any_of(d.bindings.begin(), d.bindings.end(), [&](const auto& o) {
                return o.block.setIndex == 0 && o.block.binding == block.binding;
            });
            // An effect without stages gets position 0 and drops out at the test below, just like
            // a block that was not found.
            const uint64_t at = d.stages.empty() ? 0 : findBinding(bytes, r, d, block);
            if (block.setIndex == 1 && !(freeNumber && taken) && at != 0) {
                // Clears exactly 4 bytes, so fieldOffset must be that of a 32-bit field. On
                // setIndex this moves the binding to set 0; on count it leaves a binding with no
                // elements.
                std::memset(bytes.data() + at + fieldOffset, 0, 4);
                return true;
            }
        }
    }
    return false;
}

// Writes value over one field of the first binding of an effect with shaders that `pick` takes.
inline bool putBindingField(std::vector<uint8_t>& bytes, const QarRecords& r,
                            const std::function<bool(const MaterialBindingBlock&)>& pick, size_t fieldOffset,
                            uint32_t value) {
    // Only the first match is changed, in file order. Later bindings that pick would also take
    // keep their values, so pick has to be narrow enough for the expected message to fit that
    // first match.
    for (const QarMaterialDescriptor& d : r.materialDescriptors) {
        for (const QarMaterialBinding& binding : d.bindings) {
            // The conditions run from cheap to costly: the effect must have shaders, pick must
            // accept the block, and only then are the bytes searched.
            const uint64_t at = d.stages.empty() || !pick(binding.block) ? 0 : findBinding(bytes, r, d, binding.block);
            if (at != 0) {
                std::memcpy(bytes.data() + at + fieldOffset, &value, sizeof(value));
                return true;
            }
        }
    }
    return false;
}

// Copies the bit pattern as it is, so a NaN or an infinity arrives unchanged, and needs no
// alignment at the target. There is no range check: the 4 bytes from at on must lie inside the
// vector.
inline void putFloat(std::vector<uint8_t>& bytes, uint64_t at, float value) {
    std::memcpy(bytes.data() + at, &value, sizeof(float));
}

// Writes value over the float at fieldOffset of the first copy of record in section s.
template <typename T>
bool putFloatInRecord(std::vector<uint8_t>& bytes, const QarRecords& r, QarSection s, const T& record,
                      size_t fieldOffset, float value) {
    // The search uses the unedited block. A second call with the same record finds the next
    // identical copy or none, because the first call has changed the bytes it compared.
    const uint64_t at = findRecord(bytes, r, s, record);
    if (at != 0) {
        putFloat(bytes, at + fieldOffset, value);
    }
    return at != 0;
}

// Writes value over the u32 at fieldOffset of the first copy of record in section s.
template <typename T>
bool putWordInRecord(std::vector<uint8_t>& bytes, const QarRecords& r, QarSection s, const T& record,
                     size_t fieldOffset, uint32_t value) {
    // Finds its target just as putFloatInRecord does, but writes an integer field such as an
    // index, a count or a type. When the record is not found the bytes stay untouched and the
    // result is false.
    const uint64_t at = findRecord(bytes, r, s, record);
    if (at != 0) {
        std::memcpy(bytes.data() + at + fieldOffset, &value, sizeof(value));
    }
    return at != 0;
}

// Byte position of record `index` of a section walked by blockSize (sections 0 to 9).
inline uint64_t recordStart(const std::vector<uint8_t>& bytes, const QarRecords& r, QarSection s,
                            size_t index) {
    // Adds up the blockSize of each record before the wanted one. Vertex layouts of 2 and 4
    // attributes take 16 and 24 bytes, so the third layout starts 40 bytes into the section.
    // Unlike findRecord this tells identical records apart. The index must be that of a parsed
    // record, as the walk does not look at the section's end.
    uint64_t at = r.header[s].offset;
    for (size_t i = 0; i < index; ++i) {
        uint32_t blockSize = 0;
        // blockSize is the first word of such a record, so it can be read without knowing the
        // record's type.
        std::memcpy(&blockSize, bytes.data() + at, sizeof(blockSize));
        at += blockSize;
    }
    return at;
}

// Byte position of stage entry k of a descriptor (they follow its head), or 0 when it has none.
inline uint64_t findStageEntry(const std::vector<uint8_t>& bytes, const QarRecords& r, const QarMaterialDescriptor& d,
                               size_t k) {
    // Tests k first, so an effect with too few stages costs no search. Entry 0 starts right behind
    // the fixed head, and entry 1 one ShaderStageEntry further on.
    const uint64_t head = k < d.stages.size() ? findRecord(bytes, r, QarSection::MaterialDescriptors, d.head) : 0;
    return head == 0 ? 0 : head + sizeof(MaterialDescriptorBlock) + k * sizeof(ShaderStageEntry);
}

// The first effect drawn with a vertex and a fragment stage, in that order.
inline const QarMaterialDescriptor* firstVertexFragmentEffect(const QarRecords& r) {
    // Asks for exactly two stages, so that callers can use entry 0 as the vertex stage and entry 1
    // as the fragment stage without looking again. The returned pointer refers into r and is valid
    // only while its descriptor vector stays unchanged.
    for (const QarMaterialDescriptor& d : r.materialDescriptors) {
        if (d.stages.size() == 2 && d.stages[0].stage == ShaderBlockHeader::Vertex &&
            d.stages[1].stage == ShaderBlockHeader::Fragment) {
            return &d;
        }
    }
    return nullptr;
}

// Writes format over attribute `attribute` of the vertex layout of the first drawn mesh, when that
// attribute has format `from`.
inline bool putDrawnMeshAttributeFormat(std::vector<uint8_t>& bytes, const QarRecords& r, uint32_t attribute,
                                        uint32_t from, uint32_t format) {
    // A mesh counts as drawn when a node that refers to it has at least one material. Only the
    // first such node is considered: if its layout lacks the attribute or the format differs, the
    // result is false and later nodes are not tried.
    for (const QarNode& node : r.nodes) {
        if (node.materialIndices.empty()) {
            continue;
        }
        // The mesh and layout indices are used without a range check, so r must come from a read
        // that succeeded.
        const uint32_t layout = r.meshes[node.meshIndex].header.vertexLayoutIndex;
        if (attribute >= r.vertexLayouts[layout].formats.size() ||
            r.vertexLayouts[layout].formats[attribute] != from) {
            return false;
        }
        // The formats are 32-bit words behind the layout's head, so attribute 3 lies 12 bytes
        // after the first one. The layout is located by index because two layouts can have equal
        // heads and differ only in these words.
        const uint64_t at = recordStart(bytes, r, QarSection::VertexLayouts, layout) + sizeof(VertexDescriptorBlock);
        // A narrower format also shortens the stride: in the layout 52, 51, 52, 53 of 48 bytes,
        // turning 53 into 52 or the first 52 into 51 gives 44.
        std::memcpy(bytes.data() + at + 4 * attribute, &format, 4);
        return true;
    }
    return false;
}

// The first material whose own set is set 2 with a texture (kind 1) in it: what the scene passes draw.
inline const QarMaterial* firstTexturedMaterial(const QarRecords& r) {
    // Returns a pointer into r, so it lasts only as long as the materials vector is unchanged. The
    // descriptor index is used unchecked and relies on records the reader has accepted.
    for (const QarMaterial& m : r.materials) {
        const QarMaterialDescriptor& d = r.materialDescriptors[m.head.descriptorIndex];
        // Both halves are needed: the material has to fill set 2 itself, and its effect has to
        // declare a texture in that same set.
        if (m.head.setIndex == 2 && std::any_of(d.bindings.begin(), d.bindings.end(), [](const auto& b) {
                return b.block.setIndex == 2 && b.block.kind == 1;
            })) {
            return &m;
        }
    }
    return nullptr;
}

// Gives only a yes or no: the reader is local, so its error text is gone on return. A caller that
// wants to compare the refusal of a case with readerRefuses set needs a QarReader of its own.
inline bool readRecords(const std::vector<uint8_t>& bytes, QarRecords& records) {
    QarMemoryStream stream(bytes.data(), bytes.size());
    QarReader reader(stream);
    return reader.readAll(records);
}

// Each lambda checks for its target before it writes, so false means that the bytes are unchanged.
// The vector is built anew on each call and holds no state between cases.
inline std::vector<Case> cases() {
    // These two are captured by value below, because the lambdas are called after this function
    // has returned.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    return {
        {"a shader whose first instruction is overwritten",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             // A SPIR-V module opens with a header of five words, 20 bytes, so the first
             // instruction word covers bytes 20 to 23 and the code must have at least 24.
             if (r.shaders.empty() || r.shaders[0].code.size < 24) {
                 return false;
             }
             // The first word of an instruction holds its word count in the upper half and its
             // opcode in the lower, so this one claims 65535 words and opcode 65535.
             const uint32_t garbage = 0xFFFFFFFFu;
             std::memcpy(b.data() + r.shaders[0].code.offset + 20, &garbage, 4);
             return true;
         },
         "is not valid SPIR-V"},
        {"a shader whose id bound is cut below its ids",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             if (r.shaders.empty()) {
                 return false;
             }
             // Word 3 is the bound of the ids: one bit less leaves ids past it.
             uint32_t bound = 0;
             std::memcpy(&bound, b.data() + r.shaders[0].code.offset + 12, 4);
             // SPIR-V requires every id to be below the bound. A bound of 100 becomes 64. A bound
             // of 64 is its own bit floor and would stay as it is, so it is halved to 32 instead.
             bound = std::bit_floor(bound) == bound ? bound >> 1 : std::bit_floor(bound);
             std::memcpy(b.data() + r.shaders[0].code.offset + 12, &bound, 4);
             return true;
         },
         "is not valid SPIR-V"},
        {"an effect binding moved to a set where its shaders do not look",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             // Asks for a free number, so that the refusal comes from the shaders' view of set 0
             // and not from two bindings sharing a number.
             return zeroSetOneBindingField(b, r, offsetof(MaterialBindingBlock, setIndex), true);
         },
         "binding 1 of set 0 (kind 4) is none that the"},
        {"the element count of an effect binding zeroed",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             // The binding stays in set 1, so a number also used in set 0 is no obstacle here.
             return zeroSetOneBindingField(b, r, offsetof(MaterialBindingBlock, count), false);
         },
         "the effect's layout has 0"},
        {"a material record zeroed after its blockSize",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             // Its effect, set and references all become 0: set 0 has only the routine's buffers.
             const QarMaterial* m = firstTexturedMaterial(r);
             const uint64_t at = m == nullptr ? 0 : findRecord(b, r, QarSection::Materials, m->head);
             // Zeroing makes the record name effect 0. Requiring that it did so before keeps the
             // effect the same and leaves the changed set as the fault that the message describes.
             if (at == 0 || m->head.descriptorIndex != 0) {
                 return false;
             }
             // Starts 4 bytes in to spare blockSize, without which the walk to the next material
             // record would fail.
             std::memset(b.data() + at + 4, 0, sizeof(MaterialDataBlock) - 4);
             return true;
         },
         "of its effect \"opaqueLitDefault\" is filled by the material alone, whose own set is set 0"},
        {"the kind of a material's texture binding made a uniform buffer",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             const QarMaterial* m = firstTexturedMaterial(r);
             if (m == nullptr) {
                 return false;
             }
             const QarMaterialDescriptor& d = r.materialDescriptors[m->head.descriptorIndex];
             for (const QarMaterialBinding& binding : d.bindings) {
                 // The material fills set 2, and firstTexturedMaterial has made sure that its
                 // effect has a binding there.
                 const uint64_t at = binding.block.setIndex == 2 ? findBinding(b, r, d, binding.block) : 0;
                 if (at != 0) {
                     const uint32_t uniformBuffer = 5;
                     std::memcpy(b.data() + at + offsetof(MaterialBindingBlock, kind), &uniformBuffer, 4);
                     return true;
                 }
             }
             return false;
         },
         "of set 2 has kind 5, which no material resource fills"},
        {"a material's first resource binding reference past the table",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             const QarMaterial* m = firstTexturedMaterial(r);
             const uint64_t at = m == nullptr ? 0 : findRecord(b, r, QarSection::Materials, m->head);
             const uint32_t past = 0xFFFF;
             // The reference overwritten below is the first word behind the fixed head. With an
             // empty list that word would belong to whatever follows the record.
             if (at == 0 || m->uniformDataIndices.empty()) {
                 return false;
             }
             std::memcpy(b.data() + at + sizeof(MaterialDataBlock), &past, 4);
             return true;
         },
         "resource binding 65535 is past the", true},
        {"a material's texture and sampler references past their tables",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             const QarMaterial* m = firstTexturedMaterial(r);
             if (m == nullptr || m->uniformDataIndices.empty()) {
                 return false;
             }
             // Goes by index and not by content, since two materials may have identical resource
             // records.
             const uint64_t at = recordStart(b, r, QarSection::UniformData, m->uniformDataIndices[0]);
             // Replaces two neighbouring words, the texture index and the sampler index. Both are
             // out of range, but the expected text names the texture, so that check has to report
             // first.
             const uint32_t past[2] = {9999, 77};
             std::memcpy(b.data() + at + sizeof(UniformDataBlock), past, sizeof(past));
             return true;
         },
         "texture 9999 is past the", true},
        {"a material's 2D texture turned 3D",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             const QarMaterial* m = firstTexturedMaterial(r);
             if (m == nullptr || m->uniformDataIndices.empty()) {
                 return false;
             }
             const QarUniformData& u = r.uniformData[m->uniformDataIndices[0]];
             // Follows the material's first reference to its resource record, whose first word is
             // a texture index only if the binding is of kind 1. The && chain below tests the kind
             // before this value is used as an index.
             const uint32_t texture = u.words[0];
             return r.materialDescriptors[u.head.descriptorIndex].bindings[u.head.bindingIndex].block.kind ==
                        1 &&
                    r.textures[texture].header.type == 2 &&
                    putWordInRecord(b, r, QarSection::Textures, r.textures[texture].header,
                                    offsetof(TextureBlockHeader, type), 4);
         },
         "a 3D texture; shader \"opaque_lit.frag\" samples a 2D texture there"},
        {"the sky cubemap turned into a 2D texture",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             // Cubemaps share the header type of textures, so changing the type word is enough,
             // and the image data stays in place. The emptiness test must come first because
             // cubemaps[0] is read for the search.
             return !r.cubemaps.empty() && putWordInRecord(b, r, QarSection::Cubemaps, r.cubemaps[0].header,
                                                           offsetof(TextureBlockHeader, type), 2);
         },
         "takes a cubemap, and cubemap 0 is not a cube texture"},
        {"an effect's vertex layout index past the layouts",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             // readerRefuses stays false, so the reader is expected to let kQarNoIndex pass and
             // the loader to notice that nothing feeds the vertex inputs.
             return !r.materialDescriptors.empty() &&
                    putWordInRecord(b, r, QarSection::MaterialDescriptors, r.materialDescriptors[0].head,
                                    offsetof(MaterialDescriptorBlock, vertexLayoutIndex), kQarNoIndex);
         },
         "effect \"opaqueLitDefault\" (material descriptor 0) cannot be set up: its vertex shader reads an "
         "input"},
        {"the attribute count of a vertex layout cut",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             // Fewer attributes make a shorter stride, so the meshes still hold their indices.
             return !r.vertexLayouts.empty() && r.vertexLayouts[0].head.attributeCount == 4 &&
                    putWordInRecord(b, r, QarSection::VertexLayouts, r.vertexLayouts[0].head,
                                    offsetof(VertexDescriptorBlock, attributeCount), 2);
         },
         "effect \"opaqueLitDefault\" (material descriptor 0) cannot be set up: its vertex shader reads an "
         "input"},
        {"a material's set moved to one its effect has no bindings in, its first reference 0x7FFFFFFF",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             for (const QarMaterial& m : r.materials) {
                 const QarMaterialDescriptor& d = r.materialDescriptors[m.head.descriptorIndex];
                 const uint64_t at = findRecord(b, r, QarSection::Materials, m.head);
                 // Takes the lowest set number that the effect does not use: with bindings in sets
                 // 0, 1 and 2 that is set 3, if kQarMaxSetIndex allows it. A material that was not
                 // found or has no references skips the loop, and the next one is tried.
                 for (uint32_t set = 0; set <= kQarMaxSetIndex && at != 0 && !m.uniformDataIndices.empty(); ++set) {
                     if (std::none_of(d.bindings.begin(), d.bindings.end(),
                                      [&](const auto& x) { return x.block.setIndex == set; })) {
                         // In decimal this is the 2147483647 of the message. No binding of the
                         // effect belongs to the new set, yet the reference must still be checked
                         // against the table.
                         const uint32_t past = 0x7FFFFFFF;
                         std::memcpy(b.data() + at + offsetof(MaterialDataBlock, setIndex), &set, 4);
                         std::memcpy(b.data() + at + sizeof(MaterialDataBlock), &past, 4);
                         return true;
                     }
                 }
             }
             return false;
         },
         "resource binding 2147483647 is past the", true},
        {"a dynamic uniform buffer binding (kind 4) made a plain one (kind 5)",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             // Set and binding number stay as they were, so the render handle still finds its slot
             // and only the kind disagrees.
             return putBindingField(
                 b, r, [](const MaterialBindingBlock& x) { return x.kind == 4 && x.setIndex == 1; },
                 offsetof(MaterialBindingBlock, kind), 5);
         },
         "is a uniform buffer of kind 5; the render handle writes kind 4 there"},
        {"a per-object uniform buffer binding moved to a binding number the render handle does not write",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             return putBindingField(
                 b, r, [](const MaterialBindingBlock& x) { return x.kind == 4 && x.setIndex == 1; },
                 offsetof(MaterialBindingBlock, binding), 9);
         },
         "binding 9 of set 1 is a uniform buffer (kind 4), which the render handle does not write"},
        {"a binding of two array elements",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             // Accepts a binding of any kind in set 1, as the limit of one element does not depend
             // on the kind.
             return putBindingField(
                 b, r, [](const MaterialBindingBlock& x) { return x.setIndex == 1; },
                 offsetof(MaterialBindingBlock, count), 2);
         },
         "has 2 array elements; the engine writes 1 descriptor to a binding"},
        {"a drawn mesh moved to the position-only vertex layout",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             const auto positionOnly = std::find_if(r.vertexLayouts.begin(), r.vertexLayouts.end(),
                                                    [](const auto& l) { return l.head.attributeCount == 1; });
             if (positionOnly == r.vertexLayouts.end()) {
                 return false;
             }
             const uint32_t layout = uint32_t(positionOnly - r.vertexLayouts.begin());
             for (const QarNode& node : r.nodes) {
                 // The mesh must have more than one attribute now, or the move would change
                 // nothing. Its vertex words stay the same: going from 48 bytes a vertex to a
                 // single 12-byte position makes four times as many vertices, so the indices
                 // remain in range.
                 if (!node.materialIndices.empty() &&
                     r.vertexLayouts[r.meshes[node.meshIndex].header.vertexLayoutIndex].head.attributeCount > 1) {
                     return putWordInRecord(b, r, QarSection::Meshes, r.meshes[node.meshIndex].header,
                                            offsetof(MeshDataBlock, vertexLayoutIndex), layout);
                 }
             }
             return false;
         },
         "does not feed vertex input"},
        {"a vertex stage entry naming the effect's fragment shader",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             const QarMaterialDescriptor* d = firstVertexFragmentEffect(r);
             const uint64_t at = d == nullptr ? 0 : findStageEntry(b, r, *d, 0);
             if (at == 0) {
                 return false;
             }
             // Only the shader index changes. The entry still claims the vertex stage while the
             // shader it names is a fragment one.
             std::memcpy(b.data() + at + offsetof(ShaderStageEntry, shaderIndex), &d->stages[1].shaderIndex, 4);
             return true;
         },
         "the stage entry of stage 1 names shader"},
        {"a fragment stage entry made a vertex one",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             const QarMaterialDescriptor* d = firstVertexFragmentEffect(r);
             const uint64_t at = d == nullptr ? 0 : findStageEntry(b, r, *d, 1);
             const uint32_t vertex = ShaderBlockHeader::Vertex;
             if (at == 0) {
                 return false;
             }
             // The reverse of the previous case: the shader index stays and the stage word
             // changes, so the effect ends up with two vertex entries.
             std::memcpy(b.data() + at + offsetof(ShaderStageEntry, stage), &vertex, 4);
             return true;
         },
         "whose code is of another stage"},
        {"a fragment-stage binding's stageMask made compute",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             // stageMask holds one bit per stage. The test for exactly 2 takes a binding seen by
             // the fragment stage alone; one shared with the vertex stage, mask 3, is passed over.
             return putBindingField(
                 b, r, [](const MaterialBindingBlock& x) { return x.stageMask == 2; },
                 offsetof(MaterialBindingBlock, stageMask), 4);
         },
         "whose stageMask 0x4 leaves out its stage 2"},
        {"the position attribute of a drawn mesh's layout cut to two components",
         [](std::vector<uint8_t>& b, const QarRecords& r) { return putDrawnMeshAttributeFormat(b, r, 0, 52, 51); },
         "in format 51 of 2 components; its vertex shader"},
        {"the tangent attribute of a drawn mesh's layout cut to three components",
         [](std::vector<uint8_t>& b, const QarRecords& r) { return putDrawnMeshAttributeFormat(b, r, 3, 53, 52); },
         "in format 52 of 3 components; its vertex shader"},
        {"the technique data of the lit effect made a plain uniform buffer (kind 5)",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             // The pick names set, number and kind together, because other bindings of set 0
             // belong to other data and would give another message.
             return putBindingField(
                 b, r, [](const MaterialBindingBlock& x) { return x.kind == 4 && x.setIndex == 0 && x.binding == 0; },
                 offsetof(MaterialBindingBlock, kind), 5);
         },
         "binding 0 of set 0 has kind 5; the simple opaque routine writes kind 4 there (common technique data)"},
        {"the light array of a lit effect made a dynamic uniform buffer (kind 4)",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             return putBindingField(
                 b, r, [](const MaterialBindingBlock& x) { return x.kind == 5 && x.setIndex == 0; },
                 offsetof(MaterialBindingBlock, kind), 4);
         },
         "has kind 4; the transparent routine (lit, lighting flags 2) writes kind 5 there (light array)"},
        {"a timeline cut to no frames, its frame entries left behind",
         [](std::vector<uint8_t>& b, const QarRecords& r) {
             if (!r.animations) {
                 return false;
             }
             // The AnimationBlock stands at the very start of its section, so no search is needed.
             // The section keeps its size, which turns the old frame entries into bytes that no
             // record accounts for.
             std::memset(b.data() + r.header[QarSection::Animations].offset + offsetof(AnimationBlock, frameCount),
                         0, 4);
             return true;
         },
         "bytes after the last of the 0 frame entries belong to no record", true},
        {"a NaN light direction",
         [nan](std::vector<uint8_t>& b, const QarRecords& r) {
             return !r.lights.empty() &&
                    putFloatInRecord(b, r, QarSection::Lights, r.lights[0], offsetof(LightBlock, direction), nan);
         },
         "light 0: the direction is not finite"},
        {"an infinite camera field of view",
         [inf](std::vector<uint8_t>& b, const QarRecords& r) {
             return !r.cameras.empty() && putFloatInRecord(b, r, QarSection::Cameras, r.cameras[0],
                                                           offsetof(CameraBlock, horizontalFov), inf);
         },
         "camera 0: the field of view, planes and aspect are not all finite"},
        {"a NaN node position",
         [nan](std::vector<uint8_t>& b, const QarRecords& r) {
             // The extra 4 bytes reach the second component of the position, so a check of the
             // first component alone would miss this fault. Node 1 is used, hence the demand for
             // two nodes.
             return r.nodes.size() >= 2 && putFloatInRecord(b, r, QarSection::Nodes, r.nodes[1].block,
                                                            offsetof(NodeBlock, position) + 4, nan);
         },
         "the position is not finite"},
        {"a NaN translation keyframe",
         [nan](std::vector<uint8_t>& b, const QarRecords& r) {
             if (!r.animations) {
                 return false;
             }
             // Takes the last key of the first channel that has translation keys, so a check that
             // stops after the first key of a longer channel would miss it.
             for (const QarAnimationChannel& c : r.animations->channels) {
                 if (!c.translationKeys.empty() &&
                     putFloatInRecord(b, r, QarSection::Animations, c.translationKeys.back(),
                                      offsetof(Keyframe3, value), nan)) {
                     return true;
                 }
             }
             return false;
         },
         "a key's time or value is not finite"},
        {"an infinite timeline event time",
         [inf](std::vector<uint8_t>& b, const QarRecords& r) {
             // Frames without events are skipped, and the first event of the first remaining frame
             // gets the infinite end time.
             for (const QarTimelineFrame& f : r.timeline) {
                 if (!f.events.empty() && putFloatInRecord(b, r, QarSection::Timeline, f.events[0],
                                                           offsetof(TimelineEventBlock, endTime), inf)) {
                     return true;
                 }
             }
             return false;
         },
         "an event's times and values are not all finite"},
    };
}

} // namespace mw::corrupt
