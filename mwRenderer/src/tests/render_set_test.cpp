// Render sets: stable handles under addition and removal, the full set, listener notifications and
// technique-data slots.

#include <gtest/gtest.h>

#include "mwRenderer/src/RenderSet.h"
#include "testing/LogCapture.h"

#include <string>
#include <vector>

using namespace mwRenderer;

namespace {

// Distinct fake pointers; the set never dereferences them.
Mesh const* meshAt(std::uintptr_t n) {
    // Steps of 16 keep the addresses apart, and the mesh range meets the material range only from
    // n = 0x800 on, far above the numbers used here.
    return reinterpret_cast<Mesh const*>(0x1000 + n * 16);
}
Material const* materialAt(std::uintptr_t n) {
    return reinterpret_cast<Material const*>(0x9000 + n * 16);
}

// Checks that every in-use element sits where handleToIndex says and points back to the set.
void expectConsistent(RenderSet const& set) {
    for (std::uint64_t i = 0; i < set.elements.size(); ++i) {
        const RenderSet::RenderElement& e = set.elements[i];
        // Only positions in use are walked, so whatever handleToIndex still holds for released
        // handles goes unchecked.
        EXPECT_EQ(set.handleToIndex[e.handle], i);
        EXPECT_EQ(e.renderSet, &set);
    }
}

// Writes one log line per notification: name, + or -, primitive index, # and handle. So a+1#1
// means that a heard of the addition of primitive 1 under handle 1. Several recorders can share
// one log, which makes the order between them visible.
struct Recorder {
    std::string name;
    std::vector<std::string>* log;
    // The listener carries this as its user pointer, so a recorder must stay where it was built; a
    // copy's listener would still report to the first object.
    RenderSet::RenderSetListener listener{&added, &removed, this};

    static void added(RenderSet::RenderElement const& e, void* user) {
        auto* self = static_cast<Recorder*>(user);
        self->log->push_back(self->name + "+" + std::to_string(e.primitiveIndex) + "#" +
                             std::to_string(e.handle));
    }
    static void removed(RenderSet::RenderElement const& e, void* user) {
        auto* self = static_cast<Recorder*>(user);
        self->log->push_back(self->name + "-" + std::to_string(e.primitiveIndex) + "#" +
                             std::to_string(e.handle));
    }
};

} // namespace

TEST(RenderSet, HandlesStayStableAndAreReusedLastReleasedFirst) {
    RenderSet set(RenderSet::RenderSetData{}, 8);
    for (std::uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(set.addRenderElement(meshAt(i), materialAt(i), i), i);
    }
    const RenderSet::RenderElement* storage = set.elements.data();

    set.removeRenderElement(3); // the last element (handle 5) moves into position 3
    EXPECT_EQ(set.elements[3].handle, 5u);
    EXPECT_EQ(set.elements[3].primitiveIndex, 5u);
    EXPECT_EQ(set.handleToIndex[5], 3u);
    // Handle 5 now has to be found at position 3. The order is 0, 1, 2, 5, 4, so handle 4 fills
    // the gap and moves from position 4 to 3.
    set.removeRenderElement(5);
    EXPECT_EQ(set.getElementCount(), 4u);
    expectConsistent(set);

    // Every remaining handle still reaches its own element.
    for (std::uint64_t handle : {0u, 1u, 2u, 4u}) {
        EXPECT_EQ(set.getElementForHandle(handle).primitiveIndex, handle);
        EXPECT_EQ(set.getElementForHandle(handle).mesh, meshAt(handle));
    }

    // Handles 3 and 5 were released in that order, so 5 comes back first and 3 second.
    EXPECT_EQ(set.addRenderElement(meshAt(10), materialAt(10), 10), 5u);
    EXPECT_EQ(set.addRenderElement(meshAt(11), materialAt(11), 11), 3u);
    EXPECT_EQ(set.getElementForHandle(3).primitiveIndex, 11u);
    expectConsistent(set);
    // Storage reserved for the capacity never moves.
    EXPECT_EQ(set.elements.data(), storage);
}

TEST(RenderSet, RemovingTheLastElementMovesNothing) {
    RenderSet set(RenderSet::RenderSetData{}, 3);
    set.addRenderElement(meshAt(0), materialAt(0), 0);
    set.addRenderElement(meshAt(1), materialAt(1), 1);
    set.removeRenderElement(1);
    ASSERT_EQ(set.getElementCount(), 1u);
    EXPECT_EQ(set.elements[0].handle, 0u);
    expectConsistent(set);
}

TEST(RenderSet, FullSetFromElementsRefusesAdditionsUntilOneIsRemoved) {
    // Only mesh, material and primitive index are given; the set has to number the handles by
    // position and point renderSet at itself.
    const RenderSet::RenderElement given[3] = {
        {meshAt(0), materialAt(0), 7}, {meshAt(1), materialAt(1), 8}, {meshAt(2), materialAt(2), 9}};
    RenderSet::RenderSetData data;
    data.renderTypeId = 4;
    RenderSet set(data, 3, given);
    EXPECT_EQ(set.capacity, 3u);
    EXPECT_EQ(set.data.renderTypeId, 4u);
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(set.elements[i].handle, i);
        EXPECT_EQ(set.elements[i].primitiveIndex, 7 + i);
    }
    expectConsistent(set);

    LogCapture log;
    EXPECT_EQ(set.addRenderElement(meshAt(3), materialAt(3), 3), RenderSet::kInvalidHandle);
    EXPECT_TRUE(log.contains("Tried to add RenderElement to a renderset that was already at full capacity!",
                             "[FATAL ERROR] "));
    EXPECT_EQ(set.getElementCount(), 3u);

    set.removeRenderElement(1);
    // Handle 1 is free again and is taken by the new element, although that element lands at the
    // end, in position 2.
    EXPECT_EQ(set.addRenderElement(meshAt(3), materialAt(3), 3), 1u);
    expectConsistent(set);
}

TEST(RenderSet, ListenersHearLaterChangesInOrder) {
    std::vector<std::string> log;
    Recorder a{"a", &log};
    Recorder b{"b", &log};
    Recorder c{"c", &log};
    RenderSet::RenderSetListener silent; // both callbacks null

    RenderSet set(RenderSet::RenderSetData{}, 4);
    set.addRenderElement(meshAt(0), materialAt(0), 0);
    set.addRenderSetListener(&a.listener);
    // Sits between a and b, so a null callback has to be skipped without cutting off the listeners
    // after it.
    set.addRenderSetListener(&silent);
    set.addRenderSetListener(&b.listener);
    set.addRenderSetListener(&c.listener);
    EXPECT_TRUE(log.empty()); // not told of the element that already existed

    set.addRenderElement(meshAt(1), materialAt(1), 1);
    set.removeRendersetListener(&b.listener);
    set.removeRendersetListener(&b.listener); // not registered any more: no change
    // If the listeners were told after the swap, position 0 would already hold the last element
    // and the log would read a-1#1.
    set.removeRenderElement(0);               // heard while the element is still in place
    EXPECT_EQ(log, (std::vector<std::string>{"a+1#1", "b+1#1", "c+1#1", "a-0#0", "c-0#0"}));
    // What is left is a, silent and c: taking b out closes the gap and keeps the order.
    ASSERT_EQ(set.listeners.size(), 3u);
    EXPECT_EQ(set.listeners[2], &c.listener);
}

TEST(RenderSet, TechniqueDataSlotsReuseTheFirstFreeIndex) {
    RenderSet set(RenderSet::RenderSetData{}, 1);
    int payload = 0;
    EXPECT_EQ(set.createTechniqueDataHandle(), 0u);
    EXPECT_EQ(set.createTechniqueDataHandle(), 1u);
    EXPECT_EQ(set.createTechniqueDataHandle(), 2u);
    set.techniqueData[1].data = &payload;
    // Freeing gives up the slot number only. The next caller gets slot 1 with the old pointer
    // still in it and has to set data itself; then 0 to 2 are taken and the next number is 3.
    set.freeTechniqueDataHandle(1);
    EXPECT_EQ(set.createTechniqueDataHandle(), 1u);
    EXPECT_EQ(set.techniqueData[1].data, &payload); // left as it was
    EXPECT_EQ(set.createTechniqueDataHandle(), 3u);
}
