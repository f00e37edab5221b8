// The transform hierarchy: a table of edits (re-parenting, removals from the middle of the record
// array, removal during a component walk, growth past every storage step) checked after each frame
// against world points computed in the test from the local values alone; the dirty and leaf queues;
// cycle refusal; removal fix-ups; writes to a removed transform; world-rotation and axis rules.

#include <gtest/gtest.h>

#include "ecs/ComponentIterator.h"
#include "ecs/Meta.h"
#include "ecs/Scene.h"
#include "ecs/Transform.h"

#include <glm/gtc/quaternion.hpp>

#include <cmath>
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace mwScene;

namespace {

// Hamilton product and q v q*, written out here so the expectation does not share the engine's maths.
glm::vec4 hamilton(glm::vec4 a, glm::vec4 b) { // (x, y, z, w)
    // The components come out in the same (x, y, z, w) order as the inputs, and the order of the
    // factors matters: (1,0,0,0) times (0,1,0,0) gives z = 1, while swapping them gives z = -1.
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
// The conjugate is the inverse only for a unit quaternion, so callers must pass a normalised q;
// otherwise the result is also scaled. A quarter turn about z takes (1, 0, 0) to (0, 1, 0).
glm::vec3 turn(glm::quat q, glm::vec3 v) {
    const glm::vec4 qv(q.x, q.y, q.z, q.w);
    const glm::vec4 conj(-q.x, -q.y, -q.z, q.w);
    const glm::vec4 r = hamilton(hamilton(qv, glm::vec4(v, 0.0f)), conj);
    return {r.x, r.y, r.z};
}

// What the test believes about one entity: its parent and local values only. World values are not
// kept here but worked out on demand, so they cannot go stale the way a cached matrix could.
struct Node {
    Entity* parent = nullptr; // null: a hierarchy root
    glm::vec3 position{0.0f};
    // The constructor takes w first, so this is the identity rotation.
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 scale{1.0f};
};

// Pairs a real scene with a plain model of it. Every edit has to be made to both sides, or
// checkAll reports a difference that the engine did not cause.
class Hierarchy {
public:
    Scene scene{nullptr, nullptr};
    // Keyed by address, so the order of a walk over the map can differ between runs; no check may
    // depend on it.
    std::map<Entity*, Node> model;
    std::mt19937 rng{1234};

    // The root needs an entry of its own: it counts as a record in checkAll, and expectedWorld
    // looks up each parent with at(), which would throw when a chain reached a root that is not in
    // the map.
    Hierarchy() { model[scene.getRoot()] = Node{}; }

    Entity* add(Entity* parent) {
        Entity* e = scene.addEntity(false);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used
        // in a function that returns one.
        EXPECT_TRUE(e->getTransform()->setParent(parent));
        model[e].parent = parent;
        randomise(e);
        return e;
    }
    // Draws new local values and writes them to model and transform alike. Scales lie between 0.5
    // and 2 and differ per axis, so rotated descendants get sheared world matrices; this is why
    // the checks compare transformed points and not a decomposed position, rotation and scale.
    void randomise(Entity* e) {
        std::uniform_real_distribution<float> pos(-5.0f, 5.0f), sc(0.5f, 2.0f), ang(-3.0f, 3.0f);
        Node& n = model[e];
        n.position = {pos(rng), pos(rng), pos(rng)};
        // The four raw components have no particular length; turn() relies on this normalisation.
        n.rotation = glm::normalize(glm::quat(std::cos(ang(rng)), pos(rng), pos(rng), pos(rng)));
        n.scale = {sc(rng), sc(rng), sc(rng)};
        Transform* t = e->getTransform();
        t->setLocalPosition(n.position);
        t->setLocalRotation(n.rotation);
        t->setLocalScale(n.scale);
    }
    void reparent(Entity* e, Entity* parent) {
        // A failed ASSERT leaves only this method, before the model is touched. The table loop
        // looks for the fatal failure and stops there.
        ASSERT_TRUE(e->getTransform()->setParent(parent));
        model[e].parent = parent;
    }
    // Collects the subtree breadth first: doomed starts as the one entity and grows by the
    // children of each member in turn. The entities serve only as keys and are not dereferenced,
    // so this may be called after the scene has removed them.
    void forgetSubtree(Entity* e) {
        std::vector<Entity*> doomed{e};
        // An index and not an iterator, since push_back inside the loop may move the vector's
        // storage.
        for (size_t i = 0; i < doomed.size(); ++i) {
            for (auto& [entity, node] : model) {
                if (node.parent == doomed[i]) {
                    doomed.push_back(entity);
                }
            }
        }
        // Erasing waits until the search is over, because the search walks the model with a range
        // loop that an erase of the current entry would break.
        for (Entity* d : doomed) {
            model.erase(d);
        }
    }
    // Carries a point from the entity's local space up to the root, applying scale, then rotation,
    // then translation at each level. With p = (1,0,0), scale 2, no rotation and position (0,3,0)
    // under a parent at (1,0,0), p becomes (2,3,0) and then (3,3,0).
    glm::vec3 expectedWorld(Entity* e, glm::vec3 p) const {
        for (const Node* n = &model.at(e);; n = &model.at(n->parent)) {
            p = n->position + turn(n->rotation, n->scale * p);
            if (n->parent == nullptr) {
                return p;
            }
        }
    }
    // Reads the stored records only: what update() left there, with no getter recomputing anything.
    void checkAll(const std::string& step) const {
        // The cast is needed to call the accessor from a const method; the result is held as const
        // again, so the check can only read.
        const TransformSystem* system = const_cast<Scene&>(scene)._getTransformSystem();
        // The loop below visits modelled entities only and would not notice a record left behind
        // by a removal; the count does.
        EXPECT_EQ(system->getCount(), model.size()) << step;
        // The origin shows the translation and the three unit points show the matrix columns,
        // which together fix an affine transform. The last point mixes all of them with unequal
        // weights.
        const glm::vec3 probes[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1.5f, -2.0f, 3.0f}};
        for (const auto& [entity, node] : model) {
            const TransformData& record = system->getTransformData(entity->getID());
            EXPECT_EQ(record.flags, 0) << step << ": entity " << entity->getID() << " left dirty";
            for (glm::vec3 p : probes) {
                const glm::vec3 got = glm::vec3(record.worldMatrix * glm::vec4(p, 1.0f));
                const glm::vec3 want = expectedWorld(entity, p);
                // The allowed error grows with the distance from the origin, since rounding adds
                // up along deep chains: a point at length 9 may be off by 0.01.
                const float tolerance = 1e-3f * (1.0f + glm::length(want));
                ASSERT_NEAR(got.x, want.x, tolerance) << step << ": entity " << entity->getID();
                ASSERT_NEAR(got.y, want.y, tolerance) << step << ": entity " << entity->getID();
                ASSERT_NEAR(got.z, want.z, tolerance) << step << ": entity " << entity->getID();
            }
            // The hierarchy is compared as well as the matrices, because a wrong parent with an
            // identity transform would give correct points.
            const uint32_t parentId = system->getParent(entity->getID());
            EXPECT_EQ(parentId, node.parent ? node.parent->getID() : TransformSystem::c_noParent) << step;
        }
        // The loop above checks the links from child to parent; this call also covers the child
        // lists.
        EXPECT_TRUE(system->checkParentsAndChildren()) << step;
    }
};

// One row of the table. The name labels any failure, and the map passed to apply hands entities
// from one row to later ones, since the lambdas capture nothing.
struct Edit {
    const char* name;
    std::function<void(Hierarchy&, std::map<std::string, Entity*>&)> apply;
};

} // namespace

// The rows share one scene and build on each other, so their order is part of the test: later rows
// rely on the shape that earlier ones left. Each row is one frame, with all its edits made before
// a single update().
TEST(TransformHierarchy, TableOfEditsMatchesIndependentWorldMatrices) {
    Hierarchy h;
    std::map<std::string, Entity*> n; // named entities of the table
    const std::vector<Edit> edits = {
        {"build A(B(C), D(E)) under the root",
         [](Hierarchy& h, auto& n) {
             n["A"] = h.add(h.scene.getRoot());
             n["B"] = h.add(n["A"]);
             n["C"] = h.add(n["B"]);
             n["D"] = h.add(n["A"]);
             n["E"] = h.add(n["D"]);
             n["F"] = h.add(h.scene.getRoot());
         }},
        {"move the top of a subtree", [](Hierarchy& h, auto& n) { h.randomise(n["A"]); }},
        {"change a leaf only", [](Hierarchy& h, auto& n) { h.randomise(n["E"]); }},
        {"reparent C under E", [](Hierarchy& h, auto& n) { h.reparent(n["C"], n["E"]); }},
        {"reparent D's subtree under F and change D",
         [](Hierarchy& h, auto& n) {
             // By now C hangs below E, so the moved subtree is D(E(C)). Its records are marked by
             // the new parent and again by D's new values before one update.
             h.reparent(n["D"], n["F"]);
             h.randomise(n["D"]);
         }},
        {"non-uniform scale on a middle node",
         [](Hierarchy& h, auto& n) {
             // Written by hand to both sides because randomise() would replace the position and
             // rotation too. E and C below D are rotated, so this scale reaches them as shear.
             h.model[n["D"]].scale = {3.0f, 0.5f, 1.0f};
             n["D"]->getTransform()->setLocalScale({3.0f, 0.5f, 1.0f});
         }},
        {"remove the middle node B (its record lies in the middle of the array)",
         [](Hierarchy& h, auto& n) {
             ASSERT_TRUE(h.scene.removeEntity(n["B"]));
             // C was moved under E earlier, so B has no children left and only B itself leaves the
             // model.
             h.forgetSubtree(n["B"]);
             h.randomise(n["E"]); // the same frame: C, moved into a freed slot, is below E
         }},
        {"remove a root child while walking all components",
         [](Hierarchy& h, auto& n) {
             // B and D are gone from A by this point, so A gets a fresh two-level subtree for its
             // removal to take along.
             Entity* g = h.add(n["A"]);
             h.add(g);
             std::vector<Entity*> outside;
             for (auto& [e, node] : h.model) {
                 Entity* top = e;
                 // Climbs to the ancestor directly below the root; the entity lies outside the
                 // doomed subtree when that ancestor is not A. The root has no parent, stays its
                 // own top and so counts as outside.
                 while (h.model[top].parent != nullptr && h.model[top].parent != h.scene.getRoot()) {
                     top = h.model[top].parent;
                 }
                 if (top != n["A"]) {
                     outside.push_back(e);
                 }
             }
             std::vector<Entity*> visited;
             bool removed = false;
             for (ComponentIterator<Meta> it(&h.scene); !it.atEnd(); ++it) {
                 // Once A is removed, the walk must not hand out A's descendants, which are then
                 // waiting for removal too.
                 ASSERT_FALSE(it->getEntity()->isPendingRemoval());
                 visited.push_back(it->getEntity());
                 if (it->getEntity() == n["A"]) {
                     // The iterator stands on A while A is removed, so the following ++it has to
                     // carry on from an entity that is already pending removal.
                     ASSERT_TRUE(h.scene.removeEntity(n["A"]));
                     removed = true;
                 }
             }
             EXPECT_TRUE(removed);
             // No entity outside the subtree may be skipped because of the removal. Visiting one
             // twice would not be noticed here.
             for (Entity* e : outside) {
                 EXPECT_NE(std::find(visited.begin(), visited.end(), e), visited.end()) << e->getID();
             }
             h.forgetSubtree(n["A"]);
         }},
        {"grow past 100, 200 and 400 records",
         [](Hierarchy& h, auto&) {
             std::vector<Entity*> all{h.scene.getRoot()};
             // Five records are left at this point (the root, F, D, E and C), so 450 more make
             // 455. That exceeds 400 and takes the capacity through 200 and 400 to 800.
             for (int i = 0; i < 450; ++i) {
                 // Built anew on each pass because the range grows with the list. Any earlier
                 // entity can be the parent, which gives both wide and deep branches.
                 std::uniform_int_distribution<size_t> pick(0, all.size() - 1);
                 all.push_back(h.add(all[pick(h.rng)]));
             }
             EXPECT_EQ(h.scene._getTransformSystem()->getCapacity(), 800u);
         }},
        {"remove every seventh entity and move the survivors' parents",
         [](Hierarchy& h, auto&) {
             // A snapshot, since forgetSubtree() below erases from the model and would upset a
             // walk over it.
             std::vector<Entity*> live;
             for (auto& [e, node] : h.model) {
                 if (e != h.scene.getRoot()) {
                     live.push_back(e);
                 }
             }
             for (size_t i = 0; i < live.size(); i += 7) {
                 // An earlier removal may have taken this entity along with its subtree. The
                 // pointer is looked up as a key first and passed to the scene only when it is
                 // still in the model.
                 if (h.model.count(live[i]) != 0) {
                     ASSERT_TRUE(h.scene.removeEntity(live[i]));
                     h.forgetSubtree(live[i]);
                 }
             }
             // Changing survivors in the same frame puts pending updates and records moved by the
             // removals into one update.
             for (auto& [e, node] : h.model) {
                 if (e != h.scene.getRoot() && (e->getID() % 5) == 0) {
                     h.randomise(e);
                 }
             }
         }},
    };
    for (const Edit& edit : edits) {
        edit.apply(h, n);
        // An ASSERT inside a row returns from that lambda only. Without this check the table would
        // go on with a model and a scene that no longer agree.
        if (testing::Test::HasFatalFailure()) {
            return;
        }
        h.scene.update();
        h.checkAll(edit.name);
    }
}

namespace {

// A listener target that appends its id to a shared log, so the log shows how often and in what
// order listeners ran. The function is static because the listener holds a plain function pointer
// and passes the object back through user.
struct Recorder {
    std::vector<uint32_t>* log;
    uint32_t id;
    static void call(void* user) {
        auto* r = static_cast<Recorder*>(user);
        r->log->push_back(r->id);
    }
};

} // namespace

TEST(TransformSystemQueues, ChainMarksEveryRecordAndQueuesOnlyTheLeaf) {
    Scene scene(nullptr, nullptr);
    TransformSystem* system = scene._getTransformSystem();
    Entity* a = scene.addEntity(true);
    Entity* b = scene.addEntity(false);
    Entity* c = scene.addEntity(false);
    ASSERT_TRUE(b->getTransform()->setParent(a));
    ASSERT_TRUE(c->getTransform()->setParent(b));
    // Clears what creating and linking the entities left pending, so that the queues below hold
    // only what the test itself marks.
    scene.update();

    std::vector<uint32_t> log;
    Recorder ra{&log, a->getID()}, rb{&log, b->getID()}, rc{&log, c->getID()};
    TransformListener la{&Recorder::call, &ra}, lb{&Recorder::call, &rb}, lc{&Recorder::call, &rc};
    a->getTransform()->addTransformListener(la);
    b->getTransform()->addTransformListener(lb);
    c->getTransform()->addTransformListener(lc);

    a->getTransform()->setLocalPosition({1, 2, 3});
    // A change to a marks its descendants too, parents before children. Only c has no children, so
    // it alone stands in the leaf queue for the whole chain.
    EXPECT_EQ(system->getChangedQueueEntities(), (std::vector<uint32_t>{a->getID(), b->getID(), c->getID()}));
    EXPECT_EQ(system->getLeafQueueEntities(), (std::vector<uint32_t>{c->getID()}));

    // Marked twice: queued once.
    a->getTransform()->setLocalPosition({1, 2, 4});
    EXPECT_EQ(system->getChangedQueueEntities().size(), 3u);
    scene.update();
    // Two writes to a led to one call per entity, since a marked record was not queued again.
    EXPECT_EQ(log, (std::vector<uint32_t>{a->getID(), b->getID(), c->getID()}));
    EXPECT_TRUE(system->getChangedQueueEntities().empty());
    EXPECT_TRUE(system->getLeafQueueEntities().empty());
    // Column 3 of the matrix is the translation. The later of the two writes counts, and b and c
    // add nothing because they still sit at their local origin.
    EXPECT_EQ(glm::vec3(system->getTransformData(c->getID()).worldMatrix[3]), glm::vec3(1, 2, 4));

    // A read in between clears the bits; marking again queues a second time.
    log.clear();
    c->getTransform()->setLocalPosition({0, 0, 1});
    (void)c->getTransform()->getWorldPosition();
    c->getTransform()->setLocalPosition({0, 0, 2});
    scene.update();
    // A listener can therefore run twice within one update() and must not take a call as proof of
    // a new change.
    EXPECT_EQ(log, (std::vector<uint32_t>{c->getID(), c->getID()}));
}

TEST(TransformSystemQueues, ParentStaysCurrentWhenItsOnlyQueuedLeafIsRemoved) {
    Scene scene(nullptr, nullptr);
    TransformSystem* system = scene._getTransformSystem();
    Entity* parent = scene.addEntity(true);
    Entity* child = scene.addEntity(false);
    ASSERT_TRUE(child->getTransform()->setParent(parent));
    scene.update();
    parent->getTransform()->setLocalPosition({5, 0, 0}); // the queued leaf is the child
    // Takes away the only leaf queue entry that covered the parent, which itself still has a
    // pending change.
    ASSERT_TRUE(scene.removeEntity(child));
    scene.update();
    EXPECT_EQ(system->getTransformData(parent->getID()).flags, 0);
    EXPECT_EQ(glm::vec3(system->getTransformData(parent->getID()).worldMatrix[3]), glm::vec3(5, 0, 0));
    // Still clean, so the next change is seen by listeners again.
    std::vector<uint32_t> log;
    Recorder r{&log, parent->getID()};
    TransformListener l{&Recorder::call, &r};
    parent->getTransform()->addTransformListener(l);
    parent->getTransform()->setLocalPosition({6, 0, 0});
    scene.update();
    // Had the flags stayed set after the removal, the write would have counted as already marked
    // and no call would have come.
    EXPECT_EQ(log.size(), 1u);
}

// Tries a cycle by each route: the system by id, setParent() with a descendant, and addChild()
// with itself. All are refused, and the checks that follow show that a refusal leaves no half-made
// link behind.
TEST(TransformSystemRelations, CyclesAreRefusedAndLeaveTheHierarchyAlone) {
    Scene scene(nullptr, nullptr);
    TransformSystem* system = scene._getTransformSystem();
    Entity* x = scene.addEntity(true);
    Entity* y = scene.addEntity(false);
    Entity* z = scene.addEntity(false);
    ASSERT_TRUE(y->getTransform()->setParent(x));
    ASSERT_TRUE(z->getTransform()->setParent(y));

    EXPECT_FALSE(system->setRelation(x->getID(), x->getID()));
    EXPECT_FALSE(x->getTransform()->setParent(z)); // z is a grandchild of x
    EXPECT_FALSE(x->getTransform()->addChild(x));
    // Adding with true put x under the root, and it must still be there after the refusals.
    EXPECT_EQ(system->getParent(x->getID()), scene.getRoot()->getID());
    EXPECT_EQ(x->getTransform()->getChildCount(), 1u);
    EXPECT_EQ(x->getTransform()->getChildAtIndex(0), y);
    // The same fact in both forms: no parent is c_noParent for the system and null for the
    // component.
    EXPECT_EQ(system->getParent(scene.getRoot()->getID()), TransformSystem::c_noParent);
    EXPECT_EQ(scene.getRoot()->getTransform()->getParent(), nullptr);
    EXPECT_TRUE(system->checkParentsAndChildren());
}

// Child order is not stable. Taking c[1] out of [c0, c1, c2, c3] puts the last child into the gap
// and gives [c0, c3, c2], so an index must not be kept across a re-parenting.
TEST(TransformSystemRelations, ReparentingMovesTheOldParentsLastChildIntoTheGap) {
    Scene scene(nullptr, nullptr);
    Entity* p = scene.addEntity(true);
    Entity* c[4];
    for (Entity*& e : c) {
        e = scene.addEntity(false);
        ASSERT_TRUE(e->getTransform()->setParent(p));
    }
    ASSERT_TRUE(c[1]->getTransform()->setParent(scene.getRoot()));
    Transform* t = p->getTransform();
    ASSERT_EQ(t->getChildCount(), 3u);
    EXPECT_EQ(t->getChildAtIndex(0), c[0]);
    EXPECT_EQ(t->getChildAtIndex(1), c[3]);
    EXPECT_EQ(t->getChildAtIndex(2), c[2]);
    // The same parent again: moved to the end.
    ASSERT_TRUE(c[0]->getTransform()->setParent(p));
    EXPECT_EQ(t->getChildAtIndex(2), c[0]);
}

// Removing a record moves the last one into its slot. The test gives that last record a child, a
// listener and an unprocessed change beforehand, so that each of them has to survive the move.
TEST(TransformSystemRemoval, MovedLastRecordKeepsValuesChildrenListenersAndPendingUpdate) {
    Scene scene(nullptr, nullptr);
    TransformSystem* system = scene._getTransformSystem();
    Entity* middle = scene.addEntity(true);
    Entity* other = scene.addEntity(true);
    Entity* lastChild = scene.addEntity(false);
    Entity* last = scene.addEntity(true); // the last record: it moves into the middle's slot
    ASSERT_TRUE(lastChild->getTransform()->setParent(last));
    scene.update();
    (void)other;
    std::vector<uint32_t> log;
    Recorder r{&log, last->getID()};
    TransformListener l{&Recorder::call, &r};
    last->getTransform()->addTransformListener(l);
    // Made before the removal on purpose: the pending state has to follow the record to its new
    // slot.
    last->getTransform()->setLocalPosition({0, 7, 0}); // pending update for `last` and its child
    lastChild->getTransform()->setLocalPosition({1, 0, 0});

    ASSERT_TRUE(scene.removeEntity(middle));
    EXPECT_EQ(last->getTransform()->getLocalPosition(), glm::vec3(0, 7, 0));
    EXPECT_EQ(lastChild->getTransform()->getParent(), last);
    EXPECT_EQ(last->getTransform()->getChildAtIndex(0), lastChild);
    EXPECT_TRUE(system->checkParentsAndChildren());
    scene.update();
    // One call: the change was neither lost in the move nor queued a second time by it.
    EXPECT_EQ(log, std::vector<uint32_t>{last->getID()});
    // The sum of the parent's (0, 7, 0) and the child's own (1, 0, 0).
    EXPECT_EQ(glm::vec3(system->getTransformData(lastChild->getID()).worldMatrix[3]), glm::vec3(1, 7, 0));
}

TEST(TransformSystemRemoval, RemovedParentLeavesChildrenAsRootsWithTheirLastWorldMatrix) {
    Scene scene(nullptr, nullptr);
    TransformSystem* system = scene._getTransformSystem();
    Entity* parent = scene.addEntity(true);
    Entity* child = scene.addEntity(false);
    ASSERT_TRUE(child->getTransform()->setParent(parent));
    parent->getTransform()->setLocalPosition({3, 0, 0});
    child->getTransform()->setLocalPosition({0, 1, 0});
    scene.update();
    // Calls the system directly because removing the entity through the scene would take the child
    // along as well.
    system->removeTransform(parent->getID());
    EXPECT_EQ(system->getParent(child->getID()), TransformSystem::c_noParent);
    // No update() has run since the removal, so this is the stored matrix: (3, 0, 0) from the lost
    // parent plus the local (0, 1, 0).
    EXPECT_EQ(glm::vec3(system->getTransformData(child->getID()).worldMatrix[3]), glm::vec3(3, 1, 0));
    EXPECT_FALSE(system->hasRecord(parent->getID()));
}

TEST(TransformSystemRemoval, WritesToARemovedTransformInTheSameFrameReachNoOtherEntity) {
    Scene scene(nullptr, nullptr);
    Entity* removed = scene.addEntity(true);
    Entity* survivor = scene.addEntity(true); // the last record: it moves into the freed slot
    survivor->getTransform()->setLocalPosition({1, 1, 1});
    scene.update();
    // Taken before the removal and used only until the next update().
    Transform* stale = removed->getTransform();
    ASSERT_TRUE(scene.removeEntity(removed));
    EXPECT_TRUE(stale->isDetached());

    // Animation, actions or cameras may still touch it before the next update.
    stale->setLocalPosition({9, 9, 9});
    stale->rotate(1.0f, {0, 1, 0});
    stale->setWorldPosition({4, 4, 4});
    EXPECT_EQ(stale->getParent(), nullptr);
    EXPECT_EQ(stale->getChildCount(), 0u);
    EXPECT_EQ(stale->getChildAtIndex(0), nullptr);
    // A detached transform can be neither child nor parent, so both directions are refused.
    EXPECT_FALSE(stale->setParent(survivor));
    EXPECT_FALSE(survivor->getTransform()->setParent(removed));
    // With no parent, world and local position agree: 9 plus the difference 4 - 9 gives 4.
    EXPECT_EQ(stale->getWorldPosition(), glm::vec3(4, 4, 4));
    // The survivor's record now lies where the removed one was, so a write through a stale slot
    // would show up here.
    EXPECT_EQ(survivor->getTransform()->getLocalPosition(), glm::vec3(1, 1, 1));
    EXPECT_NO_THROW(scene.update());
    EXPECT_EQ(survivor->getTransform()->getWorldPosition(), glm::vec3(1, 1, 1));
}

TEST(TransformSystemGrowth, CapacityStepsDoubleAndEveryComponentKeepsItsValues) {
    Scene scene(nullptr, nullptr); // the root is record 1 of 100
    TransformSystem* system = scene._getTransformSystem();
    std::vector<Entity*> entities;
    // Pairs of record count and expected capacity, on both sides of a limit: 100 records still fit
    // into 100, and the 101st doubles the storage to 200.
    const std::vector<std::pair<size_t, size_t>> steps = {{100, 100}, {101, 200}, {200, 200}, {201, 400}, {401, 800}};
    for (auto [records, capacity] : steps) {
        while (system->getCount() < records) {
            Entity* e = scene.addEntity(entities.empty() ? true : false);
            if (!entities.empty()) {
                // The parent is taken from the middle of the list, so with 10 entities the next
                // one goes under index 5. This gives a branching tree whose links must outlast
                // each growth.
                ASSERT_TRUE(e->getTransform()->setParent(entities[entities.size() / 2]));
            }
            // Using the id as the position makes a mixed-up record visible in the check after the
            // loop.
            e->getTransform()->setLocalPosition({float(e->getID()), 0, 0});
            entities.push_back(e);
        }
        EXPECT_EQ(system->getCapacity(), capacity) << records;
    }
    for (Entity* e : entities) {
        ASSERT_EQ(e->getTransform()->getLocalPosition().x, float(e->getID()));
    }
    EXPECT_TRUE(system->checkParentsAndChildren());
}

TEST(TransformRotation, WorldRotationUnderARotatedParent) {
    Scene scene(nullptr, nullptr);
    Entity* parent = scene.addEntity(true);
    Entity* child = scene.addEntity(false);
    ASSERT_TRUE(child->getTransform()->setParent(parent));
    // Both the sine and the cosine of 45 degrees, the half angle of a quarter turn.
    const float half = std::sqrt(0.5f);
    parent->getTransform()->setLocalRotation(glm::quat(half, half, 0, 0)); // 90 degrees about x
    child->getTransform()->setLocalRotation(glm::quat(half, 0, half, 0));  // 90 degrees about y
    const float a = 15.0f * 3.14159265f / 180.0f;
    // The child already has a rotation of its own, which the setter must replace and not add to.
    child->getTransform()->setWorldRotation(glm::quat(std::cos(a), 0, 0, std::sin(a))); // 30 degrees about z
    glm::quat w = child->getTransform()->getWorldRotation();
    // q and -q are the same rotation, so the sign is fixed before the components are compared.
    if (w.w < 0) {
        w = -w;
    }
    EXPECT_NEAR(w.x, 0.0f, 1e-4f);
    EXPECT_NEAR(w.y, 0.0f, 1e-4f);
    // sin 15 and cos 15 degrees, the half angle of the requested 30.
    EXPECT_NEAR(w.z, 0.2588f, 1e-4f);
    EXPECT_NEAR(w.w, 0.9659f, 1e-4f);
}

TEST(TransformRotation, AxisIsNormalisedOnlyWhenClearlyNotUnit) {
    Scene scene(nullptr, nullptr);
    Transform* t = scene.addEntity(true)->getTransform();
    t->rotate(1.0f, {0, 0, 2});
    // Without normalisation, the axis of length 2 would have doubled this component.
    EXPECT_NEAR(t->getLocalRotation().z, std::sin(0.5f), 1e-6f);
    // rotate() builds on the current rotation, so the second case has to start from the identity.
    t->setLocalRotation(glm::quat(1, 0, 0, 0));
    t->rotate(1.0f, {0, 0, 1.0005f});
    // The axis is used as given: the result is about 0.00024 above the normalised value, far more
    // than the tolerance.
    EXPECT_NEAR(t->getLocalRotation().z, std::sin(0.5f) * 1.0005f, 1e-6f);
    // Directions come from the local rotation: a quarter turn about y sends forward (-z) to -x.
    t->setLocalRotation(glm::quat(std::sqrt(0.5f), 0, std::sqrt(0.5f), 0));
    EXPECT_NEAR(t->getLocalForwardVector().x, -1.0f, 1e-6f);
    // The same quarter turn takes right (+x) to -z.
    EXPECT_NEAR(t->getLocalRightVector().z, -1.0f, 1e-6f);
}

TEST(TransformSerializationDefaults, NewRecordIsAnIdentityThatRotatesAndSetsWorldRotation) {
    Scene scene(nullptr, nullptr);
    Entity* e = scene.addEntity(true);
    TransformSerialization s;
    // Applies a default-constructed serialisation, so the calls below work on its default values.
    s.cloneToEntity(*e);
    Transform* t = e->getTransform();
    t->rotate(0.5f, {0, 1, 0});
    EXPECT_NEAR(glm::length(t->getLocalRotation()), 1.0f, 1e-6f);
    t->setWorldRotation(glm::quat(1, 0, 0, 0));
    // A rotation of zero length would turn into NaN when inverted or normalised, so this shows
    // that the default is a real identity.
    EXPECT_FALSE(std::isnan(t->getLocalRotation().w));
    EXPECT_NEAR(std::fabs(t->getLocalRotation().w), 1.0f, 1e-5f);
}

TEST(TransformRotation, SetWorldPositionAddsTheWorldDifferenceToTheLocalPosition) {
    Scene scene(nullptr, nullptr);
    Entity* parent = scene.addEntity(true);
    Entity* child = scene.addEntity(false);
    ASSERT_TRUE(child->getTransform()->setParent(parent));
    const float half = std::sqrt(0.5f);
    parent->getTransform()->setLocalRotation(glm::quat(half, 0, 0, half)); // 90 degrees about z
    child->getTransform()->setLocalPosition({1, 0, 0});                   // world (0, 1, 0)
    child->getTransform()->setWorldPosition({0, 3, 0});
    // Exact only without turning ancestors: the difference (0, 2, 0) lands in the local frame.
    const glm::vec3 local = child->getTransform()->getLocalPosition();
    EXPECT_NEAR(local.x, 1.0f, 1e-5f);
    EXPECT_NEAR(local.y, 2.0f, 1e-5f);
    const glm::vec3 world = child->getTransform()->getWorldPosition();
    // The parent's quarter turn maps (x, y) to (-y, x), so the local (1, 2, 0) ends up at (-2, 1,
    // 0) and not at the requested (0, 3, 0).
    EXPECT_NEAR(world.x, -2.0f, 1e-5f);
    EXPECT_NEAR(world.y, 1.0f, 1e-5f);
}
