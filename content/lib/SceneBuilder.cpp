/*
 * Builds the benchmark city in memory as one mw::QarScene: shaders and effects, textures and
 * materials, meshes, nodes, lights, cameras, animation and timeline. The three entry points at the
 * end fix the pipeline and hand over to Builder, which appends to the scene step by step. Parts of
 * the scene refer to each other by index into its vectors, so the order of appending matters, and
 * Builder's name-to-index maps carry the results of one step to the next. Effects must exist
 * before materials, materials and tile sizes before the city, and the root node comes last.
 * Failures travel back as false plus an error text.
 */
#include "content/lib/SceneBuilder.h"

#include "content/lib/BlockCompression.h"
#include "content/lib/EffectContract.h"
#include "content/lib/EffectWriter.h"
#include "content/lib/EngineData.h"
#include "content/lib/PostEffects.h"
#include "content/lib/Procedural.h"
#include "gfx/GfxTypes.h"
#include "tools/qarwriter/QarWriter.h"

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <tuple>

namespace mwContent {

namespace {

using namespace mwGfx;

constexpr float kPi = 3.14159265358979f;

// Vertex layouts of the scene, by index.
constexpr uint32_t kLayoutStandard = 0; // position, uv0, normal, tangent (48 bytes)
// These numbers are positions in scene_.vertexLayouts. They hold because addVertexLayouts pushes
// its three layouts first, in this order; later layouts are appended behind them and take their
// index from the vector's size.
constexpr uint32_t kLayoutPosition = 1;
constexpr uint32_t kLayoutPositionUv = 2;

// Positions in scene_.samplers, fixed by the push order in addSamplers. A texture binding of a
// material is a pair of words, the texture index followed by one of these.
constexpr uint32_t kSamplerRepeat = 0;
constexpr uint32_t kSamplerClamp = 1;

// Twelve floats that mesh() writes out in this same order to match kLayoutStandard, so a change
// here needs the same change there and in addVertexLayouts. The generators below set tangent.w to
// 1.
struct Vertex {
    glm::vec3 position;
    glm::vec2 uv;
    glm::vec3 normal;
    glm::vec4 tangent;
};

// An indexed triangle list, counter-clockwise seen from the front. The add functions append to it,
// so one mesh can be put together from several quads.
struct MeshData {
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;
};

// A quad from origin along u and v; its front (counter-clockwise) side faces cross(u, v). The
// texture repeats every `tile` metres, v growing against the v axis.
void addQuad(MeshData& m, glm::vec3 origin, glm::vec3 u, glm::vec3 v, float tile) {
    // u and v must be neither zero nor parallel, or the cross product has no length to normalise.
    // With u = +x and v = -z the normal is +y, which is how the ground and the box tops are made.
    const glm::vec3 n = glm::normalize(glm::cross(u, v));
    const glm::vec4 t(glm::normalize(u), 1.0f);
    // Edge length over tile size gives the repeats: a 12 m edge with a 4 m tile runs from 0 to 3.
    const float su = glm::length(u) / tile, sv = glm::length(v) / tile;
    // Read before the pushes, so that the six indices refer to this quad's own four vertices even
    // when the mesh already holds others.
    const uint32_t base = static_cast<uint32_t>(m.vertices.size());
    m.vertices.push_back({origin, {0.0f, sv}, n, t});
    m.vertices.push_back({origin + u, {su, sv}, n, t});
    m.vertices.push_back({origin + u + v, {su, 0.0f}, n, t});
    m.vertices.push_back({origin + v, {0.0f, 0.0f}, n, t});
    // Two triangles that share the diagonal from corner 0 to corner 2.
    for (uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) {
        m.indices.push_back(base + i);
    }
}

// Both sides of a quad (for foliage cards).
void addTwoSidedQuad(MeshData& m, glm::vec3 origin, glm::vec3 u, glm::vec3 v, float tile) {
    addQuad(m, origin, u, v, tile);
    // The back starts at the far end of u and runs the other way. cross(-u, v) is the opposite of
    // cross(u, v), so it gets its own normal and winding, and the texture is mirrored on it.
    addQuad(m, origin + u, -u, v, tile);
}

// A box standing on the origin: x and z centred, y from 0 to size.y.
MeshData makeBox(glm::vec3 size, float tile, bool withBottom = false) {
    MeshData m;
    // Half extents for x and z but the full height for y, because the box stands on y = 0.
    const float x = size.x * 0.5f, y = size.y, z = size.z * 0.5f;
    // Each side's u is chosen so that cross(u, v) points out of the box, here +x and +y giving +z.
    // The faces share no vertices, so every face keeps a flat normal: 20 vertices and 30 indices
    // without the bottom.
    addQuad(m, {-x, 0, z}, {size.x, 0, 0}, {0, y, 0}, tile);
    addQuad(m, {x, 0, -z}, {-size.x, 0, 0}, {0, y, 0}, tile);
    addQuad(m, {x, 0, z}, {0, 0, -size.z}, {0, y, 0}, tile);
    addQuad(m, {-x, 0, -z}, {0, 0, size.z}, {0, y, 0}, tile);
    addQuad(m, {-x, y, z}, {size.x, 0, 0}, {0, 0, -size.z}, tile);
    if (withBottom) {
        // With u along +x and v along +z the normal is -y. Callers ask for the bottom where the
        // box hangs or sits above the ground, such as lamp heads and car bodies.
        addQuad(m, {-x, 0, -z}, {size.x, 0, 0}, {0, 0, size.z}, tile);
    }
    return m;
}

// A closed cylinder standing on the origin.
MeshData makeCylinder(float radius, float height, uint32_t segments, float tile) {
    MeshData m;
    const float circumference = 2.0f * kPi * radius;
    // One column more than there are segments: the last repeats the position of the first but
    // carries the full texture coordinate. If it were shared, the last segment would run the
    // texture backwards to 0.
    for (uint32_t i = 0; i <= segments; ++i) {
        const float a = 2.0f * kPi * static_cast<float>(i) / segments;
        // The angle runs from +x towards -z, counter-clockwise seen from above, which makes the
        // side triangles face outwards. The tangent is the derivative of this normal by the angle.
        const glm::vec3 n(std::cos(a), 0.0f, -std::sin(a));
        const glm::vec4 t(-std::sin(a), 0.0f, -std::cos(a), 1.0f);
        const float u = circumference * static_cast<float>(i) / segments / tile;
        m.vertices.push_back({n * radius, {u, height / tile}, n, t});
        m.vertices.push_back({n * radius + glm::vec3(0, height, 0), {u, 0.0f}, n, t});
    }
    for (uint32_t i = 0; i < segments; ++i) {
        // Vertices come in pairs, bottom at 2i and top at 2i + 1, so a and b are the bottom ends
        // of neighbouring columns.
        const uint32_t a = 2 * i, b = 2 * i + 2;
        for (uint32_t k : {a, b, b + 1, a, b + 1, a + 1}) {
            m.indices.push_back(k);
        }
    }
    // The cap has its own vertices because its normal points up while the side's points outwards.
    // With 8 segments the side takes indices 0 to 17, the centre is 18 and the rim is 19 to 27.
    const uint32_t centre = static_cast<uint32_t>(m.vertices.size());
    const glm::vec3 up(0, 1, 0);
    m.vertices.push_back({{0, height, 0}, {0.5f, 0.5f}, up, {1, 0, 0, 1}});
    for (uint32_t i = 0; i <= segments; ++i) {
        const float a = 2.0f * kPi * static_cast<float>(i) / segments;
        m.vertices.push_back({{radius * std::cos(a), height, -radius * std::sin(a)},
                              {0.5f + 0.5f * std::cos(a), 0.5f - 0.5f * std::sin(a)},
                              up,
                              {1, 0, 0, 1}});
    }
    for (uint32_t i = 0; i < segments; ++i) {
        m.indices.push_back(centre);
        m.indices.push_back(centre + 1 + i);
        // The rim also has segments + 1 vertices, so for the last segment this index is still
        // inside the cap: with 8 segments, 18 + 2 + 7 = 27.
        m.indices.push_back(centre + 2 + i);
    }
    return m;
}

// Crossed two-sided cards of a tree crown, centred on (0, base + size/2, 0).
MeshData makeCanopy(float size, float base) {
    MeshData m;
    for (int k = 0; k < 3; ++k) {
        // The three upright cards stand at 0, 60 and 120 degrees. Half a turn is enough because
        // each card has two sides.
        const float a = kPi * static_cast<float>(k) / 3.0f;
        const glm::vec3 u(size * std::cos(a), 0.0f, -size * std::sin(a));
        addTwoSidedQuad(m, glm::vec3(0, base, 0) - u * 0.5f, u, {0, size, 0}, size);
    }
    // A fourth, level card a little above the middle closes the crown when it is seen from above
    // or below. In all there are 8 quads, each showing the texture exactly once because the tile
    // equals the card size.
    const float h = base + size * 0.55f;
    addTwoSidedQuad(m, {-size * 0.5f, h, size * 0.5f}, {size, 0, 0}, {0, 0, -size}, size);
    return m;
}

// Deterministic pseudo-random numbers for the layout.
class Random {
public:
    explicit Random(uint32_t seed) : state_(seed) {}
    // A linear congruential step whose modulus of 2^32 comes from unsigned wrap-around. The result
    // lies in [0, 1): the largest possible value is 16777215 / 16777216.
    float next() {
        state_ = state_ * 1664525u + 1013904223u;
        // The low 8 bits are dropped because they repeat after short periods in such a generator.
        // The 24 bits that stay fit a float exactly.
        return static_cast<float>(state_ >> 8) / 16777216.0f;
    }
    float range(float lo, float hi) { return lo + (hi - lo) * next(); }

private:
    uint32_t state_;
};

// Rotation for a camera at `from` that looks at `to`. The two points must differ and the direction
// must not be vertical, or one of the normalisations divides by zero.
glm::quat lookRotation(glm::vec3 from, glm::vec3 to) {
    const glm::vec3 forward = glm::normalize(to - from);
    const glm::vec3 right = glm::normalize(glm::cross(forward, glm::vec3(0, 1, 0)));
    // right and forward are already unit length and perpendicular, so this product needs no
    // normalising.
    const glm::vec3 up = glm::cross(right, forward);
    // The camera looks down its local -z with +y up.
    return glm::normalize(glm::quat_cast(glm::mat3(right, up, -forward)));
}

// Point on the smooth curve through p, where s counts in points: s = 2.5 is halfway between p[2]
// and p[3]. Needs at least two points; s outside the range is held at the ends.
glm::vec3 catmullRom(const std::vector<glm::vec3>& p, float s) {
    const int count = static_cast<int>(p.size());
    s = std::clamp(s, 0.0f, static_cast<float>(count - 1));
    // The segment index stops at count - 2 so that p[i + 1] exists. With 8 points, s = 7 gives i =
    // 6 and t = 1, which is exactly the last point.
    const int i = std::min(static_cast<int>(s), count - 2);
    const float t = s - static_cast<float>(i);
    // At either end there is no outer neighbour, so the end point itself stands in for it.
    const glm::vec3 p0 = p[std::max(i - 1, 0)], p1 = p[i], p2 = p[i + 1], p3 = p[std::min(i + 2, count - 1)];
    return 0.5f * ((2.0f * p1) + (-p0 + p2) * t + (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * t * t +
                   (-p0 + 3.0f * p1 - 3.0f * p2 + p3) * t * t * t);
}

// Both angles are full angles in radians, and aspect is width over height. A horizontal 1.05 at
// 16:9 gives about 0.63, because the tangents of the half angles scale with the aspect and not the
// angles themselves.
float verticalFov(float horizontalFov, float aspect) {
    return 2.0f * std::atan(std::tan(horizontalFov * 0.5f) / aspect);
}

// One shader to compile. The key, not the file name, identifies the result in shaderIndex_, so one
// file can appear several times with different defines.
struct ShaderSource {
    const char* key;
    const char* file;
    // The tables below use 1 for vertex, 2 for fragment and 4 for compute shaders.
    uint32_t stage;
    const char* define; // "" for none
};

// Compiled for every pipeline. The clustered effects and the debug drawing take mesh.vert and
// depth.vert from here instead of listing them again.
const ShaderSource kShaderSources[] = {
    {"mesh.vert", "mesh.vert", 1, ""},
    {"opaque_lit.frag", "opaque_lit.frag", 2, ""},
    {"opaque_lit_srgb.frag", "opaque_lit.frag", 2, "#define EXPLICIT_SRGB 1"},
    {"transparent_lit.frag", "transparent_lit.frag", 2, ""},
    {"foliage.frag", "transparent_lit.frag", 2, "#define ALPHA_TEST 1"},
    {"depth.vert", "depth.vert", 1, ""},
    {"depth_foliage.vert", "depth_foliage.vert", 1, ""},
    {"depth_foliage.frag", "depth_foliage.frag", 2, ""},
    {"sky.vert", "sky.vert", 1, ""},
    {"sky.frag", "sky.frag", 2, ""},
};

// vertex and fragment are keys of shaderIndex_, not file names; the lookups use at(), which throws
// on a key that no shader was stored under.
struct EffectSource {
    const char* name;
    const char* vertex;
    const char* fragment; // "" for a vertex-only effect
    uint32_t layout;
};

const EffectSource kEffectSources[] = {
    {"opaqueLitDefault", "mesh.vert", "opaque_lit.frag", kLayoutStandard},
    {"opaqueLitExplicitSRGB", "mesh.vert", "opaque_lit_srgb.frag", kLayoutStandard},
    {"transparentLit", "mesh.vert", "transparent_lit.frag", kLayoutStandard},
    {"foliageAlphaTested", "mesh.vert", "foliage.frag", kLayoutStandard},
    {"zPrePass", "depth.vert", "", kLayoutPosition},
    {"zPrePassFoliage", "depth_foliage.vert", "depth_foliage.frag", kLayoutPositionUv},
    {"shadowCaster", "depth.vert", "", kLayoutPosition},
    {"shadowCasterFoliage", "depth_foliage.vert", "depth_foliage.frag", kLayoutPositionUv},
    {"environmentDefault", "sky.vert", "sky.frag", kLayoutPosition},
};

// The medium file's lit effects and the light culler's compute module.
const ShaderSource kClusteredShaderSources[] = {
    {"opaque_clustered.frag", "opaque_clustered.frag", 2, ""},
    {"transparent_clustered.frag", "transparent_clustered.frag", 2, ""},
    {"foliage_clustered.frag", "transparent_clustered.frag", 2, "#define ALPHA_TEST 1"},
    {"clustered_light_cull_ubo.comp", "clustered_light_cull.comp", 4, "#define CULL_DATA_UNIFORM_BUFFER 1"},
};

// mesh.vert comes from kShaderSources, so compileShaders must have run before these effects are
// built.
const EffectSource kClusteredEffectSources[] = {
    {"opaqueLitClustered", "mesh.vert", "opaque_clustered.frag", kLayoutStandard},
    {"transparentLitClustered", "mesh.vert", "transparent_clustered.frag", kLayoutStandard},
    {"foliageLitClustered", "mesh.vert", "foliage_clustered.frag", kLayoutStandard},
};

// One node per scene carries this name: the sculpture in the simple and medium files, a moving
// point in the high-end one.
constexpr char kFocusNodeName[] = "MainCamera_v2_Focus";

constexpr char kLightCullingEffect[] = "ClusteredLightCullingComputeUboBounds";

// The high-end file's lit effects (the light array in a storage buffer; the opaque pass's three targets)
// and the storage-buffer light culler.
const ShaderSource kHighEndShaderSources[] = {
    {"opaque_clustered_storage.frag", "opaque_clustered.frag", 2,
     "#define LIGHT_ARRAY_STORAGE_BUFFER 1\n#define GBUFFER_OUTPUTS 1"},
    {"foliage_clustered_storage.frag", "transparent_clustered.frag", 2,
     "#define LIGHT_ARRAY_STORAGE_BUFFER 1\n#define GBUFFER_OUTPUTS 1\n#define ALPHA_TEST 1"},
    {"transparent_clustered_storage.frag", "transparent_clustered.frag", 2, "#define LIGHT_ARRAY_STORAGE_BUFFER 1"},
    {"translucent_clustered_storage.frag", "translucent_clustered.frag", 2, "#define LIGHT_ARRAY_STORAGE_BUFFER 1"},
    {"clustered_light_cull_storage.comp", "clustered_light_cull.comp", 4, ""},
};

const EffectSource kHighEndEffectSources[] = {
    {"opaqueLitClusteredStorage", "mesh.vert", "opaque_clustered_storage.frag", kLayoutStandard},
    {"foliageLitClusteredStorage", "mesh.vert", "foliage_clustered_storage.frag", kLayoutStandard},
    {"transparentLitClusteredStorage", "mesh.vert", "transparent_clustered_storage.frag", kLayoutStandard},
    {"translucentLitClusteredStorage", "mesh.vert", "translucent_clustered_storage.frag", kLayoutStandard},
};

constexpr char kStorageLightCullingEffect[] = "ClusteredLightCullingComputeStorageBounds";

// The translucent routine's blurs are the bloom's separable 15x15 blurs under the names it looks up.
const std::pair<const char*, const char*> kSceneChainBlurs[] = {
    {"gaussianBlurVertical15x15", "gaussianBlurVertical"},
    {"gaussianBlurHorizontal15x15", "gaussianBlurHorizontal"},
};

struct Surface {
    SurfaceRecipe recipe;
    // Kept in surfaceTile_ and divided into the mesh's edge lengths, so the texture scale is baked
    // into the vertices and not stored in the material.
    float tile; // metres per texture repeat
};

// Linear colours.
std::vector<Surface> surfaces() {
    using P = SurfacePattern;
    // The fields follow SurfaceRecipe: name, pattern, two colours, roughness, metalness, opacity
    // and seed, then the tile size. The name becomes the material's key and the prefix of its
    // texture names. Only glass (0.3) and frostedPanel (0.65) have an opacity below 1.
    return {
        {{"brick", P::Brick, {0.35f, 0.11f, 0.06f}, {0.5f, 0.48f, 0.44f}, 0.85f, 0.0f, 1.0f, 11}, 4.0f},
        {{"concrete", P::Concrete, {0.4f, 0.39f, 0.37f}, {0.3f, 0.3f, 0.29f}, 0.9f, 0.0f, 1.0f, 12}, 4.0f},
        {{"asphalt", P::Asphalt, {0.05f, 0.05f, 0.055f}, {0.3f, 0.3f, 0.3f}, 0.8f, 0.0f, 1.0f, 13}, 8.0f},
        {{"paving", P::Paving, {0.3f, 0.28f, 0.25f}, {0.12f, 0.12f, 0.11f}, 0.75f, 0.0f, 1.0f, 14}, 4.0f},
        {{"paintedMetal", P::PaintedMetal, {0.1f, 0.2f, 0.35f}, {0.6f, 0.6f, 0.6f}, 0.45f, 0.0f, 1.0f, 15},
         2.0f},
        {{"steel", P::BareMetal, {0.55f, 0.56f, 0.58f}, {0.3f, 0.3f, 0.3f}, 0.35f, 1.0f, 1.0f, 16}, 2.0f},
        {{"wood", P::Wood, {0.3f, 0.17f, 0.08f}, {0.18f, 0.09f, 0.04f}, 0.7f, 0.0f, 1.0f, 17}, 2.0f},
        {{"bark", P::Bark, {0.12f, 0.08f, 0.05f}, {0.25f, 0.2f, 0.15f}, 0.9f, 0.0f, 1.0f, 18}, 2.0f},
        {{"roof", P::RoofTiles, {0.15f, 0.07f, 0.05f}, {0.05f, 0.05f, 0.05f}, 0.7f, 0.0f, 1.0f, 19}, 6.0f},
        {{"bronze", P::BareMetal, {0.5f, 0.3f, 0.12f}, {0.2f, 0.25f, 0.15f}, 0.3f, 1.0f, 1.0f, 20}, 2.0f},
        {{"carPaint", P::PaintedMetal, {0.5f, 0.03f, 0.02f}, {0.7f, 0.7f, 0.7f}, 0.3f, 0.3f, 1.0f, 21}, 4.0f},
        {{"lampGlow", P::Concrete, {1.0f, 0.8f, 0.45f}, {1.0f, 0.9f, 0.6f}, 0.5f, 0.0f, 1.0f, 22}, 1.0f},
        {{"glass", P::Glass, {0.3f, 0.42f, 0.45f}, {0.1f, 0.1f, 0.1f}, 0.05f, 0.0f, 0.3f, 23}, 3.0f},
        {{"frostedPanel", P::Frosted, {0.75f, 0.8f, 0.85f}, {0.2f, 0.2f, 0.2f}, 0.35f, 0.0f, 0.65f, 24},
         3.0f},
        {{"leaves", P::Leaves, {0.05f, 0.18f, 0.03f}, {0.15f, 0.3f, 0.05f}, 0.8f, 0.0f, 1.0f, 25}, 1.0f},
    };
}

// Fills one scene in a single call of build(). It keeps references to the options, the scene and
// the report, so all three must outlive it, and its maps hold indices that belong to that scene
// only.
class Builder {
public:
    Builder(const SceneBuildOptions& options, mw::QarScene& scene, SceneReport& report)
        : options_(options), scene_(scene), report_(report) {}

    bool build(std::string& error);

private:
    uint32_t name(const std::string& text) { return mw::qarAddName(scene_, text); }

    bool medium() const { return options_.pipeline == ScenePipeline::Medium; }
    bool highEnd() const { return options_.pipeline == ScenePipeline::HighEnd; }
    // The medium and high-end files light through the light tiles and carry the post-processing effects.
    bool clustered() const { return medium() || highEnd(); }
    bool compileShaders(std::string& error);
    bool addShaders(const ShaderSource* first, const ShaderSource* last, std::string& error);
    bool addEffects(std::string& error);
    bool addClusteredEffects(std::span<const ShaderSource> shaders, std::span<const EffectSource> effects,
                             const char* cullerEffect, const char* cullerShader, std::string& error);
    bool addMediumEffects(std::string& error);
    bool addHighEndEffects(std::string& error);
    bool addPostAndInterfaceEffects(std::string& error);
    bool addDebugTextEffect(std::string& error);
    void addVertexLayouts();
    void addSamplers();
    uint32_t addTexture(const std::string& texName, uint32_t format, std::vector<std::vector<uint8_t>> levels,
                        uint32_t size);
    uint32_t encodeColour(const std::string& texName, const Rgba8Image& image, MipFilter filter, bool srgb);
    uint32_t encodeSingle(const std::string& texName, const R8Image& image);
    void addSurfaces();
    void addSky();
    void addPostTextures();
    uint32_t addMaterial(const std::string& matName, uint32_t effect, uint32_t setIndex,
                         const std::vector<std::vector<uint32_t>>& words, const std::string& renderType);
    uint32_t mesh(const std::string& key, const MeshData& data);
    uint32_t addNode(const std::string& nodeName, glm::vec3 position, uint32_t meshIndex = mw::kQarNoIndex,
                     std::vector<uint32_t> materials = {}, glm::quat rotation = glm::quat(1, 0, 0, 0),
                     glm::vec3 scale = glm::vec3(1.0f));
    uint32_t addLight(const std::string& lightName, uint32_t type, glm::vec3 position, glm::vec3 color,
                      float radius, glm::vec3 direction, float innerCos = 0.0f, float outerCos = 0.0f);
    void addCity();
    void addCameras();
    void finish();

    const SceneBuildOptions& options_;
    mw::QarScene& scene_;
    SceneReport& report_;
    // Filled by addShaders under ShaderSource::key; all the effect tables look their stages up
    // here.
    std::map<std::string, uint32_t> shaderIndex_;
    // Holds only the effects of kEffectSources and of the clustered tables, the ones that
    // materials may need. Post-processing, interface and text effects are not entered.
    std::map<std::string, uint32_t> effectIndex_;
    std::map<std::string, uint32_t> materialIndex_; // visual material of each surface
    std::map<std::string, float> surfaceTile_;
    // Meshes already built, by the caller's key, so that repeated objects share one mesh.
    std::map<std::string, uint32_t> meshIndex_;
    // Nodes in order of creation; finish() makes them the children of the root.
    std::vector<uint32_t> topLevel_;
    std::string encodeError_; // the first texture that could not be encoded
    // Unit vector towards the sun, roughly 13 degrees above the horizon. The sky is drawn with it
    // and the directional light shines along its negative, so the light agrees with the visible
    // sun.
    glm::vec3 sunTowards_ = glm::normalize(glm::vec3(-0.8f, 0.22f, -0.55f));
};

// Compiles the half-open range [first, last) and stops at the first failure. What was appended
// before stays in the scene, which the caller gives up as a whole.
bool Builder::addShaders(const ShaderSource* first, const ShaderSource* last, std::string& error) {
    for (const ShaderSource* s = first; s != last; ++s) {
        uint32_t index = 0;
        if (!appendShader(scene_, s->key, options_.shaderDirectory + "/" + s->file, s->stage, s->define, index,
                          error)) {
            return false;
        }
        shaderIndex_[s->key] = index;
    }
    return true;
}

bool Builder::compileShaders(std::string& error) {
    return addShaders(std::begin(kShaderSources), std::end(kShaderSources), error);
}

// The lit effects of a clustered file, its light culler, the post-processing and the interface effects.
bool Builder::addClusteredEffects(std::span<const ShaderSource> shaders, std::span<const EffectSource> effects,
                                  const char* cullerEffect, const char* cullerShader, std::string& error) {
    // Remembered before anything is appended, so that the check below covers just the effects
    // added here; addEffects has checked the earlier ones.
    const size_t first = scene_.materialDescriptors.size();
    if (!addShaders(shaders.data(), shaders.data() + shaders.size(), error)) {
        return false;
    }
    for (const EffectSource& e : effects) {
        uint32_t index = 0;
        const bool reflected = appendEffect(scene_, e.name, shaderIndex_.at(e.vertex),
                                            shaderIndex_.at(e.fragment), e.layout, index, error);
        effectIndex_[e.name] = index;
        if (!reflected) {
            return false;
        }
    }
    // The culler's index is not kept, because no material is made from this effect.
    uint32_t culler = 0;
    // The chain stops at the first failure and leaves that step's error text. The check comes
    // before the post-processing effects are added, so it covers the lit effects and the culler.
    return appendComputeEffect(scene_, cullerEffect, shaderIndex_.at(cullerShader), culler, error) &&
           checkEffectsFrom(scene_, first, error) && addPostAndInterfaceEffects(error);
}

bool Builder::addMediumEffects(std::string& error) {
    return addClusteredEffects(kClusteredShaderSources, kClusteredEffectSources, kLightCullingEffect,
                               "clustered_light_cull_ubo.comp", error);
}

// The clustered effects must come first: the blur effects that the loop below copies are looked up
// among the descriptors they leave behind.
bool Builder::addHighEndEffects(std::string& error) {
    if (!addClusteredEffects(kHighEndShaderSources, kHighEndEffectSources, kStorageLightCullingEffect,
                             "clustered_light_cull_storage.comp", error)) {
        return false;
    }
    const size_t blurs = scene_.materialDescriptors.size();
    for (const auto& chainBlur : kSceneChainBlurs) {
        // Named members, not a structured binding: clang 14 cannot capture a binding in the lambda.
        const auto& name = chainBlur.first;
        const auto& bloomBlur = chainBlur.second;
        // Searched again for each pair, since appending a descriptor can move the vector's
        // elements and end an iterator into it.
        const auto bloom = std::find_if(
            scene_.materialDescriptors.begin(), scene_.materialDescriptors.end(),
            [&](const mw::QarMaterialDescriptor& d) { return scene_.name(d.head.nameIndex) == bloomBlur; });
        // Both stages are needed, because stages[0] and stages[1] are read just below as the
        // vertex and the fragment shader.
        if (bloom == scene_.materialDescriptors.end() || bloom->stages.size() != 2) {
            error = std::string("no effect \"") + bloomBlur + "\" to draw the scene chain's blur with";
            return false;
        }
        uint32_t index = 0;
        // The new effect reuses the bloom effect's compiled shaders and vertex layout, so nothing
        // is compiled twice and only the name differs.
        if (!appendEffect(scene_, name, bloom->stages[0].shaderIndex, bloom->stages[1].shaderIndex,
                          bloom->head.vertexLayoutIndex, index, error)) {
            return false;
        }
    }
    return checkEffectsFrom(scene_, blurs, error);
}

// The post-processing effects and the debug interface's (its windows and its debug drawing), which the
// medium and high-end pipelines draw.
bool Builder::addPostAndInterfaceEffects(std::string& error) {
    if (!appendColorPostEffects(scene_, options_.shaderDirectory, error) ||
        !appendImageSpacePostEffects(scene_, options_.shaderDirectory, error)) {
        return false;
    }
    const ShaderSource interface[] = {{"imgui_ui.vert", "imgui_ui.vert", 1, ""},
                                      {"imgui_ui.frag", "imgui_ui.frag", 2, ""},
                                      {"simple_primitive_unlit.frag", "simple_primitive_unlit.frag", 2, ""}};
    if (!addShaders(std::begin(interface), std::end(interface), error)) {
        return false;
    }
    // The interface's 20-byte vertex: position and texture coordinate (RG32F each), the packed colour
    // word (R32 sint).
    mw::QarVertexLayout layout;
    layout.formats = {MW_FORMAT_RG32_FLOAT, MW_FORMAT_RG32_FLOAT, MW_FORMAT_R32_SINT};
    scene_.vertexLayouts.push_back(layout);
    // Taken from the size after the push and not from a constant, so it stays right however many
    // layouts were added before.
    const uint32_t layoutIndex = static_cast<uint32_t>(scene_.vertexLayouts.size() - 1);
    const size_t first = scene_.materialDescriptors.size();
    uint32_t index = 0;
    // The debug drawing's shapes (the light editor's marker): positions only, through the depth passes'
    // vertex shader, in one colour each.
    return appendEffect(scene_, "imguiUIShader", shaderIndex_.at("imgui_ui.vert"), shaderIndex_.at("imgui_ui.frag"),
                        layoutIndex, index, error) &&
           appendEffect(scene_, "simplePrimitiveUnlit", shaderIndex_.at("depth.vert"),
                        shaderIndex_.at("simple_primitive_unlit.frag"), kLayoutPosition, index, error) &&
           checkEffectsFrom(scene_, first, error);
}

// The on-screen debug text's effect, after every other effect of the file so that none of theirs moves.
// Its vertex: position and colour (the colour as the first texture coordinate), RGB32F each.
bool Builder::addDebugTextEffect(std::string& error) {
    const ShaderSource text[] = {{"debug_text.vert", "debug_text.vert", 1, ""},
                                 {"debug_text.frag", "debug_text.frag", 2, ""}};
    if (!addShaders(std::begin(text), std::end(text), error)) {
        return false;
    }
    mw::QarVertexLayout layout;
    layout.formats = {MW_FORMAT_RGB32_FLOAT, MW_FORMAT_RGB32_FLOAT};
    // Appended at the end, so the layout indices already stored in other effects stay valid.
    scene_.vertexLayouts.push_back(layout);
    const size_t first = scene_.materialDescriptors.size();
    uint32_t index = 0;
    return appendEffect(scene_, "debugUIShader", shaderIndex_.at("debug_text.vert"),
                        shaderIndex_.at("debug_text.frag"),
                        static_cast<uint32_t>(scene_.vertexLayouts.size() - 1), index, error) &&
           checkEffectsFrom(scene_, first, error);
}

// Must run while vertexLayouts is still empty, which build() ensures by calling it first on a
// freshly reset scene. The strides are 48, 12 and 20 bytes, in the order of the kLayout constants.
void Builder::addVertexLayouts() {
    const std::vector<std::vector<uint32_t>> layouts = {
        {MW_FORMAT_RGB32_FLOAT, MW_FORMAT_RG32_FLOAT, MW_FORMAT_RGB32_FLOAT, MW_FORMAT_RGBA32_FLOAT},
        {MW_FORMAT_RGB32_FLOAT},
        {MW_FORMAT_RGB32_FLOAT, MW_FORMAT_RG32_FLOAT},
    };
    for (const auto& formats : layouts) {
        mw::QarVertexLayout layout;
        layout.formats = formats;
        scene_.vertexLayouts.push_back(layout);
    }
}

bool Builder::addEffects(std::string& error) {
    for (const EffectSource& e : kEffectSources) {
        // An empty name means the effect has no fragment stage and writes depth only; the missing
        // index tells appendEffect so.
        const uint32_t fragment = e.fragment[0] != '\0' ? shaderIndex_.at(e.fragment) : mw::kQarNoIndex;
        uint32_t index = 0;
        const bool reflected =
            appendEffect(scene_, e.name, shaderIndex_.at(e.vertex), fragment, e.layout, index, error);
        effectIndex_[e.name] = index;
        if (!reflected) {
            return false;
        }
    }
    // Every effect against the layout its routine writes.
    return checkEffectsFrom(scene_, 0, error);
}

void Builder::addSamplers() {
    mw::SamplerBlock repeat;
    repeat.mipMode = 2;
    repeat.minFilter = repeat.magFilter = 1;
    repeat.addressU = repeat.addressV = repeat.addressW = 0;
    repeat.maxAnisotropy = 1.0f;
    // Far enough for the chains here, which stop at a side of 4: a 4096 texture has levels 0 to
    // 10.
    repeat.maxLod = 16.0f;
    scene_.samplers.push_back(repeat);
    // Copied from the repeating sampler, so the two differ in their address modes alone.
    mw::SamplerBlock clamp = repeat;
    clamp.addressU = clamp.addressV = clamp.addressW = 2;
    scene_.samplers.push_back(clamp);
}

// Adds a square 2D texture with one layer and returns its index. The levels must come largest
// first, and size is the side of level 0.
uint32_t Builder::addTexture(const std::string& texName, uint32_t format,
                             std::vector<std::vector<uint8_t>> levels, uint32_t size) {
    mw::QarTexture texture;
    texture.header.format = format;
    texture.header.type = 2;
    texture.header.width = texture.header.height = size;
    texture.header.depth = 1;
    texture.header.layerCount = 1;
    texture.header.nameIndex = name(texName);
    texture.levels = std::move(levels);
    scene_.textures.push_back(std::move(texture));
    return static_cast<uint32_t>(scene_.textures.size() - 1);
}

// Compresses an image with its mip chain and adds it as a texture. filter and srgb describe the
// same content and are passed as a pair, Srgb with true for colour and Normal with false for
// normals. After a failure it returns 0, which is also a real index, so the failure shows only in
// encodeError_, which build() tests before it goes on.
uint32_t Builder::encodeColour(const std::string& texName, const Rgba8Image& image, MipFilter filter,
                               bool srgb) {
    const TextureKind kind = srgb ? TextureKind::Albedo : TextureKind::Normal;
    EncodedTexture encoded;
    // The chain ends at a side of 4, the size of one block of the block-compressed formats.
    if (!encodeTexture(options_.compression, kind, makeMipChain(image, filter, 4), encoded, encodeError_)) {
        return 0;
    }
    if (options_.keepSourceImages) {
        report_.colourSources[texName] = image;
    }
    report_.textures.push_back({texName, encoded.format, encoded.psnr});
    return addTexture(texName, encoded.format, std::move(encoded.levels), image.width);
}

// The single-channel counterpart of encodeColour, for roughness and leaf coverage, with the same
// handling of failures.
uint32_t Builder::encodeSingle(const std::string& texName, const R8Image& image) {
    EncodedTexture encoded;
    if (!encodeTexture(options_.compression, makeMipChain(image, 4), encoded, encodeError_)) {
        return 0;
    }
    if (options_.keepSourceImages) {
        report_.singleSources[texName] = image;
    }
    // The trailing true sets these entries apart from those of encodeColour.
    report_.textures.push_back({texName, encoded.format, encoded.psnr, true});
    return addTexture(texName, encoded.format, std::move(encoded.levels), image.width);
}

uint32_t Builder::addMaterial(const std::string& matName, uint32_t effect, uint32_t setIndex,
                              const std::vector<std::vector<uint32_t>>& words,
                              const std::string& renderType) {
    // One resource binding per binding of the material's set, in the effect's binding order.
    const mw::QarMaterialDescriptor& descriptor = scene_.materialDescriptors[effect];
    mw::QarMaterial material;
    material.head.descriptorIndex = effect;
    material.head.setIndex = setIndex;
    material.head.nameIndex = name(matName);
    // next counts only the bindings of the wanted set, while position counts all of them. If an
    // effect's bindings lie in sets 0, 0, 2, 2, 2, a material of set 2 uses positions 2, 3 and 4
    // with words 0, 1 and 2.
    size_t next = 0;
    for (uint32_t position = 0; position < descriptor.bindings.size(); ++position) {
        if (descriptor.bindings[position].block.setIndex != setIndex) {
            continue;
        }
        mw::QarUniformData data;
        data.head.descriptorIndex = effect;
        data.head.bindingIndex = position;
        // at() throws when the caller passes fewer word lists than the set has bindings; surplus
        // lists would be ignored without notice.
        data.words = words.at(next++);
        // Read before the push, when the size equals the index the new entry is about to get.
        material.uniformDataIndices.push_back(static_cast<uint32_t>(scene_.uniformData.size()));
        scene_.uniformData.push_back(std::move(data));
    }
    const uint32_t index = static_cast<uint32_t>(scene_.materials.size());
    scene_.materials.push_back(std::move(material));
    // Ties the material to the render type whose routine draws it. A surface that two routines
    // draw therefore needs two materials, as the leaves do in the simple pipeline.
    mw::MaterialExtraDataBlock extra;
    extra.renderTypeNameIndex = name(renderType);
    extra.materialIndex = index;
    scene_.materialExtras.push_back(extra);
    return index;
}

// The textures the colour grading and vignette routines look up by name: the identity grading volume of
// the engine's data file and a soft radial falloff (red: the kept fraction of the image).
void Builder::addPostTextures() {
    // A volume, so depth equals width and height and there is a single level.
    mw::QarTexture gradient;
    gradient.header.format = MW_FORMAT_RGBA8_UNORM;
    gradient.header.type = 4;
    gradient.header.width = gradient.header.height = gradient.header.depth = c_colorGradientExtent;
    gradient.header.layerCount = 1;
    gradient.header.nameIndex = name("colorGradient");
    gradient.levels.push_back(buildColorGradientData());
    scene_.textures.push_back(std::move(gradient));

    constexpr uint32_t kVignetteSize = 64;
    std::vector<uint8_t> texels;
    texels.reserve(kVignetteSize * kVignetteSize * 4);
    for (uint32_t y = 0; y < kVignetteSize; ++y) {
        for (uint32_t x = 0; x < kVignetteSize; ++x) {
            // Texel centres mapped to -1..1: column 0 gives 0.5 / 64 * 2 - 1 = -0.984 and column
            // 63 gives 0.984, so the falloff is symmetric.
            const glm::vec2 p = (glm::vec2(float(x), float(y)) + 0.5f) / float(kVignetteSize) * 2.0f - 1.0f;
            // Everything within 0.55 of the centre is kept in full. A corner texel lies at 1.392,
            // where about 1.2 percent is kept, which is stored as 3 of 255.
            const float kept = 1.0f - glm::smoothstep(0.55f, 1.45f, glm::length(p));
            const uint8_t v = uint8_t(std::lround(kept * 255.0f));
            texels.insert(texels.end(), {v, v, v, 255});
        }
    }
    addTexture("vignette", MW_FORMAT_RGBA8_UNORM, {std::move(texels)}, kVignetteSize);
}

// Creates the textures and materials of all surfaces, choosing each effect by pipeline and by
// whether the surface is leaves, glass, frosted or opaque. It needs the effects to exist and must
// run before addCity, which reads materialIndex_ and surfaceTile_.
void Builder::addSurfaces() {
    const uint32_t size = options_.textureSize;
    const char* const opaqueName = highEnd() ? "opaqueLitClusteredStorage"
                                   : medium() ? "opaqueLitClustered"
                                              : "opaqueLitDefault";
    const char* const transparentName = highEnd() ? "transparentLitClusteredStorage"
                                        : medium() ? "transparentLitClustered"
                                                   : "transparentLit";
    const char* const foliageName = highEnd() ? "foliageLitClusteredStorage"
                                    : medium() ? "foliageLitClustered"
                                               : "foliageAlphaTested";
    const uint32_t opaque = effectIndex_.at(opaqueName);
    const uint32_t transparent = effectIndex_.at(transparentName);
    const uint32_t foliage = effectIndex_.at(foliageName);
    for (const Surface& s : surfaces()) {
        const SurfaceImages images = makeSurface(s.recipe, size);
        const std::string& n = s.recipe.name;
        // Stored ahead of the branches that continue early, so leaves and glass have a tile size
        // too.
        surfaceTile_[n] = s.tile;
        if (s.recipe.pattern == SurfacePattern::Leaves) {
            const uint32_t mask = encodeSingle(n + "_mask", images.mask);
            const uint32_t albedo = encodeColour(n + "_albedo", images.albedo, MipFilter::Srgb, true);
            // Binding order of the foliage effect: coverage first, then colour.
            const std::vector<std::vector<uint32_t>> words = {{mask, kSamplerRepeat},
                                                              {albedo, kSamplerRepeat}};
            // FOLIAGE gives the depth passes their alpha-tested materials; the simple pipeline draws the
            // crowns with the same effect through its transparent routine, the high-end one through its
            // opaque routine only. The medium pipeline draws no FOLIAGE set: its crowns are blended only.
            if (!medium()) {
                materialIndex_[n] = addMaterial(n, foliage, 2, words, "FOLIAGE");
            }
            if (!highEnd()) {
                // The same effect and textures under a second key. addCity must pick its keys by
                // the same split, since at() throws on the material a pipeline does not have.
                materialIndex_[n + "Blended"] = addMaterial(n + "Blended", foliage, 2, words, "TRANSPARENT");
            }
            continue;
        }
        // The leaves branch has already gone on to the next surface, so from here on there is a
        // normal and a roughness image but no mask. The three word lists below follow the binding
        // order of the lit effects.
        const uint32_t albedo = encodeColour(n + "_albedo", images.albedo, MipFilter::Srgb, true);
        const uint32_t normal = encodeColour(n + "_normal", images.normal, MipFilter::Normal, false);
        const uint32_t rough = encodeSingle(n + "_roughness", images.roughness);
        const std::vector<std::vector<uint32_t>> words = {
            {albedo, kSamplerRepeat}, {normal, kSamplerRepeat}, {rough, kSamplerRepeat}};
        const bool glass = s.recipe.pattern == SurfacePattern::Glass;
        const bool blended = glass || s.recipe.pattern == SurfacePattern::Frosted;
        // Only clear glass takes this path; the frosted panel stays with the transparent effect in
        // the high-end file too.
        if (glass && highEnd()) {
            // The high-end pipeline sees the city through its glass: the scene behind, blurred.
            materialIndex_[n] =
                addMaterial(n, effectIndex_.at("translucentLitClusteredStorage"), 2, words, "TRANSLUCENT");
            continue;
        }
        materialIndex_[n] =
            addMaterial(n, blended ? transparent : opaque, 2, words, blended ? "TRANSPARENT" : "OPAQUE");
    }
}

// Encodes the six faces separately and joins them into one cubemap, followed by the sky's
// material. It needs environmentDefault in effectIndex_.
void Builder::addSky() {
    const uint32_t size = options_.skyFaceSize;
    const auto faces = makeSkyFaces(size, {sunTowards_.x, sunTowards_.y, sunTowards_.z});
    std::array<std::vector<Rgba8Image>, 6> chains;
    for (int f = 0; f < 6; ++f) {
        chains[f] = makeMipChain(faces[f], MipFilter::Srgb, 4);
    }
    std::array<EncodedTexture, 6> encoded;
    double worst = 99.0;
    for (int f = 0; f < 6; ++f) {
        if (!encodeTexture(options_.compression, TextureKind::Sky, chains[f], encoded[f], encodeError_)) {
            // Leaves without a cubemap or a sky material; encodeError_ makes build() stop soon
            // after.
            return;
        }
        // The report keeps the lowest quality of the six, so one bad face is not hidden by an
        // average.
        worst = std::min(worst, encoded[f].psnr);
        if (options_.keepSourceImages) {
            report_.colourSources["duskSky/" + std::to_string(f)] = faces[f];
        }
    }
    mw::QarTexture cube;
    // All faces were encoded with the same settings and kind, so the first one's format stands for
    // all.
    cube.header.format = encoded[0].format;
    cube.header.type = mw::TextureBlockHeader::kTypeCube;
    cube.header.width = cube.header.height = size;
    cube.header.depth = 1;
    cube.header.layerCount = 6;
    cube.header.nameIndex = name("duskSky");
    // Levels in order of size, the six faces of each in turn.
    for (size_t m = 0; m < chains[0].size(); ++m) {
        for (int f = 0; f < 6; ++f) {
            cube.levels.push_back(std::move(encoded[f].levels[m]));
        }
    }
    report_.textures.push_back({"duskSky (worst face)", cube.header.format, worst});
    scene_.cubemaps.push_back(std::move(cube));
    // The sky routine's effect takes the cubemap of "sky_material"; its matrix block has no
    // resource of the material.
    addMaterial("sky_material", effectIndex_.at("environmentDefault"), 0, {{}, {0, kSamplerClamp}}, "SKY");
}

// Returns the index of the mesh stored under key, adding it on first use. A known key returns the
// earlier mesh and the new data is ignored, so the key alone decides which shape a node gets.
uint32_t Builder::mesh(const std::string& key, const MeshData& data) {
    const auto found = meshIndex_.find(key);
    if (found != meshIndex_.end()) {
        return found->second;
    }
    mw::QarMesh m;
    m.header.vertexLayoutIndex = kLayoutStandard;
    glm::vec3 lo(1e30f), hi(-1e30f);
    for (const Vertex& v : data.vertices) {
        lo = glm::min(lo, v.position);
        hi = glm::max(hi, v.position);
    }
    const glm::vec3 centre = (lo + hi) * 0.5f;
    float radius = 0.0f;
    for (const Vertex& v : data.vertices) {
        radius = std::max(radius, glm::length(v.position - centre));
    }
    // The sphere is centred on the bounding box and reaches the farthest vertex. The small margin,
    // 0.1 percent plus 0.1 mm, keeps rounding from leaving a vertex outside.
    m.header.boundingSphere = {centre.x, centre.y, centre.z, radius * 1.001f + 1e-4f};
    for (const Vertex& v : data.vertices) {
        const float f[12] = {v.position.x, v.position.y, v.position.z, v.uv.x,      v.uv.y,      v.normal.x,
                             v.normal.y,   v.normal.z,   v.tangent.x,  v.tangent.y, v.tangent.z, v.tangent.w};
        for (float x : f) {
            uint32_t w;
            // Copies the bit pattern; a cast would convert the value. 1.0f becomes the word
            // 0x3F800000.
            std::memcpy(&w, &x, 4);
            m.vertexWords.push_back(w);
        }
    }
    m.indices = data.indices;
    const uint32_t index = static_cast<uint32_t>(scene_.meshes.size());
    scene_.meshes.push_back(std::move(m));
    meshIndex_[key] = index;
    return index;
}

// Adds a node, notes it for the root and returns its index. Lights, cameras and the focus point
// use it without mesh or materials, as plain positions.
uint32_t Builder::addNode(const std::string& nodeName, glm::vec3 position, uint32_t meshIndex,
                          std::vector<uint32_t> materials, glm::quat rotation, glm::vec3 scale) {
    mw::QarNode node;
    node.block.position = {position.x, position.y, position.z};
    node.block.scale = {scale.x, scale.y, scale.z};
    // Stored as x, y, z, w, whereas the glm::quat constructor takes w first; the default quat(1,
    // 0, 0, 0) is the identity.
    node.block.rotation = {rotation.x, rotation.y, rotation.z, rotation.w};
    node.block.nameIndex = name(nodeName);
    // A mesh without a material is not kept, so a drawn node has both.
    node.meshIndex = materials.empty() ? mw::kQarNoIndex : meshIndex;
    node.materialIndices = std::move(materials);
    if (!node.materialIndices.empty()) {
        // Counts nodes and not materials: a tree crown with two materials is one render object.
        ++report_.renderObjects;
    }
    const uint32_t index = static_cast<uint32_t>(scene_.nodes.size());
    scene_.nodes.push_back(std::move(node));
    topLevel_.push_back(index);
    return index;
}

// The light has no position of its own; it sits where its node is. The two cosines are given for
// spot lights and stay 0 for the others.
uint32_t Builder::addLight(const std::string& lightName, uint32_t type, glm::vec3 position, glm::vec3 color,
                           float radius, glm::vec3 direction, float innerCos, float outerCos) {
    const uint32_t node = addNode(lightName, position);
    mw::LightBlock light;
    light.type = type;
    light.nodeIndex = node;
    light.color = {color.x, color.y, color.z};
    light.radius = radius;
    light.direction = {direction.x, direction.y, direction.z};
    // Cosines, not angles, so the narrower inner cone has the larger value: 25 degrees gives 0.906
    // and 40 degrees gives 0.766.
    light.spotFalloff = {innerCos, outerCos};
    scene_.lights.push_back(light);
    (type == mw::LightBlock::kDirectional ? report_.directionalLights
     : type == mw::LightBlock::kPoint     ? report_.pointLights
                                          : report_.spotLights)++;
    return node;
}

// Formats into the caller's buffer and returns it, so the text lasts until the next call on the
// same buffer; addNode and addLight take it as a std::string. A format with one placeholder simply
// ignores b, and text that is too long is cut.
char* label(char* buffer, size_t size, const char* format, int a, int b = 0) {
    std::snprintf(buffer, size, format, a, b);
    return buffer;
}

// Places every object of the scene. All positions are in metres with y up, and the names and
// meshes are made on the fly through label() and mesh().
void Builder::addCity() {
    char buf[96];
    const auto mat = [&](const char* n) { return std::vector<uint32_t>{materialIndex_.at(n)}; };
    const auto tile = [&](const char* n) { return surfaceTile_.at(n); };
    // The layout depends on the order of the draws: one draw more or less changes everything after
    // it. No call takes two draws among its arguments, because C++ leaves open which would be
    // evaluated first.
    Random rng(20261221u);

    addLight("Sun", mw::LightBlock::kDirectional, {0, 120, 0}, {2.2f, 1.3f, 0.75f}, 1000.0f, -sunTowards_);

    // Streets cross at the origin: the main street runs along x, the cross street along z, 12 m wide.
    const float extent = 72.0f;
    // The ground reaches 40 m past the blocks on each side, 224 m in all, which makes 28 repeats
    // of the 8 m asphalt tile.
    addNode("Ground", {0, 0, 0},
            mesh("ground",
                 [&] {
                     MeshData m;
                     addQuad(m, {-extent - 40, 0, extent + 40}, {2 * (extent + 40), 0, 0},
                             {0, 0, -2 * (extent + 40)}, tile("asphalt"));
                     return m;
                 }()),
            mat("asphalt"));

    // Four raised blocks (pavement); the +x +z block is a small park.
    const float kerb = 0.15f;
    for (int q = 0; q < 4; ++q) {
        // Bit 0 of q chooses the side in x and bit 1 the side in z, so q = 3 is the park.
        const float sx = (q & 1) ? 1.0f : -1.0f, sz = (q & 2) ? 1.0f : -1.0f;
        const float side = extent - 6.0f;
        // A block is 66 m wide with its centre at 6 + 33 = 39 m, so it covers 6 to 72 m and leaves
        // the 12 m street free.
        addNode(label(buf, sizeof buf, "Block_%d_Pavement", q),
                {sx * (6.0f + side * 0.5f), 0, sz * (6.0f + side * 0.5f)},
                mesh("pavement", makeBox({side, kerb, side}, tile("paving"))), mat("paving"));
    }

    // Buildings on a 3×3 grid of lots in three blocks, glass along the main street side.
    int buildingId = 0, signId = 0;
    // Stops before q = 3, the park.
    for (int q = 0; q < 3; ++q) {
        const float sx = (q & 1) ? 1.0f : -1.0f, sz = (q & 2) ? 1.0f : -1.0f;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                // Lot centres lie 17, 35 and 53 m from each street's axis. Buildings are at most
                // 15 m wide after rounding, so at least 3 m stay free between neighbours.
                const float cx = sx * (17.0f + 18.0f * i), cz = sz * (17.0f + 18.0f * j);
                const float w = std::round(rng.range(11.0f, 14.5f)), d = std::round(rng.range(11.0f, 14.5f));
                // The upper limit falls with the distance from the main street: 44 m for j = 0, 32
                // m for j = 1 and 20 m for j = 2. Whole metres let buildings of equal size share a
                // mesh.
                const float h = std::round(rng.range(10.0f, 20.0f + 12.0f * static_cast<float>(2 - j)));
                const char* facade = rng.next() < 0.55f ? "brick" : "concrete";
                char key[64];
                // The facade is not part of the key. That works because brick and concrete both
                // repeat every 4 m; with different tile sizes one would be drawn with the other's
                // texture coordinates.
                std::snprintf(key, sizeof key, "building_%gx%gx%g", w, h, d);
                addNode(label(buf, sizeof buf, "Building_%02d", buildingId), {cx, kerb, cz},
                        mesh(key, makeBox({w, h, d}, tile(facade))), mat(facade));
                std::snprintf(key, sizeof key, "roof_%gx%g", w, d);
                addNode(label(buf, sizeof buf, "Building_%02d_Roof", buildingId), {cx, kerb + h, cz},
                        mesh(key, makeBox({w + 0.6f, 0.5f, d + 0.6f}, tile("roof"))), mat("roof"));
                // Window band on the face towards the main street (z = 0).
                const float face = cz - sz * (d * 0.5f + 0.06f);
                std::snprintf(key, sizeof key, "glass_%gx%g", w - 2.0f, h - 5.0f);
                MeshData glass;
                const glm::vec3 u(-sz * (w - 2.0f), 0, 0);
                addQuad(glass, {sz * (w - 2.0f) * 0.5f, 0, 0}, u, {0, h - 5.0f, 0}, tile("glass"));
                addNode(label(buf, sizeof buf, "Building_%02d_Windows", buildingId), {cx, kerb + 3.5f, face},
                        mesh(key, glass), mat("glass"));
                // Shop signs with a spot light on the inner row.
                if (j == 0 && signId < 12) {
                    const glm::vec3 signPos(cx + rng.range(-3.0f, 3.0f), kerb + 3.0f,
                                            cz - sz * (d * 0.5f + 0.3f));
                    addNode(label(buf, sizeof buf, "Sign_%02d", signId), signPos,
                            mesh("sign", makeBox({2.4f, 0.8f, 0.3f}, tile("paintedMetal"))), mat("lampGlow"));
                    // Points down and away from the wall, towards the street, about 31 degrees off
                    // the vertical. The light itself hangs above the sign and a little in front of
                    // it.
                    const glm::vec3 dir = glm::normalize(glm::vec3(0.0f, -1.0f, -sz * 0.6f));
                    addLight(label(buf, sizeof buf, "SignLight_%02d", signId), mw::LightBlock::kSpot,
                             signPos + glm::vec3(0, 1.2f, -sz * 0.4f), {1.5f, 2.4f, 4.0f}, 12.0f, dir,
                             std::cos(25.0f * kPi / 180.0f), std::cos(40.0f * kPi / 180.0f));
                    ++signId;
                }
                ++buildingId;
            }
        }
    }

    // Street lamps along both streets, a warm point light in each head.
    int lampId = 0;
    // Adds one lamp with its foot at p: pole, head and light share the number lampId.
    auto lamp = [&](glm::vec3 p) {
        addNode(label(buf, sizeof buf, "StreetLamp_%02d_Pole", lampId), p,
                mesh("lampPole", makeCylinder(0.09f, 5.2f, 8, tile("steel"))), mat("steel"));
        // The head is seen from the street below, so this box gets its bottom face.
        addNode(label(buf, sizeof buf, "StreetLamp_%02d_Head", lampId), p + glm::vec3(0, 5.2f, 0),
                mesh("lampHead", makeBox({0.5f, 0.25f, 0.5f}, 1.0f, true)), mat("lampGlow"));
        // The light hangs 0.3 m under the head, outside the box and not within it.
        addLight(label(buf, sizeof buf, "StreetLamp_%02d_Light", lampId), mw::LightBlock::kPoint,
                 p + glm::vec3(0, 4.9f, 0), {4.0f, 2.6f, 1.2f}, 14.0f, {0, -1, 0});
        ++lampId;
    };
    for (int i = -4; i <= 4; ++i) {
        // i = 0 would put a lamp at x = 0, in the middle of the cross street.
        if (i == 0) {
            continue;
        }
        lamp({16.0f * i, kerb, 7.0f});
        // Shifted by half the spacing, so that the lamps on the two sides alternate. Both streets
        // together get 28 lamps.
        lamp({16.0f * i + 8.0f, kerb, -7.0f});
    }
    for (int i : {-3, -2, -1, 1, 2, 3}) {
        lamp({7.0f, kerb, 20.0f * i});
        lamp({-7.0f, kerb, 20.0f * i + 10.0f});
    }

    // Parked cars along the main street, glass cabins.
    for (int c = 0; c < 10; ++c) {
        const float x = -60.0f + 13.0f * c + rng.range(-2.0f, 2.0f);
        const float z = (c % 2) ? 4.2f : -4.2f;
        // Keeps the crossing free. The random offset is drawn before this test, so a skipped car
        // does not shift the numbers for what follows; the car names simply have a gap.
        if (std::fabs(x) < 9.0f) {
            continue;
        }
        // The body is modelled 4.3 m long along z, so a quarter turn lays it along the street.
        // Cars on one side get another half turn and face the other way.
        const glm::quat heading = glm::angleAxis((c % 2) ? 0.0f : kPi, glm::vec3(0, 1, 0)) *
                                  glm::angleAxis(kPi * 0.5f, glm::vec3(0, 1, 0));
        addNode(label(buf, sizeof buf, "Car_%02d_Body", c), {x, 0.25f, z},
                mesh("carBody", makeBox({1.8f, 0.8f, 4.3f}, tile("carPaint"), true)), mat("carPaint"),
                heading);
        // 0.25 + 0.8 = 1.05: the cabin stands on top of the body.
        addNode(label(buf, sizeof buf, "Car_%02d_Cabin", c), {x, 1.05f, z},
                mesh("carCabin", makeBox({1.6f, 0.6f, 2.2f}, tile("glass"))), mat("glass"), heading);
    }

    // A yard of crates and barrels at the far corner of the park block.
    for (int c = 0; c < 12; ++c) {
        const glm::vec3 p(58.0f + 2.2f * (c % 4), kerb, 18.0f + 2.2f * static_cast<float>(c / 4));
        addNode(label(buf, sizeof buf, "Crate_%02d", c), p + glm::vec3(0, (c % 3 == 2) ? 1.1f : 0.0f, 0),
                mesh("crate", makeBox({1.1f, 1.1f, 1.1f}, tile("wood"), true)), mat("wood"),
                glm::angleAxis(rng.range(-0.4f, 0.4f), glm::vec3(0, 1, 0)));
    }
    for (int b = 0; b < 10; ++b) {
        const glm::vec3 p(58.5f + 1.0f * (b % 5), kerb, 27.0f + 1.1f * static_cast<float>(b / 5));
        addNode(label(buf, sizeof buf, "Barrel_%02d", b), p,
                mesh("barrel", makeCylinder(0.45f, 1.2f, 12, tile("paintedMetal"))), mat("paintedMetal"));
    }
    for (int b = 0; b < 16; ++b) {
        // Two bollards share each z, one on either side of the cross street, 0.6 m in from the
        // kerb.
        const float z = 9.0f + 3.5f * static_cast<float>(b / 2);
        addNode(label(buf, sizeof buf, "Bollard_%02d", b), {(b % 2) ? 6.6f : -6.6f, kerb, z},
                mesh("bollard", makeCylinder(0.12f, 0.9f, 8, tile("steel"))), mat("steel"));
    }

    // The park: trees around a bronze sculpture (the depth-of-field focus), benches, a bus stop
    // with a frosted canopy.
    const glm::vec3 plaza(38.0f, kerb, 38.0f);
    addNode("Sculpture_Pedestal", plaza, mesh("pedestal", makeBox({2.4f, 1.2f, 2.4f}, tile("concrete"))),
            mat("concrete"));
    // The depth-of-field autofocus follows the node of this name; the high-end file gives it to a point
    // that moves ahead of the camera (addCameras) and names the sculpture plainly.
    addNode(highEnd() ? "Sculpture" : kFocusNodeName, plaza + glm::vec3(0, 1.2f, 0),
            mesh("sculpture", makeCylinder(0.6f, 3.2f, 16, tile("bronze"))), mat("bronze"),
            glm::angleAxis(0.3f, glm::vec3(0, 1, 0)));
    int treeId = 0;
    auto tree = [&](glm::vec3 p, float crown) {
        addNode(label(buf, sizeof buf, "Tree_%02d_Trunk", treeId), p,
                mesh("trunk", makeCylinder(0.22f, 3.0f, 8, tile("bark"))), mat("bark"));
        char key[32];
        std::snprintf(key, sizeof key, "canopy_%g", crown);
        // The crown begins at 2.2 m while the trunk is 3 m tall, so the trunk reaches into the
        // leaves.
        addNode(label(buf, sizeof buf, "Tree_%02d_Crown", treeId), p, mesh(key, makeCanopy(crown, 2.2f)),
                medium()    ? std::vector<uint32_t>{materialIndex_.at("leavesBlended")}
                : highEnd() ? std::vector<uint32_t>{materialIndex_.at("leaves")}
                            : std::vector<uint32_t>{materialIndex_.at("leaves"), materialIndex_.at("leavesBlended")},
                glm::angleAxis(rng.range(0.0f, kPi), glm::vec3(0, 1, 0)));
        ++treeId;
    };
    for (int t = 0; t < 12; ++t) {
        const float a = 2.0f * kPi * static_cast<float>(t) / 12.0f;
        // The trunks stand 11.5 to 14.5 m from the sculpture, outside camera B's orbit of at most
        // 10 m.
        const float r = 13.0f + rng.range(-1.5f, 1.5f);
        tree(plaza + glm::vec3(r * std::cos(a), 0, r * std::sin(a)), std::round(rng.range(3.5f, 5.0f)));
    }
    for (int t = 0; t < 7; ++t) {
        tree({14.0f + 8.0f * t, kerb, 10.0f}, 4.0f);
    }
    for (int b = 0; b < 6; ++b) {
        // The half step puts the benches at 30, 90, 150 degrees and so on.
        const float a = 2.0f * kPi * (static_cast<float>(b) + 0.5f) / 6.0f;
        addNode(label(buf, sizeof buf, "Bench_%02d", b),
                plaza + glm::vec3(6.0f * std::cos(a), 0, 6.0f * std::sin(a)),
                mesh("bench", makeBox({1.8f, 0.45f, 0.5f}, tile("wood"), true)), mat("wood"),
                glm::angleAxis(-a + kPi * 0.5f, glm::vec3(0, 1, 0)));
    }
    const glm::vec3 stop(34.0f, kerb, 8.0f);
    for (int p = 0; p < 2; ++p) {
        addNode(label(buf, sizeof buf, "BusStop_Post_%d", p), stop + glm::vec3(p ? 1.7f : -1.7f, 0, 0.8f),
                mesh("busPost", makeCylinder(0.06f, 2.6f, 8, tile("steel"))), mat("steel"));
    }
    MeshData canopy;
    // A sloping sheet that is seen from the street and from below, hence both sides.
    addTwoSidedQuad(canopy, {-2.0f, 0, 1.2f}, {4.0f, 0, 0}, {0, 0.2f, -2.2f}, tile("frostedPanel"));
    addNode("BusStop_Canopy", stop + glm::vec3(0, 2.6f, 0), mesh("busCanopy", canopy), mat("frostedPanel"));
}

// Writes the two camera flights as keys, then the animation channels and the timeline that
// switches between them. options_.frameCount must be greater than kCameraCutFrame, since the
// timeline is indexed at the cut frame and the orbit divides by the time left after it.
void Builder::addCameras() {
    const float aspect = 16.0f / 9.0f;
    const float frames = static_cast<float>(options_.frameCount);
    // Frames are turned into seconds at 60 per second, here and in the timeline events.
    const float duration = frames / 60.0f;
    const float cutTime = kCameraCutFrame / 60.0f;

    // Camera A flies down the main street and rises over the crossing towards the park.
    const std::vector<glm::vec3> pathA = {{-70, 3.0f, -2.5f}, {-45, 3.5f, -2.5f}, {-20, 5.0f, 1.0f},
                                          {-4, 9.0f, 4.0f},   {6, 16.0f, 14.0f},  {14, 22.0f, 20.0f},
                                          {20, 26.0f, 24.0f}, {24, 28.0f, 26.0f}};
    // One target for each point of pathA: both curves are sampled with the same s, so the lists
    // must stay equally long.
    const std::vector<glm::vec3> lookA = {{-40, 4, 0}, {-15, 5, 2}, {10, 6, 8},  {25, 3, 28},
                                          {38, 2, 38}, {38, 2, 38}, {38, 2, 38}, {38, 2, 38}};
    // Camera B circles the sculpture inside the ring of trees, closing in.
    const glm::vec3 focus(38.0f, 2.8f, 38.0f);
    auto orbit = [&](float t) {
        // 0 up to the cut and 1 at the end of the run, so camera B waits at its start until it is
        // shown.
        const float s = std::clamp((t - cutTime) / (duration - cutTime), 0.0f, 1.0f);
        // Over the orbit the angle goes from 200 to 330 degrees, the radius from 10 to 7 m and the
        // height above the focus from 2.5 to 1.5 m.
        const float angle = (200.0f + 130.0f * s) * kPi / 180.0f;
        const float radius = 10.0f - 3.0f * s;
        return focus + glm::vec3(radius * std::cos(angle), 2.5f - 1.0f * s, radius * std::sin(angle));
    };

    const float fovA = 1.25f, fovB = 1.05f;
    struct Flight {
        std::vector<glm::vec3> positions;
        std::vector<glm::quat> rotations;
        std::vector<float> times;
    };
    Flight a, b;
    const float step = 0.5f;
    // One key every half second, including the one at 0: a run of 20 s has 41 keys.
    const int keyCount = static_cast<int>(std::floor(duration / step)) + 1;
    for (int k = 0; k < keyCount; ++k) {
        const float t = std::min(step * static_cast<float>(k), duration);
        // The whole path is flown by the cut. At that moment s is 7 * 0.999 = 6.993, just short of
        // the last point, and later values are clamped in catmullRom so that camera A stays there.
        const float s = t / cutTime * static_cast<float>(pathA.size() - 1) * 0.999f;
        const glm::vec3 pa = catmullRom(pathA, s), la = catmullRom(lookA, s);
        a.times.push_back(t), a.positions.push_back(pa), a.rotations.push_back(lookRotation(pa, la));
        const glm::vec3 pb = orbit(t);
        b.times.push_back(t), b.positions.push_back(pb), b.rotations.push_back(lookRotation(pb, focus));
    }
    for (Flight* f : {&a, &b}) {
        // Consecutive keys on one hemisphere.
        for (size_t k = 1; k < f->rotations.size(); ++k) {
            // q and -q are the same rotation, but blending between keys of opposite sign would
            // turn the long way round. Going forward compares each key with its already corrected
            // predecessor.
            if (glm::dot(f->rotations[k - 1], f->rotations[k]) < 0.0f) {
                f->rotations[k] = -f->rotations[k];
            }
        }
    }

    // The nodes start at their first keys, so they are in place even before a channel plays.
    const uint32_t nodeA = addNode("MainCamera", a.positions[0], mw::kQarNoIndex, {}, a.rotations[0]);
    const uint32_t nodeB = addNode("OrbitCamera", b.positions[0], mw::kQarNoIndex, {}, b.rotations[0]);
    // Only camera A is active at the start; the timeline's CameraChange events do the switching.
    for (auto [node, fov, active] : {std::tuple{nodeA, fovA, 1}, std::tuple{nodeB, fovB, 0}}) {
        mw::CameraBlock camera;
        camera.nodeIndex = node;
        camera.horizontalFov = fov;
        camera.nearPlane = 0.1f;
        camera.farPlane = 400.0f;
        camera.aspect = aspect;
        camera.targetNodeIndex = mw::kQarNoIndex;
        camera.active = static_cast<uint8_t>(active);
        scene_.cameras.push_back(camera);
    }

    mw::QarAnimations animations;
    // Channel 0 is camera A and channel 1 is camera B; the frame events below address them by
    // these numbers.
    for (auto [node, flight] : {std::pair{nodeA, &a}, std::pair{nodeB, &b}}) {
        mw::QarAnimationChannel channel;
        channel.head.nodeIndex = node;
        for (size_t k = 0; k < flight->times.size(); ++k) {
            const glm::vec3 p = flight->positions[k];
            const glm::quat q = flight->rotations[k];
            channel.translationKeys.push_back({flight->times[k], {p.x, p.y, p.z}});
            channel.rotationKeys.push_back({flight->times[k], {q.x, q.y, q.z, q.w}});
        }
        animations.channels.push_back(std::move(channel));
    }
    if (highEnd()) {
        // The autofocus target: the point camera A looks at, down the street ahead of it (up to the cut),
        // then the sculpture camera B circles.
        const uint32_t focusNode = addNode(kFocusNodeName, catmullRom(lookA, 0.0f));
        mw::QarAnimationChannel channel;
        channel.head.nodeIndex = focusNode;
        auto key = [&](float t) {
            // From the cut onwards the target is the sculpture; before it, the point camera A
            // looks at.
            glm::vec3 p = focus;
            if (t < cutTime) {
                p = catmullRom(lookA, t / cutTime * static_cast<float>(lookA.size() - 1) * 0.999f);
            }
            channel.translationKeys.push_back({t, {p.x, p.y, p.z}});
        };
        for (float t : a.times) {
            // The first key at or after the cut is preceded by one half a frame before it, so that
            // blending between the two targets takes place in that short gap. The first key has
            // time 0 and lies before the cut, so back() has something to return.
            if (t >= cutTime && channel.translationKeys.back().time < cutTime) {
                key(cutTime - 1.0f / 120.0f); // no sweep across the cut
            }
            key(t);
        }
        animations.channels.push_back(std::move(channel));
    }
    animations.frames.resize(options_.frameCount);
    // Restart the channels when frame 0 is left, every loop.
    animations.frames[0].events = {{0, mw::AnimationFrameEvent::kStop},
                                   {0, mw::AnimationFrameEvent::kStart},
                                   {1, mw::AnimationFrameEvent::kStop},
                                   {1, mw::AnimationFrameEvent::kStart}};
    // Channel 2 belongs to the focus point and exists in the high-end file only.
    if (highEnd()) {
        animations.frames[0].events.push_back({2, mw::AnimationFrameEvent::kStop});
        animations.frames[0].events.push_back({2, mw::AnimationFrameEvent::kStart});
    }
    scene_.animations = std::move(animations);

    // Timeline: camera A from frame 0, the cut to camera B, B's zoom.
    scene_.timeline.resize(options_.frameCount);
    // Times are in seconds. The value fills only the first of four components, and CameraChange
    // events leave it at 0.
    auto event = [](uint32_t node, uint32_t type, float start, float end, float from, float to) {
        mw::TimelineEventBlock e;
        e.nodeIndex = node;
        e.type = type;
        e.startTime = start;
        e.endTime = end;
        e.startValue = {from, 0, 0, 0};
        e.endValue = {to, 0, 0, 0};
        return e;
    };
    using T = mw::TimelineEventBlock;
    // The FovChange events carry the vertical angle, whereas CameraBlock stores the horizontal
    // one.
    const float vfovB = verticalFov(fovB, aspect);
    scene_.timeline[0].events.push_back(event(nodeA, T::CameraChange, 0.0f, 0.0f, 0.0f, 0.0f));
    scene_.timeline[kCameraCutFrame].events.push_back(event(nodeB, T::CameraChange, cutTime, cutTime, 0, 0));
    // The zoom of the previous loop ends at the narrow angle: start every loop from B's own.
    scene_.timeline[kCameraCutFrame].events.push_back(
        event(nodeB, T::FovChange, cutTime, cutTime, vfovB, vfovB));
    // Each frame of the zoom carries the same event with the full start and end time. The second
    // condition keeps a short run from writing past the timeline.
    for (uint32_t f = kZoomFirstFrame; f < kZoomEndFrame && f < options_.frameCount; ++f) {
        scene_.timeline[f].events.push_back(
            event(nodeB, T::FovChange, kZoomFirstFrame / 60.0f, kZoomEndFrame / 60.0f, vfovB, 0.5f));
    }
}

void Builder::finish() {
    // The root is the last node; everything else hangs below it.
    addNode("CityRoot", {0, 0, 0});
    const uint32_t root = static_cast<uint32_t>(scene_.nodes.size() - 1);
    // addNode has entered the root in topLevel_ as well; without this it would become its own
    // child.
    topLevel_.pop_back();
    scene_.nodes[root].childIndices = topLevel_;
    // Counts the root too, so no node may be added after finish().
    scene_.treeNodeCount = static_cast<uint32_t>(scene_.nodes.size());
}

// Runs the steps in the order their lookups need: layouts and effects, samplers, materials, then
// the objects that use them. When it returns false the scene is only partly filled and not usable.
bool Builder::build(std::string& error) {
    addVertexLayouts();
    // The simple effects are built for every pipeline, because the clustered ones reuse their
    // vertex shaders and the sky material uses environmentDefault. The first failing step ends the
    // chain.
    if (!compileShaders(error) || !addEffects(error) || (medium() && !addMediumEffects(error)) ||
        (highEnd() && !addHighEndEffects(error)) || (clustered() && !addDebugTextEffect(error))) {
        return false;
    }
    addSamplers();
    addSurfaces();
    addSky();
    // The encode functions have no failure result of their own, so one test here covers the
    // surfaces and the sky before any node refers to them.
    if (!encodeError_.empty()) {
        error = encodeError_;
        return false;
    }
    if (clustered()) {
        addPostTextures();
    }
    addCity();
    addCameras();
    finish();
    mw::completeQarScene(scene_);
    return true;
}

bool buildScene(const SceneBuildOptions& options, mw::QarScene& scene, SceneReport& report, std::string& error) {
    // Both outputs are reset first. The fixed layout and sampler indices count from an empty
    // scene, so one that the caller has used before must not keep its contents.
    scene = mw::QarScene();
    report = SceneReport();
    Builder builder(options, scene, report);
    return builder.build(error);
}

} // namespace

bool buildSimpleScene(const SceneBuildOptions& options, mw::QarScene& scene, SceneReport& report,
                      std::string& error) {
    // Works on a copy, so a pipeline the caller has set is overridden without touching the
    // caller's options.
    SceneBuildOptions simple = options;
    simple.pipeline = ScenePipeline::Simple;
    return buildScene(simple, scene, report, error);
}

bool buildMediumScene(SceneBuildOptions options, mw::QarScene& scene, SceneReport& report, std::string& error) {
    // options is passed by value, so this changes only the local copy.
    options.pipeline = ScenePipeline::Medium;
    return buildScene(options, scene, report, error);
}

bool buildHighEndScene(SceneBuildOptions options, mw::QarScene& scene, SceneReport& report, std::string& error) {
    options.pipeline = ScenePipeline::HighEnd;
    return buildScene(options, scene, report, error);
}

} // namespace mwContent
