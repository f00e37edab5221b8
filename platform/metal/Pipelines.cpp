// Pipeline layouts, render and compute pipeline states.
#include <chrono>
#include <set>

#include "platform/metal/Internal.h"

namespace mtl {

namespace {

// The layer's kinds map one to one to Vulkan descriptor types. The return after the switch only
// serves a value outside the enum.
VkDescriptorType descriptorType(DescriptorKind k) {
    switch (k) {
    case DescriptorKind::UniformBuffer:
        return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case DescriptorKind::StorageBuffer:
        return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    case DescriptorKind::CombinedImageSampler:
        return VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    case DescriptorKind::SampledImage:
        return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    case DescriptorKind::StorageImage:
        return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    case DescriptorKind::Sampler:
        return VK_DESCRIPTOR_TYPE_SAMPLER;
    }
    return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
}

VkShaderStageFlagBits stageBit(ShaderStage s) {
    switch (s) {
    case ShaderStage::Vertex:
        return VK_SHADER_STAGE_VERTEX_BIT;
    case ShaderStage::Fragment:
        return VK_SHADER_STAGE_FRAGMENT_BIT;
    case ShaderStage::Compute:
        return VK_SHADER_STAGE_COMPUTE_BIT;
    }
    return VK_SHADER_STAGE_VERTEX_BIT;
}

// Plain integer formats stay integers in the shader, while the Normalized ones arrive as floats in
// 0..1 or -1..1. A format without a case here gives VK_FORMAT_UNDEFINED.
VkFormat vertexFormat(VertexFormat f) {
    switch (f) {
    case VertexFormat::UChar2:
        return VK_FORMAT_R8G8_UINT;
    case VertexFormat::UChar3:
        return VK_FORMAT_R8G8B8_UINT;
    case VertexFormat::UChar4:
        return VK_FORMAT_R8G8B8A8_UINT;
    case VertexFormat::Char2:
        return VK_FORMAT_R8G8_SINT;
    case VertexFormat::Char3:
        return VK_FORMAT_R8G8B8_SINT;
    case VertexFormat::Char4:
        return VK_FORMAT_R8G8B8A8_SINT;
    case VertexFormat::UChar2Normalized:
        return VK_FORMAT_R8G8_UNORM;
    case VertexFormat::UChar3Normalized:
        return VK_FORMAT_R8G8B8_UNORM;
    case VertexFormat::UChar4Normalized:
        return VK_FORMAT_R8G8B8A8_UNORM;
    case VertexFormat::Char2Normalized:
        return VK_FORMAT_R8G8_SNORM;
    case VertexFormat::Char3Normalized:
        return VK_FORMAT_R8G8B8_SNORM;
    case VertexFormat::Char4Normalized:
        return VK_FORMAT_R8G8B8A8_SNORM;
    case VertexFormat::UShort2:
        return VK_FORMAT_R16G16_UINT;
    case VertexFormat::UShort3:
        return VK_FORMAT_R16G16B16_UINT;
    case VertexFormat::UShort4:
        return VK_FORMAT_R16G16B16A16_UINT;
    case VertexFormat::Short2:
        return VK_FORMAT_R16G16_SINT;
    case VertexFormat::Short3:
        return VK_FORMAT_R16G16B16_SINT;
    case VertexFormat::Short4:
        return VK_FORMAT_R16G16B16A16_SINT;
    case VertexFormat::UShort2Normalized:
        return VK_FORMAT_R16G16_UNORM;
    case VertexFormat::UShort3Normalized:
        return VK_FORMAT_R16G16B16_UNORM;
    case VertexFormat::UShort4Normalized:
        return VK_FORMAT_R16G16B16A16_UNORM;
    case VertexFormat::Short2Normalized:
        return VK_FORMAT_R16G16_SNORM;
    case VertexFormat::Short3Normalized:
        return VK_FORMAT_R16G16B16_SNORM;
    case VertexFormat::Short4Normalized:
        return VK_FORMAT_R16G16B16A16_SNORM;
    case VertexFormat::Half2:
        return VK_FORMAT_R16G16_SFLOAT;
    case VertexFormat::Half3:
        return VK_FORMAT_R16G16B16_SFLOAT;
    case VertexFormat::Half4:
        return VK_FORMAT_R16G16B16A16_SFLOAT;
    case VertexFormat::Float:
        return VK_FORMAT_R32_SFLOAT;
    case VertexFormat::Float2:
        return VK_FORMAT_R32G32_SFLOAT;
    case VertexFormat::Float3:
        return VK_FORMAT_R32G32B32_SFLOAT;
    case VertexFormat::Float4:
        return VK_FORMAT_R32G32B32A32_SFLOAT;
    case VertexFormat::Int:
        return VK_FORMAT_R32_SINT;
    case VertexFormat::Int2:
        return VK_FORMAT_R32G32_SINT;
    case VertexFormat::Int3:
        return VK_FORMAT_R32G32B32_SINT;
    case VertexFormat::Int4:
        return VK_FORMAT_R32G32B32A32_SINT;
    case VertexFormat::UInt:
        return VK_FORMAT_R32_UINT;
    case VertexFormat::UInt2:
        return VK_FORMAT_R32G32_UINT;
    case VertexFormat::UInt3:
        return VK_FORMAT_R32G32B32_UINT;
    case VertexFormat::UInt4:
        return VK_FORMAT_R32G32B32A32_UINT;
    case VertexFormat::UChar:
        return VK_FORMAT_R8_UINT;
    case VertexFormat::Char:
        return VK_FORMAT_R8_SINT;
    case VertexFormat::UCharNormalized:
        return VK_FORMAT_R8_UNORM;
    case VertexFormat::CharNormalized:
        return VK_FORMAT_R8_SNORM;
    case VertexFormat::UShort:
        return VK_FORMAT_R16_UINT;
    case VertexFormat::Short:
        return VK_FORMAT_R16_SINT;
    case VertexFormat::UShortNormalized:
        return VK_FORMAT_R16_UNORM;
    case VertexFormat::ShortNormalized:
        return VK_FORMAT_R16_SNORM;
    case VertexFormat::Half:
        return VK_FORMAT_R16_SFLOAT;
    default:
        return VK_FORMAT_UNDEFINED;
    }
}

// The BlendColor and BlendAlpha factors become Vulkan's constant factors, whose value is dynamic
// state and is not stored in the pipeline. The Source1 factors read the fragment shader's second
// colour output (dual-source blending).
VkBlendFactor blendFactor(BlendFactor f) {
    switch (f) {
    case BlendFactor::Zero:
        return VK_BLEND_FACTOR_ZERO;
    case BlendFactor::One:
        return VK_BLEND_FACTOR_ONE;
    case BlendFactor::SourceColor:
        return VK_BLEND_FACTOR_SRC_COLOR;
    case BlendFactor::OneMinusSourceColor:
        return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case BlendFactor::SourceAlpha:
        return VK_BLEND_FACTOR_SRC_ALPHA;
    case BlendFactor::OneMinusSourceAlpha:
        return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case BlendFactor::DestinationColor:
        return VK_BLEND_FACTOR_DST_COLOR;
    case BlendFactor::OneMinusDestinationColor:
        return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case BlendFactor::DestinationAlpha:
        return VK_BLEND_FACTOR_DST_ALPHA;
    case BlendFactor::OneMinusDestinationAlpha:
        return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    case BlendFactor::SourceAlphaSaturated:
        return VK_BLEND_FACTOR_SRC_ALPHA_SATURATE;
    case BlendFactor::BlendColor:
        return VK_BLEND_FACTOR_CONSTANT_COLOR;
    case BlendFactor::OneMinusBlendColor:
        return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
    case BlendFactor::BlendAlpha:
        return VK_BLEND_FACTOR_CONSTANT_ALPHA;
    case BlendFactor::OneMinusBlendAlpha:
        return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA;
    case BlendFactor::Source1Color:
        return VK_BLEND_FACTOR_SRC1_COLOR;
    case BlendFactor::OneMinusSource1Color:
        return VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR;
    case BlendFactor::Source1Alpha:
        return VK_BLEND_FACTOR_SRC1_ALPHA;
    case BlendFactor::OneMinusSource1Alpha:
        return VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA;
    }
    return VK_BLEND_FACTOR_ZERO;
}

} // namespace

// Also cleans up a layout that was only partly built: a null pipeline layout is skipped and just
// the set layouts made so far are destroyed. The handles are reset, so a second call, such as the
// one from a pipeline's destructor after a failed build, does nothing.
void PipelineLayoutVk::destroy(VkDevice dev) {
    if (layout)
        vkDestroyPipelineLayout(dev, layout, nullptr);
    for (auto l : setLayouts)
        vkDestroyDescriptorSetLayout(dev, l, nullptr);
    layout = VK_NULL_HANDLE;
    setLayouts.clear();
}

// Merges the bindings of all stages into one pipeline layout and records them in out.entries. On
// failure it returns false, writes a message if error is given, and leaves no Vulkan object behind
// in out. Stages without bindings are fine: setCount stays 0 and the result is a layout with no
// sets.
bool buildPipelineLayout(DeviceVk* dev, const std::vector<const LibrarySource*>& stages,
                         PipelineLayoutVk& out, std::string* error) {
    // Keyed by (set, binding), and being an ordered map it yields the entries sorted by set and
    // then by binding, whatever order the shaders list them in.
    std::map<std::pair<uint32_t, uint32_t>, std::pair<LayoutEntry, VkShaderStageFlags>> merged;
    uint32_t setCount = 0;
    for (const LibrarySource* src : stages) {
        for (const ShaderBinding& b : src->bindings) {
            auto key = std::make_pair(b.set, b.binding);
            auto it = merged.find(key);
            if (it != merged.end()) {
                // A Vulkan set layout holds one type and one count per binding number, so two
                // declarations that disagree cannot share a layout.
                if (it->second.first.type != descriptorType(b.kind) || it->second.first.count != b.count) {
                    if (error)
                        *error = "binding (" + std::to_string(b.set) + ", " + std::to_string(b.binding) +
                                 ") has different types or array sizes in two stages";
                    return false;
                }
                // The larger size covers what either declaration reads: 64 bytes in the vertex
                // stage and 256 in the fragment stage give 256. A size of 0, meaning unknown,
                // gives way to a known one.
                it->second.first.size = std::max(it->second.first.size, b.size);
                it->second.second |= stageBit(src->stage);
                continue;
            }
            LayoutEntry e;
            e.set = b.set;
            e.binding = b.binding;
            e.type = descriptorType(b.kind);
            e.stage = src->stage;
            e.kind = b.kind;
            e.metalIndex = b.metalIndex;
            e.metalSamplerIndex = b.metalSamplerIndex;
            e.count = b.count;
            e.size = b.size;
            merged[key] = {e, VkShaderStageFlags(stageBit(src->stage))};
            // The highest set number plus one, not the number of distinct sets: shaders that use
            // sets 0 and 2 give 3.
            setCount = std::max(setCount, b.set + 1);
        }
    }
    // Checked before any Vulkan object exists, so this path has nothing to destroy.
    if (setCount > dev->lim.maxBoundDescriptorSets) {
        if (error)
            *error = "shader uses " + std::to_string(setCount) + " descriptor sets, device allows " +
                     std::to_string(dev->lim.maxBoundDescriptorSets);
        return false;
    }
    // Vulkan allows at most one push-descriptor set in a pipeline layout, hence the test for
    // exactly one set. The flag decides how the set layout is created below, and the code that
    // binds resources must follow it, because sets cannot be allocated from a push-descriptor
    // layout.
    out.push = setCount == 1 && dev->hasPushDescriptor && merged.size() <= 32;
    std::vector<std::vector<VkDescriptorSetLayoutBinding>> perSet(setCount);
    for (auto& [key, v] : merged) {
        VkDescriptorSetLayoutBinding lb{};
        lb.binding = key.second;
        lb.descriptorType = v.first.type;
        lb.descriptorCount = v.first.count; // as the shaders declare it, so the layout matches them
        lb.stageFlags = v.second;
        perSet[key.first].push_back(lb);
        out.entries.push_back(v.first);
    }
    // Goes through every number below setCount, so a set that no shader uses still gets an empty
    // layout. Vulkan matches pSetLayouts by position, and leaving out set 1 would shift set 2 into
    // its place.
    for (uint32_t s = 0; s < setCount; ++s) {
        VkDescriptorSetLayoutCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        ci.flags = out.push ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR : 0;
        ci.bindingCount = uint32_t(perSet[s].size());
        ci.pBindings = perSet[s].data();
        VkDescriptorSetLayout l = VK_NULL_HANDLE;
        if (vkCreateDescriptorSetLayout(dev->dev, &ci, nullptr, &l) != VK_SUCCESS) {
            if (error)
                *error = "vkCreateDescriptorSetLayout failed for set " + std::to_string(s);
            // Destroys the layouts of the earlier sets too, as they are already in out.setLayouts.
            out.destroy(dev->dev);
            return false;
        }
        out.setLayouts.push_back(l);
    }
    VkPipelineLayoutCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pci.setLayoutCount = setCount;
    pci.pSetLayouts = out.setLayouts.data();
    if (vkCreatePipelineLayout(dev->dev, &pci, nullptr, &out.layout) != VK_SUCCESS) {
        if (error)
            *error = "vkCreatePipelineLayout failed";
        out.destroy(dev->dev);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Render pipeline

RenderPipelineVk::~RenderPipelineVk() {
    // Runs for half-made pipelines as well, when newRenderPipelineState releases one after an
    // error, so either handle may be null. The device must be set before the first such release.
    VkDevice d = device->dev;
    if (fill)
        vkDestroyPipeline(d, fill, nullptr);
    if (lines)
        vkDestroyPipeline(d, lines, nullptr);
    layout.destroy(d);
}

double RenderPipelineState::warmUpMilliseconds() const {
    return static_cast<const RenderPipelineVk*>(this)->warmUpMs;
}

// Builds one Vulkan pipeline from desc, layout and vertexBufferIndices, all of which must be
// filled in before the call. The wireframe flag changes nothing but the polygon mode, so the fill
// and line pipelines are interchangeable under the same bindings and dynamic state. Returns a null
// handle on failure, with a message if error is given.
VkPipeline RenderPipelineVk::create(bool wireframe, std::string* error) {
    auto* vf = static_cast<FunctionVk*>(desc.vertexFunction.get());
    auto* ff = static_cast<FunctionVk*>(desc.fragmentFunction.get());
    std::vector<VkPipelineShaderStageCreateInfo> stages;
    // The fragment function may be null, which leaves a pipeline with a vertex stage alone, for
    // instance for depth-only passes.
    for (FunctionVk* f : {vf, ff}) {
        if (!f)
            continue;
        VkPipelineShaderStageCreateInfo s{};
        s.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        s.stage = stageBit(f->library->src.stage);
        s.module = f->library->module;
        s.pName = f->library->src.spirvEntryPoint.c_str();
        stages.push_back(s);
    }

    std::vector<VkVertexInputBindingDescription> bindings;
    std::vector<VkVertexInputAttributeDescription> attrs;
    // Vulkan binding numbers are positions in vertexBufferIndices, not Metal buffer indices. If
    // the attributes read buffers 3 and 7, these become bindings 0 and 1, and whoever binds vertex
    // buffers has to use the same order.
    for (uint32_t i = 0; i < vertexBufferIndices.size(); ++i) {
        const VertexBufferLayoutDescriptor& l = desc.vertexDescriptor.layouts[vertexBufferIndices[i]];
        VkVertexInputBindingDescription b{};
        b.binding = i;
        b.stride = l.stride;
        // Any step function other than PerInstance is treated as per vertex.
        b.inputRate = l.stepFunction == VertexStepFunction::PerInstance ? VK_VERTEX_INPUT_RATE_INSTANCE
                                                                        : VK_VERTEX_INPUT_RATE_VERTEX;
        bindings.push_back(b);
    }
    // The position in the attribute array is the shader location. Unused locations are skipped
    // without renumbering those after them.
    for (uint32_t loc = 0; loc < kMaxVertexAttributes; ++loc) {
        const VertexAttributeDescriptor& a = desc.vertexDescriptor.attributes[loc];
        if (a.format == VertexFormat::Invalid)
            continue;
        VkVertexInputAttributeDescription d{};
        d.location = loc;
        d.format = vertexFormat(a.format);
        d.offset = a.offset;
        // Turns the Metal buffer index back into its dense binding number. A match exists because
        // newRenderPipelineState collected vertexBufferIndices from these same attributes.
        for (uint32_t i = 0; i < vertexBufferIndices.size(); ++i)
            if (vertexBufferIndices[i] == a.bufferIndex)
                d.binding = i;
        attrs.push_back(d);
    }
    VkPipelineVertexInputStateCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    vi.vertexBindingDescriptionCount = uint32_t(bindings.size());
    vi.pVertexBindingDescriptions = bindings.data();
    vi.vertexAttributeDescriptionCount = uint32_t(attrs.size());
    vi.pVertexAttributeDescriptions = attrs.data();

    VkPipelineInputAssemblyStateCreateInfo ia{};

    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    // The exact topology is dynamic, but without a further device feature Vulkan requires the one
    // set while drawing to be of the same class (point, line or triangle) as this one. Unspecified
    // counts as triangles.
    ia.topology =
        desc.inputPrimitiveTopology == PrimitiveTopologyClass::Point  ? VK_PRIMITIVE_TOPOLOGY_POINT_LIST
        : desc.inputPrimitiveTopology == PrimitiveTopologyClass::Line ? VK_PRIMITIVE_TOPOLOGY_LINE_LIST
                                                                      : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // The counts are fixed at one viewport and one scissor; their rectangles are dynamic, so no
    // pointers are given.
    VkPipelineViewportStateCreateInfo vp{};
    vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{};
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    // Line mode needs the device's fillModeNonSolid feature.
    rs.polygonMode = wireframe ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
    // Discarding drops the primitives before rasterization, so no fragment is produced while the
    // vertex stage still runs.
    rs.rasterizerDiscardEnable = desc.rasterizationEnabled ? VK_FALSE : VK_TRUE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    // Constant, because newRenderPipelineState refuses any sample count but 1.
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    ms.alphaToCoverageEnable = desc.alphaToCoverageEnabled;
    ms.alphaToOneEnable = desc.alphaToOneEnabled;
    // Depth and stencil tests, compare functions and write switches are all dynamic, so their
    // fields stay zero here. Depth bounds testing is off.
    VkPipelineDepthStencilStateCreateInfo ds{};
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    ds.maxDepthBounds = 1.0f;

    std::vector<VkPipelineColorBlendAttachmentState> blends;
    std::vector<VkFormat> colorFormats;
    // One past the last attachment in use, so that gaps keep their place. With formats at 0 and 2
    // the count is 3 and entry 1 is still emitted with blending off; packing the list would send
    // fragment output 2 to the wrong attachment.
    uint32_t colorCount = 0;
    for (uint32_t i = 0; i < kMaxColorAttachments; ++i)
        if (desc.colorAttachments[i].pixelFormat != PixelFormat::Invalid)
            colorCount = i + 1;
    for (uint32_t i = 0; i < colorCount; ++i) {
        const RenderPipelineColorAttachmentDescriptor& c = desc.colorAttachments[i];
        colorFormats.push_back(formatInfo(c.pixelFormat).vk);
        VkPipelineColorBlendAttachmentState b{};
        b.blendEnable = c.blendingEnabled && c.pixelFormat != PixelFormat::Invalid;
        b.srcColorBlendFactor = blendFactor(c.sourceRGBBlendFactor);
        b.dstColorBlendFactor = blendFactor(c.destinationRGBBlendFactor);
        // The operation is cast straight across, which relies on values 0 to 4 being in Vulkan's
        // order: add, subtract, reverse subtract, min, max. Anything above 4 becomes add.
        b.colorBlendOp = VkBlendOp(uint32_t(c.rgbBlendOperation) <= 4 ? uint32_t(c.rgbBlendOperation) : 0);
        b.srcAlphaBlendFactor = blendFactor(c.sourceAlphaBlendFactor);
        b.dstAlphaBlendFactor = blendFactor(c.destinationAlphaBlendFactor);
        b.alphaBlendOp =
            VkBlendOp(uint32_t(c.alphaBlendOperation) <= 4 ? uint32_t(c.alphaBlendOperation) : 0);
        // Translated bit by bit, so the two masks need not share a bit order.
        b.colorWriteMask = ((c.writeMask & ColorWriteMaskRed) ? VK_COLOR_COMPONENT_R_BIT : 0) |
                           ((c.writeMask & ColorWriteMaskGreen) ? VK_COLOR_COMPONENT_G_BIT : 0) |
                           ((c.writeMask & ColorWriteMaskBlue) ? VK_COLOR_COMPONENT_B_BIT : 0) |
                           ((c.writeMask & ColorWriteMaskAlpha) ? VK_COLOR_COMPONENT_A_BIT : 0);
        blends.push_back(b);
    }
    VkPipelineColorBlendStateCreateInfo cb{};
    cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    cb.attachmentCount = uint32_t(blends.size());
    cb.pAttachments = blends.data();

    // Everything listed here is ignored in the pipeline and must be set on the command buffer
    // before a draw. That is what lets one pipeline serve every combination of cull mode, winding,
    // depth-stencil state and depth bias. Adding a state here means the encoder must set it too.
    static const VkDynamicState dyn[] = {
        VK_DYNAMIC_STATE_VIEWPORT,
        VK_DYNAMIC_STATE_SCISSOR,
        VK_DYNAMIC_STATE_BLEND_CONSTANTS,
        VK_DYNAMIC_STATE_DEPTH_BIAS,
        VK_DYNAMIC_STATE_STENCIL_REFERENCE,
        VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,
        VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
        VK_DYNAMIC_STATE_CULL_MODE,
        VK_DYNAMIC_STATE_FRONT_FACE,
        VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY,
        VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,
        VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE,
        VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,
        VK_DYNAMIC_STATE_STENCIL_OP,
    };
    VkPipelineDynamicStateCreateInfo dy{};
    dy.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dy.dynamicStateCount = uint32_t(std::size(dyn));
    dy.pDynamicStates = dyn;

    // The pipeline is made for dynamic rendering: it has no render pass object and names its
    // attachment formats instead. A pass that draws with it must use attachments of the same
    // formats in the same positions.
    VkPipelineRenderingCreateInfo ri{};

    ri.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    ri.colorAttachmentCount = uint32_t(colorFormats.size());
    ri.pColorAttachmentFormats = colorFormats.data();
    ri.depthAttachmentFormat = formatInfo(desc.depthAttachmentPixelFormat).vk;

    VkGraphicsPipelineCreateInfo gi{};

    gi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    // The rendering info travels in the pNext chain and gi.renderPass stays null, which is how
    // Vulkan recognises a dynamic-rendering pipeline.
    gi.pNext = &ri;
    gi.stageCount = uint32_t(stages.size());
    gi.pStages = stages.data();
    gi.pVertexInputState = &vi;
    gi.pInputAssemblyState = &ia;
    gi.pViewportState = &vp;
    gi.pRasterizationState = &rs;
    gi.pMultisampleState = &ms;
    gi.pDepthStencilState = &ds;
    gi.pColorBlendState = &cb;
    gi.pDynamicState = &dy;
    gi.layout = layout.layout;
    VkPipeline p = VK_NULL_HANDLE;
    // The structures above point to local vectors and to strings of the library; Vulkan reads them
    // only during this call, so none has to outlive it.
    VkResult r = vkCreateGraphicsPipelines(device->dev, VK_NULL_HANDLE, 1, &gi, nullptr, &p);
    if (r != VK_SUCCESS) {
        if (error)
            *error = "vkCreateGraphicsPipelines failed (" + std::to_string(int(r)) + ")";
        return VK_NULL_HANDLE;
    }
    device->setName(VK_OBJECT_TYPE_PIPELINE, uint64_t(p), desc.label);
    return p;
}

// The fill pipeline exists from creation on and is returned without locking. The line pipeline is
// made at the first request for it, so pipelines never drawn as wireframe do not pay for a second
// one.
VkPipeline RenderPipelineVk::pipeline(TriangleFillMode mode) {
    if (mode == TriangleFillMode::Fill)
        return fill;
    // Held across the creation, so that two threads asking at once do not both make a pipeline and
    // leak one.
    std::lock_guard<std::mutex> lock(linesMutex);
    if (!lines) {
        std::string error;
        lines = create(true, &error);
        if (!lines)
            nsLog(mwCommon::Logger::Error, "Marrow: wireframe pipeline failed: %s", error.c_str());
    }
    // When the line pipeline cannot be made, the draw goes ahead filled. lines stays null, so the
    // next request tries again.
    return lines ? lines : fill;
}

void warmUp(RenderPipelineVk* p);

// Checks the descriptor first, while there is nothing to undo, and only then allocates the object.
// From the allocation on, each error path has to release p, whose destructor frees whatever had
// been made. The order of the later steps matters: buffer indices and layout come before create,
// which reads both, and the warm-up comes last.
Ref<RenderPipelineState> Device::newRenderPipelineState(const RenderPipelineDescriptor& desc,
                                                        std::string* error) {
    auto* d = static_cast<DeviceVk*>(this);
    auto fail = [&](const std::string& e) {
        if (error)
            *error = e;
        return Ref<RenderPipelineState>();
    };
    auto* vf = static_cast<FunctionVk*>(desc.vertexFunction.get());
    auto* ff = static_cast<FunctionVk*>(desc.fragmentFunction.get());
    if (!vf || vf->library->src.stage != ShaderStage::Vertex)
        return fail("no vertex function");
    // A missing fragment function is accepted, but one from a different stage is not.
    if (ff && ff->library->src.stage != ShaderStage::Fragment)
        return fail("fragment function of another stage");
    if (desc.rasterSampleCount != 1)
        return fail("raster sample count " + std::to_string(desc.rasterSampleCount) + " is not supported");
    for (uint32_t i = 0; i < kMaxColorAttachments; ++i) {
        PixelFormat f = desc.colorAttachments[i].pixelFormat;
        // A depth format is refused as a colour attachment even though Vulkan has an equivalent
        // for it. Invalid means the slot is unused and passes.
        if (f != PixelFormat::Invalid && (formatInfo(f).vk == VK_FORMAT_UNDEFINED || formatInfo(f).depth))
            return fail("colour attachment " + std::to_string(i) + " has an unsupported pixel format");
    }
    if (desc.depthAttachmentPixelFormat != PixelFormat::Invalid &&
        !formatInfo(desc.depthAttachmentPixelFormat).depth)
        return fail("depth attachment format is not a depth format");

    auto* p = new RenderPipelineVk;
    p->device = d;
    p->desc = desc;
    // A set removes duplicates, since several attributes often read one interleaved buffer, and
    // sorts the indices. The ascending order becomes the Vulkan binding order: attributes reading
    // buffers 5, 2 and 5 give 2 as binding 0 and 5 as binding 1.
    std::set<uint32_t> used;
    for (const auto& a : desc.vertexDescriptor.attributes)
        if (a.format != VertexFormat::Invalid)
            used.insert(a.bufferIndex);
    for (uint32_t idx : used) {
        // The range test has to come first, as it guards the array access after it. A stride of 0
        // is taken to mean that no layout was given for the buffer.
        if (idx >= kMaxBufferIndex || desc.vertexDescriptor.layouts[idx].stride == 0) {
            p->release();
            return fail("vertex attribute reads buffer index " + std::to_string(idx) + " without a layout");
        }
        p->vertexBufferIndices.push_back(idx);
    }
    std::vector<const LibrarySource*> stages{&vf->library->src};
    if (ff)
        stages.push_back(&ff->library->src);
    // buildPipelineLayout and create write their own messages, so these paths return null without
    // going through fail.
    if (!buildPipelineLayout(d, stages, p->layout, error)) {
        p->release();
        return nullptr;
    }
    p->fill = p->create(false, error);
    if (!p->fill) {
        p->release();
        return nullptr;
    }
    // Needs the finished layout and fill pipeline. The line pipeline does not exist yet, so it
    // gets no warm-up here.
    warmUp(p);
    // The Ref takes over the reference the object was created with instead of adding one.
    return Ref<RenderPipelineState>::adopt(p);
}

// ---------------------------------------------------------------------------------------------------
// Compute pipeline

ComputePipelineVk::~ComputePipelineVk() {
    // Entries may be null handles left by failed variants; vkDestroyPipeline ignores those.
    for (auto& [k, v] : variants)
        vkDestroyPipeline(device->dev, v, nullptr);
    layout.destroy(device->dev);
}

// Reports the device's limit per dimension, the same for every compute pipeline, whatever its
// function.
Size ComputePipelineState::maxTotalThreadsPerThreadgroup() const {
    return static_cast<const ComputePipelineVk*>(this)->device->lim.maxThreadsPerThreadgroup;
}

// Returns the pipeline for one work-group size, making it on first use. SPIR-V fixes the size when
// the pipeline is created, while Metal passes it with each dispatch, so every distinct size needs
// a Vulkan pipeline of its own.
VkPipeline ComputePipelineVk::variant(Size local) {
    // Packs the three dimensions into 21 bits each, so keys are unique while each stays below
    // 2097152. For 8x8x1 the parts are 8 << 42, 8 << 21 and 1.
    uint64_t key = (uint64_t(local.width) << 42) | (uint64_t(local.height) << 21) | local.depth;
    // Covers the creation too, so a size requested by two threads at once is compiled once;
    // requests for other sizes wait meanwhile.
    std::lock_guard<std::mutex> lock(mutex);
    auto it = variants.find(key);
    if (it != variants.end())
        return it->second;
    const LibrarySource& src = function->library->src;
    VkSpecializationMapEntry entries[3];
    uint32_t values[3] = {local.width, local.height, local.depth};
    // Each entry gives a constant's id, its byte offset in values (0, 4 or 8) and its size of 4.
    // With the default ids, constants 0, 1 and 2 receive width, height and depth.
    for (uint32_t i = 0; i < 3; ++i)
        entries[i] = {src.workGroupSizeSpecIds[i], i * 4, 4};
    VkSpecializationInfo specialization{3, entries, sizeof values, values};
    VkComputePipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = function->library->module;
    ci.stage.pName = src.spirvEntryPoint.c_str();
    ci.stage.pSpecializationInfo = &specialization;
    ci.layout = layout.layout;
    VkPipeline p = VK_NULL_HANDLE;
    VkResult r = vkCreateComputePipelines(device->dev, VK_NULL_HANDLE, 1, &ci, nullptr, &p);
    if (r != VK_SUCCESS)
        nsLog(mwCommon::Logger::Error, "Marrow: compute pipeline for %ux%ux%u failed (%d)", local.width,
              local.height, local.depth, int(r));
    // A failed creation is stored as well: later requests for that size get the null handle back
    // at once, with no new attempt or log line. The caller has to be ready for a null pipeline.
    variants[key] = p;
    return p;
}

// Builds only the layout; no Vulkan pipeline is compiled until variant is asked for a size. A
// shader the driver rejects therefore shows up in the log at that point, not in *error here.
Ref<ComputePipelineState> Device::newComputePipelineState(Function* function, std::string* error) {
    auto* d = static_cast<DeviceVk*>(this);
    auto* f = static_cast<FunctionVk*>(function);
    if (!f || f->library->src.stage != ShaderStage::Compute) {
        if (error)
            *error = "not a compute function";
        return nullptr;
    }
    auto* p = new ComputePipelineVk;
    p->device = d;
    p->function = f;
    // With a single stage, a conflict can only come from one library listing the same (set,
    // binding) twice with different types or counts.
    if (!buildPipelineLayout(d, {&f->library->src}, p->layout, error)) {
        p->release();
        return nullptr;
    }
    return Ref<ComputePipelineState>::adopt(p);
}

} // namespace mtl
