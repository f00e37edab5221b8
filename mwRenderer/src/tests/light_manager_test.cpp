/*
 * Drives LightManager through creation, edits, destruction and update(), then checks its public
 * arrays and what a registered listener received. A light's id indexes idTable, whose entry gives
 * the light's type, which selects the store, and the slot that its values share across that
 * store's parallel arrays. Creating, setting and destroying only mark the slot's state and queue
 * the id once in dirtyIds. update() then splits the queue into added, changed and removed ids,
 * closes the gaps in the stores, frees the removed ids, calls the listeners and leaves the
 * remaining lights Clean. Gap closing and id reuse can therefore be observed only after an
 * update(), which is why many tests run one first to get a clean start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "testing/LogCapture.h"
#include "mwRenderer/src/Light.h"
#include "mwRenderer/src/LightManager.h"

using mwRenderer::Light;
using mwRenderer::LightData;
using mwRenderer::LightManager;

namespace {

// A copy of what one lightsUpdated call delivered.
struct Delivery {
    // The three id lists are copies, because the manager's own lists are empty again once update()
    // has returned.
    std::vector<uint64_t> added;
    std::vector<uint64_t> changed;
    std::vector<uint64_t> removed;
    // Kept as bare addresses to compare with the manager's stores. What they point at goes on
    // changing after the call.
    const LightData* stores[3];
    // Ids in slot order as they stood during the call, so a test can tell whether a removed entry
    // was already gone when the listener ran.
    std::vector<uint64_t> storeIds[3];
};

// Keeps every delivery instead of just the newest, so tests can also count the calls. Several
// instances may write their labels to one shared list, which shows the order in which they were
// called.
class RecordingListener : public LightManager::LightsChangedListener {
public:
    // With the default null pointer the listener records deliveries but no call order.
    explicit RecordingListener(std::vector<std::string>* callOrder = nullptr, std::string name = "")
        : order(callOrder), label(std::move(name)) {}

    void lightsUpdated(const LightManager::LightUpdate& update) override {
        Delivery d;
        // Each list arrives as a pointer and a count. A count of zero gives an empty range and so
        // an empty vector.
        d.added.assign(update.addedIds, update.addedIds + update.addedCount);
        d.changed.assign(update.changedIds, update.changedIds + update.changedCount);
        d.removed.assign(update.removedIds, update.removedIds + update.removedCount);
        // Tests read these slots with a LightType as the index, so point, spot, directional must
        // stay in the same order as the manager's lightData array. The registration order test
        // compares the two address by address.
        d.stores[0] = update.pointLights;
        d.stores[1] = update.spotLights;
        d.stores[2] = update.directionalLights;
        for (int t = 0; t < 3; ++t) {
            d.storeIds[t] = d.stores[t]->ids;
        }
        deliveries.push_back(d);
        if (order != nullptr) {
            order->push_back(label);
        }
    }

    // Needs at least one update() after registration, since back() on an empty vector is
    // undefined. The reference does not outlast the next delivery, whose push_back may move the
    // elements.
    const Delivery& last() const { return deliveries.back(); }

    std::vector<Delivery> deliveries;
    // Not owned; the vector must outlive every update() that reaches this listener.
    std::vector<std::string>* order;
    std::string label;
};

// A manager with the handles a test made: whatever the test did not destroy is deleted at the end
// (the manager leaves live handles to their owners).
struct TrackedLights {
    // A destructor body runs before the members are destroyed, so the manager still exists while
    // the remaining handles are deleted.
    ~TrackedLights() {
        for (Light* light : handles) {
            delete light;
        }
    }
    Light* create(Light::LightType type, bool castsShadows) {
        handles.push_back(manager.createLight(type, castsShadows));
        return handles.back();
    }
    // The handle must come from create() and may be passed only once: if find() returned end(),
    // the erase would be undefined. Taking it off the list also keeps the destructor from deleting
    // it.
    void destroy(Light* light) {
        handles.erase(std::find(handles.begin(), handles.end(), light));
        manager.destroyLight(light);
    }
    LightManager manager;
    std::vector<Light*> handles;
};

using Ids = std::vector<uint64_t>;

// Goes from the id through the table to the slot, as the manager's users do. The id must belong to
// a light still in its store; nothing here checks the range or a stale table entry.
uint32_t stateOf(const LightManager& manager, uint64_t id) {
    const LightManager::IdTableEntry& entry = manager.idTable[id];
    return manager.lightData[entry.type].states[entry.index];
}

} // namespace

TEST(LightManager, NewLightHasDefaultEntry) {
    TrackedLights tracked;
    LightManager& manager = tracked.manager;
    // A spot light with shadows on is used so that the type index and the flag both differ from
    // zero where they are checked below.
    Light* light = tracked.create(Light::Spot, true);
    ASSERT_NE(light, nullptr);
    EXPECT_EQ(light->id, 0u);
    EXPECT_EQ(light->manager, &manager);
    // Asserted rather than expected, because the next lines index element 0 and must not run on an
    // empty table.
    ASSERT_EQ(manager.idTable.size(), 1u);
    EXPECT_EQ(manager.idTable[0].type, Light::Spot);
    EXPECT_EQ(manager.idTable[0].index, 0u);
    EXPECT_EQ(manager.lightCount, 1u);

    const LightData& spots = manager.lightData[Light::Spot];
    ASSERT_EQ(spots.size(), 1u);
    EXPECT_EQ(spots.positionAndRadius[0], glm::vec4(0.0f, 0.0f, 0.0f, 0.0f));
    EXPECT_EQ(spots.directionIntensityFalloff[0].direction, glm::vec3(0.0f, -1.0f, 0.0f));
    EXPECT_EQ(spots.directionIntensityFalloff[0].intensity, glm::vec3(1.0f, 1.0f, 1.0f));
    EXPECT_EQ(spots.directionIntensityFalloff[0].falloff, glm::vec2(1.0f, 0.0f));
    // No update() has run, so the entry is still waiting to be reported.
    EXPECT_EQ(spots.states[0], LightData::Added);
    EXPECT_EQ(spots.flags[0], 1u);
    EXPECT_EQ(spots.ids[0], 0u);
    EXPECT_EQ(manager.lightData[Light::Point].size(), 0u);
    EXPECT_EQ(manager.lightData[Light::Directional].size(), 0u);

    // The direction is followed by the intensity: consumers read the first 24 bytes of each record.
    const float* raw = reinterpret_cast<const float*>(spots.directionIntensityFalloff.data());
    // Eight floats without padding: three of direction, three of intensity, two of falloff. The
    // first six make up the 24 bytes, so reordering the fields or aligning the vectors to 16 bytes
    // would break this check.
    const float expected[8] = {0.0f, -1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(raw[i], expected[i]) << i;
    }

    EXPECT_EQ(light->getLightType(), Light::Spot);
    EXPECT_EQ(light->getLightFlags(), Light::CastsShadows);
    // The flag follows the creation argument: true gave 1 for the spot light, false gives 0 for
    // this point light, which is looked up by id instead of through its handle.
    EXPECT_EQ(manager.getLightFlags(tracked.create(Light::Point, false)->id), 0u);
}

TEST(LightManager, IdsAreSharedAcrossTypesAndIndicesArePerType) {
    TrackedLights tracked;
    LightManager& manager = tracked.manager;
    const Light::LightType types[] = {Light::Point, Light::Directional, Light::Point, Light::Spot,
                                      Light::Directional};
    // The slot counts earlier lights of the same type only. Light 2 is the second point light and
    // gets slot 1, while light 3 is the first spot light and gets slot 0.
    const uint64_t expectedIndex[] = {0, 0, 1, 0, 1};
    for (uint64_t i = 0; i < 5; ++i) {
        Light* light = tracked.create(types[i], false);
        EXPECT_EQ(light->id, i);
        EXPECT_EQ(manager.getLightType(i), types[i]);
        EXPECT_EQ(manager.idTable[i].index, expectedIndex[i]) << i;
        EXPECT_EQ(manager.lightData[types[i]].ids[expectedIndex[i]], i);
    }
    EXPECT_EQ(manager.lightCount, 5u);
    // Creation queues each id in call order, whatever its type, and that is the order in which
    // update() will report them.
    EXPECT_EQ(manager.dirtyIds, (Ids{0, 1, 2, 3, 4}));
}

TEST(LightManager, SettersAndGettersWorkOnTheStoreEntry) {
    TrackedLights tracked;
    LightManager& manager = tracked.manager;
    // Takes slot 0, so the light under test sits in slot 1 and a setter that ignored the slot
    // would be caught writing to the wrong entry.
    tracked.create(Light::Point, false);
    Light* light = tracked.create(Light::Point, false);
    light->setPositionAndRadius(glm::vec4(1.0f, 2.0f, 3.0f, 4.0f));
    light->setDirection(glm::vec3(0.0f, 0.0f, 1.0f));
    light->setIntensity(glm::vec3(5.0f, 6.0f, 7.0f));
    // Inner 0.9 is above outer 0.5, so the pair passes through Light's setter unchanged.
    light->setSpotLightCosineFalloff(glm::vec2(0.9f, 0.5f));

    const LightData& points = manager.lightData[Light::Point];
    EXPECT_EQ(points.positionAndRadius[1], glm::vec4(1.0f, 2.0f, 3.0f, 4.0f));
    EXPECT_EQ(points.directionIntensityFalloff[1].direction, glm::vec3(0.0f, 0.0f, 1.0f));
    EXPECT_EQ(points.directionIntensityFalloff[1].intensity, glm::vec3(5.0f, 6.0f, 7.0f));
    EXPECT_EQ(points.directionIntensityFalloff[1].falloff, glm::vec2(0.9f, 0.5f));
    // The other light is untouched.
    EXPECT_EQ(points.positionAndRadius[0], glm::vec4(0.0f));

    // Getters hand out references into the store.
    EXPECT_EQ(&light->getPositionAndRadius(), &points.positionAndRadius[1]);
    // Such a reference holds only while the vector does not grow and no removal moves the entry,
    // so callers should not keep one across creations or updates.
    EXPECT_EQ(&light->getDirection(), &points.directionIntensityFalloff[1].direction);
    EXPECT_EQ(&light->getIntensity(), &points.directionIntensityFalloff[1].intensity);
    EXPECT_EQ(&light->getSpotLightCosineFalloff(), &points.directionIntensityFalloff[1].falloff);
}

// Light's setter first clamps an outer value that exceeds the inner one, with a warning, and then
// separates an equal pair by 0.00001 so that the two always differ.
TEST(LightManager, SpotFalloffIsNormalisedSoInnerExceedsOuter) {
    struct Case {
        glm::vec2 given;
        // Compared exactly, which works because the expected values are built with the same float
        // step instead of rounded decimals.
        glm::vec2 stored;
        bool warns;
    };
    // For (0.5, 0.9) the outer value drops to 0.5, then the inner one rises to 0.50001. At 1.0 the
    // inner value cannot rise without leaving the cosine range, so the outer one is lowered: (1,
    // 2) becomes (1, 1) and then (1, 0.99999). Pairs that start out equal are separated silently;
    // only a reversed pair warns.
    const Case cases[] = {
        {{0.9f, 0.5f}, {0.9f, 0.5f}, false},
        {{0.5f, 0.9f}, {0.5f + 0.00001f, 0.5f}, true},
        {{1.0f, 1.0f}, {1.0f, 1.0f - 0.00001f}, false},
        {{0.8f, 0.8f}, {0.8f + 0.00001f, 0.8f}, false},
        {{-1.0f, -1.0f}, {-1.0f + 0.00001f, -1.0f}, false},
        {{1.0f, 2.0f}, {1.0f, 1.0f - 0.00001f}, true},
    };
    const std::string warning =
        "[WARNING] Tried to give angle falloff to a light where inner falloff is less than outer. This is "
        "incorrect (passed values wrong way around?), clamping outer falloff == inner falloff";
    for (const Case& c : cases) {
        TrackedLights tracked;
        Light* light = tracked.create(Light::Spot, false);
        // Set up after the light exists, so that only the setter's own messages are compared.
        LogCapture log;
        light->setSpotLightCosineFalloff(c.given);
        EXPECT_EQ(light->getSpotLightCosineFalloff(), c.stored) << c.given.x << ", " << c.given.y;
        if (c.warns) {
            // Comparing the whole list also proves that the warning is logged exactly once.
            EXPECT_EQ(log.messages(), std::vector<std::string>{warning});
        } else {
            EXPECT_TRUE(log.messages().empty());
        }
    }
    // The manager's own setter stores the pair as given.
    TrackedLights tracked;
    LightManager& manager = tracked.manager;
    Light* light = tracked.create(Light::Spot, false);
    // Inner 0.3 below outer 0.7 is kept, so the ordering rule lives in Light alone, and code that
    // sets the falloff by id gets neither the clamp nor the separation.
    manager.setSpotLightCosineFalloff(light->id, glm::vec2(0.3f, 0.7f));
    EXPECT_EQ(light->getSpotLightCosineFalloff(), glm::vec2(0.3f, 0.7f));
}

// Each step runs some actions on lights a (point), b (spot) and c (point), all clean at the start, then
// one update; the listener must see exactly the given ids.
TEST(LightManager, UpdateReportsEachLightOnceByState) {
    enum Action { SetPosition, SetDirection, SetIntensity, SetFalloff, Destroy };
    struct Step {
        const char* name;
        // Run in list order. A light's Destroy has to be its last action, because its handle is
        // gone afterwards.
        std::vector<std::pair<int, Action>> actions; // light 0..2
        bool createNew;                              // one new point light after the actions
        Ids added, changed, removed;
    };
    // The changed list follows the first edit of each light: edits to 2, 0, 2 give {2, 0}. A light
    // edited and then destroyed is listed as removed only. In the last step the new light gets id
    // 3 and not 0, because a destroyed id becomes free only during update().
    const Step steps[] = {
        {"nothing changed", {}, false, {}, {}, {}},
        {"one setter", {{1, SetIntensity}}, false, {}, {1}, {}},
        {"several setters on one light",
         {{0, SetPosition}, {0, SetDirection}, {0, SetPosition}, {0, SetFalloff}},
         false,
         {},
         {0},
         {}},
        {"order of first change",
         {{2, SetDirection}, {0, SetIntensity}, {2, SetPosition}},
         false,
         {},
         {2, 0},
         {}},
        {"changed then destroyed", {{1, SetPosition}, {1, Destroy}}, false, {}, {}, {1}},
        {"destroyed and created", {{0, Destroy}}, true, {3}, {}, {0}},
    };
    // Each step builds its own manager, so the three lights have ids 0, 1 and 2 every time and the
    // next new id is 3.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        TrackedLights tracked;
        LightManager& manager = tracked.manager;
        RecordingListener listener;
        manager.addLightsChangedListener(&listener);
        Light* lights[3] = {tracked.create(Light::Point, false), tracked.create(Light::Spot, false),
                            tracked.create(Light::Point, false)};
        // Clears the Added state. Without this update the setters below would leave the lights
        // Added and nothing could be reported as changed.
        manager.update();
        ASSERT_EQ(listener.last().added, (Ids{0, 1, 2}));

        for (const auto& [index, action] : step.actions) {
            Light* light = lights[index];
            switch (action) {
            case SetPosition:
                light->setPositionAndRadius(glm::vec4(1.0f));
                break;
            case SetDirection:
                light->setDirection(glm::vec3(1.0f, 0.0f, 0.0f));
                break;
            case SetIntensity:
                light->setIntensity(glm::vec3(2.0f));
                break;
            case SetFalloff:
                light->setSpotLightCosineFalloff(glm::vec2(0.9f, 0.1f));
                break;
            case Destroy:
                tracked.destroy(light);
                break;
            }
        }
        if (step.createNew) {
            tracked.create(Light::Point, false);
        }
        manager.update();
        // Two deliveries even for the step in which nothing changed: listeners are called on every
        // update and must cope with three empty lists.
        ASSERT_EQ(listener.deliveries.size(), 2u);
        EXPECT_EQ(listener.last().added, step.added);
        EXPECT_EQ(listener.last().changed, step.changed);
        EXPECT_EQ(listener.last().removed, step.removed);

        // Everything left is clean and nothing is queued.
        EXPECT_TRUE(manager.dirtyIds.empty());
        EXPECT_TRUE(manager.addedIds.empty() && manager.changedIds.empty() && manager.removedIds.empty());
        for (const LightData& store : manager.lightData) {
            for (uint32_t state : store.states) {
                EXPECT_EQ(state, LightData::Clean);
            }
        }
        // A further update with no edits must deliver empty lists; anything else would mean that
        // an id was left queued.
        manager.update();
        EXPECT_TRUE(listener.last().added.empty() && listener.last().changed.empty() &&
                    listener.last().removed.empty());
    }
}

TEST(LightManager, NewLightIsReportedOnlyAsAddedOrOnlyAsRemoved) {
    TrackedLights tracked;
    LightManager& manager = tracked.manager;
    RecordingListener listener;
    manager.addLightsChangedListener(&listener);

    Light* light = tracked.create(Light::Directional, false);
    light->setDirection(glm::vec3(1.0f, 0.0f, 0.0f));
    light->setIntensity(glm::vec3(3.0f));
    // Two setters on a light that is still Added queue nothing more, so the id stands here once,
    // from its creation.
    EXPECT_EQ(manager.dirtyIds, Ids{0});
    manager.update();
    EXPECT_EQ(listener.last().added, Ids{0});
    EXPECT_TRUE(listener.last().changed.empty());
    EXPECT_EQ(stateOf(manager, 0), LightData::Clean);
    // The edits made before the first update are in the store by the time the light is reported as
    // added.
    EXPECT_EQ(manager.lightData[Light::Directional].directionIntensityFalloff[0].intensity, glm::vec3(3.0f));

    Light* shortLived = tracked.create(Light::Directional, true);
    shortLived->setIntensity(glm::vec3(2.0f));
    tracked.destroy(shortLived);
    // The count drops in destroyLight itself, while the entry and its id stay in use until
    // update().
    EXPECT_EQ(manager.lightCount, 1u);
    // Creation, edit and destruction of the same light have left a single queue entry; the state
    // decides how it is reported.
    EXPECT_EQ(manager.dirtyIds, Ids{1});
    manager.update();
    EXPECT_TRUE(listener.last().added.empty());
    // This id was never reported as added, so listeners must accept removals of ids they have not
    // seen.
    EXPECT_EQ(listener.last().removed, Ids{1});
    // The gap was closed before the listener ran: the store it was handed already holds light 0
    // alone.
    EXPECT_EQ(listener.last().storeIds[Light::Directional], Ids{0});
}

TEST(LightManager, RemovalSwapsTheLastEntryIntoTheGap) {
    TrackedLights tracked;
    LightManager& manager = tracked.manager;
    RecordingListener listener;
    manager.addLightsChangedListener(&listener);
    Light* a = tracked.create(Light::Point, false);
    Light* b = tracked.create(Light::Point, true);
    b->setPositionAndRadius(glm::vec4(7.0f, 8.0f, 9.0f, 10.0f));
    manager.update();

    // Light a is in slot 0 with b behind it in slot 1, so the removal leaves a gap that has to be
    // filled.
    tracked.destroy(a);
    // The entry stays in its store, marked removed, until the update.
    EXPECT_EQ(manager.lightData[Light::Point].size(), 2u);
    EXPECT_EQ(manager.lightData[Light::Point].states[0], LightData::Removed);
    manager.update();

    EXPECT_EQ(listener.last().removed, Ids{0});
    // The listener already sees b in slot 0. One that mirrors the stores by slot must allow for
    // moved lights, since b appears in none of the three lists.
    EXPECT_EQ(listener.last().storeIds[Light::Point], Ids{1});
    const LightData& points = manager.lightData[Light::Point];
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points.positionAndRadius[0], glm::vec4(7.0f, 8.0f, 9.0f, 10.0f));
    // Flags and state have to move along with the position; an array left out of the swap would
    // give b the values of a.
    EXPECT_EQ(points.flags[0], 1u);
    EXPECT_EQ(points.states[0], LightData::Clean);
    // The table entry of the moved light is rewritten from slot 1 to slot 0; otherwise b's id
    // would point past the end of the store.
    EXPECT_EQ(manager.idTable[1].index, 0u);
    EXPECT_EQ(manager.freeIds, Ids{0});
    // The handle finds its data through the id, so it keeps working after the move.
    EXPECT_EQ(b->getPositionAndRadius(), glm::vec4(7.0f, 8.0f, 9.0f, 10.0f));

    // Ids are not tied to a type: 0 belonged to a point light and now names a spot light, so its
    // table entry must take the new type as well.
    Light* reused = tracked.create(Light::Spot, false);
    EXPECT_EQ(reused->id, 0u);
    EXPECT_EQ(manager.getLightType(0), Light::Spot);
    EXPECT_TRUE(manager.freeIds.empty());
    EXPECT_EQ(manager.idTable.size(), 2u);
}

TEST(LightManager, RemovingTheLastEntryMovesNoOtherLight) {
    TrackedLights tracked;
    LightManager& manager = tracked.manager;
    tracked.create(Light::Spot, false);
    tracked.create(Light::Spot, false);
    Light* last = tracked.create(Light::Spot, false);
    manager.update();
    // A copy, since the table itself may be rewritten by the update.
    const std::vector<LightManager::IdTableEntry> before = manager.idTable;

    // The removed entry is itself the last one, the case in which a swap would move it onto
    // itself; the other two must keep their slots.
    tracked.destroy(last);
    manager.update();
    EXPECT_EQ(manager.lightData[Light::Spot].ids, (Ids{0, 1}));
    for (uint64_t id = 0; id < 2; ++id) {
        EXPECT_EQ(manager.idTable[id].index, before[id].index);
    }
}

TEST(LightManager, FreedIdsAreReusedLastInFirstOut) {
    TrackedLights tracked;
    LightManager& manager = tracked.manager;
    std::vector<Light*> lights;
    for (int i = 0; i < 6; ++i) {
        lights.push_back(tracked.create(Light::Point, false));
    }
    manager.update();
    // Destroyed in the order 2, 5, 1, which is neither ascending nor descending, so the free list
    // shows that it keeps call order instead of sorting.
    tracked.destroy(lights[2]);
    tracked.destroy(lights[5]);
    tracked.destroy(lights[1]);
    // Not free before the update.
    EXPECT_EQ(tracked.create(Light::Point, false)->id, 6u);
    manager.update();
    EXPECT_EQ(manager.freeIds, (Ids{2, 5, 1}));
    // Ids are taken from the back of {2, 5, 1}, giving 1, 5 and 2. With the list empty the table
    // grows, and the next id is 7 because 6 was used above.
    EXPECT_EQ(tracked.create(Light::Point, false)->id, 1u);
    EXPECT_EQ(tracked.create(Light::Point, false)->id, 5u);
    EXPECT_EQ(tracked.create(Light::Point, false)->id, 2u);
    EXPECT_EQ(tracked.create(Light::Point, false)->id, 7u);
    // Six lights, less three destroyed, plus one before the update and four after it.
    EXPECT_EQ(manager.lightCount, 8u);
}

// Random creations, edits and removals against a plain model: after every update each live id must
// sit at its id-table index with its own values, and the stores hold exactly the live lights.
TEST(LightManager, StoresStayConsistentUnderRandomChurn) {
    struct Model {
        Light* handle;
        Light::LightType type;
        glm::vec4 position;
    };
    TrackedLights tracked;
    LightManager& manager = tracked.manager;
    RecordingListener listener;
    manager.addLightsChangedListener(&listener);
    std::map<uint64_t, Model> live;
    // The fixed seed makes a failure repeat with the same sequence of actions.
    std::mt19937 random(1234);

    for (int frame = 0; frame < 300; ++frame) {
        const int actions = static_cast<int>(random() % 12);
        for (int i = 0; i < actions; ++i) {
            // Four in ten actions create, three move a light and three destroy one. With nothing
            // alive every choice creates, which also keeps the modulo by live.size() below from
            // dividing by zero.
            const uint32_t choice = random() % 10;
            if (choice < 4 || live.empty()) {
                const auto type = static_cast<Light::LightType>(random() % 3);
                Light* light = tracked.create(type, random() % 2 == 0);
                // An id in use must not be handed out a second time.
                ASSERT_EQ(live.count(light->id), 0u);
                live[light->id] = Model{light, type, glm::vec4(0.0f)};
            } else {
                auto it = live.begin();
                std::advance(it, random() % live.size());
                if (choice < 7) {
                    // Frame, action and id together make each position unique, so a value left
                    // behind by an earlier edit or taken from another light shows up as a
                    // mismatch.
                    const glm::vec4 position(float(frame), float(i), float(it->first), 1.0f);
                    it->second.handle->setPositionAndRadius(position);
                    it->second.position = position;
                } else {
                    // The handle is read from the map entry, so the light has to be destroyed
                    // before that entry is erased.
                    tracked.destroy(it->second.handle);
                    live.erase(it);
                }
            }
        }
        manager.update();

        ASSERT_EQ(manager.lightCount, live.size());
        uint64_t stored = 0;
        for (const LightData& store : manager.lightData) {
            stored += store.size();
            // A store is a set of parallel arrays; if a removal skipped one of them, the lengths
            // would drift apart here.
            ASSERT_EQ(store.positionAndRadius.size(), store.size());
            ASSERT_EQ(store.directionIntensityFalloff.size(), store.size());
            ASSERT_EQ(store.states.size(), store.size());
            ASSERT_EQ(store.flags.size(), store.size());
        }
        // Equal totals, together with the lookup of each live id below, leave no room for a
        // forgotten entry of a destroyed light.
        ASSERT_EQ(stored, live.size());
        for (const auto& [id, model] : live) {
            const LightManager::IdTableEntry& entry = manager.idTable[id];
            ASSERT_EQ(entry.type, model.type);
            const LightData& store = manager.lightData[entry.type];
            ASSERT_LT(entry.index, store.size());
            ASSERT_EQ(store.ids[entry.index], id);
            ASSERT_EQ(store.states[entry.index], LightData::Clean);
            ASSERT_EQ(store.positionAndRadius[entry.index], model.position) << "frame " << frame;
        }
        // An id destroyed in this frame must not have been given to a new light before the update,
        // or it would be removed and alive at once.
        for (uint64_t id : listener.last().removed) {
            ASSERT_EQ(live.count(id), 0u);
        }
    }
}

TEST(LightManager, ListenersAreCalledInRegistrationOrderEveryUpdate) {
    TrackedLights tracked;
    LightManager& manager = tracked.manager;
    std::vector<std::string> order;
    RecordingListener first(&order, "first"), second(&order, "second"), third(&order, "third");
    manager.addLightsChangedListener(&first);
    manager.addLightsChangedListener(&second);
    manager.addLightsChangedListener(&third);

    // There are no lights at all, and the listeners are still called on both updates.
    manager.update();
    manager.update();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "first", "second", "third"}));
    // Every call hands out the manager's own stores, by type.
    for (int t = 0; t < 3; ++t) {
        EXPECT_EQ(first.last().stores[t], &manager.lightData[t]);
    }

    order.clear();
    manager.removeLightsChangedListener(&second);
    RecordingListener neverAdded;
    // Removing a listener that was never registered must leave the others in place.
    manager.removeLightsChangedListener(&neverAdded);
    manager.update();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "third"}));
    EXPECT_EQ(second.deliveries.size(), 2u);

    // Only the first occurrence of a listener registered twice goes.
    order.clear();
    // The list is now first, third, first. Removing one occurrence from the front leaves third,
    // first, which is the order expected below.
    manager.addLightsChangedListener(&first);
    manager.removeLightsChangedListener(&first);
    manager.update();
    EXPECT_EQ(order, (std::vector<std::string>{"third", "first"}));
}

// Changing, adding and removing lights within the reserved room must not reallocate any array on the
// frame path.
TEST(LightManager, SteadyFramesDoNotReallocate) {
    TrackedLights tracked;
    LightManager& manager = tracked.manager;
    RecordingListener listener;
    manager.addLightsChangedListener(&listener);
    std::vector<Light*> lights;
    // Twenty lights of each type, with lights[i] always of type i % 3.
    for (int i = 0; i < 60; ++i) {
        lights.push_back(tracked.create(static_cast<Light::LightType>(i % 3), false));
    }
    manager.update();

    // Collects the data() address of each array; a vector that reallocates normally ends up at
    // another address.
    auto snapshot = [&manager]() {
        std::vector<const void*> data = {manager.addedIds.data(),   manager.changedIds.data(),
                                         manager.removedIds.data(), manager.dirtyIds.data(),
                                         manager.idTable.data(),    manager.freeIds.data()};
        for (const LightData& store : manager.lightData) {
            data.insert(data.end(), {store.positionAndRadius.data(), store.directionIntensityFalloff.data(),
                                     store.states.data(), store.flags.data(), store.ids.data()});
        }
        return data;
    };
    // No light has been removed yet, so the address of freeIds can stay the same only if its room
    // was reserved in advance.
    const std::vector<const void*> before = snapshot();
    EXPECT_GE(manager.dirtyIds.capacity(), 100u);

    for (int frame = 0; frame < 50; ++frame) {
        // Edits every third light, which makes twenty lights of a single type; the type changes
        // from frame to frame.
        for (size_t i = frame % 3; i < lights.size(); i += 3) {
            lights[i]->setIntensity(glm::vec3(float(frame)));
        }
        // 7 and 60 share no factor, so the fifty frames pick fifty different positions in the
        // list.
        const size_t victim = (frame * 7) % lights.size();
        // Read before the destruction, because the handle cannot be used afterwards. Keeping the
        // type holds each store at 20 lights, or 21 between the creation and the update.
        const auto type = manager.getLightType(lights[victim]->id);
        tracked.destroy(lights[victim]);
        lights[victim] = tracked.create(type, frame % 2 == 0);
        manager.update();
        // The victim may also have been edited in this frame; it must still show up as one
        // removal.
        ASSERT_EQ(listener.last().removed.size(), 1u);
        ASSERT_EQ(listener.last().added.size(), 1u);
    }
    EXPECT_EQ(snapshot(), before);
}
