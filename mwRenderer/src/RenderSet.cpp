/*
 * Stores render elements densely in an array while callers refer to them by handles that stay the
 * same when elements move. handleToIndex leads from a handle to the current position, and each
 * element carries its own handle so that the table can be corrected after a move. Listeners hear
 * of additions after the element is stored and of removals before it goes.
 */
#include "mwRenderer/src/RenderSet.h"

#include "foundation/Log.h"

#include <algorithm>

namespace mwRenderer {

RenderSet::RenderSet(RenderSetData const& setData, std::uint64_t setCapacity)
    : data(setData), handleToIndex(setCapacity, 0), capacity(setCapacity) {
    elements.reserve(setCapacity);
    freeHandles.reserve(setCapacity);
}

RenderSet::RenderSet(RenderSetData const& setData, std::uint64_t count, RenderElement const* given)
    : data(setData), handleToIndex(count, 0), capacity(count) {
    elements.reserve(count);
    freeHandles.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        // The copy gets this set and its position as owner and handle, whatever the given element
        // carried. The set starts full, since its capacity equals count.
        RenderElement element = given[i];
        element.renderSet = this;
        element.handle = i;
        elements.push_back(element);
        handleToIndex[i] = i;
    }
}

std::uint64_t RenderSet::addRenderElement(Mesh const* mesh, Material const* material,
                                          std::uint32_t primitiveIndex) {
    const std::uint64_t count = elements.size();
    if (count >= capacity) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::FatalError, 2048,
            "Tried to add RenderElement to a renderset that was already at full capacity!");
        return kInvalidHandle;
    }
    // With no freed handle waiting, the handles in use are exactly 0 to count - 1, so count is the
    // next unused one.
    std::uint64_t handle = count;
    if (!freeHandles.empty()) {
        handle = freeHandles.back();
        freeHandles.pop_back();
    }
    RenderElement element(mesh, material, primitiveIndex);
    element.renderSet = this;
    element.handle = handle;
    elements.push_back(element);
    handleToIndex[handle] = count;
    for (RenderSetListener* listener : listeners) {
        if (listener->elementAdded != nullptr) {
            listener->elementAdded(elements[count], listener->userData);
        }
    }
    return handle;
}

void RenderSet::removeRenderElement(std::uint64_t handle) {
    const std::uint64_t i = handleToIndex[handle];
    for (RenderSetListener* listener : listeners) {
        if (listener->elementRemoved != nullptr) {
            listener->elementRemoved(elements[i], listener->userData);
        }
    }
    freeHandles.push_back(handle);
    // The last element fills the gap. With handles 0, 1, 2 in order, removing 0 puts the element
    // of handle 2 at position 0 and sets handleToIndex[2] to 0. Positions and element pointers may
    // therefore change on removal.
    elements[i] = elements.back();
    handleToIndex[elements[i].handle] = i;
    elements.pop_back();
}

void RenderSet::addRenderSetListener(RenderSetListener* listener) {
    listeners.push_back(listener);
}

void RenderSet::removeRendersetListener(RenderSetListener* listener) {
    // Removes one registration: a listener added twice needs two calls, and an unknown one is
    // ignored.
    auto it = std::find(listeners.begin(), listeners.end(), listener);
    if (it != listeners.end()) {
        listeners.erase(it);
    }
}

std::uint64_t RenderSet::createTechniqueDataHandle() {
    // The lowest free slot is reused before the table grows, so indices stay small and those in
    // use never shift.
    for (std::uint64_t i = 0; i < techniqueData.size(); ++i) {
        if (!techniqueData[i].used) {
            techniqueData[i].used = true;
            return i;
        }
    }
    techniqueData.push_back(TechniqueDataEntry{nullptr, true});
    return techniqueData.size() - 1;
}

void RenderSet::freeTechniqueDataHandle(std::uint64_t index) {
    techniqueData[index].used = false;
}

} // namespace mwRenderer
