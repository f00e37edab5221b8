/*
 * Keeps the local position, rotation and scale of entities in one packed array and computes world
 * matrices only when needed. A setter on Transform writes the record and calls setDirty, which
 * marks the subtree and fills two queues: leaves to bring up to date, and changed records whose
 * listeners must be told. TransformData::update does the matrix work, both for reads during the
 * frame and for the per-frame TransformSystem::update. It relies on every descendant of a dirty
 * record being dirty too. Removal and growth move records, so entity ids are the stable handle,
 * not indices or record pointers.
 */
#define GLM_ENABLE_EXPERIMENTAL
#include "ecs/Transform.h"

#include "ecs/ComponentManager.h"
#include "ecs/Meta.h"
#include "ecs/Prefab.h"
#include "ecs/Scene.h"

#include "foundation/MathConstants.h"

#include <glm/gtx/matrix_decompose.hpp>
#include <glm/mat3x3.hpp>

#include <algorithm>
#include <cmath>

namespace mwScene {

void TransformData::reset() {
    localRotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    localPosition = glm::vec3(0.0f);
    localScale = glm::vec3(1.0f);
    worldMatrix = glm::mat4(1.0f);
    flags = 0;
    parent = nullptr;
    index = 0;
}

// Builds translation * rotation * scale directly. Scaling the columns of the rotation applies the
// scale along the entity's own axes before it is turned; with no rotation and scale (2, 1, 1), the
// first column is (2, 0, 0, 0).
glm::mat4 TransformData::localMatrix() const {
    const glm::mat3 r = glm::mat3_cast(localRotation);
    glm::mat4 m(1.0f);
    m[0] = glm::vec4(r[0] * localScale.x, 0.0f);
    m[1] = glm::vec4(r[1] * localScale.y, 0.0f);
    m[2] = glm::vec4(r[2] * localScale.z, 0.0f);
    m[3] = glm::vec4(localPosition, 1.0f);
    return m;
}

const glm::mat4& TransformData::update() {
    // A clean record implies clean ancestors, because setDirty marks whole subtrees, so no look at
    // the parents is needed here.
    if ((flags & c_dirty) == 0) {
        return worldMatrix;
    }
    // Walk up to the first clean ancestor without recursion, so deep chains cannot exhaust the stack.
    TransformData* inlineChain[64];
    std::vector<TransformData*> longChain;
    size_t n = 0;
    TransformData* r = this;
    for (; r != nullptr && (r->flags & c_dirty) != 0; r = r->parent) {
        if (n < 64) {
            inlineChain[n] = r;
        } else {
            // The 65th record moves the chain to the heap: the first 64 are copied once, and later
            // ones are appended. A chain of 70 thus lies whole in longChain, and inlineChain is no
            // longer read.
            if (longChain.empty()) {
                longChain.assign(inlineChain, inlineChain + 64);
            }
            longChain.push_back(r);
        }
        ++n;
    }
    TransformData** chain = longChain.empty() ? inlineChain : longChain.data();
    // The walk ended either at a clean ancestor, whose world matrix is valid, or past a root,
    // where the identity stands in for the parent.
    glm::mat4 parentMatrix = r != nullptr ? r->worldMatrix : glm::mat4(1.0f);
    // Runs from the topmost dirty record down, since each matrix needs its parent's. For a dirty
    // root A with child B and grandchild C, the chain is C, B, A and the results come as A, B, C.
    for (size_t i = n; i-- > 0;) {
        TransformData* rec = chain[i];
        rec->worldMatrix = parentMatrix * rec->localMatrix();
        // Also clears the leaf-queued bit, so a later change can queue the record again. The old
        // queue entry stays and costs little, as updating a clean record returns at once.
        rec->flags = 0;
        parentMatrix = rec->worldMatrix;
    }
    return worldMatrix;
}

// ---------------------------------------------------------------------------------------------------

namespace {

// Fills the gap with the last element, so list order changes: taking 3 out of [3, 5, 7] leaves [7,
// 5]. A value not in the list is ignored.
void swapRemove(std::vector<uint32_t>& list, uint32_t value) {
    auto it = std::find(list.begin(), list.end(), value);
    if (it != list.end()) {
        *it = list.back();
        list.pop_back();
    }
}

} // namespace

TransformSystem::TransformSystem() { resizeBuffer(100); }

// Only ever grows. The records move to a new array, so pointers and references into the old one,
// including those returned by getWorldTransform or getLocalPosition, are invalid afterwards.
void TransformSystem::resizeBuffer(unsigned long capacity) {
    if (records.size() >= capacity) {
        return;
    }
    std::vector<TransformData> grown(capacity);
    for (uint32_t i = 0; i < count; ++i) {
        grown[i] = records[i];
        // Parent pointers still aim at the old array; the parent's index finds the same record in
        // the new one.
        if (records[i].parent != nullptr) {
            grown[i].parent = &grown[records[i].parent->index];
        }
    }
    records.swap(grown);
    entityIds.resize(capacity);
    transforms.resize(capacity);
    childLists.resize(capacity);
    listenerLists.resize(capacity);
    if (count > 0) {
        for (uint32_t i = 0; i < count; ++i) {
            transforms[i]->record = &records[i];
        }
        // Doubling the step doubles the capacity on each growth through addTransform: 100, 200,
        // 400, 800. The constructor's call has no records yet and leaves the step at 100.
        growthStep *= 2;
    }
}

// The entity id must not have a record yet, or its map entry would be overwritten. The new record
// is clean and in no queue, so listeners hear nothing until its first change.
TransformData* TransformSystem::addTransform(unsigned int entityId, Transform* transform) {
    if (records.size() < static_cast<size_t>(count) + 1) {
        resizeBuffer(records.size() + growthStep);
    }
    const uint32_t index = count++;
    entityMap[entityId] = index;
    entityIds[index] = entityId;
    // The slot may hold the values of a removed record. Its child and listener lists are already
    // empty, because removeTransform clears them before swapping.
    records[index].reset();
    records[index].index = index;
    transforms[index] = transform;
    return &records[index];
}

uint32_t TransformSystem::getNextAvailableIndex() {
    if (records.size() < static_cast<size_t>(count) + 1) {
        resizeBuffer(records.size() + growthStep);
    }
    return count++;
}

bool TransformSystem::setRelation(unsigned int childId, unsigned int parentId) {
    const uint32_t p = entityMap.at(parentId);
    const uint32_t c = entityMap.at(childId);
    // The hierarchy is acyclic, so the link closes a cycle exactly when the child is the new parent
    // or one of its ancestors.
    for (const TransformData* r = &records[p]; r != nullptr; r = r->parent) {
        if (r->index == c) {
            return false;
        }
    }
    TransformData& child = records[c];
    // Leaving the old list first keeps the child in a single list. Linking again to the same
    // parent moves the child to the end.
    if (child.parent != nullptr) {
        swapRemove(childLists[child.parent->index], c);
    }
    child.parent = &records[p];
    childLists[p].push_back(c);
    // Local values are kept, so the child's place in the world now follows the new parent and the
    // subtree's matrices must be recomputed.
    setDirty(childId);
    return true;
}

void TransformSystem::setDirty(unsigned int entityId) {
    const uint32_t index = entityMap.at(entityId);
    setDirtyAndCollectLeafs(index);
}

void TransformSystem::setDirtyAndCollectLeafs(unsigned int const& index) {
    // Pre-order walk with an explicit stack: children pushed last-first come out in list order.
    markStack.clear();
    markStack.push_back(index);
    while (!markStack.empty()) {
        const uint32_t i = markStack.back();
        markStack.pop_back();
        TransformData& r = records[i];
        // A record already dirty is already queued. For a clean record 0 with clean leaf children
        // [1, 2], changedQueue receives 0, 1, 2 and leafQueue 1, 2; updating the two leaves also
        // updates 0.
        if ((r.flags & TransformData::c_dirty) == 0) {
            changedQueue.push_back(i);
            r.flags |= TransformData::c_dirty;
            if ((r.flags & TransformData::c_leafQueued) == 0 && childLists[i].empty()) {
                r.flags |= TransformData::c_leafQueued;
                leafQueue.push_back(i);
            }
        }
        const std::vector<uint32_t>& children = childLists[i];
        for (size_t k = children.size(); k-- > 0;) {
            markStack.push_back(children[k]);
        }
    }
}

// Keeps the array dense by moving the last record into the freed index. With five records,
// removing index 1 moves record 4 to 1. An entity without a record is ignored.
void TransformSystem::removeTransform(unsigned int entityId) {
    auto found = entityMap.find(entityId);
    if (found == entityMap.end()) {
        return;
    }
    const uint32_t b = found->second;
    const uint32_t last = count - 1;

    // All links to the removed record are cut before the swap, so the last record cannot still
    // have it as parent or child when it is renamed.
    TransformData& removed = records[b];
    if (removed.parent != nullptr) {
        swapRemove(childLists[removed.parent->index], b);
        removed.parent = nullptr;
    }
    for (uint32_t c : childLists[b]) {
        records[c].parent = nullptr;
    }
    childLists[b].clear();
    listenerLists[b].clear();
    // The component may still be written to this frame: give it its own record.
    transforms[b]->detach();

    // Everything that names the last record by index or address must be changed to b: its parent's
    // child list, its children's parent pointers, its Transform and the entity map.
    if (b != last) {
        TransformData& moved = records[last];
        if (moved.parent != nullptr) {
            std::vector<uint32_t>& siblings = childLists[moved.parent->index];
            std::replace(siblings.begin(), siblings.end(), last, b);
        }
        for (uint32_t c : childLists[last]) {
            records[c].parent = &records[b];
        }
        moved.index = b;
        transforms[last]->record = &records[b];
        entityMap[entityIds[last]] = b;

        std::swap(records[last], records[b]);
        std::swap(entityIds[last], entityIds[b]);
        std::swap(transforms[last], transforms[b]);
        std::swap(childLists[last], childLists[b]);
        std::swap(listenerLists[last], listenerLists[b]);
    }

    // Entries are marked rather than erased, so that positions stay put while update walks a queue.
    for (std::vector<uint32_t>* queue : {&leafQueue, &changedQueue}) {
        for (uint32_t& e : *queue) {
            // Testing for b first matters when the removed record is itself the last one: its
            // entries must be dropped, not kept.
            if (e == b) {
                e = c_dropped;
            } else if (e == last) {
                e = b;
            }
        }
    }
    --count;
    entityMap.erase(entityId);
}

void TransformSystem::update(float, float) {
    for (size_t k = 0; k < leafQueue.size(); ++k) {
        if (leafQueue[k] != c_dropped) {
            records[leafQueue[k]].update();
        }
    }
    // Cleared before listeners run, so leaves queued by a listener survive until the next update.
    leafQueue.clear();

    // Only the records changed before this pass: a listener that moves something queues it for the
    // next update instead of making this loop run on.
    const size_t changedCount = changedQueue.size();
    for (size_t k = 0; k < changedCount; ++k) {
        if (changedQueue[k] == c_dropped) {
            continue;
        }
        // A changed record whose queued leaf went away with a removed child is brought up to date here.
        records[changedQueue[k]].update();
        // Re-read per call: a listener may remove entities, which renames or drops queue entries.
        for (size_t j = 0; changedQueue[k] != c_dropped && j < listenerLists[changedQueue[k]].size(); ++j) {
            // Copied because the callback may add or remove listeners, which can move the list's
            // storage.
            const TransformListener listener = listenerLists[changedQueue[k]][j];
            listener.callback(listener.user);
        }
    }
    // Only the handled front part goes; entries added by listeners stay for the next update.
    changedQueue.erase(changedQueue.begin(), changedQueue.begin() + static_cast<std::ptrdiff_t>(changedCount));
}

uint32_t TransformSystem::getParent(unsigned int entityId) const {
    const TransformData& r = records[entityMap.at(entityId)];
    return r.parent == nullptr ? c_noParent : entityIds[r.parent->index];
}

unsigned long TransformSystem::getChildCount(unsigned int entityId) const {
    return childLists[entityMap.at(entityId)].size();
}

// Throws std::out_of_range for an entity without a record or an index past the last child.
uint32_t TransformSystem::getChildAtIndex(unsigned int entityId, unsigned long i) const {
    return entityIds[childLists[entityMap.at(entityId)].at(i)];
}

void TransformSystem::addTransformListener(unsigned int entityId, TransformListener& listener) {
    listenerLists[entityMap.at(entityId)].push_back(listener);
}

void TransformSystem::removeTransformListener(unsigned int entityId, TransformListener& listener) {
    auto it = entityMap.find(entityId);
    if (it == entityMap.end()) {
        return;
    }
    std::vector<TransformListener>& list = listenerLists[it->second];
    list.erase(std::remove(list.begin(), list.end(), listener), list.end());
}

bool TransformSystem::checkParentsAndChildren() const {
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t c : childLists[i]) {
            if (records[c].parent == nullptr || records[c].parent->index != i) {
                return false;
            }
        }
    }
    return true;
}

std::vector<uint32_t> TransformSystem::getLeafQueueEntities() const {
    std::vector<uint32_t> out;
    for (uint32_t e : leafQueue) {
        if (e != c_dropped) {
            out.push_back(entityIds[e]);
        }
    }
    return out;
}

// An entity can appear twice: reading its world matrix clears the dirty bit but not the entry, so
// the next change queues it again.
std::vector<uint32_t> TransformSystem::getChangedQueueEntities() const {
    std::vector<uint32_t> out;
    for (uint32_t e : changedQueue) {
        if (e != c_dropped) {
            out.push_back(entityIds[e]);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------

void TransformSerialization::cloneToEntity(Entity& entity) {
    Transform* transform = entity.getTransform();
    if (transform == nullptr) {
        return;
    }
    transform->setLocalPosition(localPosition);
    transform->setLocalRotation(localRotation);
    transform->setLocalScale(localScale);
}

// The system keeps this pointer until removeTransform and redirects record through it whenever
// records move.
Transform::Transform(Entity* entity)
    : Component(entity), system(entity->getScene()->_getTransformSystem()) {
    record = system->addTransform(entity->getID(), this);
}

void Transform::detach() {
    // Copied while record still points into the table. Without a parent, the first write after
    // this makes the world matrix equal to the local one; until then a clean matrix keeps its last
    // value.
    detachedRecord = *record;
    detachedRecord.parent = nullptr;
    detachedRecord.flags &= TransformData::c_dirty;
    record = &detachedRecord;
}

void Transform::setDirty() {
    // The entity id no longer leads to this record in the system's map, so only the private copy
    // is marked and no listener is called.
    if (isDetached()) {
        record->flags |= TransformData::c_dirty;
        return;
    }
    system->setDirty(getEntityId());
}

// Like the other setters, writes the record and then marks it; without setDirty, reads would
// return the old world matrix and listeners would not be told.
void Transform::setLocalPosition(glm::vec3 const& position) {
    record->localPosition = position;
    setDirty();
}

void Transform::setLocalRotation(glm::quat const& rotation) {
    record->localRotation = rotation;
    setDirty();
}

void Transform::setLocalScale(glm::vec3 const& scale) {
    record->localScale = scale;
    setDirty();
}

// Combines half-angle quaternions as roll * yaw * pitch, so pitch is applied first. A pitch of 90
// degrees alone gives w = x = 0.7071 and y = z = 0.
void Transform::setLocalPitchYawRoll(glm::vec3 const& angles) {
    const float cX = std::cos(angles.x * 0.5f), sX = std::sin(angles.x * 0.5f);
    const float cY = std::cos(angles.y * 0.5f), sY = std::sin(angles.y * 0.5f);
    const float cZ = std::cos(angles.z * 0.5f), sZ = std::sin(angles.z * 0.5f);
    glm::quat q;
    q.w = cX * cY * cZ + sX * sY * sZ;
    q.x = sX * cY * cZ - cX * sY * sZ;
    q.y = cX * sY * cZ + sX * cY * sZ;
    q.z = cX * cY * sZ - sX * sY * cZ;
    record->localRotation = q;
    setDirty();
}

// May return other angles than were set, as yaw comes back within 90 degrees either way: a yaw of
// 120 degrees reads as pitch 180, yaw 60, roll 180, the same rotation.
glm::vec3 Transform::getLocalPitchYawRoll() const { return glm::eulerAngles(record->localRotation); }

// The direction is in the parent's space and is not normalized: (0, 0, 2) with distance 3 moves by
// 6.
void Transform::move(glm::vec3 const& direction, float distance) {
    record->localPosition += direction * distance;
    setDirty();
}

void Transform::rotate(float angle, glm::vec3 const& axis) {
    glm::vec3 a = axis;
    const float length = glm::length(a);
    // Only an axis noticeably off unit length is normalized. It must not be zero, since its length
    // is the divisor.
    if (std::fabs(length - 1.0f) > 0.001f) {
        a /= length;
    }
    record->localRotation = record->localRotation * glm::angleAxis(angle, a);
    setDirty();
}

// The reference is to a member that the next call overwrites.
glm::mat4 const& Transform::getLocalTransform() {
    localMatrix = record->localMatrix();
    return localMatrix;
}

glm::mat4 const& Transform::getWorldTransform() { return record->update(); }

glm::vec3 Transform::getWorldPosition() { return glm::vec3(record->update()[3]); }

void Transform::setWorldPosition(glm::vec3 const& position) {
    const glm::vec3 current = glm::vec3(record->update()[3]);
    // Adds the world-space difference to the local position: under a parent at x = 10 with local x
    // = 2, a target of 15 adds 3 and gives local x = 5.
    record->localPosition += position - current;
    setDirty();
}

namespace {
glm::quat rotationOf(glm::mat4 const& m) {
    glm::vec3 scale, translation, skew;
    glm::vec4 perspective;
    // Stays the identity if decompose gives up on a matrix without an inverse, such as one with
    // zero scale.
    glm::quat rotation(1.0f, 0.0f, 0.0f, 0.0f);
    glm::decompose(m, scale, rotation, translation, skew, perspective);
    return rotation;
}
} // namespace

glm::quat Transform::getWorldRotation() { return rotationOf(record->update()); }

void Transform::setWorldRotation(glm::quat const& rotation) {
    const glm::quat world = rotationOf(record->update());
    // local' = local * world^-1 * target: the ancestors' rotation (world * local^-1) then gives the target.
    record->localRotation = record->localRotation * glm::inverse(world) * rotation;
    setDirty();
}

bool Transform::setParent(Entity* parent) {
    // A null parent is refused, so this cannot turn a child back into a root.
    if (parent == nullptr || isDetached()) {
        return false;
    }
    // A static prefab member may be linked while it has no live parent, which lets the instance be
    // built; after that its place is fixed.
    Meta* meta = firstComponentOf<Meta>(getEntity()->getComponentManager(), getEntityId());
    if (meta != nullptr && meta->getPrefabStatus() == Meta::PrefabStatus::StaticMember) {
        const uint32_t current = system->getParent(getEntityId());
        if (current != TransformSystem::c_noParent && getScene()->getEntity(current) != nullptr) {
            return false;
        }
    }
    Transform* parentTransform = parent->getTransform();
    if (parentTransform == nullptr || parentTransform->isDetached()) {
        return false; // a removed entity cannot take children
    }
    return system->setRelation(getEntityId(), parent->getID());
}

Entity* Transform::getParent() const {
    if (isDetached()) {
        return nullptr;
    }
    const uint32_t id = system->getParent(getEntityId());
    return id == TransformSystem::c_noParent ? nullptr : getScene()->getEntity(id);
}

bool Transform::addChild(Entity* child) {
    if (child == nullptr || isDetached()) {
        return false;
    }
    Transform* childTransform = child->getTransform();
    if (childTransform == nullptr || childTransform->isDetached()) {
        return false;
    }
    return system->setRelation(child->getID(), getEntityId());
}

unsigned long Transform::getChildCount() const { return isDetached() ? 0 : system->getChildCount(getEntityId()); }

Entity* Transform::getChildAtIndex(unsigned long i) const {
    if (isDetached()) {
        return nullptr;
    }
    return getScene()->getEntity(system->getChildAtIndex(getEntityId(), i));
}

void Transform::addTransformListener(TransformListener& listener) {
    if (!isDetached()) {
        system->addTransformListener(getEntityId(), listener);
    }
}

void Transform::removeTransformListener(TransformListener& listener) {
    if (!isDetached()) {
        system->removeTransformListener(getEntityId(), listener);
    }
}

// Uses the local rotation only, so ancestors' rotations do not count. Each getter refreshes all
// three vectors, and references returned earlier see the new values.
void Transform::updateDirections() {
    const glm::quat& q = record->localRotation;
    rightVector = q * mwMath::right;
    upVector = q * mwMath::up;
    forwardVector = q * mwMath::forward;
}

glm::vec3 const& Transform::getLocalUpVector() {
    updateDirections();
    return upVector;
}

glm::vec3 const& Transform::getLocalForwardVector() {
    updateDirections();
    return forwardVector;
}

glm::vec3 const& Transform::getLocalRightVector() {
    updateDirections();
    return rightVector;
}

// Stores local values only, then makes one child Prefab per child entity, in child-list order. A
// detached transform reports no children and so stores just itself.
void Transform::addToPrefab(Prefab* prefab) const {
    TransformSerialization* s = prefab->addSerialization<TransformSerialization>();
    s->localPosition = record->localPosition;
    s->localRotation = record->localRotation;
    s->localScale = record->localScale;
    for (unsigned long i = 0; i < getChildCount(); ++i) {
        Prefab* child = new Prefab();
        child->createFrom(getChildAtIndex(i));
        prefab->addChild(child);
    }
}

} // namespace mwScene
