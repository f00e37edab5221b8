// CPU cost per draw: the Metal-style layer against the same draws recorded in plain Vulkan.
// Each draw binds a vertex buffer, a uniform buffer at its own offset, a texture and a sampler, then
// draws one indexed triangle into a small target. Only recording and submission are timed; the GPU
// work of a frame is waited for outside the timed region.
//
//   bench_metal_draws [draws per frame] [frames]
#include <vulkan/vulkan.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/metal/Metal.h"
#include "platform/metal/metal_test_textured_frag.h"
#include "platform/metal/metal_test_textured_vert.h"

namespace {

using Clock = std::chrono::steady_clock;
// Side length in pixels of the square render target in both runs. runVulkan also uses it for the
// render area, viewport and scissor, so those stay in step with the image size.
constexpr uint32_t kTarget = 64;
// Three vertices of four floats, 16 bytes each: a clip-space position at byte 0 and a second pair
// at byte 8. The first vertex is (-1, -1) with (0, 1), the last (0, 1) with (0.5, 0). Both
// pipelines describe this same layout, so a change here needs the strides and offsets in both
// functions changed too.
const float kTriangle[12] = {-1, -1, 0, 1, 1, -1, 1, 1, 0, 1, 0.5f, 0};
const uint32_t kIndices[3] = {0, 1, 2};

// Takes the samples by value, so sorting leaves the caller's order alone. The list must not be
// empty; main guarantees this by asking for at least two frames, of which one is dropped. With 30
// frames there are 29 samples and index 14 is the true middle; with an even count the upper of the
// two middle values is returned. A median keeps a few slow frames from skewing the result.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---------------------------------------------------------------------------------------------------
double runLayer(uint32_t draws, uint32_t frames) {
    // Setup for the layer's run happens entirely before the frame loop, so object and pipeline
    // creation never enter the measured time. Failure to get a device or a pipeline ends the
    // process with status 1, since there is then nothing to compare.
    std::string error;
    mtl::Ref<mtl::Device> dev = mtl::Device::create(0, &error);
    if (!dev) {
        std::fprintf(stderr, "no device: %s\n", error.c_str());
        std::exit(1);
    }
    mtl::Ref<mtl::CommandQueue> queue = dev->newCommandQueue();
    mtl::LibrarySource vsrc, fsrc;
    vsrc.stage = mtl::ShaderStage::Vertex;
    vsrc.spirv.assign(std::begin(metal_test_textured_vert), std::end(metal_test_textured_vert));
    fsrc.stage = mtl::ShaderStage::Fragment;
    fsrc.spirv.assign(std::begin(metal_test_textured_frag), std::end(metal_test_textured_frag));
    // The second number in each row matches the binding numbers in runVulkan's descriptor set
    // layout: 0 for the combined image and sampler, 1 for the uniform buffer. Both runs load the
    // same shader words, so the two tables must agree.
    fsrc.bindings = {{0, 0, mtl::DescriptorKind::CombinedImageSampler, 0, 0},
                     {0, 1, mtl::DescriptorKind::UniformBuffer, 0, 0}};
    mtl::Ref<mtl::Library> vl = dev->newLibrary(vsrc), fl = dev->newLibrary(fsrc);
    mtl::RenderPipelineDescriptor pd;
    pd.vertexFunction = vl->newFunction("main0");
    pd.fragmentFunction = fl->newFunction("main0");
    // Both attributes read from buffer slot 1, at byte offsets 0 and 8. The slot has to match the
    // layouts entry below and the range given to setVertexBuffers in the draw loop.
    pd.vertexDescriptor.attributes[0] = {mtl::VertexFormat::Float2, 0, 1};
    pd.vertexDescriptor.attributes[1] = {mtl::VertexFormat::Float2, 8, 1};
    pd.vertexDescriptor.layouts[1].stride = 16;
    pd.colorAttachments[0].pixelFormat = mtl::PixelFormat::RGBA8Unorm;
    mtl::Ref<mtl::RenderPipelineState> pipe = dev->newRenderPipelineState(pd, &error);
    if (!pipe) {
        std::fprintf(stderr, "pipeline: %s\n", error.c_str());
        std::exit(1);
    }
    mtl::Ref<mtl::Buffer> vb = dev->newBuffer(kTriangle, sizeof kTriangle, mtl::ResourceStorageModeShared);
    mtl::Ref<mtl::Buffer> ib = dev->newBuffer(kIndices, sizeof kIndices, mtl::ResourceStorageModeShared);
    // One 256-byte slice per draw, so 2000 draws take 512000 bytes. Widening before the
    // multiplication matters: 16777216 draws times 256 would wrap to 0 in 32 bits. The 256 step
    // also meets the uniform offset alignment, which Vulkan lets a device set no higher than 256.
    mtl::Ref<mtl::Buffer> ub = dev->newBuffer(uint64_t(draws) * 256, mtl::ResourceStorageModeShared);
    mtl::TextureDescriptor td;
    td.width = td.height = 4;
    mtl::Ref<mtl::Texture> tex = dev->newTexture(td);
    mtl::Ref<mtl::SamplerState> sampler = dev->newSamplerState({});
    td.usage = mtl::TextureUsageRenderTarget;
    mtl::Ref<mtl::Texture> target = dev->newTexture(td = [&] {
        mtl::TextureDescriptor t;
        t.width = t.height = kTarget;
        t.usage = mtl::TextureUsageRenderTarget;
        return t;
    }());

    std::vector<double> perDraw;
    for (uint32_t f = 0; f < frames; ++f) {
        // The clock starts before the command buffer is obtained, so the fixed cost per frame of
        // getting it, opening the pass and committing is included and spread over the draws. A
        // small draw count therefore gives a higher figure per draw.
        auto start = Clock::now();
        mtl::Ref<mtl::CommandBuffer> cb = queue->commandBuffer();
        mtl::RenderPassDescriptor rp;
        rp.colorAttachments[0].texture = target;
        rp.colorAttachments[0].loadAction = mtl::LoadAction::Clear;
        mtl::RenderCommandEncoder* enc = cb->renderCommandEncoder(rp);
        enc->setRenderPipelineState(pipe.get());
        // The set calls take arrays, so single-element arrays are built once per frame here rather
        // than inside the loop, where they would add to the cost of each draw.
        mtl::Buffer* vbs[1] = {vb.get()};
        mtl::Buffer* ubs[1] = {ub.get()};
        mtl::Texture* texs[1] = {tex.get()};
        mtl::SamplerState* samps[1] = {sampler.get()};
        // State is set again for each draw although only the uniform offset changes. That is the
        // load being measured; moving the unchanged bindings out of the loop would make the
        // comparison with runVulkan's loop meaningless, as that loop rebinds too.
        for (uint32_t i = 0; i < draws; ++i) {
            uint64_t off = uint64_t(i) * 256;
            enc->setVertexBuffers(vbs, nullptr, {1, 1});
            enc->setFragmentBuffers(ubs, &off, {0, 1});
            enc->setFragmentTextures(texs, {0, 1});
            enc->setFragmentSamplerStates(samps, {0, 1});
            enc->drawIndexedPrimitives(mtl::PrimitiveType::Triangle, 3, mtl::IndexType::UInt32, ib.get(), 0);
        }
        // Encoding has to end before the command buffer is committed.
        enc->endEncoding();
        cb->commit();
        // The elapsed time is read between commit and the wait. Taking it after waitUntilCompleted
        // would add GPU execution to the figure.
        double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        cb->waitUntilCompleted();
        if (f > 0)
            perDraw.push_back(us / draws); // the first frame warms caches and pools
    }
    return median(perDraw);
}

// ---------------------------------------------------------------------------------------------------
#define CHECK(x)                                                                                             \
    do {                                                                                                     \
        VkResult r_ = (x);                                                                                   \
        if (r_ != VK_SUCCESS) {                                                                              \
            std::fprintf(stderr, "%s failed (%d)\n", #x, int(r_));                                           \
            std::exit(1);                                                                                    \
        }                                                                                                    \
    } while (0)

// Value-initialises a Vulkan structure and stamps its sType. Everything else starts as zero or
// null, so the code below sets just the fields that differ: pNext is null, flags are 0, and enums
// take their zero value, such as optimal tiling for images or no culling for the rasterizer.
template <class T> T vkStruct(VkStructureType type) {
    T v{};
    v.sType = type;
    return v;
}

double runVulkan(uint32_t draws, uint32_t frames) {
    VkApplicationInfo app = vkStruct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo ici = vkStruct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    ici.pApplicationInfo = &app;
    VkInstance inst;
    // CHECK prints the failing expression with its result code and exits, so the lines after a
    // checked call can rely on the handle it wrote.
    CHECK(vkCreateInstance(&ici, nullptr, &inst));
    // The usual two-step query: the first call yields the count, the second fills an array of that
    // size.
    uint32_t n = 0;
    vkEnumeratePhysicalDevices(inst, &n, nullptr);
    std::vector<VkPhysicalDevice> pds(n);
    vkEnumeratePhysicalDevices(inst, &n, pds.data());
    // Takes the first device listed; at() throws if the list is empty instead of reading past its
    // end.
    VkPhysicalDevice phys = pds.at(0);
    float prio = 1;
    VkDeviceQueueCreateInfo qci =
        vkStruct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    qci.queueCount = 1;
    qci.pQueuePriorities = &prio; // family 0: graphics on the drivers this runs on
    auto f13 =
        vkStruct<VkPhysicalDeviceVulkan13Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    // Dynamic rendering lets the pipeline and vkCmdBeginRendering work without a render pass
    // object. synchronization2 is needed for vkCmdPipelineBarrier2 and vkQueueSubmit2 in the frame
    // loop.
    f13.dynamicRendering = VK_TRUE;
    f13.synchronization2 = VK_TRUE;
    const char* ext = VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME;
    VkDeviceCreateInfo dci = vkStruct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    dci.pNext = &f13;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = 1;
    dci.ppEnabledExtensionNames = &ext;
    VkDevice dev;
    CHECK(vkCreateDevice(phys, &dci, nullptr, &dev));
    VkQueue queue;
    vkGetDeviceQueue(dev, 0, 0, &queue);
    // The entry point belongs to the extension enabled above, so it is looked up through the
    // device rather than linked directly. The lookup must follow device creation.
    auto push = reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(
        vkGetDeviceProcAddr(dev, "vkCmdPushDescriptorSetKHR"));
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(phys, &mp);
    // Returns the first memory type that the resource allows and that has all the wanted
    // properties. Bit i of bits stands for type i. With bits 0b1010 and want 0x6, type 1 with
    // flags 0x1 is passed over, as 0x1 & 0x6 is 0, and type 3 with flags 0x7 is chosen. A want of
    // 0 accepts the first allowed type.
    auto memType = [&](uint32_t bits, VkMemoryPropertyFlags want) {
        for (uint32_t i = 0; i < mp.memoryTypeCount; ++i)
            if ((bits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & want) == want)
                return i;
        return 0u;
    };
    // Creates a buffer with its own allocation, fills it and returns it, handing the memory back
    // through mem. Null data means zero fill, which the uniform buffer uses. Host-coherent memory
    // is requested so that the copied bytes need no explicit flush before the GPU reads them.
    auto buffer = [&](const void* data, VkDeviceSize size, VkBufferUsageFlags usage, VkDeviceMemory& mem) {
        VkBufferCreateInfo bi = vkStruct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
        bi.size = size;
        bi.usage = usage;
        VkBuffer b;
        CHECK(vkCreateBuffer(dev, &bi, nullptr, &b));
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(dev, b, &req);
        VkMemoryAllocateInfo ai = vkStruct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
        // The required size can exceed the size asked for, so the allocation uses the value
        // reported by the driver.
        ai.allocationSize = req.size;
        ai.memoryTypeIndex = memType(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                             VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        CHECK(vkAllocateMemory(dev, &ai, nullptr, &mem));
        vkBindBufferMemory(dev, b, mem, 0);
        void* p;
        vkMapMemory(dev, mem, 0, VK_WHOLE_SIZE, 0, &p);
        if (data)
            std::memcpy(p, data, size_t(size));
        else
            std::memset(p, 0, size_t(size));
        return b;
    };
    // One allocation per resource: entries 0 to 2 back the vertex, index and uniform buffers, 3
    // and 4 the texture and the target.
    VkDeviceMemory m[5];
    VkBuffer vb = buffer(kTriangle, sizeof kTriangle, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, m[0]);
    VkBuffer ib = buffer(kIndices, sizeof kIndices, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, m[1]);
    VkBuffer ub = buffer(nullptr, VkDeviceSize(draws) * 256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, m[2]);
    // Creates a square, single-level RGBA8 image with its own memory and a colour view. The CPU
    // never maps it, so any memory type the image allows will do. The memory must be bound before
    // the view is created.
    auto image = [&](uint32_t size, VkImageUsageFlags usage, VkDeviceMemory& mem, VkImageView& view) {
        VkImageCreateInfo ci = vkStruct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
        ci.imageType = VK_IMAGE_TYPE_2D;
        ci.format = VK_FORMAT_R8G8B8A8_UNORM;
        ci.extent = {size, size, 1};
        ci.mipLevels = ci.arrayLayers = 1;
        ci.samples = VK_SAMPLE_COUNT_1_BIT;
        ci.usage = usage;
        VkImage img;
        CHECK(vkCreateImage(dev, &ci, nullptr, &img));
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(dev, img, &req);
        VkMemoryAllocateInfo ai = vkStruct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
        ai.allocationSize = req.size;
        ai.memoryTypeIndex = memType(req.memoryTypeBits, 0);
        CHECK(vkAllocateMemory(dev, &ai, nullptr, &mem));
        vkBindImageMemory(dev, img, mem, 0);
        VkImageViewCreateInfo vi = vkStruct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        vi.image = img;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = ci.format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        CHECK(vkCreateImageView(dev, &vi, nullptr, &view));
        return img;
    };
    VkImageView texView, targetView;
    // Nothing is uploaded to the texture and the target is never read back; the benchmark depends
    // on the binding and drawing work, not on the pixels.
    VkImage texImg = image(4, VK_IMAGE_USAGE_SAMPLED_BIT, m[3], texView);
    VkImage targetImg = image(kTarget, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, m[4], targetView);
    VkSamplerCreateInfo sci = vkStruct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
    // Clamps the level of detail to between 0 and 0.25. With the nearest mipmap mode left by zero
    // initialisation this rounds to level 0, the one level the texture has.
    sci.maxLod = 0.25f;
    VkSampler sampler;
    CHECK(vkCreateSampler(dev, &sci, nullptr, &sampler));

    // The binding numbers and types must agree with the shader and with the two descriptor writes
    // recorded for each draw.
    VkDescriptorSetLayoutBinding lb[2] = {
        {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
    auto dsl = vkStruct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    // Marks the set as one whose descriptors are written straight into the command buffer. No
    // descriptor pool or set is allocated, and the push call in the draw loop would be invalid
    // without this flag.
    dsl.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    dsl.bindingCount = 2;
    dsl.pBindings = lb;
    VkDescriptorSetLayout setLayout;
    CHECK(vkCreateDescriptorSetLayout(dev, &dsl, nullptr, &setLayout));
    auto plci = vkStruct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    plci.setLayoutCount = 1;
    plci.pSetLayouts = &setLayout;
    VkPipelineLayout layout;
    CHECK(vkCreatePipelineLayout(dev, &plci, nullptr, &layout));
    // The size is in bytes, not in 32-bit words. The callers use sizeof on the shader arrays
    // themselves, which works because they are arrays and not pointers.
    auto module = [&](const uint32_t* code, size_t bytes) {
        auto ci = vkStruct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
        ci.codeSize = bytes;
        ci.pCode = code;
        VkShaderModule mod;
        CHECK(vkCreateShaderModule(dev, &ci, nullptr, &mod));
        return mod;
    };
    VkShaderModule vs = module(metal_test_textured_vert, sizeof metal_test_textured_vert);
    VkShaderModule fs = module(metal_test_textured_frag, sizeof metal_test_textured_frag);
    VkPipelineShaderStageCreateInfo stages[2] = {
        vkStruct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO),
        vkStruct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO)};
    // The entry point is "main" here, while runLayer asks for "main0" from the same shader words.
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT, stages[0].module = vs, stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT, stages[1].module = fs, stages[1].pName = "main";
    // Buffer slot 0 with a 16-byte stride, whereas runLayer uses slot 1. The slot numbering
    // differs but the bytes read per vertex are the same.
    VkVertexInputBindingDescription vbd{0, 16, VK_VERTEX_INPUT_RATE_VERTEX};
    VkVertexInputAttributeDescription vad[2] = {{0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
                                                {1, 0, VK_FORMAT_R32G32_SFLOAT, 8}};
    auto vi = vkStruct<VkPipelineVertexInputStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    vi.vertexBindingDescriptionCount = 1, vi.pVertexBindingDescriptions = &vbd;
    vi.vertexAttributeDescriptionCount = 2, vi.pVertexAttributeDescriptions = vad;
    auto ia = vkStruct<VkPipelineInputAssemblyStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    auto vp =
        vkStruct<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    // The counts are still required although the viewport and scissor are dynamic; their values
    // come from the two set commands in each frame.
    vp.viewportCount = vp.scissorCount = 1;
    auto rs = vkStruct<VkPipelineRasterizationStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    // A zero line width would be invalid here because it is static state. Culling stays off
    // through the zeroed cullMode, so the winding change caused by the flipped viewport cannot
    // discard the triangle.
    rs.lineWidth = 1;
    auto ms = vkStruct<VkPipelineMultisampleStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState cba{};
    // Enables all four channels. The zeroed mask would write no colour at all; blending remains
    // disabled.
    cba.colorWriteMask = 0xF;
    auto cb = vkStruct<VkPipelineColorBlendStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    cb.attachmentCount = 1, cb.pAttachments = &cba;
    VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    auto dy =
        vkStruct<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    dy.dynamicStateCount = 2, dy.pDynamicStates = dyn;
    VkFormat colorFormat = VK_FORMAT_R8G8B8A8_UNORM;
    // Takes the place of a render pass by naming the attachment format. It must match the format
    // of targetView, which the image helper sets to RGBA8.
    auto ri = vkStruct<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
    ri.colorAttachmentCount = 1, ri.pColorAttachmentFormats = &colorFormat;
    auto gi = vkStruct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    gi.pNext = &ri;
    gi.stageCount = 2, gi.pStages = stages;
    gi.pVertexInputState = &vi, gi.pInputAssemblyState = &ia, gi.pViewportState = &vp;
    gi.pRasterizationState = &rs, gi.pMultisampleState = &ms, gi.pColorBlendState = &cb,
    gi.pDynamicState = &dy;
    gi.layout = layout;
    VkPipeline pipe;
    CHECK(vkCreateGraphicsPipelines(dev, VK_NULL_HANDLE, 1, &gi, nullptr, &pipe));

    auto pci = vkStruct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // Tells the driver that the recordings are short-lived. Individual buffer reset is not
    // requested, so cmd can be recorded again only after the whole pool is reset at the end of the
    // frame.
    pci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    VkCommandPool pool;
    CHECK(vkCreateCommandPool(dev, &pci, nullptr, &pool));
    auto cai = vkStruct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    cai.commandPool = pool, cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY, cai.commandBufferCount = 1;
    VkCommandBuffer cmd;
    CHECK(vkAllocateCommandBuffers(dev, &cai, &cmd));
    auto fci = vkStruct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    VkFence fence;
    CHECK(vkCreateFence(dev, &fci, nullptr, &fence));

    std::vector<double> perDraw;
    for (uint32_t f = 0; f < frames; ++f) {
        // The timed span runs from beginning the command buffer through submission, the
        // counterpart of commandBuffer() through commit() in runLayer. The image barriers and pass
        // setup are therefore counted and divided among the draws as well.
        auto start = Clock::now();
        auto bi = vkStruct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cmd, &bi);
        VkImageMemoryBarrier2 b = vkStruct<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
        b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        // An undefined old layout is valid from any current layout, so the same barrier works for
        // the first frame and later ones. It permits the old contents to be discarded, which is
        // fine for the target because the pass clears it.
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        // Both images need the same transition, so one filled-in barrier is copied and only the
        // image handle differs.
        VkImageMemoryBarrier2 bars[2] = {b, b};
        bars[0].image = targetImg;
        bars[1].image = texImg;
        auto di = vkStruct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
        di.imageMemoryBarrierCount = 2, di.pImageMemoryBarriers = bars;
        vkCmdPipelineBarrier2(cmd, &di);
        auto att = vkStruct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
        att.imageView = targetView, att.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR, att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        auto rinfo = vkStruct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
        rinfo.renderArea = {{0, 0}, {kTarget, kTarget}};
        rinfo.layerCount = 1, rinfo.colorAttachmentCount = 1, rinfo.pColorAttachments = &att;
        vkCmdBeginRendering(cmd, &rinfo);
        // The negative height flips Y to match Metal, where clip-space +1 is at the top.
        // Framebuffer y is 32 - 32 * clip y, so -1 lands on 64, the bottom edge, and +1 on 0, the
        // top.
        VkViewport viewport{0, float(kTarget), float(kTarget), -float(kTarget), 0, 1};
        vkCmdSetViewport(cmd, 0, 1, &viewport);
        VkRect2D scissor{{0, 0}, {kTarget, kTarget}};
        vkCmdSetScissor(cmd, 0, 1, &scissor);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
        for (uint32_t i = 0; i < draws; ++i) {
            VkDescriptorImageInfo ii{sampler, texView, VK_IMAGE_LAYOUT_GENERAL};
            // Moves the uniform offset by 256 bytes per draw, matching the layer's loop, so
            // consecutive draws never push identical descriptors.
            VkDescriptorBufferInfo bufInfo{ub, VkDeviceSize(i) * 256, VkDeviceSize(draws - i) * 256};
            VkWriteDescriptorSet w[2] = {
                vkStruct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET),
                vkStruct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET)};
            w[0].dstBinding = 0, w[0].descriptorCount = 1,
            w[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            w[0].pImageInfo = &ii;
            w[1].dstBinding = 1, w[1].descriptorCount = 1,
            w[1].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            w[1].pBufferInfo = &bufInfo;
            // Records both writes into set 0 of the command buffer. dstSet stays null because push
            // descriptors ignore it. The local structures need to live only until this call
            // returns.
            push(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 2, w);
            VkDeviceSize zero = 0;
            // The vertex and index buffers are bound again for each draw to mirror the layer's
            // loop, which passes both of them for each draw.
            vkCmdBindVertexBuffers(cmd, 0, 1, &vb, &zero);
            vkCmdBindIndexBuffer(cmd, ib, 0, VK_INDEX_TYPE_UINT32);
            vkCmdDrawIndexed(cmd, 3, 1, 0, 0, 0);
        }
        vkCmdEndRendering(cmd);
        vkEndCommandBuffer(cmd);
        auto csi = vkStruct<VkCommandBufferSubmitInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO);
        csi.commandBuffer = cmd;
        auto si = vkStruct<VkSubmitInfo2>(VK_STRUCTURE_TYPE_SUBMIT_INFO_2);
        si.commandBufferInfoCount = 1, si.pCommandBufferInfos = &csi;
        // The fence is signalled when this submission finishes on the GPU, which lets the wait
        // below stay out of the elapsed time.
        CHECK(vkQueueSubmit2(queue, 1, &si, fence));
        double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        // The wait has to come before both resets: a fence in use by a pending submission may not
        // be reset, nor may a pool whose command buffer is still executing. The fence must be
        // unsignalled again before the next submit.
        vkWaitForFences(dev, 1, &fence, VK_TRUE, UINT64_MAX);
        vkResetFences(dev, 1, &fence);
        // Outside the timed region, which favours plain Vulkan: the layer resets a pool on the recording
        // thread when it takes the pool's context again, inside commandBuffer().
        vkResetCommandPool(dev, pool, 0);
        if (f > 0)
            perDraw.push_back(us / draws);
    }
    // Destroying the device requires that its queue has no work left.
    vkDeviceWaitIdle(dev);
    vkDestroyDevice(dev, nullptr); // the process ends right after; the rest goes with it
    vkDestroyInstance(inst, nullptr);
    return median(perDraw);
}

} // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, so such input, like zero or a negative value,
    // becomes 1 draw. This also keeps the division by draws valid.
    uint32_t draws = argc > 1 ? uint32_t(std::max(1, std::atoi(argv[1]))) : 2000;
    // At least two frames are needed because both runs drop the first one; a single frame would
    // leave median without samples.
    uint32_t frames = argc > 2 ? uint32_t(std::max(2, std::atoi(argv[2]))) : 30;
    // The runs go one after the other, and runVulkan destroys its device and instance before the
    // layer creates its own, so the two never compete for the GPU.
    double vk = runVulkan(draws, frames);
    double layer = runLayer(draws, frames);
    std::printf("draws per frame: %u, frames: %u (median)\n", draws, frames);
    std::printf("plain Vulkan: %.3f us per draw\n", vk);
    std::printf("mtl layer:    %.3f us per draw\n", layer);
    // Above 1 means the layer costs more CPU time per draw. For example, 0.300 us against 0.200 us
    // prints 1.50x.
    std::printf("ratio:        %.2fx\n", layer / vk);
    return 0;
}
