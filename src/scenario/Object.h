#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace NorvaneEngine::Scene {

// Number handed to the next Object; every constructor takes it and counts it up.
extern uint64_t s_id;

// Node of the scene graph. A node owns its children. Its local matrix is
// translate(position) * rotate(rotation) * scale(scale) and its model (world) matrix is the parent's
// model matrix times the local matrix; both are valid after the first transform pass.
class Object {
public:
    // Fixed at construction and tested by equality; the values are never combined.
    enum ObjectType : uint32_t {
        TypePlain = 1,
        TypeRender = 2,
        TypeCamera = 4,
        TypeLight = 8,
    };

    // Called after the object's model matrix was recomputed (and after its children's).
    using TransformListener = void (*)(Object*);

    explicit Object(ObjectType type);
    virtual ~Object();

    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    ObjectType Type() const { return type; }
    uint64_t getId() const { return id; }

    // Appends the child and makes this object its parent. A child still listed by a previous parent
    // must be removed there first.
    void addChild(Object* child);
    // Swap-removes the child (the last child takes its place) and clears its parent; the child is not
    // destroyed. A pointer that is not a child changes nothing.
    void removeChild(Object* child);
    // Sets the parent pointer only; the parent's child list is left alone.
    void setParent(Object* newParent) { parent = newParent; }
    Object* getParent() const { return parent; }
    const std::vector<Object*>& getChildren() const { return children; }

    void setPosition(const glm::vec3& value);
    void setScale(const glm::vec3& value);
    // Stores the quaternion normalised; a zero quaternion becomes the identity.
    void setRotation(const glm::quat& value);
    const glm::vec3& getPosition() const { return position; }
    const glm::quat& getRotation() const { return rotation; }
    const glm::vec3& getScale() const { return scale; }

    const glm::mat4& getLocalMatrix() const { return localMatrix; }
    const glm::mat4& getModelMatrix() const { return modelMatrix; }

    void setTransformListener(TransformListener newListener) { listener = newListener; }

    // The transform pass over this subtree: recomputes the matrices of dirty objects and of everything
    // below a dirty or forced object, calling the listeners of the recomputed objects children first.
    void transform(const glm::mat4& parentModelMatrix, bool force);

    // Switches a light object's renderer light or a render object's primitive, then stores the flag.
    void setVisibility(bool value);
    void setVisibilityRecursive(bool value);
    bool isVisible() const { return visible; }

    const std::string& getName() const { return name; }
    void setName(std::string value) { name = std::move(value); }

    // First descendant (depth-first, pre-order) with exactly this name, or null. The flag does not
    // change the search.
    Object* findFromChildren(const std::string& childName, bool recursive);

protected:
    void computeLocalMatrix();

    // Stored x, y, z, w; a new object holds (0, 0, 0, 0), which still gives the identity rotation.
    alignas(16) glm::quat rotation;
    glm::vec3 position;
    glm::vec3 scale;
    alignas(16) glm::mat4 modelMatrix;
    glm::mat4 localMatrix;
    bool dirty = true;
    bool visible = true;
    ObjectType type;
    uint64_t id;
    Object* parent = nullptr;
    std::vector<Object*> children;
    TransformListener listener = nullptr;
    std::string name;
};

} // namespace NorvaneEngine::Scene
