#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "mwRenderer/src/SharedPtr.h"
#include "src/scenario/RenderObject.h"

namespace mwRenderer {
class Material;
class Mesh;
class Renderer;
class ResourcePool;
} // namespace mwRenderer

namespace NorvaneEngine {

// A line (or lines) of on-screen text as a render object: coloured quads of the segment font, drawn with
// the effect "debugUIShader" among the "TRANSPARENT" render sets. The buffers are sized once for
// maxLength characters; a new text rewrites this frame's copy of them in place.
class DebugTextObject : public Scene::RenderObject {
public:
    DebugTextObject(mwRenderer::Renderer* renderer, unsigned long maxLength);
    ~DebugTextObject() override;

    // Lays the text out and writes it into this frame's copy of the buffers; what does not fit is cut
    // at the last whole quad.
    void setText(const char* text);
    std::string getText() const { return text; }
    // Recolours the CPU copy; the buffers take the colour with the next setText.
    void setColor(glm::vec3 value);
    glm::vec3 getColor() const { return colour; }

    // The layout of a text into the two arrays, at (x, y); also sets the object's scale from the text's
    // height.
    void textToBuffers(std::string value, std::vector<float>& vertexArray, std::vector<uint32_t>& indexArray,
                       int x, int y);

    unsigned long getMaxLength() const { return maxLength; }
    const std::vector<float>& getVertices() const { return vertices; }
    const std::vector<uint32_t>& getIndices() const { return indices; }
    // Null when the buffers got no memory or an upload was refused (logged): the object then has no mesh
    // and no material, and a new text is only laid out on the CPU.
    mwRenderer::Mesh* getTextMesh() const { return mesh_.get(); }
    // Null when the effect "debugUIShader" is missing or the mesh could not be made: the text is then
    // never drawn.
    mwRenderer::Material* getTextMaterial() const { return material_.get(); }

private:
    glm::vec3 colour{1.0f, 0.42f, 0.71f};
    std::string text;
    unsigned long maxLength;
    mwRenderer::Renderer* renderer;
    mwRenderer::ResourcePool* pool = nullptr;
    mwRenderer::SharedPtr<mwRenderer::Mesh> mesh_;
    mwRenderer::SharedPtr<mwRenderer::Material> material_;
    std::vector<float> vertices;
    std::vector<uint32_t> indices;
};

} // namespace NorvaneEngine
