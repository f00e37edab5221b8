#pragma once

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

namespace mwMath {

// Six clipping planes (a, b, c, d) for a*x + b*y + c*z + d = 0, normals pointing into the
// frustum: a point p is inside a plane when dot(plane.xyz, p) + plane.w >= 0.
class Frustum {
public:
    enum PlaneIndex { Right = 0, Left = 1, Top = 2, Bottom = 3, Near = 4, Far = 5 };

    Frustum();

    // The planes of a column-major view-projection matrix whose clip depth is [-1, 1].
    // Each plane is normalised unless the length of its normal is exactly zero.
    void calculateFromMatrix(const glm::mat4& m);

    glm::vec4 planes[6];
};

} // namespace mwMath
