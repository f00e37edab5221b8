// Scene and component store: the new scene, removal marking and deferred destruction (components
// before entities), id reuse, entity listeners, name look-up, prefab statuses, the three component
// indexes with swap-removal, iterators across reallocation, type ids and the frame order.

#include <gtest/gtest.h>

#include "ecs/ComponentIterator.h"
#include "ecs/ComponentManager.h"
#include "ecs/Meta.h"
#include "ecs/Prefab.h"
#include "ecs/Scene.h"
#include "ecs/SimpleAction.h"
#include "ecs/TypeInfo.h"

#include <algorithm>
#include <set>
#include <thread>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace mwScene;

namespace {

// A component kind of the tests; an entity may hold many. Its destructor records what it still sees.
struct Probe : Component {
    static constexpr const char* c_typeName = "Probe";
    // Shared by every Probe and borrowed from the test that sets it. While it is null the
    // destructor stays silent, so tests that don't care about destruction order need no set-up.
    static std::vector<std::string>* log;
    int value;
    Probe(Entity* e, int v) : Component(e), value(v) {}
    ~Probe() override {
        if (log != nullptr) {
            // Compares the scene's slot for the stored id with the entity pointer the component
            // holds. They match only while the entity is still registered, so the log line shows
            // whether the component died before its entity. The base part is still intact here,
            // because a derived destructor body runs before the base destructor.
            const bool slotLive = getScene()->getEntity(getEntityId()) == getEntity();
            log->push_back("probe " + std::to_string(value) + (slotLive ? " entity live" : " entity gone"));
        }
    }
    void addToPrefab(Prefab*) const override {}
};
std::vector<std::string>* Probe::log = nullptr;

// Records the id pair of each listener call in order. The scene gets the object's address as the
// user pointer, so the log must stay in place while it is registered.
struct ListenerLog {
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    static void call(void* user, Entity**, size_t, uint32_t added, uint32_t removed) {
        static_cast<ListenerLog*>(user)->calls.emplace_back(added, removed);
    }
};

// A component kind that no test ever adds, so a scene has no list for it and an iterator must cope
// with that.
struct Unused : Component {
    static constexpr const char* c_typeName = "Unused";
    using Component::Component;
    void addToPrefab(Prefab*) const override {}
};

// Looks the Meta up again on each call, through the entity's own component manager, so a test
// keeps no pointer across a removal or an id reuse.
Meta* metaOf(Entity* e) { return firstComponentOf<Meta>(e->getComponentManager(), e->getID()); }

} // namespace

TEST(SceneEntities, NewSceneHoldsTheNamedRoot) {
    Scene scene(nullptr, nullptr);
    EXPECT_EQ(scene.getEntityCount(), 1u);
    Entity* root = scene.getRoot();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getID(), 0u);
    EXPECT_STREQ(metaOf(root)->getName(), "Root");
    EXPECT_NE(root->getTransform(), nullptr);
    EXPECT_EQ(scene.getEntity("Root"), root);
    // Name look-up is case-sensitive.
    EXPECT_EQ(scene.getEntity("root"), nullptr);
    // The root can't be removed, and the refused call must leave no pending mark behind. Asking
    // about a null entity is allowed and answers false.
    EXPECT_FALSE(scene.removeEntity(root));
    EXPECT_FALSE(scene.isPendingForRemoval(root));
    EXPECT_FALSE(scene.isPendingForRemoval(nullptr));
    size_t count = 0;
    scene.getComponentManager()->getComponentsAndCount(0, count);
    // The two are the root's Meta and its Transform.
    EXPECT_EQ(count, 2u);
}

TEST(SceneEntities, SubtreeRemovalIsDeferredComponentsFirstThenEntities) {
    std::vector<std::string> log;
    // Set before the scene exists and cleared after the inner block ends, so the vector outlives
    // any Probe that the scene's destructor might still destroy.
    Probe::log = &log;
    {
        Scene scene(nullptr, nullptr);
        ComponentManager* cm = scene.getComponentManager();
        Entity* a = scene.addEntity(true);
        Entity* b = scene.addEntity(false);
        Entity* c = scene.addEntity(false);
        ASSERT_TRUE(b->getTransform()->setParent(a));
        ASSERT_TRUE(c->getTransform()->setParent(b));
        metaOf(b)->setName("b");
        cm->addComponent<Probe>(c, 3);

        ListenerLog listener;
        // Registered after the tree is built, so the three additions don't show up in the log.
        scene.addEntityIteratorListener({&ListenerLog::call, &listener});
        ASSERT_TRUE(scene.removeEntity(a));
        ASSERT_TRUE(scene.removeEntity(b)); // again, before the update: listeners twice, destroyed once
        const uint32_t none = Scene::c_noId;
        // Removing a reports the subtree with parents before children: ids 1, 2, 3. The second
        // call on b reports b once more but not its child c, which gives four entries. The added
        // side holds c_noId because nothing was added.
        EXPECT_EQ(listener.calls, (std::vector<std::pair<uint32_t, uint32_t>>{
                                      {none, a->getID()}, {none, b->getID()}, {none, c->getID()}, {none, b->getID()}}));
        for (Entity* e : {a, b, c}) {
            EXPECT_TRUE(e->isPendingRemoval());
            EXPECT_EQ(scene.getEntity(e->getID()), e); // still readable
        }
        // Marking already hides an entity from name look-up, although look-up by id still finds it
        // until the update.
        EXPECT_EQ(scene.getEntity("b"), nullptr);
        EXPECT_TRUE(log.empty());

        scene.update();
        // One entry proves two things: the Probe was destroyed once in spite of the repeated
        // removal, and entity c still held its slot at that moment.
        EXPECT_EQ(log, std::vector<std::string>{"probe 3 entity live"});
        for (uint32_t id : {1u, 2u, 3u}) {
            EXPECT_EQ(scene.getEntity(id), nullptr);
            // Starts at a non-zero value so that the zero below proves the call writes the count
            // even when the entity has no components.
            size_t count = 7;
            EXPECT_EQ(cm->getComponentsAndCount(id, count), nullptr);
            EXPECT_EQ(count, 0u);
        }
        // The count covers id slots, including freed ones: the root plus ids 1 to 3 gives 4. The
        // transform system counts live transforms, so just the root's is left.
        EXPECT_EQ(scene.getEntityCount(), 4u);
        EXPECT_EQ(scene._getTransformSystem()->getCount(), 1u);
        // The function pointer is null here, yet the listener is still removed: the match goes by
        // the user pointer. The addition that follows would make a fifth entry if it were still
        // registered.
        scene.removeEntityIteratorListener({nullptr, &listener});
        scene.addEntity(true);
        EXPECT_EQ(listener.calls.size(), 4u);
    }
    Probe::log = nullptr;
}

TEST(SceneEntities, FreedIdsAreReusedLastInFirstOut) {
    Scene scene(nullptr, nullptr);
    std::vector<Entity*> e(10);
    for (Entity*& x : e) {
        x = scene.addEntity(true);
    }
    // The root takes id 0, so e[i] has id i + 1.
    ASSERT_EQ(e[6]->getID(), 7u);
    ASSERT_TRUE(scene.removeEntity(e[6]));
    scene.update();
    ListenerLog listener;
    scene.addEntityIteratorListener({&ListenerLog::call, &listener});
    Entity* again = scene.addEntity(true);
    EXPECT_EQ(again->getID(), 7u);
    // Ten entities and the root make 11 slots, and reusing id 7 adds none.
    EXPECT_EQ(scene.getEntityCount(), 11u);
    EXPECT_EQ(listener.calls, (std::vector<std::pair<uint32_t, uint32_t>>{{7u, Scene::c_noId}}));
    // A reused id starts clean: a fresh Meta and a transform under the root.
    EXPECT_STREQ(metaOf(again)->getName(), "");
    EXPECT_EQ(again->getTransform()->getParent(), scene.getRoot());

    ASSERT_TRUE(scene.removeEntity(e[2]));
    ASSERT_TRUE(scene.removeEntity(e[4]));
    scene.update();
    const uint32_t first = scene.addEntity(true)->getID();
    const uint32_t second = scene.addEntity(true)->getID();
    // The freed ids are 3 and 5, from e[2] and e[4]. The sum and the inequality accept them in
    // either order.
    EXPECT_EQ(first + second, 8u);
    EXPECT_NE(first, second);
    // With both freed ids taken again, the next one comes from the end of the slots: 0 to 10 are
    // in use, so it is 11.
    EXPECT_EQ(scene.addEntity(true)->getID(), 11u);
}

TEST(SceneEntities, NameLookUpReturnsTheFirstMetaInTheList) {
    Scene scene(nullptr, nullptr);
    Entity* a = scene.addEntity(true);
    Entity* b = scene.addEntity(true);
    // b is named before a, so the result below shows that filing order decides and not the order
    // of naming.
    metaOf(b)->setName("twin");
    metaOf(a)->setName("twin");
    EXPECT_EQ(scene.getEntity("twin"), a); // a's Meta was filed first
    ASSERT_TRUE(scene.removeEntity(a));
    // No update has run; a's pending mark alone is enough for the search to pass on to b.
    EXPECT_EQ(scene.getEntity("twin"), b);
}

TEST(SceneEntities, StaticMembersRefuseRemovalAndMoving) {
    Scene scene(nullptr, nullptr);
    Entity* top = scene.addEntity(true);
    Entity* member = scene.addEntity(false);
    // The parent has to be set before the status below, since a static member refuses to be moved.
    ASSERT_TRUE(member->getTransform()->setParent(top));
    MetaSerialization s;
    s.setName("member");
    s.setPrefabStatus(Meta::PrefabStatus::StaticMember);
    // Applies the record to an entity that already has a Meta; the refusals below show that the
    // status reached it.
    s.cloneToEntity(*member);
    EXPECT_FALSE(scene.removeEntity(member));
    EXPECT_FALSE(member->isPendingRemoval());
    EXPECT_FALSE(member->getTransform()->setParent(scene.getRoot()));
    EXPECT_EQ(member->getTransform()->getParent(), top);
    EXPECT_TRUE(scene.removeEntity(top)); // goes with its instance
    EXPECT_TRUE(member->isPendingRemoval());
}

TEST(SceneEntities, DynamicInstanceOfACapturedTreeMarksEveryEntityDynamic) {
    Scene scene(nullptr, nullptr);
    Entity* a = scene.addEntity(true);
    Entity* b = scene.addEntity(false);
    ASSERT_TRUE(b->getTransform()->setParent(a));
    metaOf(a)->setName("a");
    // Clears one bit so that the tag differs from the default and the copy can be seen to carry
    // it: 0xFFFFFFFF without 0x4 is 0xFFFFFFFB.
    metaOf(a)->removeTag(0x4);
    metaOf(b)->setName("b");
    a->getTransform()->setLocalPosition({1, 0, 0});
    b->getTransform()->setLocalPosition({0, 2, 0});

    Prefab prefab;
    prefab.createFrom(a);
    ASSERT_EQ(prefab.getChildren().size(), 1u);
    EXPECT_EQ(prefab.getSerializationCount<MetaSerialization>(), 1u);
    // The captured record holds Unassigned; Dynamic appears on the entities when the instance is
    // made.
    EXPECT_EQ(prefab.getSerialization<MetaSerialization>()->getPrefabStatus(), Meta::PrefabStatus::Unassigned);

    ListenerLog listener;
    scene.addEntityIteratorListener({&ListenerLog::call, &listener});
    Entity* copy = scene.createDynamicEntityFromPrefab(&prefab);
    // One call for each entity of the copied tree, the child included.
    EXPECT_EQ(listener.calls.size(), 2u);
    EXPECT_STREQ(metaOf(copy)->getName(), "a");
    EXPECT_EQ(metaOf(copy)->getTag(), 0xFFFFFFFBu);
    EXPECT_EQ(metaOf(copy)->getPrefabStatus(), Meta::PrefabStatus::Dynamic);
    EXPECT_EQ(copy->getTransform()->getParent(), scene.getRoot());
    ASSERT_EQ(copy->getTransform()->getChildCount(), 1u);
    Entity* copyChild = copy->getTransform()->getChildAtIndex(0);
    EXPECT_STREQ(metaOf(copyChild)->getName(), "b");
    EXPECT_EQ(metaOf(copyChild)->getPrefabStatus(), Meta::PrefabStatus::Dynamic);
    // The child's local (0, 2, 0) is added to the parent's (1, 0, 0), with the root adding no
    // offset, which shows that both local positions and the parent link were copied.
    EXPECT_EQ(copyChild->getTransform()->getWorldPosition(), glm::vec3(1, 2, 0));
}

TEST(MetaComponent, DefaultsTagsAndNameCopy) {
    Scene scene(nullptr, nullptr);
    Meta* meta = metaOf(scene.addEntity(true));
    EXPECT_STREQ(meta->getName(), "");
    EXPECT_EQ(meta->getTag(), 0xFFFFFFFFu);
    EXPECT_EQ(meta->getPrefabStatus(), Meta::PrefabStatus::None);
    meta->removeTag(0x4);
    EXPECT_EQ(meta->getTag(), 0xFFFFFFFBu);
    meta->addTag(0x4);
    EXPECT_EQ(meta->getTag(), 0xFFFFFFFFu);
    meta->setTag(0);
    EXPECT_EQ(meta->getTag(), 0u);
    char buffer[] = "lamp";
    meta->setName(buffer);
    // Changes the caller's buffer to "damp"; the Meta must still read "lamp", so it can't be
    // holding the caller's pointer.
    buffer[0] = 'd';
    EXPECT_STREQ(meta->getName(), "lamp");
    // A record that sets only the name must not hand out random tag bits.
    EXPECT_EQ(MetaSerialization().getTag(), 0xFFFFFFFFu);
}

TEST(ComponentStore, SecondMetaOrTransformIsRefusedAndListsStayAsTheyWere) {
    Scene scene(nullptr, nullptr);
    ComponentManager* cm = scene.getComponentManager();
    Entity* e = scene.addEntity(true);
    const size_t metas = cm->getComponentVector<Meta>()->size();
    // Refusal is reported as a null return, and a caller that adds a Meta or Transform has to
    // allow for it. The sizes checked next show that the refused object was not left in the type
    // list, the entity's list for that type or the entity's full list.
    EXPECT_EQ(cm->addComponent<Meta>(e), nullptr);
    EXPECT_EQ(cm->addComponent<Transform>(e), nullptr);
    EXPECT_EQ(cm->getComponentVector<Meta>()->size(), metas);
    EXPECT_EQ(cm->getComponentVector<Meta>(e->getID())->size(), 1u);
    size_t count = 0;
    cm->getComponentsAndCount(e->getID(), count);
    EXPECT_EQ(count, 2u);
    EXPECT_NE(cm->addComponent<Probe>(e, 1), nullptr);
    EXPECT_NE(cm->addComponent<Probe>(e, 2), nullptr);
    EXPECT_EQ(cm->getComponentVector<Probe>(e->getID())->size(), 2u);
}

TEST(ComponentStore, SwapRemovalKeepsEveryStoredPositionPointingAtItsOwnEntry) {
    Scene scene(nullptr, nullptr);
    ComponentManager* cm = scene.getComponentManager();
    std::vector<Entity*> e;
    for (int i = 0; i < 5; ++i) {
        // Probe values encode their owner: entity i holds i * 10 and i * 10 + 1. The type list
        // therefore starts as 0, 1, 10, 11, up to 40, 41.
        e.push_back(scene.addEntity(true));
        cm->addComponent<Probe>(e.back(), i * 10);
        cm->addComponent<Probe>(e.back(), i * 10 + 1);
    }
    // Takes effect at once, without pending marks or an update. Both entities lie in the middle of
    // the lists, so later entries must move into the gaps. If value 10 at index 2 goes first, 41
    // moves there from index 9 and its stored index must change from 9 to 2, or a later removal
    // would hit the wrong entry.
    cm->removeComponentsFromEntity(e[1]->getID());
    cm->removeComponentsFromEntity(e[3]->getID());
    size_t count = 9;
    EXPECT_EQ(cm->getComponentsAndCount(e[1]->getID(), count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(cm->getComponentVector<Probe>(e[1]->getID()), nullptr);

    // Every remaining component sits where its stored positions say, in both lists.
    ComponentManager::ComponentList* all = cm->getComponentVector<Probe>();
    ASSERT_EQ(all->size(), 6u);
    for (size_t i = 0; i < all->size(); ++i) {
        Component* c = (*all)[i];
        EXPECT_EQ(c->getTypeIndex(), i);
        EXPECT_EQ((*cm->getComponentVector<Probe>(c->getEntityId()))[c->getEntityTypeIndex()], c);
    }
    for (Component* m : *cm->getComponentVector<Meta>()) {
        EXPECT_EQ((*cm->getComponentVector<Meta>())[m->getTypeIndex()], m);
    }
    std::vector<int> values;
    for (Component* c : *all) {
        values.push_back(static_cast<Probe*>(c)->value);
    }
    // Swap-removal changes the order of the type list, so the values are sorted before they are
    // compared.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<int>{0, 1, 20, 21, 40, 41}));
    for (int i : {0, 2, 4}) {
        ComponentManager::ComponentList* own = cm->getComponentVector<Probe>(e[i]->getID());
        ASSERT_EQ(own->size(), 2u);
        EXPECT_EQ(static_cast<Probe*>((*own)[0])->value, i * 10);
    }
    EXPECT_TRUE(cm->isValid((*all)[0]));
    (*all)[0]->setPendingRemoval(true);
    EXPECT_FALSE(cm->isValid((*all)[0]));
    (*all)[0]->setPendingRemoval(false);
}

TEST(ComponentStore, IteratorsKeepTheirPlaceAcrossReallocation) {
    Scene scene(nullptr, nullptr);
    ComponentManager* cm = scene.getComponentManager();
    Entity* holder = scene.addEntity(true);
    cm->addComponent<Probe>(holder, 0);
    cm->addComponent<Probe>(holder, 1);

    // The type list.
    std::vector<int> seen;
    // Values 0 and 1 are already stored, so additions go on from 2.
    int next = 2;
    for (ComponentIterator<Probe> it(&scene); !it.atEnd(); ++it) {
        seen.push_back(it->value);
        if (next < 40) {
            // Appends to the list being walked. The iterator must reach these entries too, so the
            // loop adds 2 to 39 and ends after 40 values.
            cm->addComponent<Probe>(scene.addEntity(true), next++); // moves the storage now and then
        }
    }
    std::vector<int> want;
    // Fills in 0 to 40; dropping the last value afterwards leaves the expected 0 to 39.
    for (int i = 0; i < 41; ++i) {
        want.push_back(i);
    }
    want.pop_back();
    EXPECT_EQ(seen, want);

    // One entity's list.
    seen.clear();
    next = 2;
    // The first loop put its Probes on new entities, so the holder's own list still has just 0 and
    // 1 here. It grows by 2 to 29 during the walk.
    for (ComponentIterator<Probe> it(holder); !it.atEnd(); ++it) {
        seen.push_back(it->value);
        if (next < 30) {
            cm->addComponent<Probe>(holder, next++);
        }
    }
    // Cuts the expected values down to 0 to 29.
    want.resize(30);
    EXPECT_EQ(seen, want);
}

TEST(ComponentStore, IteratorOverAnAbsentListEndsAtOnceAndSkipsPending) {
    Scene scene(nullptr, nullptr);
    ComponentManager* cm = scene.getComponentManager();
    { ComponentIterator<Unused> it(&scene); EXPECT_TRUE(it.atEnd()); }
    Entity* a = scene.addEntity(true);
    Entity* b = scene.addEntity(true);
    Probe* pa = cm->addComponent<Probe>(a, 1);
    cm->addComponent<Probe>(b, 2);
    // Marks the first entry of the type list, so the iterator has to skip it right at the start
    // and not just when it is advanced.
    pa->setPendingRemoval(true);
    std::vector<int> seen;
    for (ComponentIterator<Probe> it(&scene); !it.atEnd(); ++it) {
        seen.push_back(it->value);
    }
    EXPECT_EQ(seen, std::vector<int>{2});
    pa->setPendingRemoval(false);
    // Removing the entity is enough to hide its Probe from the iterator; the test sets no mark on
    // the component itself.
    ASSERT_TRUE(scene.removeEntity(b));
    seen.clear();
    for (ComponentIterator<Probe> it(&scene); !it.atEnd(); ++it) {
        seen.push_back(it->value);
    }
    EXPECT_EQ(seen, std::vector<int>{1});
    cm->destroyPendingComponents(); // nothing pending: nothing changes
    // Being skipped is not being destroyed: b's Probe is still stored, so the list counts both.
    EXPECT_EQ(cm->getComponentVector<Probe>()->size(), 2u);
}

TEST(TypeIds, SameNameSameIdAndUnknownIdsThrow) {
    const TypeInfo a = createTypeInfo("Meta");
    const TypeInfo b = createTypeInfo("Meta");
    EXPECT_EQ(a.id, b.id);
    EXPECT_NE(a.id, 0);
    EXPECT_STREQ(a.getName(), "Meta");
    // The name must be new to the process. A known name would return its earlier id, which need
    // not be the last one handed out.
    const TypeInfo fresh = createTypeInfo("TypeIdsTestName");
    EXPECT_EQ(fresh.id, TypeInfoData::instance().lastTypeId);
    EXPECT_STREQ(fresh.getName(), "TypeIdsTestName");
    // The cast is needed because the sum is an int, and braces don't allow narrowing it to
    // uint16_t. An id 100 past the last one has no name, so the look-up throws.
    EXPECT_THROW(TypeInfo{static_cast<uint16_t>(fresh.id + 100)}.getName(), std::out_of_range);
    // Look-up by C++ type and look-up by name have to agree on the id.
    EXPECT_EQ(MetaTypeInfo<Meta>::getTypeInfo().id, a.id);
}

TEST(TypeIds, FirstUseFromSeveralThreadsGivesOneIdPerName) {
    // Sized before any thread starts, so the outer vector never reallocates. Each thread appends
    // to its own inner vector, which leaves createTypeInfo as the shared part under test.
    std::vector<std::vector<uint16_t>> ids(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < ids.size(); ++t) {
        // The index is captured by value because the loop goes on changing t while the threads
        // run.
        threads.emplace_back([&ids, t] {
            for (int n = 0; n < 50; ++n) {
                // The name is a temporary string that dies at the end of this statement, so the
                // registry must keep its own copy; the names are read back at the end of the test.
                ids[t].push_back(createTypeInfo(("ThreadedName" + std::to_string(n)).c_str()).id);
            }
        });
    }
    for (std::thread& thread : threads) {
        // All threads must have finished before their id lists are read.
        thread.join();
    }
    for (size_t t = 1; t < ids.size(); ++t) {
        // Each thread asks for the names in the same order, so the lists must match element by
        // element, whichever thread registered a name first.
        EXPECT_EQ(ids[t], ids[0]);
    }
    // A set drops duplicates, so a size of 50 means that no two names share an id.
    EXPECT_EQ(std::set<uint16_t>(ids[0].begin(), ids[0].end()).size(), 50u);
    for (int n = 0; n < 50; ++n) {
        EXPECT_EQ(TypeInfo{ids[0][n]}.getName(), "ThreadedName" + std::to_string(n));
    }
}
