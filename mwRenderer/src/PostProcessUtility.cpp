/*
 * Draws fullscreen passes as one indexed triangle and owns what they share: two meshes of that
 * triangle, three samplers and the pool behind the mesh buffers. A pass is first given a render
 * node and fixed-function state, then a descriptor set and recorder built from its effect, and is
 * then drawn through a temporary bundle of its node. The steps must run in that order, because the
 * recorder and the input image view both come from the node. The number of vertex inputs stored
 * with the recorder decides which of the two meshes execute accepts. Calls that create nodes and
 * recorders or record draws go through a replaceable function table held in this translation unit.
 */
#include "mwRenderer/src/PostProcessUtility.h"

#include "foundation/Log.h"
#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/ResourcePool.h"
#include "mwRenderer/src/ShaderModule.h"

#include <vector>

namespace mwRenderer {

namespace {

PostProcessGfxFunctions defaultPostProcessGfxFunctions() {
    PostProcessGfxFunctions f;
    f.createRenderNode = &::mwCreateRenderNode;
    f.getRenderNodeImageSlotDefinition = &::mwGetRenderNodeImageSlotDefinition;
    f.createRecorder = &::mwCreateRenderCommandRecorder;
    f.destroyRecorder = &::mwDestroyRenderCommandRecorder;
    f.getTemporaryBundle = &::mwGetTemporaryRenderCommandBundle;
    f.drawBatch = &::mwDrawBatch;
    f.finalizeBundle = &::mwFinalizeRenderCommandBundle;
    f.submitBundle = &::mwSubmitRenderCommandBundle;
    return f;
}

// The table is filled on first use and handed out by reference, so setPostProcessGfxFunctions can
// assign over it. Nothing locks that assignment, and fullscreenPassExecute reads the table on
// worker threads, so replace it only while no pass is being executed.
PostProcessGfxFunctions& postProcessGfx() {
    static PostProcessGfxFunctions functions = defaultPostProcessGfxFunctions();
    return functions;
}

constexpr std::uint32_t kPositionFormat = mwGfx::MW_FORMAT_RGB32_FLOAT;
constexpr std::uint32_t kTexCoordFormat = mwGfx::MW_FORMAT_RG32_FLOAT;
constexpr std::uint32_t kIndices[3] = {0, 1, 2};

// Position has to stay first: the position-only mesh uses the same array with a count of 1, so it
// sees just the leading entry. The order also matches the formats and locations that
// postInitializeWithEffect gives the recorder.
const VertexAttribute kPosUvAttributes[2] = {
    {mwGfx::MwFormat(kPositionFormat), makeAttributeSemantic(ATTRIBUTE_SEMANTIC_POSITION, 0)},
    {mwGfx::MwFormat(kTexCoordFormat), makeAttributeSemantic(ATTRIBUTE_SEMANTIC_TEXCOORD, 0)},
};

constexpr std::uint64_t kLogLimit = 2048;

// The format must contain exactly one %s, which takes the detail. A message without a detail still
// ends in %s and passes an empty string.
void logError(const char* format, const char* detail) {
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, kLogLimit, format, detail);
}

// An effect known only by its pointer, named by its shader modules.
std::string describeShaders(Effect const* effect) {
    // Stages without a module are skipped. With modules named a and b the result is: of "a", "b".
    // The text is worded to follow "the effect" in the pipeline error.
    std::string names;
    for (mwGfx::MwShaderStageFlags stage : {mwGfx::MW_SHADER_STAGE_VERTEX, mwGfx::MW_SHADER_STAGE_FRAGMENT}) {
        if (ShaderModule const* module = effect->getShader(stage)) {
            names += names.empty() ? "" : ", ";
            names += "\"" + module->getName() + "\"";
        }
    }
    return names.empty() ? std::string("without shader modules") : "of " + names;
}

// One filter value serves both minification and magnification, and one address mode serves all
// three axes. With both LOD limits at 0, sampling stays on the first mip level of the view.
mwGfx::MwSamplerParams samplerParams(std::uint32_t filter, std::uint32_t address) {
    mwGfx::MwSamplerParams p{};
    p.mipMode = 1;
    p.minFilter = filter;
    p.magFilter = filter;
    p.addressModeU = address;
    p.addressModeV = address;
    p.addressModeW = address;
    p.maxAnisotropy = 0.0f;
    p.minLod = 0.0f;
    p.maxLod = 0.0f;
    p.compareFunction = 7; // "always": a plain sampler, the passes read colour images
    p.borderColor = 4;
    return p;
}

} // namespace

// The pointers are called without a null check, so a custom table needs every member that its
// passes reach. A recorder is destroyed through the table installed at that moment, not the one
// that created it, so switch tables between pass lifetimes.
void setPostProcessGfxFunctions(PostProcessGfxFunctions const* functions) {
    postProcessGfx() = functions != nullptr ? *functions : defaultPostProcessGfxFunctions();
}

// Owner must not be null, as its resource manager is fetched here and kept. Failure to create the
// triangles does not stop construction; it shows in hasFullscreenQuads.
PostProcessUtility::PostProcessUtility(Renderer* owner)
    : renderer(owner), manager_(owner->getRenderResourceManager()) {
    quadsReady_ = createFullscreenQuads();
    createSamplers();
}

// Drops the references to samplers and meshes but leaves the pool alone; queuing the pool for
// destruction is the job of shutdown.
PostProcessUtility::~PostProcessUtility() {
    samplerPointMirror.reset();
    samplerPointClamp.reset();
    samplerLinearClamp.reset();
    fullscreenQuadPos.reset();
    fullscreenQuadPosUv.reset();
}

RenderResourceManager* PostProcessUtility::resourceManager() const {
    return manager_;
}

void PostProcessUtility::init() {
    quadsReady_ = createFullscreenQuads();
    createSamplers();
}

// The order is fixed: both meshes register their buffers while the pool is still filling, then the
// pool is allocated, then data is uploaded. The result reaches quadsReady_ through the constructor
// and init; a direct call just returns it.
bool PostProcessUtility::createFullscreenQuads() {
    RenderResourceManager* manager = resourceManager();
    resourcePool = manager->createResourcePool(false);

    const VertexBufferLayout posUv{kPosUvAttributes, 2};
    fullscreenQuadPosUv = manager->createMesh();
    // After the index format come topology 3, three vertices, three indices and a usage of 1 for
    // each buffer, to which the mesh adds its vertex or index bit.
    fullscreenQuadPosUv->initialize(resourcePool, &posUv, 1, mwGfx::MW_FORMAT_R32_UINT, 3, 3, 3, 1, 1);
    const VertexBufferLayout pos{kPosUvAttributes, 1};
    fullscreenQuadPos = manager->createMesh();
    fullscreenQuadPos->initialize(resourcePool, &pos, 1, mwGfx::MW_FORMAT_R32_UINT, 3, 3, 3, 1, 1);

    // Each source vertex is read as five packed floats, position then texture coordinate, 20 bytes
    // in all. The position-only mesh has a 12-byte stride, so the first three floats of each
    // vertex are copied into a tight 36-byte array.
    FullscreenPrimitive const& triangle = getPlatformSpecificFullscreenPrimitiveAtFarPlane();
    float positions[3][3];
    for (int v = 0; v < 3; ++v) {
        for (int c = 0; c < 3; ++c) {
            positions[v][c] = triangle.vertices[v][c];
        }
    }
    // The chain stops at the first failure, so nothing is uploaded into buffers that got no
    // memory. The meshes stay set even then, and fullscreenPassExecute does not check for it, so
    // callers should ask hasFullscreenQuads.
    const bool ready = resourcePool->allocate() &&
                       fullscreenQuadPosUv->uploadVertexData(0, triangle.vertices, Mesh::kWholeBuffer, 0) &&
                       fullscreenQuadPosUv->uploadIndexData(kIndices, Mesh::kWholeBuffer, 0) &&
                       fullscreenQuadPos->uploadVertexData(0, positions, Mesh::kWholeBuffer, 0) &&
                       fullscreenQuadPos->uploadIndexData(kIndices, Mesh::kWholeBuffer, 0);
    if (!ready) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, kLogLimit,
                                            "PostProcessUtility: the fullscreen triangle meshes could not be "
                                            "given GPU memory or uploaded.");
    }
    return ready;
}

void PostProcessUtility::createSamplers() {
    RenderResourceManager* manager = resourceManager();
    const mwGfx::MwSamplerParams linearClamp = samplerParams(1, 2);
    const mwGfx::MwSamplerParams pointClamp = samplerParams(0, 2);
    const mwGfx::MwSamplerParams pointMirror = samplerParams(0, 1);
    samplerLinearClamp = manager->createSampler(&linearClamp);
    samplerPointClamp = manager->createSampler(&pointClamp);
    samplerPointMirror = manager->createSampler(&pointMirror);
}

// A second call finds both pointers null and does nothing. The separate manager_ pointer is kept,
// so passes can still be deinitialized afterwards.
void PostProcessUtility::shutdown() {
    if (renderer != nullptr && resourcePool != nullptr) {
        resourceManager()->destroyResourcePool(resourcePool);
    }
    resourcePool = nullptr;
    renderer = nullptr;
}

void PostProcessUtility::fullscreenPassInitialize(std::string const& name, FullscreenPass& pass,
                                                  PassInitializationInfo const& info,
                                                  std::uint32_t inputCount, bool blend) {
    // Both factors are 1, so source and destination are summed: 0.25 drawn over 0.5 gives 0.75.
    // When blend is false the factors have no effect and the source replaces the destination.
    mwGfx::MwColorBlendAttachmentState state;
    state.blendEnable = blend ? 1 : 0;
    state.srcColorBlendFactor = 1;
    state.dstColorBlendFactor = 1;
    state.colorBlendOp = 0;
    state.srcAlphaBlendFactor = 1;
    state.dstAlphaBlendFactor = 1;
    state.alphaBlendOp = 0;
    state.colorWriteMask = 15;
    fullscreenPassInitialize(name, pass, info, inputCount, 1, &state);
}

void PostProcessUtility::fullscreenPassInitialize(std::string const& name, FullscreenPass& pass,
                                                  PassInitializationInfo const& info,
                                                  std::uint32_t inputCount, std::uint32_t outputCount,
                                                  mwGfx::MwColorBlendAttachmentState const* states) {
    // Outputs go in before inputs, and this order sets the slot numbers. With one output the first
    // input is slot 1, the slot that the post-initialize by effect name binds; with two outputs
    // the first input would be slot 2.
    std::vector<mwGfx::FrameGraphResourceDefinition> slots;
    if (info.outputDefinitions != nullptr) {
        slots.assign(info.outputDefinitions, info.outputDefinitions + info.outputDefinitionCount);
    } else {
        for (std::uint32_t i = 0; i < outputCount; ++i) {
            // Unless formatCount is 1, formats needs at least outputCount entries. With
            // formatCount 3, output 2 takes formats[2]. The array is read without a null check, so
            // it may be null only when output definitions are supplied or there are no outputs.
            const std::uint32_t format = info.formatCount == 1 ? info.formats[0] : info.formats[i];
            const std::string slotName = name + " render target " + std::to_string(i);
            slots.push_back(
                mwCreateImageDefinition(slotName.c_str(), mwGfx::MW_SHADER_STAGE_FRAGMENT,
                                        mwGfx::MW_ACCESS_WRITE, mwGfx::MW_IMAGE_USAGE_COLOR_ATTACHMENT,
                                        mwGfx::MW_IMAGE_TYPE_2D, format, info.width, info.height, 1, 1, 1));
        }
    }
    if (info.inputDefinitions != nullptr) {
        slots.insert(slots.end(), info.inputDefinitions, info.inputDefinitions + info.inputDefinitionCount);
    } else {
        for (std::uint32_t i = 0; i < inputCount; ++i) {
            const std::string slotName = name + " input " + std::to_string(i);
            // A generated input states no size or format of its own: the dimensions are zero and
            // the format is the one marked as coming from the connection.
            slots.push_back(mwCreateImageDefinition(slotName.c_str(), mwGfx::MW_SHADER_STAGE_FRAGMENT,
                                                    mwGfx::MW_ACCESS_READ, mwGfx::MW_IMAGE_USAGE_SAMPLED,
                                                    mwGfx::MW_IMAGE_TYPE_2D, mwGfx::MW_FORMAT_FROM_CONNECTED,
                                                    0, 0, 0, 0, 0));
        }
    }
    pass.renderNode =
        postProcessGfx().createRenderNode(info.commandGroup, name.c_str(), slots.data(), slots.size());

    // The blend states are counted by outputCount even when the caller supplied output
    // definitions, so that count should agree with the definitions.
    RenderUtility::fillDefaultRenderTechniqueDescription(pass.description, static_cast<float>(info.width),
                                                         static_cast<float>(info.height), states,
                                                         outputCount);
    // Set after the defaults are filled in, so that they are not overwritten. With test and write
    // both off, existing depth can neither reject the triangle nor be changed by it.
    pass.description.depthStencil.depthTestEnable = 0;
    pass.description.depthStencil.depthWriteEnable = 0;

    if (info.parameterBufferSize != 0) {
        if (info.parameterPool != nullptr) {
            RenderUtility::requestMappableBuffer(info.parameterPool, info.parameterBufferSize,
                                                 pass.parameterBuffer, mwGfx::MW_BUFFER_USAGE_UNIFORM);
            // A null pool marks the buffer as belonging to the caller's pool, and
            // deinitializeFullscreenPass then leaves it alone. It is cleared after the request so
            // that nothing the request stored there remains.
            pass.parameterBuffer.pool = nullptr;
        } else {
            RenderUtility::allocateMappableBuffer(resourceManager(), info.parameterBufferSize,
                                                  pass.parameterBuffer, mwGfx::MW_BUFFER_USAGE_UNIFORM);
        }
    }
}

bool PostProcessUtility::fullscreenPassPostInitialize(
    FullscreenPass& pass, RenderUtility::DescriptorSetBufferUpdate const* bufferUpdates,
    std::uint64_t bufferCount, RenderUtility::DescriptorSetImageUpdate const* imageUpdates,
    std::uint64_t imageCount) {
    // The empty name makes the pipeline error identify the effect by its shader modules instead.
    return postInitializeWithEffect(pass, std::string(), bufferUpdates, bufferCount, imageUpdates, imageCount);
}

bool PostProcessUtility::postInitializeWithEffect(FullscreenPass& pass, std::string const& effectName,
                                                  RenderUtility::DescriptorSetBufferUpdate const* bufferUpdates,
                                                  std::uint64_t bufferCount,
                                                  RenderUtility::DescriptorSetImageUpdate const* imageUpdates,
                                                  std::uint64_t imageCount) {
    // Cleared first, so that after any early return fullscreenPassExecute refuses the pass. The
    // checks on effect, pipeline and inputs all come before the descriptor set is allocated, so
    // those returns have nothing to release.
    pass.vertexInputCount = 0;
    if (pass.effect == nullptr) {
        logError("Fullscreen pass: no effect to post-initialize with%s", "");
        return false;
    }
    // A shader that failed translation leaves the effect without a pipeline; a recorder made from it
    // would be dereferenced on a worker at the first draw.
    if (pass.effect->getGraphicsShaderPipeline() == nullptr) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, kLogLimit,
            "Fullscreen pass: the effect %s has no graphics shader pipeline (a shader failed to "
            "translate); nothing is drawn with it.",
            effectName.empty() ? describeShaders(pass.effect).c_str() : ("\"" + effectName + "\"").c_str());
        return false;
    }
    Effect::VertexShaderInput const* inputs = nullptr;
    std::uint64_t inputCount = 0;
    pass.effect->getVertexInputLayout(inputs, inputCount);
    // The triangle carries a position and one texture coordinate, fed by position.
    if (inputCount == 0 || inputCount > 2) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, kLogLimit,
                                            "Fullscreen pass: the effect has %llu vertex inputs; the "
                                            "fullscreen triangle feeds one or two",
                                            static_cast<unsigned long long>(inputCount));
        return false;
    }

    RenderUtility::allocateRenderTechniqueDescSet(0, pass.effect, pass.techniqueSet);
    if (!RenderUtility::updateRenderTechniqueDescSet(resourceManager(), pass.techniqueSet,
                                                     static_cast<std::uint32_t>(bufferCount), bufferUpdates,
                                                     static_cast<std::uint32_t>(imageCount), imageUpdates)) {
        // Gives the new set back and resets the record, so that deinitializeFullscreenPass finds
        // no set to free a second time.
        RenderUtility::deallocateRenderTechniqueDescSet(resourceManager(), pass.techniqueSet);
        pass.techniqueSet = RenderUtility::TechniqueDescriptorSetData{};
        return false;
    }

    // Only the number of effect inputs is checked, not their contents, so the shader must take
    // position at location 0 and the texture coordinate at location 1. The recorder layout points
    // at these local arrays, which stay alive through the createRecorder call.
    std::uint32_t formats[2] = {kPositionFormat, kTexCoordFormat};
    std::uint32_t locations[2] = {0, 1};
    std::uint32_t offsets[2] = {0, getFormatByteSize(kPositionFormat)};
    MwRecorderVertexBufferLayout buffer;
    buffer.formats = formats;
    buffer.locations = locations;
    buffer.offsets = offsets;
    buffer.attributeCount = static_cast<std::uint32_t>(inputCount);
    buffer.inputRate = 0;
    buffer.stride = 0;
    // The stride covers just the inputs in use: 12 bytes for position alone, 12 + 8 = 20 with the
    // texture coordinate, which then starts at offset 12. These are the strides of the two meshes,
    // which is why execute insists on the matching one.
    for (std::uint64_t i = 0; i < inputCount; ++i) {
        buffer.stride += getFormatByteSize(formats[i]);
    }
    mwGfx::MwCommandRecorderVertexLayout vertexLayout;
    vertexLayout.buffers = &buffer;
    vertexLayout.bufferCount = 1;
    vertexLayout.topology = 3;

    MwCommandRecorderDescriptorLayoutDefinition layouts[3];
    std::uint64_t layoutCount = 0;
    // Sets without bindings are left out and later ones move down: an effect using sets 0 and 2
    // gets positions 0 and 1. At draw time the technique set is passed first and the extra set
    // second, so they must fit this packed order.
    for (std::uint64_t set = 0; set < 3; ++set) {
        if (pass.effect->getDescriptorBindingsCount(set) != 0) {
            layouts[layoutCount].layout = pass.effect->getDescriptorSetLayoutHandle(set);
            layouts[layoutCount].position = static_cast<std::uint32_t>(layoutCount);
            ++layoutCount;
        }
    }
    pass.recorder =
        postProcessGfx().createRecorder(pass.renderNode, pass.description.getTechniqueData(), layouts,
                                        layoutCount, pass.effect->getGraphicsShaderPipeline(), vertexLayout);
    // Written last, so a non-zero count means that every check passed and recorder creation was
    // reached.
    pass.vertexInputCount = static_cast<std::uint32_t>(inputCount);
    return true;
}

bool PostProcessUtility::fullscreenPassPostInitialize(FullscreenPass& pass, std::string const& effectName,
                                                      Sampler* sampler) {
    {
        SharedPtr<Effect> effect = resourceManager()->getEffectForName(effectName);
        pass.effect = effect.get();
    }
    if (pass.effect == nullptr) {
        logError("Fullscreen pass: no effect named %s", effectName.c_str());
        return false;
    }
    RenderUtility::DescriptorSetBufferUpdate parameters;
    parameters.binding = 1;
    parameters.buffer = pass.parameterBuffer.buffer;
    // The descriptor has a dynamic offset, so the offset written here stays 0 and the position in
    // the buffer is supplied with each draw from the technique set's dynamic offsets.
    parameters.range = pass.parameterBuffer.size;
    parameters.offset = 0;
    parameters.descriptorType = mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER;
    RenderUtility::DescriptorSetImageUpdate image;
    image.binding = 0;
    image.arrayWord = 0;
    // Slot 1 is the first input only if the pass has exactly one output, since outputs occupy the
    // leading slots.
    image.entries.push_back({postProcessGfx().getRenderNodeImageSlotDefinition(pass.renderNode, 1).view,
                             sampler != nullptr ? sampler->getMwSampler() : nullptr});
    // The parameter update is always filled in but counted only when the pass has a parameter
    // buffer; otherwise a count of 0 keeps it from being written.
    return postInitializeWithEffect(pass, effectName, &parameters, pass.parameterBuffer.size != 0 ? 1 : 0, &image,
                                    1);
}

bool PostProcessUtility::fullscreenPassUpdateTechniqueDescriptor(
    FullscreenPass& pass, RenderUtility::DescriptorSetBufferUpdate const* bufferUpdates,
    std::uint64_t bufferCount, RenderUtility::DescriptorSetImageUpdate const* imageUpdates,
    std::uint64_t imageCount) {
    // Replaces the whole set instead of editing it, so the updates must list every binding the
    // effect needs. The recorder is kept, as the effect and its set layouts do not change. If the
    // writes are refused, the new set stays in the pass until the next update or deinitialize.
    if (pass.techniqueSet.descriptorSet != nullptr) {
        RenderUtility::deallocateRenderTechniqueDescSet(resourceManager(), pass.techniqueSet);
        pass.techniqueSet.descriptorSet = nullptr;
    }
    RenderUtility::allocateRenderTechniqueDescSet(0, pass.effect, pass.techniqueSet);
    return RenderUtility::updateRenderTechniqueDescSet(resourceManager(), pass.techniqueSet,
                                                       static_cast<std::uint32_t>(bufferCount), bufferUpdates,
                                                       static_cast<std::uint32_t>(imageCount), imageUpdates);
}

bool PostProcessUtility::fullscreenPassExecute(FullscreenPass& pass, bool withTexCoords,
                                               mwGfx::_MwDescriptorSet* extraSet) const {
    const std::uint32_t needed = withTexCoords ? 2 : 1;
    // The recorder's stride has to match the mesh: a recorder made for 12-byte vertices would
    // misread the 20-byte ones from the second vertex on. A count of 0 matches neither case, so a
    // pass that was never post-initialized ends here too.
    if (pass.recorder == nullptr || pass.vertexInputCount != needed) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, kLogLimit,
            "Fullscreen pass: the effect takes %u vertex inputs, the triangle "
            "%s texture coordinates gives %u; nothing is drawn",
            pass.vertexInputCount, withTexCoords ? "with" : "without", needed);
        return false;
    }
    PostProcessGfxFunctions const& f = postProcessGfx();
    mwGfx::MwRenderCommandBundle* bundle = f.getTemporaryBundle(pass.renderNode);
    Mesh const* mesh = withTexCoords ? fullscreenQuadPosUv.get() : fullscreenQuadPos.get();
    // Without an extra set the second entry is null, and the set count of 1 passed below leaves it
    // out.
    mwGfx::_MwDescriptorSet* sets[2] = {pass.techniqueSet.descriptorSet, extraSet};
    // A fixed array on the stack avoids an allocation per draw. The technique set's
    // dynamicOffsetCount must not exceed kMaxDynamicOffsets, as the loop does not check it.
    std::uint32_t dynamicOffsets[RenderUtility::kMaxDynamicOffsets] = {};
    for (std::uint32_t i = 0; i < pass.techniqueSet.dynamicOffsetCount; ++i) {
        dynamicOffsets[i] = pass.techniqueSet.dynamicOffsets[i];
    }
    const std::uint32_t indexCount = static_cast<std::uint32_t>(mesh->getIndexCount());
    mwGfx::_MwBuffer* vertexBuffer = mesh->getVertexBuffer(0)->getMwBuffer();
    mwGfx::_MwBuffer* indexBuffer = mesh->getIndexBuffer()->getMwBuffer();
    const std::uint32_t zero = 0;
    // The batch holds one draw, so the address of a single value serves as a one-element array.
    // The same zero supplies the vertex buffer offset, the first index and the base vertex.
    f.drawBatch(pass.recorder, bundle, &indexCount, &vertexBuffer, &zero, &indexBuffer, sets, dynamicOffsets,
                &zero, &zero, 1, extraSet != nullptr ? 2 : 1, pass.techniqueSet.dynamicOffsetCount);
    f.finalizeBundle(pass.renderNode, bundle);
    f.submitBundle(pass.renderNode, bundle);
    return true;
}

void PostProcessUtility::deinitializeFullscreenPass(FullscreenPass& pass, mwGfx::MwCommandGroup* group) {
    (void)group;
    // A parameter buffer is freed here only if the utility made its pool; one from the caller's
    // pool has a null pool and goes with that pool.
    if (pass.parameterBuffer.buffer != nullptr && pass.parameterBuffer.pool != nullptr) {
        RenderUtility::deallocateMappableBuffer(resourceManager(), pass.parameterBuffer);
    }
    if (pass.techniqueSet.descriptorSet != nullptr) {
        RenderUtility::deallocateRenderTechniqueDescSet(resourceManager(), pass.techniqueSet);
        pass.techniqueSet.descriptorSet = nullptr;
    }
    if (pass.recorder != nullptr) {
        // Destroying the recorder needs the render node, so the node pointer is cleared last. The
        // node itself is not destroyed here; the pass just forgets it.
        postProcessGfx().destroyRecorder(pass.renderNode, pass.recorder);
        pass.recorder = nullptr;
    }
    pass.vertexInputCount = 0;
    pass.renderNode = nullptr;
}

} // namespace mwRenderer
