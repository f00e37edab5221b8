// libFuzzer mutator for scene files that knows their records: it changes one integer field of one
// record to one of its edge values (tools/qarwriter/QarFields.h), in place, so the header's digest
// and every record's position stay valid and the change reaches the loaders behind the reader's
// walk. Input that does not walk as a scene file gets libFuzzer's byte mutations. Linked with
// scene_load_fuzz.cpp, which runs each input over the loading road.

#include "tools/qarwriter/QarFields.h"

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    std::vector<mw::QarField> fields;
    if (!mw::listQarFields(data, size, fields) || fields.empty()) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    std::minstd_rand random(seed);
    const mw::QarField& field = fields[random() % fields.size()];
    if (field.edges.empty()) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    mw::applyQarField(data, field, field.edges[random() % field.edges.size()]);
    return size;
}
