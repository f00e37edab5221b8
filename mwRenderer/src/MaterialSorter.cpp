/*
 * Sorts element handles into groups as a render set reports additions and removals. Alongside the
 * groups, positions records where each handle sits in its group, so a removal needs no search.
 * Each change marks the flat list as stale, and the next fetch rebuilds it. init must come before
 * any callback, because it sizes positions.
 */
#include "mwRenderer/src/MaterialSorter.h"

#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/Mesh.h"

#include <xxhash.h>

namespace mwRenderer {

std::size_t RecorderCacheKeyHash::operator()(RecorderCacheKey const& key) const {
    return static_cast<std::size_t>(XXH64(&key, sizeof(key), 0));
}

namespace {

RecorderCacheKey keyOf(RenderSet::RenderElement const& element) {
    return RecorderCacheKey(element.material->getEffect(), element.mesh->getVertexBufferLayoutId(),
                            element.mesh->getPrimitiveTopology());
}

} // namespace

RenderElementByMaterialSorter::RenderElementByMaterialSorter() {
    groups.max_load_factor(1.0f);
    listener.elementAdded = &RenderElementByMaterialSorter::elementAdded;
    listener.elementRemoved = &RenderElementByMaterialSorter::elementRemoved;
    listener.userData = this;
    Effect::addDestructionListener({&RenderElementByMaterialSorter::effectDestroyed, this});
}

RenderElementByMaterialSorter::~RenderElementByMaterialSorter() {
    Effect::removeDestructionListener({&RenderElementByMaterialSorter::effectDestroyed, this});
}

void RenderElementByMaterialSorter::effectDestroyed(Effect const* effect, void* user) {
    auto* sorter = static_cast<RenderElementByMaterialSorter*>(user);
    // Elements hold their materials and materials their effect, so a destroyed effect's groups are empty.
    for (auto it = sorter->groups.begin(); it != sorter->groups.end();) {
        // The effect is compared by address only and never dereferenced. The scan goes on after a
        // match, because one effect has a separate group for each vertex layout and topology it is
        // used with.
        if (it->first.effect == effect && it->second.empty()) {
            it = sorter->groups.erase(it);
            sorter->entriesValid = false;
            sorter->changed = true;
        } else {
            ++it;
        }
    }
}

void RenderElementByMaterialSorter::init(RenderSet* set) {
    set->addRenderSetListener(&listener);
    renderSet = set;
    // Indexed by element handle, so handles must stay below the set's capacity.
    positions.assign(set->capacity, 0);
    groups.clear();
    entriesValid = false;
    for (RenderSet::RenderElement const& element : set->elements) {
        elementAdded(element, this);
    }
}

void RenderElementByMaterialSorter::shutdown() {
    if (renderSet != nullptr) {
        renderSet->removeRendersetListener(&listener);
    }
}

void RenderElementByMaterialSorter::elementAdded(RenderSet::RenderElement const& element, void* user) {
    auto* sorter = static_cast<RenderElementByMaterialSorter*>(user);
    std::vector<std::uint64_t>& group = sorter->groups[keyOf(element)];
    // True for a newly created group. One emptied by removals keeps its storage and skips this.
    if (group.capacity() == 0) {
        group.reserve(50);
    }
    sorter->positions[element.handle] = group.size();
    group.push_back(element.handle);
    sorter->entriesValid = false;
    sorter->changed = true;
}

// The key is computed again from the element, so its effect, layout and topology must still be
// those it was added with.
void RenderElementByMaterialSorter::elementRemoved(RenderSet::RenderElement const& element, void* user) {
    auto* sorter = static_cast<RenderElementByMaterialSorter*>(user);
    auto it = sorter->groups.find(keyOf(element));
    if (it != sorter->groups.end() && !it->second.empty()) {
        std::vector<std::uint64_t>& group = it->second;
        const std::uint64_t last = group.back();
        const std::uint64_t p = sorter->positions[element.handle];
        // The last handle fills the gap: removing 4 from [4, 7, 9] gives [9, 7] and sets the
        // position of 9 to 0. If the element is itself the last one, it overwrites itself and is
        // then popped.
        group[p] = last;
        sorter->positions[last] = p;
        group.pop_back();
    }
    sorter->entriesValid = false;
    sorter->changed = true;
}

void RenderElementByMaterialSorter::fetchMaterialSortedElements(PerMaterialEntry*& out,
                                                                std::uint64_t& count) const {
    if (!entriesValid) {
        entries.resize(groups.size());
        std::uint64_t i = 0;
        for (auto const& group : groups) {
            // Entries borrow the groups' arrays instead of copying them. A group without elements
            // is still listed, with a count of 0.
            entries[i++] = PerMaterialEntry{group.first.effect, group.second.data(), group.second.size()};
        }
        entriesValid = true;
    }
    out = entries.data();
    count = entries.size();
}

} // namespace mwRenderer
