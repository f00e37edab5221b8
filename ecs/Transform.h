#pragma once

#include "ecs/Component.h"
#include "ecs/Serialization.h"

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace mwScene {

class Entity;
class Transform;

// One packed transform record. The world matrix is valid while the dirty bit is clear.
struct TransformData {
    static constexpr uint8_t c_dirty = 1;
    static constexpr uint8_t c_leafQueued = 2;

    glm::quat localRotation{1.0f, 0.0f, 0.0f, 0.0f}; // w, x, y, z
    glm::vec3 localPosition{0.0f};
    glm::vec3 localScale{1.0f};
    alignas(16) glm::mat4 worldMatrix{1.0f};
    uint8_t flags = 0;
    TransformData* parent = nullptr;
    uint32_t index = 0;

    void reset();
    // Brings this record and its dirty ancestors up to date and returns the world matrix.
    const glm::mat4& update();
    glm::mat4 localMatrix() const;
};

struct TransformListener {
    void (*callback)(void* user) = nullptr;
    void* user = nullptr;
    bool operator==(const TransformListener& o) const { return callback == o.callback && user == o.user; }
};

// All transform records of a scene in one dense array, the hierarchy between them as record
// indices, and the lazy world-matrix update from the dirty leaves upwards.
class TransformSystem {
public:
    static constexpr uint32_t c_noParent = 0xFFFFFFFFu;

    TransformSystem();
    virtual ~TransformSystem() = default;
    TransformSystem(const TransformSystem&) = delete;
    TransformSystem& operator=(const TransformSystem&) = delete;

    void resizeBuffer(unsigned long capacity);
    TransformData* addTransform(unsigned int entityId, Transform* transform);
    uint32_t getNextAvailableIndex();
    // False (nothing changed) when the link would close a cycle.
    bool setRelation(unsigned int childId, unsigned int parentId);
    void setDirty(unsigned int entityId);
    void setDirtyAndCollectLeafs(unsigned int const& index);
    void removeTransform(unsigned int entityId);
    void update(float timeStep, float totalTime);

    uint32_t getParent(unsigned int entityId) const;
    unsigned long getChildCount(unsigned int entityId) const;
    uint32_t getChildAtIndex(unsigned int entityId, unsigned long i) const;
    void addTransformListener(unsigned int entityId, TransformListener& listener);
    void removeTransformListener(unsigned int entityId, TransformListener& listener);
    bool checkParentsAndChildren() const;

    uint32_t getCount() const { return count; }
    size_t getCapacity() const { return records.size(); }
    bool hasRecord(unsigned int entityId) const { return entityMap.count(entityId) != 0; }
    // The entity's record as stored, without bringing it up to date.
    const TransformData& getTransformData(unsigned int entityId) const { return records[entityMap.at(entityId)]; }
    // Queue contents as entity ids, in queue order (removed entries left out).
    std::vector<uint32_t> getLeafQueueEntities() const;
    std::vector<uint32_t> getChangedQueueEntities() const;

private:
    static constexpr uint32_t c_dropped = 0xFFFFFFFFu;

    uint32_t count = 0;
    std::unordered_map<uint32_t, uint32_t> entityMap;
    std::vector<uint32_t> entityIds;
    std::vector<TransformData> records;
    std::vector<Transform*> transforms;
    std::vector<std::vector<uint32_t>> childLists;
    std::vector<std::vector<TransformListener>> listenerLists;
    std::vector<uint32_t> leafQueue;
    std::vector<uint32_t> changedQueue;
    uint64_t growthStep = 100;
    std::vector<uint32_t> markStack; // scratch of setDirtyAndCollectLeafs
};

class TransformSerialization : public Serialization {
public:
    static constexpr const char* c_typeName = "TransformSerialization";

    void cloneToEntity(Entity& entity) override;

    glm::vec3 localPosition{0.0f};
    glm::quat localRotation{1.0f, 0.0f, 0.0f, 0.0f}; // identity: a zero quaternion breaks rotate and setWorldRotation
    glm::vec3 localScale{1.0f};
};

// The entity's transform. Its values live in the system's record; once the entity is removed the
// component keeps a private copy, so late writes cannot reach another entity's record.
class Transform : public Component {
public:
    static constexpr const char* c_typeName = "Transform";

    explicit Transform(Entity* entity);
    void addToPrefab(Prefab* prefab) const override;
    ~Transform() override = default;

    void setLocalPosition(glm::vec3 const& position);
    void setLocalRotation(glm::quat const& rotation);
    void setLocalScale(glm::vec3 const& scale);
    void setDirty();
    // Radians: x pitch, y yaw, z roll.
    void setLocalPitchYawRoll(glm::vec3 const& angles);
    glm::vec3 getLocalPitchYawRoll() const;
    void move(glm::vec3 const& direction, float distance);
    // Turns about an axis of the entity's own frame.
    void rotate(float angle, glm::vec3 const& axis);

    glm::vec3 const& getLocalPosition() const { return record->localPosition; }
    glm::quat const& getLocalRotation() const { return record->localRotation; }
    glm::vec3 const& getLocalScale() const { return record->localScale; }
    glm::mat4 const& getLocalTransform();

    glm::mat4 const& getWorldTransform();
    glm::vec3 getWorldPosition();
    // Exact only when no ancestor rotates or scales.
    void setWorldPosition(glm::vec3 const& position);
    glm::quat getWorldRotation();
    void setWorldRotation(glm::quat const& rotation);

    bool setParent(Entity* parent);
    Entity* getParent() const;
    bool addChild(Entity* child);
    unsigned long getChildCount() const;
    Entity* getChildAtIndex(unsigned long i) const;

    void addTransformListener(TransformListener& listener);
    void removeTransformListener(TransformListener& listener);

    void updateDirections();
    glm::vec3 const& getLocalUpVector();
    glm::vec3 const& getLocalForwardVector();
    glm::vec3 const& getLocalRightVector();

    // True once the entity was removed from the hierarchy.
    bool isDetached() const { return record == &detachedRecord; }

private:
    friend class TransformSystem;
    void detach();

    TransformData* record;
    glm::mat4 localMatrix{1.0f};
    glm::vec3 upVector{0.0f, 1.0f, 0.0f};
    glm::vec3 forwardVector{0.0f, 0.0f, -1.0f};
    glm::vec3 rightVector{1.0f, 0.0f, 0.0f};
    TransformSystem* system;
    TransformData detachedRecord;
};

} // namespace mwScene
