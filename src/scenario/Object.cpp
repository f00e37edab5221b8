/*
 * Keeps a tree of nodes and turns their position, rotation and scale into world matrices. The
 * setters only store a value and mark the node dirty; the matrices stay as they were until
 * transform walks down from an ancestor, which clears the mark. Visibility is passed on to the
 * derived classes through the type tag rather than a virtual call.
 */
#include "src/scenario/Object.h"

#include <cmath>

#include "src/scenario/LightObject.h"
#include "src/scenario/RenderObject.h"

namespace NorvaneEngine::Scene {

uint64_t s_id = 0;

Object::Object(ObjectType objectType)
    : rotation(0.0f, 0.0f, 0.0f, 0.0f), position(0.0f), scale(1.0f), modelMatrix(0.0f), localMatrix(0.0f),
      type(objectType), id(s_id++) {}

Object::~Object() {
    // The node does not take itself off its parent's list, so one that is deleted on its own must
    // first be removed there, or the parent would delete it again.
    for (Object* child : children) {
        delete child;
    }
}

void Object::addChild(Object* child) {
    children.push_back(child);
    child->parent = this;
}

void Object::removeChild(Object* child) {
    for (size_t i = 0; i < children.size(); ++i) {
        if (children[i] == child) {
            // Removing B from A, B, C, D leaves A, D, C, so the order of the children is not kept.
            children[i] = children.back();
            children.pop_back();
            child->parent = nullptr;
            return;
        }
    }
}

void Object::setPosition(const glm::vec3& value) {
    position = value;
    dirty = true;
}

void Object::setScale(const glm::vec3& value) {
    scale = value;
    dirty = true;
}

void Object::setRotation(const glm::quat& value) {
    const float length =
        std::sqrt(value.x * value.x + value.y * value.y + value.z * value.z + value.w * value.w);
    if (length > 0.0f) {
        rotation = glm::quat(value.w / length, value.x / length, value.y / length, value.z / length);
    } else {
        rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
    dirty = true;
}

void Object::computeLocalMatrix() {
    // The quaternion is used as stored, so the zero quaternion of a new object gives the identity.
    const float x = rotation.x, y = rotation.y, z = rotation.z, w = rotation.w;
    // r0, r1 and r2 are the images of the x, y and z axes, stored as columns. A quarter turn about
    // z (w = z = 0.7071) gives r0 = (0, 1, 0). Scaling whole columns applies the scale before the
    // rotation.
    const glm::vec3 r0(1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + w * z), 2.0f * (x * z - w * y));
    const glm::vec3 r1(2.0f * (x * y - w * z), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + w * x));
    const glm::vec3 r2(2.0f * (x * z + w * y), 2.0f * (y * z - w * x), 1.0f - 2.0f * (x * x + y * y));
    localMatrix[0] = glm::vec4(r0 * scale.x, 0.0f);
    localMatrix[1] = glm::vec4(r1 * scale.y, 0.0f);
    localMatrix[2] = glm::vec4(r2 * scale.z, 0.0f);
    localMatrix[3] = glm::vec4(position, 1.0f);
}

void Object::transform(const glm::mat4& parentModelMatrix, bool force) {
    // A node that is merely forced has unchanged fields, so its stored local matrix is reused.
    if (dirty) {
        computeLocalMatrix();
    }
    const bool recompute = dirty || force;
    if (recompute) {
        modelMatrix = parentModelMatrix * localMatrix;
    }
    // Still dirty here, so a changed object forces its whole subtree.
    const bool forceChildren = force || dirty;
    for (Object* child : children) {
        child->transform(modelMatrix, forceChildren);
    }
    if (recompute && listener != nullptr) {
        listener(this);
    }
    // Cleared after the listener has run, so a mark set by a listener moving its own object is
    // lost here.
    dirty = false;
}

void Object::setVisibility(bool value) {
    // The casts rely on the tag matching the real class. Other types just store the flag.
    if (type == TypeLight) {
        static_cast<LightObject*>(this)->setVisible(value);
    } else if (type == TypeRender) {
        static_cast<RenderObject*>(this)->setPrimitiveVisibility(value);
    }
    visible = value;
}

// Overwrites the flag of each descendant: a child hidden on its own is shown again by a call with
// true.
void Object::setVisibilityRecursive(bool value) {
    setVisibility(value);
    for (Object* child : children) {
        child->setVisibilityRecursive(value);
    }
}

Object* Object::findFromChildren(const std::string& childName, bool recursive) {
    // This node itself is not tested. Among equal names the child order decides, which removeChild
    // can change.
    for (Object* child : children) {
        if (child->name == childName) {
            return child;
        }
        if (Object* hit = child->findFromChildren(childName, recursive)) {
            return hit;
        }
    }
    return nullptr;
}

} // namespace NorvaneEngine::Scene
