#include "src/scenario/DebugTextObject.h"

#include <cmath>

#include "foundation/Log.h"
#include "mwRenderer/src/Buffer.h"
#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/RenderResourceGfx.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/ResourcePool.h"
#include "src/scenario/EasyFont.h"

namespace NorvaneEngine {

namespace {

constexpr uint64_t kMessageLimit = 2048;
constexpr uint64_t kFloatsPerVertex = 6;
// Upload bit and one copy per frame in flight, so that a new text never waits for the GPU.
constexpr uint32_t kBufferUsage = mwGfx::MW_BUFFER_USAGE_MAPPABLE | mwGfx::MW_BUFFER_USAGE_UPLOAD;
constexpr mwGfx::MwFormat kIndexFormat = static_cast<mwGfx::MwFormat>(42);
constexpr mwRenderer::MwPrimitiveTopology kTriangleList = 3;
// One text line is 12 font units; a 1080-pixel-high screen is 1080 of them at scale 1.
constexpr double kScreenUnits = 1080.0;

const mwRenderer::VertexAttribute kAttributes[2] = {
    {static_cast<mwGfx::MwFormat>(52),
     mwRenderer::makeAttributeSemantic(mwRenderer::ATTRIBUTE_SEMANTIC_POSITION, 0)},
    // The colour travels as the first texture coordinate.
    {static_cast<mwGfx::MwFormat>(52),
     mwRenderer::makeAttributeSemantic(mwRenderer::ATTRIBUTE_SEMANTIC_TEXCOORD, 0)},
};

} // namespace

DebugTextObject::DebugTextObject(mwRenderer::Renderer* textRenderer, unsigned long length)
    // A graphics buffer cannot be empty: a length of 0 gets the buffers of one character.
    : Scene::RenderObject(mwRenderer::MeshHandle(), nullptr, 0), maxLength(length > 0 ? length : 1),
      renderer(textRenderer) {
    mwRenderer::RenderResourceManager* resources = renderer->getRenderResourceManager();
    pool = resources->createResourcePool(false);

    textToBuffers(std::string(maxLength, 'G'), vertices, indices, 0, 0);

    mesh_ = resources->createMesh();
    const mwRenderer::VertexBufferLayout layout{kAttributes, 2};
    mesh_->initialize(pool, &layout, 1, kIndexFormat, kTriangleList, vertices.size() / kFloatsPerVertex,
                      indices.size(), kBufferUsage, kBufferUsage);
    const char* failure = nullptr;
    if (!pool->allocate()) {
        failure = "its buffers got no GPU memory";
    } else if (!mesh_->uploadVertexData(0, vertices.data(), vertices.size() / kFloatsPerVertex, 0)) {
        failure = "its vertices could not be uploaded";
    } else if (!mesh_->uploadIndexData(indices.data(), indices.size(), 0)) {
        failure = "its indices could not be uploaded";
    }
    if (failure != nullptr) {
        // Without its mesh the object has nothing to draw: no mesh, no material, and texts stay on the CPU.
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, kMessageLimit,
                                            "DebugTextObject: %s; the text is not drawn.", failure);
        mesh_.reset();
    } else {
        mesh_->setBoundingSphere(glm::vec4(0.0f, 0.0f, 0.0f, 10000.0f));
    }

    const uint64_t renderType = resources->getRenderTypeIDForName("TRANSPARENT");
    mwRenderer::SharedPtr<mwRenderer::Effect> effect = resources->getEffectForName("debugUIShader");
    if (mesh_ && effect) {
        material_ = resources->createMaterial();
        material_->initialize(effect.get(), renderType);
    } else if (mesh_) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, kMessageLimit,
            "DebugTextObject: there is no effect \"debugUIShader\"; the text is "
            "not drawn.");
    }

    setPosition(position + glm::vec3(-1.0f, -1.0f, 0.0f));
    setText("DebugTextObject");

    primitive = nullptr;
    if (mesh_) {
        mesh = mwRenderer::MeshHandle(mesh_->getId());
    }
    if (material_) {
        materials.push_back(mwRenderer::MaterialHandle(material_->getId()));
    }
}

DebugTextObject::~DebugTextObject() {
    vertices.clear();
    indices.clear();
    mesh_.reset();
    material_.reset();
    // Queued: the pool and its buffers go at the end of the frame, which may still draw this frame's text.
    renderer->getRenderResourceManager()->destroyResourcePool(pool);
    pool = nullptr;
    text.clear();
}

void DebugTextObject::setText(const char* value) {
    text = value != nullptr ? value : "";
    vertices.clear();
    indices.clear();
    textToBuffers(text, vertices, indices, 0, 0);
    if (!mesh_) {
        return; // the buffers got no memory: there is nothing to write into
    }

    mwGfx::GPUResourceManager* gpu = renderer->getRenderResourceManager()->getGPUResourceManager();
    mwRenderer::Buffer* vertexBuffer = mesh_->getVertexBuffer(0);
    mwRenderer::Buffer* indexBuffer = mesh_->getIndexBuffer();
    void* vertexCopy = mwRenderer::gfx().mwMapBufferForThisFrame(gpu, vertexBuffer->getMwBuffer());
    void* indexCopy = mwRenderer::gfx().mwMapBufferForThisFrame(gpu, indexBuffer->getMwBuffer());
    // The index buffer holds 30 indices per character, fewer than texts of wide glyphs need: the copy and
    // the draw stop at its end.
    const uint64_t drawn =
        copyDebugTextBuffers(vertices, indices, vertexCopy, vertexCopy ? vertexBuffer->getSize() : 0,
                             indexCopy, indexCopy ? indexBuffer->getSize() : 0);
    mesh_->setIndexCount(drawn);
}

void DebugTextObject::setColor(glm::vec3 value) {
    colour = value;
    for (std::size_t v = 0; v + kFloatsPerVertex <= vertices.size(); v += kFloatsPerVertex) {
        vertices[v + 3] = colour.r;
        vertices[v + 4] = colour.g;
        vertices[v + 5] = colour.b;
    }
}

void DebugTextObject::textToBuffers(std::string value, std::vector<float>& vertexArray,
                                    std::vector<uint32_t>& indexArray, int x, int y) {
    const double height = debugTextHeight(value);
    const float s = static_cast<float>(std::ceil(height) * (1.0 / kScreenUnits));
    setScale(glm::vec3(s));
    layoutDebugText(value, maxLength, colour, static_cast<float>(x), static_cast<float>(y), vertexArray,
                    indexArray);
}

} // namespace NorvaneEngine
