#pragma once

// The integer fields of a scene file's records and the edge values each is tried with: the one
// list of one-field changes that the record-aware fuzzer and scripts/field-sweep.sh share.
//
// A change is made in place: the header and every record's position stay as they are, so the
// header's digest still matches and the file is still walked record by record the same way. A
// count made smaller leaves the rest of its record as padding; one made larger runs past the
// record's blockSize and is the reader's to refuse.

#include "src/loader/qar/QarFormat.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mw {

struct QarField {
    QarSection section = QarSection::Textures;
    uint64_t record = 0; // record index in its section (section 10: 0 is the node-count word's node 0)
    std::string name;    // e.g. "binding 2 kind", "child 0"
    uint64_t offset = 0; // byte position in the file
    uint32_t width = 4;  // 4 (u32) or 1 (u8)
    uint32_t value = 0;  // the value in the file
    std::vector<uint32_t> edges; // the values it is tried with, none equal to `value`
};

// One field change.
struct QarFieldCase {
    size_t field = 0; // index into the field list
    uint32_t value = 0;
};

// Walks the records of a scene file in memory, as the reader walks them, and lists every integer
// field with its edge values: 0, 1, the size of the table it names minus one and that size,
// 0x7FFFFFFF, 0xFFFFFFFF; for a binding kind every other kind, for a set number every set.
// False when the header or a record walk does not parse (nothing is read outside `size`).
bool listQarFields(const uint8_t* data, size_t size, std::vector<QarField>& fields);

// Every (field, edge value) pair of the list, in list order.
std::vector<QarFieldCase> qarFieldCases(const std::vector<QarField>& fields);

// A sample of the cases, as positions in qarFieldCases(fields): of each section, every field of up
// to `recordsPerSection` records (the first, the last and others chosen by `seed`).
std::vector<size_t> sampleQarFieldCases(const std::vector<QarField>& fields, size_t recordsPerSection,
                                        uint32_t seed);

// Writes the value into the bytes (the field's width, little-endian).
void applyQarField(uint8_t* data, const QarField& field, uint32_t value);

// "section 5 (material descriptors) record 3 binding 2 kind: 4 -> 5"
std::string describeQarFieldCase(const QarField& field, uint32_t value);

} // namespace mw
