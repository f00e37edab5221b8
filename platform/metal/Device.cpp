// Instance, device selection, format table, the queue and command-buffer life cycle.
#include <GLFW/glfw3.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "platform/metal/Internal.h"

namespace mtl {

namespace {
std::atomic<uint64_t> gValidationMessages{0};

VKAPI_ATTR VkBool32 VKAPI_CALL debugCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                             VkDebugUtilsMessageTypeFlagsEXT,
                                             const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    if (severity < VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT)
        return VK_FALSE;
    countValidationMessage();
    nsLog(mwCommon::Logger::Error, "Vulkan validation: %s",
          data && data->pMessage ? data->pMessage : "(no message)");
    return VK_FALSE;
}

bool envFlag(const char* name) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, "0") != 0 && *v;
}

bool hasLayer(const char* name) {
    uint32_t n = 0;
    vkEnumerateInstanceLayerProperties(&n, nullptr);
    std::vector<VkLayerProperties> layers(n);
    vkEnumerateInstanceLayerProperties(&n, layers.data());
    for (auto& l : layers)
        if (std::strcmp(l.layerName, name) == 0)
            return true;
    return false;
}
} // namespace

void countValidationMessage() {
    gValidationMessages.fetch_add(1);
}
uint64_t validationMessageCount() {
    return gValidationMessages.load();
}

void nsLog(mwCommon::Logger::Severity severity, const char* format, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    mwCommon::Logger::getInstance().Log(severity, sizeof buf, "%s", buf);
}

InstanceVk* instance() {
    static InstanceVk* inst = [] {
        auto* s = new InstanceVk;
        uint32_t n = 0;
        vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
        std::vector<VkExtensionProperties> avail(n);
        vkEnumerateInstanceExtensionProperties(nullptr, &n, avail.data());
        auto has = [&](const char* e) {
            for (auto& a : avail)
                if (std::strcmp(a.extensionName, e) == 0)
                    return true;
            return false;
        };
        std::vector<const char*> exts;
        for (const char* e : {VK_KHR_SURFACE_EXTENSION_NAME, "VK_KHR_xcb_surface", "VK_KHR_xlib_surface",
                              "VK_KHR_wayland_surface", VK_EXT_DEBUG_UTILS_EXTENSION_NAME})
            if (has(e))
                exts.push_back(e);
        s->debugUtils = has(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
        std::vector<const char*> layers;
        s->validation = envFlag("MW_VULKAN_VALIDATION");
        if (s->validation) {
            if (hasLayer("VK_LAYER_KHRONOS_validation"))
                layers.push_back("VK_LAYER_KHRONOS_validation");
            else {
                nsLog(mwCommon::Logger::Error,
                      "Marrow: MW_VULKAN_VALIDATION is set but VK_LAYER_KHRONOS_validation is not installed");
                s->validation = false;
            }
        }
        bool features = false;
        if (s->validation) {
            uint32_t ln = 0;
            vkEnumerateInstanceExtensionProperties("VK_LAYER_KHRONOS_validation", &ln, nullptr);
            std::vector<VkExtensionProperties> le(ln);
            vkEnumerateInstanceExtensionProperties("VK_LAYER_KHRONOS_validation", &ln, le.data());
            for (auto& e : le)
                if (std::strcmp(e.extensionName, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME) == 0)
                    features = true;
            if (features)
                exts.push_back(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
        }
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.pApplicationName = "Norvane GPU";
        app.pEngineName = "Marrow";
        app.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        ci.pApplicationInfo = &app;
        ci.enabledExtensionCount = uint32_t(exts.size());
        ci.ppEnabledExtensionNames = exts.data();
        ci.enabledLayerCount = uint32_t(layers.size());
        ci.ppEnabledLayerNames = layers.data();
        VkValidationFeatureEnableEXT syncVal = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
        VkValidationFeaturesEXT validationFeatures{};
        validationFeatures.sType = VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT;
        validationFeatures.enabledValidationFeatureCount = 1;
        validationFeatures.pEnabledValidationFeatures = &syncVal;
        VkDebugUtilsMessengerCreateInfoEXT mci{};
        mci.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        mci.messageSeverity =
            VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        // Performance hints are left out: images stay in the GENERAL layout by design.
        mci.messageType =
            VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
        mci.pfnUserCallback = debugCallback;
        if (s->validation && s->debugUtils) {
            validationFeatures.pNext = &mci;
            ci.pNext = features ? static_cast<const void*>(&validationFeatures) : &mci;
        }
        VkResult r = vkCreateInstance(&ci, nullptr, &s->instance);
        if (r != VK_SUCCESS) {
            s->error = "vkCreateInstance failed (" + std::to_string(int(r)) + ")";
            s->instance = VK_NULL_HANDLE;
            return s;
        }
        if (s->validation && s->debugUtils) {
            auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(s->instance, "vkCreateDebugUtilsMessengerEXT"));
            if (create)
                create(s->instance, &mci, nullptr, &s->messenger);
            nsLog(mwCommon::Logger::Debug, "Marrow: Vulkan validation enabled");
        }
        return s;
    }();
    return inst;
}

// ---------------------------------------------------------------------------------------------------
// Formats

const FormatInfo& formatInfo(PixelFormat f) {
    using F = FormatInfo;
    static const std::unordered_map<uint32_t, FormatInfo> table = {
        {uint32_t(PixelFormat::R8Unorm), {VK_FORMAT_R8_UNORM, 1, 1, F::Float, false}},
        {uint32_t(PixelFormat::R8Snorm), {VK_FORMAT_R8_SNORM, 1, 1, F::Float, false}},
        {uint32_t(PixelFormat::R8Uint), {VK_FORMAT_R8_UINT, 1, 1, F::Uint, false}},
        {uint32_t(PixelFormat::R8Sint), {VK_FORMAT_R8_SINT, 1, 1, F::Sint, false}},
        {uint32_t(PixelFormat::R16Unorm), {VK_FORMAT_R16_UNORM, 2, 1, F::Float, false}},
        {uint32_t(PixelFormat::R16Snorm), {VK_FORMAT_R16_SNORM, 2, 1, F::Float, false}},
        {uint32_t(PixelFormat::R16Uint), {VK_FORMAT_R16_UINT, 2, 1, F::Uint, false}},
        {uint32_t(PixelFormat::R16Sint), {VK_FORMAT_R16_SINT, 2, 1, F::Sint, false}},
        {uint32_t(PixelFormat::R16Float), {VK_FORMAT_R16_SFLOAT, 2, 1, F::Float, false}},
        {uint32_t(PixelFormat::RG8Unorm), {VK_FORMAT_R8G8_UNORM, 2, 1, F::Float, false}},
        {uint32_t(PixelFormat::RG8Snorm), {VK_FORMAT_R8G8_SNORM, 2, 1, F::Float, false}},
        {uint32_t(PixelFormat::RG8Uint), {VK_FORMAT_R8G8_UINT, 2, 1, F::Uint, false}},
        {uint32_t(PixelFormat::RG8Sint), {VK_FORMAT_R8G8_SINT, 2, 1, F::Sint, false}},
        {uint32_t(PixelFormat::R32Uint), {VK_FORMAT_R32_UINT, 4, 1, F::Uint, false}},
        {uint32_t(PixelFormat::R32Sint), {VK_FORMAT_R32_SINT, 4, 1, F::Sint, false}},
        {uint32_t(PixelFormat::R32Float), {VK_FORMAT_R32_SFLOAT, 4, 1, F::Float, false}},
        {uint32_t(PixelFormat::RG16Unorm), {VK_FORMAT_R16G16_UNORM, 4, 1, F::Float, false}},
        {uint32_t(PixelFormat::RG16Snorm), {VK_FORMAT_R16G16_SNORM, 4, 1, F::Float, false}},
        {uint32_t(PixelFormat::RG16Uint), {VK_FORMAT_R16G16_UINT, 4, 1, F::Uint, false}},
        {uint32_t(PixelFormat::RG16Sint), {VK_FORMAT_R16G16_SINT, 4, 1, F::Sint, false}},
        {uint32_t(PixelFormat::RG16Float), {VK_FORMAT_R16G16_SFLOAT, 4, 1, F::Float, false}},
        {uint32_t(PixelFormat::RGBA8Unorm), {VK_FORMAT_R8G8B8A8_UNORM, 4, 1, F::Float, false}},
        {uint32_t(PixelFormat::RGBA8Unorm_sRGB), {VK_FORMAT_R8G8B8A8_SRGB, 4, 1, F::Float, false}},
        {uint32_t(PixelFormat::RGBA8Snorm), {VK_FORMAT_R8G8B8A8_SNORM, 4, 1, F::Float, false}},
        {uint32_t(PixelFormat::RGBA8Uint), {VK_FORMAT_R8G8B8A8_UINT, 4, 1, F::Uint, false}},
        {uint32_t(PixelFormat::RGBA8Sint), {VK_FORMAT_R8G8B8A8_SINT, 4, 1, F::Sint, false}},
        {uint32_t(PixelFormat::BGRA8Unorm), {VK_FORMAT_B8G8R8A8_UNORM, 4, 1, F::Float, false}},
        {uint32_t(PixelFormat::BGRA8Unorm_sRGB), {VK_FORMAT_B8G8R8A8_SRGB, 4, 1, F::Float, false}},
        {uint32_t(PixelFormat::RG32Uint), {VK_FORMAT_R32G32_UINT, 8, 1, F::Uint, false}},
        {uint32_t(PixelFormat::RG32Sint), {VK_FORMAT_R32G32_SINT, 8, 1, F::Sint, false}},
        {uint32_t(PixelFormat::RG32Float), {VK_FORMAT_R32G32_SFLOAT, 8, 1, F::Float, false}},
        {uint32_t(PixelFormat::RGBA16Unorm), {VK_FORMAT_R16G16B16A16_UNORM, 8, 1, F::Float, false}},
        {uint32_t(PixelFormat::RGBA16Snorm), {VK_FORMAT_R16G16B16A16_SNORM, 8, 1, F::Float, false}},
        {uint32_t(PixelFormat::RGBA16Uint), {VK_FORMAT_R16G16B16A16_UINT, 8, 1, F::Uint, false}},
        {uint32_t(PixelFormat::RGBA16Sint), {VK_FORMAT_R16G16B16A16_SINT, 8, 1, F::Sint, false}},
        {uint32_t(PixelFormat::RGBA16Float), {VK_FORMAT_R16G16B16A16_SFLOAT, 8, 1, F::Float, false}},
        {uint32_t(PixelFormat::RGBA32Uint), {VK_FORMAT_R32G32B32A32_UINT, 16, 1, F::Uint, false}},
        {uint32_t(PixelFormat::RGBA32Sint), {VK_FORMAT_R32G32B32A32_SINT, 16, 1, F::Sint, false}},
        {uint32_t(PixelFormat::RGBA32Float), {VK_FORMAT_R32G32B32A32_SFLOAT, 16, 1, F::Float, false}},
        {uint32_t(PixelFormat::BC4_RUnorm), {VK_FORMAT_BC4_UNORM_BLOCK, 8, 4, F::Float, false}},
        {uint32_t(PixelFormat::BC4_RSnorm), {VK_FORMAT_BC4_SNORM_BLOCK, 8, 4, F::Float, false}},
        {uint32_t(PixelFormat::BC7_RGBAUnorm), {VK_FORMAT_BC7_UNORM_BLOCK, 16, 4, F::Float, false}},
        {uint32_t(PixelFormat::BC7_RGBAUnorm_sRGB), {VK_FORMAT_BC7_SRGB_BLOCK, 16, 4, F::Float, false}},
        {uint32_t(PixelFormat::ETC2_RGB8), {VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, 8, 4, F::Float, false}},
        {uint32_t(PixelFormat::ETC2_RGB8_sRGB), {VK_FORMAT_ETC2_R8G8B8_SRGB_BLOCK, 8, 4, F::Float, false}},
        {uint32_t(PixelFormat::EAC_RGBA8), {VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, 16, 4, F::Float, false}},
        {uint32_t(PixelFormat::EAC_RGBA8_sRGB), {VK_FORMAT_ETC2_R8G8B8A8_SRGB_BLOCK, 16, 4, F::Float, false}},
        {uint32_t(PixelFormat::EAC_R11Unorm), {VK_FORMAT_EAC_R11_UNORM_BLOCK, 8, 4, F::Float, false}},
        {uint32_t(PixelFormat::EAC_R11Snorm), {VK_FORMAT_EAC_R11_SNORM_BLOCK, 8, 4, F::Float, false}},
        {uint32_t(PixelFormat::ASTC_4x4_LDR), {VK_FORMAT_ASTC_4x4_UNORM_BLOCK, 16, 4, F::Float, false}},
        {uint32_t(PixelFormat::ASTC_4x4_sRGB), {VK_FORMAT_ASTC_4x4_SRGB_BLOCK, 16, 4, F::Float, false}},
        {uint32_t(PixelFormat::ASTC_5x4_LDR), {VK_FORMAT_ASTC_5x4_UNORM_BLOCK, 16, 5, F::Float, false, 4}},
        {uint32_t(PixelFormat::ASTC_5x4_sRGB), {VK_FORMAT_ASTC_5x4_SRGB_BLOCK, 16, 5, F::Float, false, 4}},
        {uint32_t(PixelFormat::ASTC_5x5_LDR), {VK_FORMAT_ASTC_5x5_UNORM_BLOCK, 16, 5, F::Float, false}},
        {uint32_t(PixelFormat::ASTC_5x5_sRGB), {VK_FORMAT_ASTC_5x5_SRGB_BLOCK, 16, 5, F::Float, false}},
        {uint32_t(PixelFormat::ASTC_6x5_LDR), {VK_FORMAT_ASTC_6x5_UNORM_BLOCK, 16, 6, F::Float, false, 5}},
        {uint32_t(PixelFormat::ASTC_6x5_sRGB), {VK_FORMAT_ASTC_6x5_SRGB_BLOCK, 16, 6, F::Float, false, 5}},
        {uint32_t(PixelFormat::ASTC_6x6_LDR), {VK_FORMAT_ASTC_6x6_UNORM_BLOCK, 16, 6, F::Float, false}},
        {uint32_t(PixelFormat::ASTC_6x6_sRGB), {VK_FORMAT_ASTC_6x6_SRGB_BLOCK, 16, 6, F::Float, false}},
        {uint32_t(PixelFormat::ASTC_8x5_LDR), {VK_FORMAT_ASTC_8x5_UNORM_BLOCK, 16, 8, F::Float, false, 5}},
        {uint32_t(PixelFormat::ASTC_8x5_sRGB), {VK_FORMAT_ASTC_8x5_SRGB_BLOCK, 16, 8, F::Float, false, 5}},
        {uint32_t(PixelFormat::ASTC_8x6_LDR), {VK_FORMAT_ASTC_8x6_UNORM_BLOCK, 16, 8, F::Float, false, 6}},
        {uint32_t(PixelFormat::ASTC_8x6_sRGB), {VK_FORMAT_ASTC_8x6_SRGB_BLOCK, 16, 8, F::Float, false, 6}},
        {uint32_t(PixelFormat::ASTC_8x8_LDR), {VK_FORMAT_ASTC_8x8_UNORM_BLOCK, 16, 8, F::Float, false}},
        {uint32_t(PixelFormat::ASTC_8x8_sRGB), {VK_FORMAT_ASTC_8x8_SRGB_BLOCK, 16, 8, F::Float, false}},
        {uint32_t(PixelFormat::ASTC_10x5_LDR), {VK_FORMAT_ASTC_10x5_UNORM_BLOCK, 16, 10, F::Float, false, 5}},
        {uint32_t(PixelFormat::ASTC_10x5_sRGB), {VK_FORMAT_ASTC_10x5_SRGB_BLOCK, 16, 10, F::Float, false, 5}},
        {uint32_t(PixelFormat::ASTC_10x6_LDR), {VK_FORMAT_ASTC_10x6_UNORM_BLOCK, 16, 10, F::Float, false, 6}},
        {uint32_t(PixelFormat::ASTC_10x6_sRGB), {VK_FORMAT_ASTC_10x6_SRGB_BLOCK, 16, 10, F::Float, false, 6}},
        {uint32_t(PixelFormat::ASTC_10x8_LDR), {VK_FORMAT_ASTC_10x8_UNORM_BLOCK, 16, 10, F::Float, false, 8}},
        {uint32_t(PixelFormat::ASTC_10x8_sRGB), {VK_FORMAT_ASTC_10x8_SRGB_BLOCK, 16, 10, F::Float, false, 8}},
        {uint32_t(PixelFormat::ASTC_10x10_LDR), {VK_FORMAT_ASTC_10x10_UNORM_BLOCK, 16, 10, F::Float, false}},
        {uint32_t(PixelFormat::ASTC_10x10_sRGB), {VK_FORMAT_ASTC_10x10_SRGB_BLOCK, 16, 10, F::Float, false}},
        {uint32_t(PixelFormat::ASTC_12x10_LDR), {VK_FORMAT_ASTC_12x10_UNORM_BLOCK, 16, 12, F::Float, false, 10}},
        {uint32_t(PixelFormat::ASTC_12x10_sRGB), {VK_FORMAT_ASTC_12x10_SRGB_BLOCK, 16, 12, F::Float, false, 10}},
        {uint32_t(PixelFormat::ASTC_12x12_LDR), {VK_FORMAT_ASTC_12x12_UNORM_BLOCK, 16, 12, F::Float, false}},
        {uint32_t(PixelFormat::ASTC_12x12_sRGB), {VK_FORMAT_ASTC_12x12_SRGB_BLOCK, 16, 12, F::Float, false}},
        {uint32_t(PixelFormat::Depth32Float), {VK_FORMAT_D32_SFLOAT, 4, 1, F::Float, true}},
    };
    static const FormatInfo none{};
    auto it = table.find(uint32_t(f));
    return it == table.end() ? none : it->second;
}

uint32_t pixelFormatBlockBytes(PixelFormat format) {
    return formatInfo(format).blockBytes;
}
uint32_t pixelFormatBlockDim(PixelFormat format) {
    return formatInfo(format).blockDim;
}

// ---------------------------------------------------------------------------------------------------
// Device

std::vector<DeviceInfo> Device::copyAllDevices() {
    std::vector<DeviceInfo> out;
    InstanceVk* inst = instance();
    if (!inst->instance)
        return out;
    uint32_t n = 0;
    vkEnumeratePhysicalDevices(inst->instance, &n, nullptr);
    std::vector<VkPhysicalDevice> phys(n);
    vkEnumeratePhysicalDevices(inst->instance, &n, phys.data());
    for (auto p : phys) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(p, &props);
        DeviceInfo info;
        info.name = props.deviceName;
        info.vendorId = props.vendorID;
        info.deviceId = props.deviceID;
        info.discrete = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
        info.integrated = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
        info.cpu = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
        VkPhysicalDeviceFeatures features{};
        vkGetPhysicalDeviceFeatures(p, &features);
        info.textureCompressionBc = features.textureCompressionBC == VK_TRUE;
        info.textureCompressionEtc2 = features.textureCompressionETC2 == VK_TRUE;
        info.textureCompressionAstcLdr = features.textureCompressionASTC_LDR == VK_TRUE;
        out.push_back(info);
    }
    return out;
}

Ref<Device> Device::create(uint32_t index, std::string* error) {
    auto setError = [&](const std::string& e) {
        if (error)
            *error = e;
        return Ref<Device>();
    };
    InstanceVk* inst = instance();
    if (!inst->instance)
        return setError(inst->error);
    uint32_t n = 0;
    vkEnumeratePhysicalDevices(inst->instance, &n, nullptr);
    std::vector<VkPhysicalDevice> phys(n);
    vkEnumeratePhysicalDevices(inst->instance, &n, phys.data());
    if (index >= n)
        return setError("GPU index " + std::to_string(index) + " does not exist (" + std::to_string(n) +
                        " device" + (n == 1 ? "" : "s") + " found)");
    auto* d = new DeviceVk;
    if (!d->init(phys[index], error)) {
        d->release();
        return nullptr;
    }
    return Ref<Device>::adopt(d);
}

bool DeviceVk::init(VkPhysicalDevice p, std::string* error) {
    auto setError = [&](const std::string& e) {
        if (error)
            *error = e;
        return false;
    };
    phys = p;
    vkGetPhysicalDeviceProperties(phys, &props);
    vkGetPhysicalDeviceMemoryProperties(phys, &memProps);
    deviceName = props.deviceName;
    if (props.apiVersion < VK_API_VERSION_1_3)
        return setError(deviceName + " does not support Vulkan 1.3");

    uint32_t qn = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(phys, &qn, nullptr);
    std::vector<VkQueueFamilyProperties> qf(qn);
    vkGetPhysicalDeviceQueueFamilyProperties(phys, &qn, qf.data());
    bool found = false;
    for (uint32_t i = 0; i < qn; ++i) {
        if ((qf[i].queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) ==
            (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) {
            family = i;
            timestampValidBits = qf[i].timestampValidBits;
            found = true;
            break;
        }
    }
    if (!found)
        return setError(deviceName + " has no graphics and compute queue");

    uint32_t en = 0;
    vkEnumerateDeviceExtensionProperties(phys, nullptr, &en, nullptr);
    std::vector<VkExtensionProperties> avail(en);
    vkEnumerateDeviceExtensionProperties(phys, nullptr, &en, avail.data());
    auto has = [&](const char* e) {
        for (auto& a : avail)
            if (std::strcmp(a.extensionName, e) == 0)
                return true;
        return false;
    };
    std::vector<const char*> exts;
    hasSwapchain = has(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    if (hasSwapchain)
        exts.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    hasPushDescriptor = has(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
    if (hasPushDescriptor)
        exts.push_back(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
    hasMirrorClamp = has(VK_KHR_SAMPLER_MIRROR_CLAMP_TO_EDGE_EXTENSION_NAME);
    if (hasMirrorClamp)
        exts.push_back(VK_KHR_SAMPLER_MIRROR_CLAMP_TO_EDGE_EXTENSION_NAME);

    VkPhysicalDeviceFeatures2 supported{};

    supported.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    VkPhysicalDeviceVulkan12Features s12{};
    s12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    VkPhysicalDeviceVulkan13Features s13{};
    s13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    supported.pNext = &s12;
    s12.pNext = &s13;
    vkGetPhysicalDeviceFeatures2(phys, &supported);
    if (!s12.timelineSemaphore || !s13.dynamicRendering || !s13.synchronization2)
        return setError(deviceName + " lacks timeline semaphores, dynamic rendering or synchronization2");

    VkPhysicalDeviceFeatures2 want{};

    want.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    VkPhysicalDeviceVulkan12Features w12{};
    w12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    VkPhysicalDeviceVulkan13Features w13{};
    w13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    want.pNext = &w12;
    w12.pNext = &w13;
    w12.timelineSemaphore = VK_TRUE;
    w12.samplerMirrorClampToEdge = s12.samplerMirrorClampToEdge;
    w13.dynamicRendering = VK_TRUE;
    w13.synchronization2 = VK_TRUE;
    w13.maintenance4 = s13.maintenance4;
    // Counter sample buffers reset their queries from the host (a render encoder cannot reset them).
    w12.hostQueryReset = s12.hostQueryReset;
    hasHostQueryReset = s12.hostQueryReset == VK_TRUE;
    const VkPhysicalDeviceFeatures& sf = supported.features;
    VkPhysicalDeviceFeatures& wf = want.features;
    wf.textureCompressionBC = sf.textureCompressionBC;
    wf.textureCompressionETC2 = sf.textureCompressionETC2;
    wf.textureCompressionASTC_LDR = sf.textureCompressionASTC_LDR;
    wf.fillModeNonSolid = sf.fillModeNonSolid;
    wf.dualSrcBlend = sf.dualSrcBlend;
    wf.imageCubeArray = sf.imageCubeArray;
    wf.alphaToOne = sf.alphaToOne;
    wf.samplerAnisotropy = sf.samplerAnisotropy;
    wf.depthBiasClamp = sf.depthBiasClamp;
    wf.independentBlend = sf.independentBlend;
    wf.fragmentStoresAndAtomics = sf.fragmentStoresAndAtomics;
    wf.vertexPipelineStoresAndAtomics = sf.vertexPipelineStoresAndAtomics;
    wf.shaderStorageImageWriteWithoutFormat = sf.shaderStorageImageWriteWithoutFormat;
    wf.depthClamp = sf.depthClamp;
    wf.largePoints = sf.largePoints;

    float prio = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &prio;
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.pNext = &want;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = uint32_t(exts.size());
    dci.ppEnabledExtensionNames = exts.data();
    VkResult r = vkCreateDevice(phys, &dci, nullptr, &dev);
    if (r != VK_SUCCESS)
        return setError("vkCreateDevice failed for " + deviceName + " (" + std::to_string(int(r)) + ")");
    vkGetDeviceQueue(dev, family, 0, &queue);
    if (hasPushDescriptor)
        pushDescriptorSet = reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(
            vkGetDeviceProcAddr(dev, "vkCmdPushDescriptorSetKHR"));
    hasPushDescriptor = pushDescriptorSet != nullptr;
    if (instance()->debugUtils)
        setObjectName = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
            vkGetInstanceProcAddr(instance()->instance, "vkSetDebugUtilsObjectNameEXT"));

    VkSemaphoreTypeCreateInfo tci{};

    tci.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    tci.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo sci{};
    sci.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    sci.pNext = &tci;
    vkCreateSemaphore(dev, &sci, nullptr, &timeline);

    const VkPhysicalDeviceLimits& l = props.limits;
    lim.maxThreadsPerThreadgroup = {l.maxComputeWorkGroupSize[0], l.maxComputeWorkGroupSize[1],
                                    l.maxComputeWorkGroupSize[2]};
    lim.maxThreadgroupInvocations = l.maxComputeWorkGroupInvocations;
    lim.maxThreadgroupCount = {l.maxComputeWorkGroupCount[0], l.maxComputeWorkGroupCount[1],
                               l.maxComputeWorkGroupCount[2]};
    lim.maxTextureDimension2D = l.maxImageDimension2D;
    lim.maxBoundDescriptorSets = l.maxBoundDescriptorSets;
    lim.minUniformBufferOffsetAlignment = l.minUniformBufferOffsetAlignment;
    lim.minStorageBufferOffsetAlignment = l.minStorageBufferOffsetAlignment;
    lim.maxUniformBufferRange = l.maxUniformBufferRange;
    VkPhysicalDeviceMaintenance3Properties m3{};
    m3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
    VkPhysicalDeviceProperties2 p2{};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p2.pNext = &m3;
    vkGetPhysicalDeviceProperties2(phys, &p2);
    lim.maxBufferLength = m3.maxMemoryAllocationSize;
    lim.supportsBCTextureCompression = sf.textureCompressionBC;
    timestampPeriod = l.timestampPeriod;

    // A CPU device's memory is the process's own and only gets its pages at first touch. Past eight
    // threads the kernel's own locks leave nothing to gain.
    if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU)
        prefault =
            std::make_unique<MemoryPrefault>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u));

    completionThread = std::thread([this] { completionLoop(); });
    return true;
}

// Runs on a thread that let go of the last hold: never the completion thread, whose command buffer in
// flight holds the device and is handed over rather than released.
DeviceVk::~DeviceVk() {
    if (completionThread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(doneMutex);
            stop = true;
        }
        doneCv.notify_all();
        completionThread.join();
    }
    prefault.reset(); // every heap, and with it its memory, is gone before the device
    if (dev) {
        vkDeviceWaitIdle(dev);
        for (auto* c : freeContexts) {
            for (auto p : c->descriptorPools)
                vkDestroyDescriptorPool(dev, p, nullptr);
            c->memory.adopt();
            vkDestroyCommandPool(dev, c->pool, c->memory.callbacks());
            delete c;
        }
        if (timeline)
            vkDestroySemaphore(dev, timeline, nullptr);
        vkDestroyDevice(dev, nullptr);
    }
}

const std::string& Device::name() const {
    return static_cast<const DeviceVk*>(this)->deviceName;
}
const DeviceLimits& Device::limits() const {
    return static_cast<const DeviceVk*>(this)->lim;
}
Size Device::maxThreadsPerThreadgroup() const {
    return limits().maxThreadsPerThreadgroup;
}

bool Device::supportsTextureFormat(PixelFormat format, uint32_t usage) const {
    auto* self = static_cast<const DeviceVk*>(this);
    const FormatInfo& fi = formatInfo(format);
    if (fi.vk == VK_FORMAT_UNDEFINED)
        return false;
    VkFormatProperties fp;
    vkGetPhysicalDeviceFormatProperties(self->phys, fi.vk, &fp);
    VkFormatFeatureFlags f = fp.optimalTilingFeatures;
    VkFormatFeatureFlags need = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    if (usage & TextureUsageShaderRead)
        need |= VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
    if (usage & TextureUsageShaderWrite)
        need |= VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
    if (usage & TextureUsageRenderTarget)
        need |= fi.depth ? VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT
                         : VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
    return (f & need) == need;
}

void Device::waitIdle() {
    auto* self = static_cast<DeviceVk*>(this);
    {
        std::unique_lock<std::mutex> lock(self->doneMutex);
        self->doneCv.wait(lock, [&] { return self->inflight.empty(); });
    }
    self->releaseRetired();
}

void DeviceVk::lastReleased() {
    if (std::this_thread::get_id() == completionThread.get_id()) {
        // A completed handler let go of it: it cannot wait for itself, so the hold is handed over.
        Retired r;
        r.callersHold = Ref<DeviceVk>::adopt(this);
        std::lock_guard<std::mutex> lock(doneMutex);
        retired.push_back(std::move(r));
        return;
    }
    // The objects of the work in flight may hold the device: they go here, not on the completion thread.
    waitIdle();
    release();
}

void DeviceVk::releaseRetired() {
    std::vector<Retired> done;
    {
        std::lock_guard<std::mutex> lock(doneMutex);
        done.swap(retired);
    }
}

int32_t DeviceVk::memoryType(uint32_t typeBits, VkMemoryPropertyFlags want,
                             VkMemoryPropertyFlags avoid) const {
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t i = 0; i < memProps.memoryTypeCount; ++i) {
            if (!(typeBits & (1u << i)))
                continue;
            VkMemoryPropertyFlags f = memProps.memoryTypes[i].propertyFlags;
            if ((f & want) != want)
                continue;
            if (pass == 0 && (f & avoid))
                continue;
            return int32_t(i);
        }
    }
    return -1;
}

void DeviceVk::setName(VkObjectType type, uint64_t handle, const std::string& name) {
    if (!setObjectName || name.empty())
        return;
    VkDebugUtilsObjectNameInfoEXT info{};
    info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT;
    info.objectType = type;
    info.objectHandle = handle;
    info.pObjectName = name.c_str();
    setObjectName(dev, &info);
}

RecordingContext* DeviceVk::acquireContext() {
    RecordingContext* c = nullptr;
    {
        std::lock_guard<std::mutex> lock(contextMutex);
        if (!freeContexts.empty()) {
            c = freeContexts.back();
            freeContexts.pop_back();
        }
    }
    if (c) {
        c->memory.adopt();
        if (c->needsReset)
            resetContext(c);
        return c;
    }
    c = new RecordingContext; // its memory is owned by this thread
    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pci.queueFamilyIndex = family;
    vkCreateCommandPool(dev, &pci, c->memory.callbacks(), &c->pool);
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = c->pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    vkAllocateCommandBuffers(dev, &ai, &c->cmd);
    vkAllocateCommandBuffers(dev, &ai, &c->initCmd);
    return c;
}

void DeviceVk::resetContext(RecordingContext* c) {
    c->memory.adopt();
    vkResetCommandPool(dev, c->pool, 0);
    for (auto p : c->descriptorPools)
        vkResetDescriptorPool(dev, p, 0);
    c->currentPool = 0;
    c->needsReset = false;
}

void DeviceVk::recycleContext(RecordingContext* c) {
    resetContext(c);
    std::lock_guard<std::mutex> lock(contextMutex);
    freeContexts.push_back(c);
}

void DeviceVk::releaseContext(RecordingContext* c) {
    c->needsReset = true;
    std::lock_guard<std::mutex> lock(contextMutex);
    freeContexts.push_back(c);
}

void fullBarrier(VkCommandBuffer cmd) {
    VkMemoryBarrier2 mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(cmd, &di);
}

// ---------------------------------------------------------------------------------------------------
// Queue and command buffers

void (*gQueueDestructionHook)() = nullptr;

Ref<CommandQueue> Device::newCommandQueue() {
    auto* self = static_cast<DeviceVk*>(this);
    std::lock_guard<std::mutex> lock(self->queueMutex);
    // A queue whose count has reached 0 is being destroyed (its destructor waits for this lock).
    if (self->queueObject && self->queueObject->retainUnlessGone())
        return Ref<CommandQueue>::adopt(self->queueObject);
    auto* q = new QueueVk;
    q->device = self;
    self->queueObject = q;
    return Ref<CommandQueue>::adopt(q);
}

QueueVk::~QueueVk() {
    if (gQueueDestructionHook)
        gQueueDestructionHook();
    std::lock_guard<std::mutex> lock(device->queueMutex);
    if (device->queueObject == this)
        device->queueObject = nullptr;
}

Device* CommandQueue::device() const {
    return static_cast<const QueueVk*>(this)->device.get();
}

static Ref<CommandBuffer> makeCommandBuffer(QueueVk* q, bool retained) {
    q->device->releaseRetired(); // what earlier frames left, on the thread that records the next
    auto* cb = new CommandBufferVk;
    cb->device = q->device;
    cb->retained = retained;
    cb->ctx = q->device->acquireContext();
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb->ctx->cmd, &bi);
    return Ref<CommandBuffer>::adopt(cb);
}

Ref<CommandBuffer> CommandQueue::commandBuffer() {
    return makeCommandBuffer(static_cast<QueueVk*>(this), true);
}
Ref<CommandBuffer> CommandQueue::commandBufferWithUnretainedReferences() {
    return makeCommandBuffer(static_cast<QueueVk*>(this), false);
}

CommandBufferVk::~CommandBufferVk() {
    if (enqueued && state.load() == CommandBufferStatus::Enqueued) {
        // Released without a commit: later command buffers must not wait for it forever.
        nsLog(mwCommon::Logger::Error, "Marrow: command buffer '%s' was enqueued but never committed",
              name.c_str());
        std::lock_guard<std::mutex> lock(device->queueMutex);
        device->abandoned.push_back(seq);
        device->submitReadyLocked();
    }
    if (ctx) {
        // Never submitted: nothing of it reached the GPU.
        ctx->memory.adopt();
        vkEndCommandBuffer(ctx->cmd);
        device->recycleContext(ctx);
    }
}

void CommandBufferVk::fail(const std::string& message) {
    errorText = message;
    state = CommandBufferStatus::Error;
}

void CommandBuffer::setLabel(const std::string& label) {
    auto* self = static_cast<CommandBufferVk*>(this);
    self->name = label;
    if (self->ctx)
        self->device->setName(VK_OBJECT_TYPE_COMMAND_BUFFER, uint64_t(self->ctx->cmd), label);
}
const std::string& CommandBuffer::label() const {
    return static_cast<const CommandBufferVk*>(this)->name;
}
bool CommandBuffer::retainedReferences() const {
    return static_cast<const CommandBufferVk*>(this)->retained;
}
CommandBufferStatus CommandBuffer::status() const {
    return static_cast<const CommandBufferVk*>(this)->state.load();
}
const std::string& CommandBuffer::error() const {
    return static_cast<const CommandBufferVk*>(this)->errorText;
}

void CommandBuffer::enqueue() {
    auto* self = static_cast<CommandBufferVk*>(this);
    std::lock_guard<std::mutex> lock(self->device->queueMutex);
    if (self->enqueued)
        return;
    self->enqueued = true;
    self->seq = self->device->nextEnqueueSeq++;
    self->state = CommandBufferStatus::Enqueued;
}

void CommandBuffer::addCompletedHandler(CompletedHandler handler) {
    auto* self = static_cast<CommandBufferVk*>(this);
    std::lock_guard<std::mutex> lock(self->handlerMutex);
    self->handlers.push_back(std::move(handler));
}

void CommandBuffer::commit() {
    auto* self = static_cast<CommandBufferVk*>(this);
    DeviceVk* d = self->device.get();
    if (self->state.load() >= CommandBufferStatus::Committed || !self->ctx) {
        nsLog(mwCommon::Logger::Error, "Marrow: command buffer '%s' committed twice", self->name.c_str());
        return;
    }
    self->ctx->memory.adopt(); // the committing thread ends the recording
    if (self->current && self->current->open) {
        nsLog(mwCommon::Logger::Error, "Marrow: command buffer '%s' committed with an open encoder",
              self->name.c_str());
        self->current->open = false;
        if (self->current == &self->render)
            vkCmdEndRendering(self->ctx->cmd);
    }
    for (auto& p : self->presents)
        p->layer->recordPresent(self, p.get());
    VkResult r = vkEndCommandBuffer(self->ctx->cmd);
    if (r != VK_SUCCESS)
        self->errorText = "vkEndCommandBuffer failed (" + std::to_string(int(r)) + ")";
    enqueue();
    std::lock_guard<std::mutex> lock(d->queueMutex);
    self->state = CommandBufferStatus::Committed;
    d->ready.emplace(self->seq, Ref<CommandBufferVk>(self));
    d->submitReadyLocked();
}

bool DeviceVk::recordInitLocked(RecordingContext* ctx) {
    if (pendingInit.empty())
        return false;
    // The submitting thread records into the context of a command buffer that another may have committed.
    ctx->memory.adopt();
    VkCommandBuffer ic = ctx->initCmd;
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(ic, &bi);
    std::vector<VkImageMemoryBarrier2> bars;
    for (auto [img, aspect] : pendingInit) {
        VkImageMemoryBarrier2 b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
        b.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
        b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = img;
        b.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
        bars.push_back(b);
    }
    pendingInit.clear();
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.imageMemoryBarrierCount = uint32_t(bars.size());
    di.pImageMemoryBarriers = bars.data();
    vkCmdPipelineBarrier2(ic, &di);
    vkEndCommandBuffer(ic);
    return true;
}

void DeviceVk::submitReadyLocked() {
    for (;;) {
        auto gone = std::find(abandoned.begin(), abandoned.end(), nextSubmitSeq);
        if (gone != abandoned.end()) {
            abandoned.erase(gone);
            ++nextSubmitSeq;
            continue;
        }
        auto it = ready.find(nextSubmitSeq);
        if (it == ready.end())
            return;
        Ref<CommandBufferVk> cb = std::move(it->second);
        ready.erase(it);
        ++nextSubmitSeq;

        VkCommandBufferSubmitInfo cmds[2]{};
        uint32_t cmdCount = 0;
        if (recordInitLocked(cb->ctx)) {
            cmds[cmdCount].sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
            cmds[cmdCount++].commandBuffer = cb->ctx->initCmd;
        }
        cmds[cmdCount].sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
        cmds[cmdCount++].commandBuffer = cb->ctx->cmd;

        std::vector<VkSemaphoreSubmitInfo> waits, signals;
        for (VkSemaphore s : cb->waitSemaphores) {
            VkSemaphoreSubmitInfo w{};
            w.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
            w.semaphore = s;
            w.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
            waits.push_back(w);
        }
        for (VkSemaphore s : cb->signalSemaphores) {
            VkSemaphoreSubmitInfo si{};
            si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
            si.semaphore = s;
            si.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
            signals.push_back(si);
        }
        cb->signalValue = ++timelineValue;
        VkSemaphoreSubmitInfo ts{};
        ts.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
        ts.semaphore = timeline;
        ts.value = cb->signalValue;
        ts.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        signals.push_back(ts);

        VkSubmitInfo2 si{};

        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        si.waitSemaphoreInfoCount = uint32_t(waits.size());
        si.pWaitSemaphoreInfos = waits.data();
        si.commandBufferInfoCount = cmdCount;
        si.pCommandBufferInfos = cmds;
        si.signalSemaphoreInfoCount = uint32_t(signals.size());
        si.pSignalSemaphoreInfos = signals.data();
        VkResult r = cb->errorText.empty() ? vkQueueSubmit2(queue, 1, &si, VK_NULL_HANDLE) : VK_ERROR_UNKNOWN;
        if (r != VK_SUCCESS) {
            if (cb->errorText.empty())
                cb->errorText = "vkQueueSubmit2 failed (" + std::to_string(int(r)) + ")";
            // Keep the timeline moving so later command buffers still complete.
            VkSemaphoreSignalInfo sig{};
            sig.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
            sig.semaphore = timeline;
            sig.value = cb->signalValue;
            VkSubmitInfo2 empty{};
            empty.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
            empty.signalSemaphoreInfoCount = 1;
            empty.pSignalSemaphoreInfos = &ts;
            if (vkQueueSubmit2(queue, 1, &empty, VK_NULL_HANDLE) != VK_SUCCESS)
                vkSignalSemaphore(dev, &sig);
        } else {
            cb->state = CommandBufferStatus::Scheduled;
        }
        for (auto& p : cb->presentInfos) {
            VkPresentInfoKHR pi{};
            pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
            pi.waitSemaphoreCount = r == VK_SUCCESS ? 1 : 0;
            pi.pWaitSemaphores = &p.wait;
            pi.swapchainCount = 1;
            pi.pSwapchains = &p.swapchain;
            pi.pImageIndices = &p.imageIndex;
            VkResult pr = vkQueuePresentKHR(queue, &pi);
            if (pr == VK_ERROR_OUT_OF_DATE_KHR || pr == VK_SUBOPTIMAL_KHR)
                p.layer->swapchainBroken = true;
        }
        {
            std::lock_guard<std::mutex> lock(doneMutex);
            inflight.push_back(std::move(cb));
        }
        doneCv.notify_all();
    }
}

namespace {
// The completion thread drops a reference only when another remains; the last one is handed over.
template <class T> void handOver(Ref<T>& ref, Retired& to) {
    if (!ref)
        return;
    if (ref->releaseUnlessLast())
        ref.detach();
    else
        to.objects.push_back(Ref<Object>::adopt(ref.detach()));
}
} // namespace

void DeviceVk::completionLoop() {
    for (;;) {
        CommandBufferVk* cb = nullptr; // held by the in-flight list until it is handed over below
        {
            std::unique_lock<std::mutex> lock(doneMutex);
            doneCv.wait(lock, [&] { return stop || !inflight.empty(); });
            if (inflight.empty())
                return;
            cb = inflight.front().get();
        }
        VkSemaphoreWaitInfo wi{};
        wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
        wi.semaphoreCount = 1;
        wi.pSemaphores = &timeline;
        wi.pValues = &cb->signalValue;
        VkResult r = vkWaitSemaphores(dev, &wi, 100'000'000ull);
        if (r == VK_TIMEOUT)
            continue;
        if (r != VK_SUCCESS && cb->errorText.empty())
            cb->errorText = "device error while waiting (" + std::to_string(int(r)) + ")";
        if (cb->errorText.empty()) {
            cb->state = CommandBufferStatus::Completed;
        } else {
            cb->state = CommandBufferStatus::Error;
            nsLog(mwCommon::Logger::Error, "Marrow: CommandBuffer '%s' encountered error %s",
                  cb->name.c_str(), cb->errorText.c_str());
        }
        for (auto& p : cb->presents)
            p->layer->presentCompleted(p.get());
        std::vector<CommandBuffer::CompletedHandler> handlers;
        {
            std::lock_guard<std::mutex> lock(cb->handlerMutex);
            handlers.swap(cb->handlers);
        }
        for (auto& h : handlers)
            h(cb);
        Retired done;
        done.handlers = std::move(handlers); // a handler may hold the last reference to anything
        for (auto& o : cb->keep)
            handOver(o, done);
        cb->keep.clear();
        for (auto& p : cb->presents) {
            // A drawable only this command buffer holds is done: its slot is free for the next frame now.
            if (p->retainCount() == 1)
                p->layer->freeSlot(p.get());
            handOver(p, done);
        }
        cb->presents.clear();
        for (VkSemaphore s : cb->waitSemaphores)
            vkDestroySemaphore(dev, s, nullptr);
        cb->waitSemaphores.clear();
        cb->signalSemaphores.clear();
        // The pool's memory is freed where it is used next: resetting it here would leave every block
        // of the next recording in this thread's cache.
        releaseContext(cb->ctx);
        {
            std::lock_guard<std::mutex> lock(doneMutex);
            cb->ctx = nullptr;
            completedValue = cb->signalValue;
            handOver(inflight.front(), done);
            inflight.pop_front();
            if (!done.objects.empty() || !done.handlers.empty())
                retired.push_back(std::move(done));
        }
        doneCv.notify_all();
    }
}

void CommandBuffer::waitUntilCompleted() {
    auto* self = static_cast<CommandBufferVk*>(this);
    DeviceVk* d = self->device.get();
    std::unique_lock<std::mutex> lock(d->doneMutex);
    d->doneCv.wait(lock, [&] {
        CommandBufferStatus s = self->state.load();
        return s == CommandBufferStatus::Completed || s == CommandBufferStatus::Error ? self->ctx == nullptr
                                                                                      : false;
    });
    lock.unlock();
    d->releaseRetired(); // this command buffer keeps the device meanwhile
}

} // namespace mtl
