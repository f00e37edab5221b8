/*
 * Derives the projection matrix, view matrix and eye position from a camera's parameters and its
 * entity's transform. A parameter change only raises a flag, and the projection is rebuilt on the
 * next request; view and position are worked out on each request, since the transform may have
 * moved. addToPrefab and cloneToEntity carry the settings to a new entity.
 */
#include "ecs/Camera.h"

#include "ecs/ComponentManager.h"
#include "ecs/Prefab.h"
#include "ecs/RenderablePrimitiveSystem.h"
#include "ecs/Scene.h"
#include "ecs/Transform.h"

#include <glm/matrix.hpp>

#include <cmath>

namespace mwScene {

Camera::Camera(Entity* entity)
    : Component(entity), system(entity->getScene()->_getRenderablePrimitiveSystem()) {
    updateProjectionMatrix();
    // Looked up once and kept: a Transform added to the entity after its camera is not picked up.
    transform = entity->getTransform();
}

Camera::~Camera() { system->removeCamera(this); }

void Camera::updateProjectionMatrix() const {
    if (projectionMode == Perspective) {
        const float t = std::tan(fov / 2.0f);
        glm::mat4 m(0.0f);
        m[0][0] = 1.0f / (aspectRatio * t);
        m[1][1] = 1.0f / t;
        // Depth maps -clipNear to -1 and -clipFar to 1 after the divide by w = -z: with 0.1 and
        // 1000, z = -1000 gives about 1000 / 1000. The planes must differ, or this divides by
        // zero.
        m[2][2] = -(clipFar + clipNear) / (clipFar - clipNear);
        m[2][3] = -1.0f;
        m[3][2] = -2.0f * clipFar * clipNear / (clipFar - clipNear);
        projectionMatrix = m;
    } else if (projectionMode == Orthographic) {
        glm::mat4 m(0.0f);
        // left maps to -1 and right to 1: with 0 and 800, scale 0.0025 and offset -1 turn 800 into
        // 1.
        m[0][0] = 2.0f / (right - left);
        m[1][1] = 2.0f / (top - bottom);
        m[2][2] = -2.0f / (clipFar - clipNear);
        m[3][0] = -(right + left) / (right - left);
        m[3][1] = -(top + bottom) / (top - bottom);
        m[3][2] = -(clipFar + clipNear) / (clipFar - clipNear);
        m[3][3] = 1.0f;
        projectionMatrix = m;
    }
}

glm::mat4 const& Camera::getProjectionMatrix() const {
    if (projectionChanged) {
        updateProjectionMatrix();
    }
    return projectionMatrix;
}

void Camera::setExplicitViewMatrix(glm::mat4 const& view) {
    explicitViewMatrix = view;
    // The last column of the inverted view is the eye: a view shifting by (0, 0, -5) gives (0, 0,
    // 5).
    explicitEyePosition = glm::vec3(glm::inverse(view)[3]);
}

glm::mat4 const& Camera::getViewMatrix() const {
    if (useExplicitView) {
        return explicitViewMatrix;
    }
    viewMatrix = transform != nullptr ? glm::inverse(transform->getWorldTransform()) : glm::mat4(1.0f);
    return viewMatrix;
}

glm::vec3 const& Camera::getCameraWorldPosition() const {
    if (useExplicitView) {
        cameraPosition = explicitEyePosition;
    } else {
        cameraPosition = transform != nullptr ? transform->getWorldPosition() : glm::vec3(0.0f);
    }
    return cameraPosition;
}

void Camera::setAsActiveForViewIndex(unsigned long viewIndex) { system->setCamera(this, viewIndex); }

void Camera::addToPrefab(Prefab* prefab) const {
    CameraSerialization* s = prefab->addSerialization<CameraSerialization>();
    s->projectionMatrix = projectionMatrix;
    s->explicitViewMatrix = explicitViewMatrix;
    s->fov = fov;
    s->clipFar = clipFar;
    s->clipNear = clipNear;
    s->aspectRatio = aspectRatio;
    s->left = left;
    s->right = right;
    s->top = top;
    s->bottom = bottom;
    s->projectionMode = projectionMode;
    s->useExplicitView = useExplicitView;
}

void CameraSerialization::cloneToEntity(Entity& entity) {
    Camera* camera = entity.getComponentManager()->addComponent<Camera>(&entity);
    camera->projectionMatrix = projectionMatrix;
    if (useExplicitView) {
        // The matrix comes along, but the new camera follows its transform until told otherwise.
        camera->setExplicitViewMatrix(explicitViewMatrix);
    }
    camera->fov = fov;
    camera->clipNear = clipNear;
    camera->clipFar = clipFar;
    camera->aspectRatio = aspectRatio;
    camera->left = left;
    camera->right = right;
    camera->top = top;
    camera->bottom = bottom;
    camera->projectionMode = projectionMode;
    // The fields were written without the setters, so the flag is raised by hand; a Custom matrix
    // still stays as copied.
    camera->projectionChanged = true;
}

} // namespace mwScene
