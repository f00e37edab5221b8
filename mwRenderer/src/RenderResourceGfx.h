#pragma once

// The graphics-layer functions that the render resources call, gathered in one table. By default every
// entry is the graphics layer's own function; CPU-only tests install a recording stand-in instead, so
// that no device is needed. Install and restore on the main thread, while no render resource exists.

#include "gfx/DescriptorSets.h"
#include "gfx/GPUResourceManager.h"
#include "gfx/Resources.h"

namespace mwRenderer {

struct GfxFunctions {
    decltype(&::mwUploadImageArray) mwUploadImageArray = &::mwUploadImageArray;
    decltype(&::mwUploadBuffer) mwUploadBuffer = &::mwUploadBuffer;
    decltype(&::mwBeginUploadBatch) mwBeginUploadBatch = &::mwBeginUploadBatch;
    decltype(&::mwEndUploadBatch) mwEndUploadBatch = &::mwEndUploadBatch;
    decltype(&::mwUploadBufferForThisFrame) mwUploadBufferForThisFrame = &::mwUploadBufferForThisFrame;
    decltype(&::mwMapBufferForThisFrame) mwMapBufferForThisFrame = &::mwMapBufferForThisFrame;
    decltype(&::mwCreateImage) mwCreateImage = &::mwCreateImage;
    decltype(&::mwDestroyImage) mwDestroyImage = &::mwDestroyImage;
    decltype(&::mwCreateBuffer) mwCreateBuffer = &::mwCreateBuffer;
    decltype(&::mwDestroyBuffer) mwDestroyBuffer = &::mwDestroyBuffer;
    decltype(&::mwCreateAllocBlock) mwCreateAllocBlock = &::mwCreateAllocBlock;
    decltype(&::mwDestroyAllocBlock) mwDestroyAllocBlock = &::mwDestroyAllocBlock;
    decltype(&::mwCreateImageView) mwCreateImageView = &::mwCreateImageView;
    decltype(&::mwDestroyImageView) mwDestroyImageView = &::mwDestroyImageView;
    decltype(&::mwCreateSampler) mwCreateSampler = &::mwCreateSampler;
    decltype(&::mwDestroySampler) mwDestroySampler = &::mwDestroySampler;
    decltype(&::mwCreateShaderModuleFromSPIRV) mwCreateShaderModuleFromSPIRV =
        &::mwCreateShaderModuleFromSPIRV;
    decltype(&::mwDestroyShaderModule) mwDestroyShaderModule = &::mwDestroyShaderModule;
    decltype(&::mwGetSupportedFeatures) mwGetSupportedFeatures = &::mwGetSupportedFeatures;
    decltype(&::mwSupportsSampledImageFormat) mwSupportsSampledImageFormat = &::mwSupportsSampledImageFormat;
    decltype(&::mwGetBufferMinimumAlignment) mwGetBufferMinimumAlignment = &::mwGetBufferMinimumAlignment;
    decltype(&::mwCreateDescriptorSetLayout) mwCreateDescriptorSetLayout = &::mwCreateDescriptorSetLayout;
    decltype(&::mwDestroyDescriptorSetLayout) mwDestroyDescriptorSetLayout = &::mwDestroyDescriptorSetLayout;
    decltype(&::mwCreateDescriptorPool) mwCreateDescriptorPool = &::mwCreateDescriptorPool;
    decltype(&::mwDestroyDescriptorPool) mwDestroyDescriptorPool = &::mwDestroyDescriptorPool;
    decltype(&::mwAllocateDescriptorSets) mwAllocateDescriptorSets = &::mwAllocateDescriptorSets;
    decltype(&::mwSetDescriptorBindings) mwSetDescriptorBindings = &::mwSetDescriptorBindings;
    decltype(&::mwSignalDescriptorSetUnused) mwSignalDescriptorSetUnused = &::mwSignalDescriptorSetUnused;
    decltype(&::mwIsDescriptorSetUpdatable) mwIsDescriptorSetUpdatable = &::mwIsDescriptorSetUpdatable;
};

// The table in use.
GfxFunctions& gfx();
// Replaces the table with a copy of functions; null restores the graphics layer's functions.
void setGfxFunctions(const GfxFunctions* functions);

} // namespace mwRenderer
