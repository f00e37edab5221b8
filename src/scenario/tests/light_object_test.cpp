/*
 * Checks how a scene light object creates, updates and removes its counterpart in the renderer. A
 * test builds a small object tree, runs root.transform so that world matrices exist, calls init
 * with a LightManager and reads the resulting Light back. The position and direction tests run the
 * transform pass before init, because the new light takes its place from the world matrix. The
 * manager's lightCount shows whether a light really came or went.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "foundation/Log.h"
#include "mwRenderer/src/LightManager.h"
#include "src/scenario/LightObject.h"

using mwRenderer::Light;
using mwRenderer::LightManager;
using NorvaneEngine::Scene::LightObject;
using NorvaneEngine::Scene::Object;

namespace {

// EXPECT_NEAR accepts a difference equal to the tolerance, so passing 0 asks for exact values.
void expectVec3Near(const glm::vec3& actual, const glm::vec3& expected, float tolerance = 1e-5f) {
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// The caller owns the returned pointer until addChild hands it to a parent, which deletes it with
// the rest of its subtree. The three intensity channels and the two falloff values differ from
// each other, so a swapped component shows up in the comparisons.
LightObject* newLight(LightObject::LightType type) {
    auto* light = new LightObject(type);
    light->setLightRadius(12.0f);
    light->setLightIntensity(glm::vec3(1.0f, 0.5f, 0.25f));
    light->setSpotLightFalloff(0.9f, 0.8f);
    return light;
}

class LogLines {
public:
    // The sink captures this, so the object has to stay at its address while it is installed.
    LogLines() {
        mwCommon::Logger::getInstance().setSink([this](const std::string& line) { lines.push_back(line); },
                                                false);
    }
    // The destructor body runs before lines is destroyed, so the logger has let go of the lambda
    // before the vector it writes to disappears.
    ~LogLines() { mwCommon::Logger::getInstance().setSink({}); }
    std::vector<std::string> lines;
};

} // namespace

TEST(LightObjectTest, TypeConversionToRendererTypes) {
    EXPECT_EQ(NorvaneEngine::Scene::convertLightObjectTypeToRendererLightType(LightObject::Point),
              Light::Point);
    EXPECT_EQ(NorvaneEngine::Scene::convertLightObjectTypeToRendererLightType(LightObject::Directional),
              Light::Directional);
    EXPECT_EQ(NorvaneEngine::Scene::convertLightObjectTypeToRendererLightType(LightObject::Spot),
              Light::Spot);

    // The capture starts after the three valid conversions, so the count below covers the invalid
    // one alone.
    LogLines log;
    // 7 matches none of the three kinds. The conversion has to log one line and still return,
    // falling back to Directional, even though the message is tagged as a fatal error.
    EXPECT_EQ(NorvaneEngine::Scene::convertLightObjectTypeToRendererLightType(
                  static_cast<LightObject::LightType>(7)),
              Light::Directional);
    // An assertion rather than an expectation, because the next check indexes lines[0].
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("[FATAL ERROR] unsupported lightype passed for conversion!"),
              std::string::npos);
}

TEST(LightObjectTest, InitCreatesTheRendererLightWithTheStoredValues) {
    // Declared before root on purpose: locals are destroyed in reverse order, so the tree goes
    // first and its lights can still be removed from a living manager. The other tests keep the
    // same order.
    LightManager manager;
    Object root(Object::TypePlain);
    LightObject* spot = newLight(LightObject::Spot);
    EXPECT_EQ(spot->Type(), Object::TypeLight);
    // A new light points down -z before any transform pass, and the zero tolerance asks for
    // exactly that.
    expectVec3Near(spot->getLightDirection(), glm::vec3(0.0f, 0.0f, -1.0f), 0.0f);
    root.addChild(spot);
    spot->setPosition(glm::vec3(1.0f, 2.0f, 3.0f));
    root.transform(glm::mat4(1.0f), false);
    // A transform pass updates matrices but creates no light; that is left to init.
    EXPECT_EQ(spot->getLight(), nullptr);

    // The second argument decides the shadow flag: true yields CastsShadows here, while the next
    // test passes false and expects flags of 0.
    spot->init(&manager, true);
    Light* light = spot->getLight();
    ASSERT_NE(light, nullptr);
    EXPECT_EQ(light->getLightType(), Light::Spot);
    EXPECT_EQ(light->getLightFlags(), Light::CastsShadows);
    const glm::vec4 positionAndRadius = light->getPositionAndRadius();
    // Position and radius share one vector: xyz is the world position (1, 2, 3) and w the radius
    // 12 from newLight.
    EXPECT_EQ(positionAndRadius, glm::vec4(1.0f, 2.0f, 3.0f, 12.0f));
    expectVec3Near(light->getDirection(), glm::vec3(0.0f, 0.0f, -1.0f));
    EXPECT_EQ(light->getIntensity(), glm::vec3(1.0f, 0.5f, 0.25f));
    EXPECT_EQ(light->getSpotLightCosineFalloff(), glm::vec2(0.9f, 0.8f));
}

TEST(LightObjectTest, InvisibleAtInitGetsItsLightWhenShown) {
    LightManager manager;
    Object root(Object::TypePlain);
    LightObject* lamp = newLight(LightObject::Point);
    root.addChild(lamp);
    lamp->setVisibility(false); // before init: only the flag
    lamp->setPosition(glm::vec3(4.0f, 0.0f, 0.0f));
    root.transform(glm::mat4(1.0f), false);

    // The object has to remember the manager and the shadow choice from this call even though no
    // light results, since setVisibility below is given neither.
    lamp->init(&manager, false);
    EXPECT_EQ(lamp->getLight(), nullptr);
    EXPECT_EQ(manager.lightCount, 0u);

    lamp->setLightRadius(20.0f); // no light: only stored
    lamp->setVisibility(true);
    ASSERT_NE(lamp->getLight(), nullptr);
    // The position comes from the transform pass before init, and the radius is the stored 20, not
    // the 12 set by newLight.
    EXPECT_EQ(lamp->getLight()->getPositionAndRadius(), glm::vec4(4.0f, 0.0f, 0.0f, 20.0f));
    EXPECT_EQ(lamp->getLight()->getLightFlags(), 0u);
}

TEST(LightObjectTest, HideAndShowDestroysAndRecreatesTheLight) {
    LightManager manager;
    Object root(Object::TypePlain);
    LightObject* lamp = newLight(LightObject::Point);
    root.addChild(lamp);
    root.transform(glm::mat4(1.0f), false);
    lamp->init(&manager, false);
    // Kept as a plain value, because the light it belongs to is gone after the next step.
    const uint64_t firstId = lamp->getLight()->id;

    lamp->setVisibility(false);
    EXPECT_EQ(lamp->getLight(), nullptr);
    EXPECT_EQ(manager.lightCount, 0u);
    // The per-type list is read after update, to see that the removed light does not reach the
    // data prepared for rendering.
    manager.update();
    EXPECT_EQ(manager.lightData[Light::Point].size(), 0u);

    lamp->setPosition(glm::vec3(0.0f, 7.0f, 0.0f));
    root.transform(glm::mat4(1.0f), false); // moved while dark: nothing to update
    lamp->setVisibility(true);
    // The new light is filled from what the object stored: the position reached while dark, and
    // the radius and intensity set before the first light existed.
    ASSERT_NE(lamp->getLight(), nullptr);
    EXPECT_EQ(lamp->getLight()->id, firstId) << "the freed id is reused";
    EXPECT_EQ(lamp->getLight()->getPositionAndRadius(), glm::vec4(0.0f, 7.0f, 0.0f, 12.0f));
    EXPECT_EQ(lamp->getLight()->getIntensity(), glm::vec3(1.0f, 0.5f, 0.25f));

    lamp->setVisibility(true); // already lit: no second light
    EXPECT_EQ(manager.lightCount, 1u);
}

TEST(LightObjectTest, WorldDirectionFollowsTheTransform) {
    struct Case {
        const char* name;
        glm::vec3 parentScale;
        glm::quat parentRotation; // (w, x, y, z)
        glm::vec3 localDirection;
        glm::vec3 expected;
    };
    // s is both the cosine and the sine of 45 degrees, so (s, 0, s, 0) is a turn by 90 degrees
    // about y, as a quaternion holds half the angle.
    const float s = 1.0f / std::sqrt(2.0f);
    // In the last case (1, 1, 0) becomes (0.5, 1, 0), about (0.447, 0.894, 0) once normalised.
    // Using the model matrix directly would give (2, 1, 0), about (0.894, 0.447, 0), so the two
    // methods are easy to tell apart.
    const Case cases[] = {
        // A quarter turn about y takes -z to -x.
        {"rotated", glm::vec3(1.0f), glm::quat(s, 0.0f, s, 0.0f), glm::vec3(0.0f, 0.0f, -1.0f),
         glm::vec3(-1.0f, 0.0f, 0.0f)},
        // Uniform scale: the model matrix itself, normalised.
        {"uniform scale", glm::vec3(3.0f), glm::quat(1.0f, 0.0f, 0.0f, 0.0f),
         glm::normalize(glm::vec3(1.0f, 1.0f, 0.0f)), glm::normalize(glm::vec3(1.0f, 1.0f, 0.0f))},
        // Scale (2, 1, 1): the inverse transpose halves x instead of doubling it.
        {"non-uniform scale", glm::vec3(2.0f, 1.0f, 1.0f), glm::quat(1.0f, 0.0f, 0.0f, 0.0f),
         glm::normalize(glm::vec3(1.0f, 1.0f, 0.0f)), glm::normalize(glm::vec3(0.5f, 1.0f, 0.0f))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LightManager manager;
        Object root(Object::TypePlain);
        auto* parent = new Object(Object::TypePlain);
        LightObject* sun = newLight(LightObject::Directional);
        root.addChild(parent);
        parent->addChild(sun);
        // Scale and rotation sit on the parent, so the light has to use its world matrix; its own
        // local matrix would leave the direction unchanged.
        parent->setScale(c.parentScale);
        parent->setRotation(c.parentRotation);
        sun->setLightDirection(c.localDirection);
        root.transform(glm::mat4(1.0f), false);
        sun->init(&manager, false);
        ASSERT_NE(sun->getLight(), nullptr);
        expectVec3Near(sun->getLight()->getDirection(), c.expected);
    }
}

TEST(LightObjectTest, PointLightsReportZeroDirection) {
    LightManager manager;
    Object root(Object::TypePlain);
    LightObject* lamp = newLight(LightObject::Point);
    root.addChild(lamp);
    // A turn of 120 degrees about the (1, 1, 1) diagonal, which would show in the result if the
    // direction were computed for a point light.
    lamp->setRotation(glm::quat(0.5f, 0.5f, 0.5f, 0.5f));
    root.transform(glm::mat4(1.0f), false);
    lamp->init(&manager, false);
    EXPECT_EQ(lamp->getLight()->getDirection(), glm::vec3(0.0f));
}

TEST(LightObjectTest, MovingAParentMovesTheRendererLight) {
    LightManager manager;
    Object root(Object::TypePlain);
    auto* parent = new Object(Object::TypePlain);
    LightObject* lamp = newLight(LightObject::Spot);
    root.addChild(parent);
    parent->addChild(lamp);
    lamp->setPosition(glm::vec3(0.0f, 1.0f, 0.0f));
    root.transform(glm::mat4(1.0f), false);
    lamp->init(&manager, false);

    parent->setPosition(glm::vec3(5.0f, 0.0f, 0.0f));
    parent->setRotation(
        glm::quat(1.0f / std::sqrt(2.0f), 1.0f / std::sqrt(2.0f), 0.0f, 0.0f)); // x quarter turn
    // The pass is not forced and the lamp itself was not touched. Its light at (0, 1, 0) is turned
    // to (0, 0, 1) and shifted to (5, 0, 1), and its direction -z turns to +y, all without another
    // init.
    root.transform(glm::mat4(1.0f), false);
    const glm::vec4 positionAndRadius = lamp->getLight()->getPositionAndRadius();
    EXPECT_NEAR(positionAndRadius.x, 5.0f, 1e-5f);
    EXPECT_NEAR(positionAndRadius.y, 0.0f, 1e-5f);
    EXPECT_NEAR(positionAndRadius.z, 1.0f, 1e-5f);
    EXPECT_EQ(positionAndRadius.w, 12.0f);
    expectVec3Near(lamp->getLight()->getDirection(), glm::vec3(0.0f, 1.0f, 0.0f));
}

TEST(LightObjectTest, SettersForwardToTheLight) {
    LightManager manager;
    Object root(Object::TypePlain);
    LightObject* spot = newLight(LightObject::Spot);
    root.addChild(spot);
    spot->setPosition(glm::vec3(1.0f, 1.0f, 1.0f));
    root.transform(glm::mat4(1.0f), false);
    spot->init(&manager, false);

    // No transform pass runs between a setter and its check, so each setter has to reach the light
    // at once. Changing the radius must also leave the position alone, although both live in one
    // vector.
    spot->setLightRadius(3.0f);
    EXPECT_EQ(spot->getLight()->getPositionAndRadius(), glm::vec4(1.0f, 1.0f, 1.0f, 3.0f));
    spot->setLightIntensity(glm::vec3(2.0f));
    EXPECT_EQ(spot->getLight()->getIntensity(), glm::vec3(2.0f));
    spot->setSpotLightFalloff(0.95f, 0.5f);
    EXPECT_EQ(spot->getLight()->getSpotLightCosineFalloff(), glm::vec2(0.95f, 0.5f));
    EXPECT_EQ(spot->getSpotLightFalloff(), glm::vec2(0.95f, 0.5f));
}

TEST(LightObjectTest, DestructionRemovesTheLight) {
    LightManager manager;
    {
        // The lamp has no parent and is destroyed at the end of the inner block, while the manager
        // still exists to be asked for its count.
        LightObject lamp(LightObject::Point);
        lamp.init(&manager, false);
        EXPECT_EQ(manager.lightCount, 1u);
    }
    EXPECT_EQ(manager.lightCount, 0u);
}
