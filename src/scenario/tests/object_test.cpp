/*
 * Checks the scene tree: how local values become world matrices, when listeners run, how children
 * are attached, searched and deleted, and how visibility spreads. Setters change stored values,
 * and a transform pass from the root then recomputes what changed and tells render primitives and
 * listeners about it. Visibility acts at once, without such a pass. Attached children belong to
 * their parent, so the tests delete just the objects they detach or create as a root on the heap.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/RenderPrimitive.h"
#include "src/scenario/LightObject.h"
#include "src/scenario/Object.h"
#include "src/scenario/RenderObject.h"

using NorvaneEngine::Scene::LightObject;
using NorvaneEngine::Scene::Object;
using NorvaneEngine::Scene::RenderObject;

namespace {

// glm stores matrices by column, so the first index is the column and the translation is found in
// m[3].
void expectMatNear(const glm::mat4& actual, const glm::mat4& expected, float tolerance = 1e-5f) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            EXPECT_NEAR(actual[c][r], expected[c][r], tolerance) << "column " << c << " row " << r;
        }
    }
}

// Records the order in which listeners run.
std::vector<const Object*> g_notified;
// The callback receives nothing but the object, so the record has to be a global. Clear it before
// the pass under test, or entries from an earlier pass or test remain in it.
void recordListener(Object* object) {
    g_notified.push_back(object);
}

// A real primitive whose listener records what the render object hands over, in place of a chunk.
struct FakePrimitive {
    // Starts as the zero matrix, which no real transform equals, so a matrix that was handed over
    // can be told from the initial value.
    glm::mat4 transform{0.0f};
    int transformCalls = 0;
    bool visible = false;
    int visibilityCalls = 0;
    // Members are initialised in declaration order. Coming last, the primitive receives the
    // address of an object whose recording fields are already set up.
    mwRenderer::RenderPrimitive primitive{listener(this), 0};

    // The callbacks capture nothing and find their FakePrimitive through userData. That is the
    // address of the object, so it must not be copied or moved while the primitive is in use.
    static mwRenderer::RenderPrimitive::RenderPrimitiveListener listener(FakePrimitive* self) {
        mwRenderer::RenderPrimitive::RenderPrimitiveListener l;
        l.moved = [](mwRenderer::RenderPrimitive*, const glm::mat4& m, void* user) {
            auto* fake = static_cast<FakePrimitive*>(user);
            fake->transform = m;
            ++fake->transformCalls;
        };
        l.visibilityChanged = [](mwRenderer::RenderPrimitive*, bool v, void* user) {
            auto* fake = static_cast<FakePrimitive*>(user);
            fake->visible = v;
            ++fake->visibilityCalls;
        };
        l.userData = self;
        return l;
    }
};

mwRenderer::RenderPrimitive* asPrimitive(FakePrimitive* fake) {
    return &fake->primitive;
}

RenderObject* newRenderObject() {
    // This array ends with the function, so the render object has to keep its own copy; a later
    // test reads 4 and 7 back from it. The caller owns the returned object until it is added to a
    // parent.
    const mwRenderer::MaterialHandle materials[2] = {mwRenderer::MaterialHandle(4),
                                                     mwRenderer::MaterialHandle(7)};
    return new RenderObject(mwRenderer::MeshHandle(3), materials, 2);
}

} // namespace

TEST(ObjectTest, NewObjectHasZeroRotationButIdentityMatricesAfterFirstPass) {
    Object object(Object::TypePlain);
    EXPECT_EQ(object.getRotation().x, 0.0f);
    EXPECT_EQ(object.getRotation().w, 0.0f);
    expectMatNear(object.getModelMatrix(), glm::mat4(0.0f));

    // The pass is not forced, yet the matrices are computed, so a new object counts as changed. A
    // zero quaternion acts as no rotation here: in the usual conversion a diagonal entry such as 1
    // - 2(y² + z²) stays 1 and the others stay 0.
    object.transform(glm::mat4(1.0f), false);
    expectMatNear(object.getLocalMatrix(), glm::mat4(1.0f), 0.0f);
    expectMatNear(object.getModelMatrix(), glm::mat4(1.0f), 0.0f);
    EXPECT_EQ(object.getRotation().w, 0.0f) << "the stored quaternion is left as it was";
}

TEST(ObjectTest, IdsCountUpAcrossAllObjectKinds) {
    Object a(Object::TypePlain);
    LightObject b(LightObject::Point);
    Object c(Object::TypePlain);
    // Only differences are compared, because the counter is shared and its value depends on the
    // objects that earlier tests created.
    EXPECT_EQ(b.getId(), a.getId() + 1);
    EXPECT_EQ(c.getId(), a.getId() + 2);
}

TEST(ObjectTest, SetRotationNormalises) {
    struct Case {
        glm::quat in;
        glm::quat expected;
    };
    // glm::quat takes (w, x, y, z).
    const Case cases[] = {
        {glm::quat(0, 0, 0, 0), glm::quat(1, 0, 0, 0)},
        {glm::quat(2, 0, 0, 0), glm::quat(1, 0, 0, 0)},
        {glm::quat(0, 0, 0, 3), glm::quat(0, 0, 0, 1)},
        {glm::quat(1, 1, 1, 1), glm::quat(0.5f, 0.5f, 0.5f, 0.5f)},
    };
    // The zero quaternion has no length to divide by and must become the identity. For (1, 1, 1,
    // 1) the length is 2, so each component becomes 0.5.
    for (const Case& c : cases) {
        Object object(Object::TypePlain);
        object.setRotation(c.in);
        const glm::quat q = object.getRotation();
        EXPECT_FLOAT_EQ(q.x, c.expected.x);
        EXPECT_FLOAT_EQ(q.y, c.expected.y);
        EXPECT_FLOAT_EQ(q.z, c.expected.z);
        EXPECT_FLOAT_EQ(q.w, c.expected.w);
    }
}

TEST(ObjectTest, LocalMatrixIsTranslateRotateScale) {
    Object object(Object::TypePlain);
    const glm::vec3 position(1.0f, -2.0f, 3.0f);
    const glm::vec3 scale(2.0f, 3.0f, 0.5f);
    // The axis is normalised because angleAxis expects a unit vector. With a tilted axis and an
    // uneven scale, multiplying rotation and scale in the wrong order gives a different matrix.
    const glm::quat rotation = glm::angleAxis(0.7f, glm::normalize(glm::vec3(1.0f, 2.0f, -0.5f)));
    object.setPosition(position);
    object.setScale(scale);
    object.setRotation(rotation);
    object.transform(glm::mat4(1.0f), false);

    const glm::mat4 expected = glm::translate(glm::mat4(1.0f), position) * glm::mat4_cast(rotation) *
                               glm::scale(glm::mat4(1.0f), scale);
    expectMatNear(object.getLocalMatrix(), expected);
}

TEST(ObjectTest, WorldMatricesFollowTheParentChain) {
    Object root(Object::TypePlain);
    auto* a = new Object(Object::TypePlain);
    auto* b = new Object(Object::TypePlain);
    root.addChild(a);
    a->addChild(b);
    root.setPosition(glm::vec3(10.0f, 0.0f, 0.0f));
    a->setRotation(glm::angleAxis(glm::radians(90.0f), glm::vec3(0.0f, 0.0f, 1.0f)));
    a->setScale(glm::vec3(2.0f));
    b->setPosition(glm::vec3(1.0f, 0.0f, 0.0f));
    root.transform(glm::mat4(1.0f), false);

    // b sits 1 along a's rotated, scaled x axis: 2 along world +y, offset by the root.
    const glm::vec4 bOrigin = b->getModelMatrix() * glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
    EXPECT_NEAR(bOrigin.x, 10.0f, 1e-5f);
    EXPECT_NEAR(bOrigin.y, 2.0f, 1e-5f);
    EXPECT_NEAR(bOrigin.z, 0.0f, 1e-5f);
    // The parent's matrix stands on the left, so a point goes through b first, then a, then the
    // root.
    expectMatNear(b->getModelMatrix(), root.getModelMatrix() * a->getLocalMatrix() * b->getLocalMatrix());
}

TEST(ObjectTest, ChangedParentRecomputesAndNotifiesItsSubtreeChildrenFirst) {
    Object root(Object::TypePlain);
    auto* parent = new Object(Object::TypePlain);
    auto* child = new Object(Object::TypePlain);
    auto* grandChild = new Object(Object::TypePlain);
    auto* sibling = new Object(Object::TypePlain);
    root.addChild(parent);
    root.addChild(sibling);
    parent->addChild(child);
    child->addChild(grandChild);
    // The root gets no listener, so it is missing from the expected lists although the forced pass
    // recomputes it too.
    for (Object* o : {parent, child, grandChild, sibling}) {
        o->setTransformListener(&recordListener);
    }
    // Uses up the changed state that the new objects start with; without it the next pass would
    // notify them.
    root.transform(glm::mat4(1.0f), false);

    g_notified.clear();
    root.transform(glm::mat4(1.0f), false);
    EXPECT_TRUE(g_notified.empty()) << "nothing changed, nobody is notified";

    parent->setPosition(glm::vec3(0.0f, 5.0f, 0.0f));
    root.transform(glm::mat4(1.0f), false);
    // Each object is notified after its children, so the deepest comes first. The sibling is
    // absent because neither it nor its parent changed.
    EXPECT_EQ(g_notified, (std::vector<const Object*>{grandChild, child, parent}));
    EXPECT_FLOAT_EQ(grandChild->getModelMatrix()[3].y, 5.0f);

    // A forced pass recomputes everything below.
    g_notified.clear();
    // No object changed here; the matrix passed in did. The force flag makes the pass visit the
    // whole tree, and the children of the root follow in the order they were added.
    root.transform(glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 0.0f, 0.0f)), true);
    EXPECT_EQ(g_notified, (std::vector<const Object*>{grandChild, child, parent, sibling}));
    EXPECT_FLOAT_EQ(grandChild->getModelMatrix()[3].x, 1.0f);
}

TEST(ObjectTest, RemoveChildSwapsTheLastChildIn) {
    Object root(Object::TypePlain);
    auto* p = new Object(Object::TypePlain);
    auto* q = new Object(Object::TypePlain);
    auto* r = new Object(Object::TypePlain);
    root.addChild(p);
    root.addChild(q);
    root.addChild(r);

    // The last child fills the gap: {p, q, r} becomes {r, q}. Code that holds an index or relies
    // on the order of children must allow for this.
    root.removeChild(p);
    EXPECT_EQ(root.getChildren(), (std::vector<Object*>{r, q}));
    EXPECT_EQ(p->getParent(), nullptr);

    Object stranger(Object::TypePlain);
    // Removing an object that is not a child leaves the list as it is.
    root.removeChild(&stranger);
    EXPECT_EQ(root.getChildren(), (std::vector<Object*>{r, q}));
    delete p; // detached, so owned here
}

TEST(ObjectTest, FindFromChildrenIsDepthFirstPreOrder) {
    Object root(Object::TypePlain);
    auto* a = new Object(Object::TypePlain);
    auto* b = new Object(Object::TypePlain);
    auto* x = new Object(Object::TypePlain);
    root.addChild(a);
    root.addChild(b);
    a->addChild(x);
    root.setName("twin");
    a->setName("a");
    x->setName("twin");
    b->setName("twin");

    // Three objects are called "twin". The root is skipped as the starting point, and x wins over
    // b because the subtree of a is searched before the next child.
    EXPECT_EQ(root.findFromChildren("twin", true), x);
    EXPECT_EQ(root.findFromChildren("a", true), a);
    // Names must match in full: neither a prefix nor a longer string finds anything.
    EXPECT_EQ(root.findFromChildren("tw", true), nullptr);
    EXPECT_EQ(root.findFromChildren("twins", true), nullptr);
    EXPECT_EQ(x->findFromChildren("twin", true), nullptr) << "the object itself is not compared";
}

TEST(ObjectTest, RenderObjectHandsItsWorldMatrixAndVisibilityToItsPrimitive) {
    Object root(Object::TypePlain);
    RenderObject* object = newRenderObject();
    root.addChild(object);
    EXPECT_EQ(object->Type(), Object::TypeRender);
    EXPECT_EQ(object->getMesh(), mwRenderer::MeshHandle(3));
    EXPECT_EQ(object->getMaterials(), (std::vector<mwRenderer::MaterialHandle>{
                                          mwRenderer::MaterialHandle(4), mwRenderer::MaterialHandle(7)}));

    object->setPosition(glm::vec3(1.0f, 2.0f, 3.0f));
    root.transform(glm::mat4(1.0f), false); // no primitive yet: nothing to call

    FakePrimitive primitive;
    // Attaching a primitive hands over the current matrix and visibility at once. Otherwise one
    // attached after the last transform pass would stay at its initial matrix until the object
    // moved again.
    object->setPrimitive(asPrimitive(&primitive));
    EXPECT_EQ(primitive.transformCalls, 1);
    EXPECT_FLOAT_EQ(primitive.transform[3].z, 3.0f);
    EXPECT_TRUE(primitive.visible);

    // Only the root moves, yet the primitive is told, with y = 2 + 10 = 12.
    root.setPosition(glm::vec3(0.0f, 10.0f, 0.0f));
    root.transform(glm::mat4(1.0f), false);
    EXPECT_EQ(primitive.transformCalls, 2);
    EXPECT_FLOAT_EQ(primitive.transform[3].y, 12.0f);

    root.transform(glm::mat4(1.0f), false);
    EXPECT_EQ(primitive.transformCalls, 2) << "unchanged objects do not push their matrix again";

    // No pass follows: the primitive learns of the change directly from the setter.
    object->setVisibility(false);
    EXPECT_FALSE(primitive.visible);
    EXPECT_FALSE(object->isVisible());
}

TEST(ObjectTest, RenderObjectWithoutMaterials) {
    // A null material pointer is allowed together with a count of 0.
    RenderObject object(mwRenderer::MeshHandle(0), nullptr, 0);
    EXPECT_TRUE(object.getMaterials().empty());
    object.setVisibility(false); // no primitive: only the flag changes
    EXPECT_FALSE(object.isVisible());
}

TEST(ObjectTest, HidingAPlainNodeRecursivelyHidesRenderObjectsAndSwitchesOffLights) {
    mwRenderer::LightManager lights;
    Object root(Object::TypePlain);
    auto* group = new Object(Object::TypePlain);
    RenderObject* mesh = newRenderObject();
    auto* lamp = new LightObject(LightObject::Point);
    root.addChild(group);
    group->addChild(mesh);
    // The lamp hangs below a render object, so the visibility call has to pass through a node of
    // another kind to reach it.
    mesh->addChild(lamp);
    FakePrimitive primitive;
    mesh->setPrimitive(asPrimitive(&primitive));
    lamp->init(&lights, false);
    ASSERT_NE(lamp->getLight(), nullptr);

    // Reaches downwards only: the group, the mesh and the lamp go dark, while the root above stays
    // visible.
    group->setVisibilityRecursive(false);
    EXPECT_FALSE(group->isVisible());
    EXPECT_FALSE(primitive.visible);
    EXPECT_EQ(lamp->getLight(), nullptr);
    EXPECT_EQ(lights.lightCount, 0u);
    EXPECT_TRUE(root.isVisible());

    // The light was destroyed, not just flagged, so showing the group has to create one again.
    // That works without a second init.
    group->setVisibilityRecursive(true);
    EXPECT_TRUE(primitive.visible);
    EXPECT_NE(lamp->getLight(), nullptr);
    EXPECT_EQ(lights.lightCount, 1u);
}

TEST(ObjectTest, DestroyingAParentDestroysItsSubtreeAndItsLights) {
    mwRenderer::LightManager lights;
    // On the heap, so that the tree can be deleted while the light manager is still there to be
    // checked.
    auto* root = new Object(Object::TypePlain);
    auto* group = new Object(Object::TypePlain);
    auto* lamp = new LightObject(LightObject::Directional);
    root->addChild(group);
    group->addChild(lamp);
    lamp->init(&lights, true);
    EXPECT_EQ(lights.lightCount, 1u);
    delete root;
    EXPECT_EQ(lights.lightCount, 0u);
}
