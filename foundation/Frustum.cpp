/*
 * Derives the six clipping planes from a matrix by adding each of its first three rows to, or
 * subtracting it from, the fourth.
 */
#include "foundation/Frustum.h"

#include <cmath>

namespace mwMath {

Frustum::Frustum() {
    for (glm::vec4& plane : planes) {
        plane = glm::vec4(0.0f);
    }
}

void Frustum::calculateFromMatrix(const glm::mat4& m) {
    // glm indexes the column first, so a row gathers element k of all four columns.
    const auto row = [&m](int k) { return glm::vec4(m[0][k], m[1][k], m[2][k], m[3][k]); };
    const glm::vec4 r0 = row(0);
    const glm::vec4 r1 = row(1);
    const glm::vec4 r2 = row(2);
    const glm::vec4 r3 = row(3);
    planes[Right] = r3 - r0;
    planes[Left] = r3 + r0;
    planes[Top] = r3 - r1;
    planes[Bottom] = r3 + r1;
    planes[Near] = r3 + r2;
    planes[Far] = r3 - r2;
    for (glm::vec4& plane : planes) {
        const float length = std::sqrt(plane.x * plane.x + plane.y * plane.y + plane.z * plane.z);
        if (length != 0.0f) {
            // Dividing w as well keeps the plane where it was.
            plane /= length;
        }
    }
}

} // namespace mwMath
