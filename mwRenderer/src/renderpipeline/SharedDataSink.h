#pragma once

// Records shared by the routines of one pipeline, kept under the name of their type: a producer creates
// its record while it initialises, consumers fetch it by type. The sink does not own the records; each
// belongs to the part that created it.

#include "mwRenderer/src/Sampler.h"
#include "mwRenderer/src/SharedPtr.h"

#include <string>
#include <unordered_map>

namespace mwRenderer {

namespace RenderUtility {
struct DynamicMappableBuffer;
struct DynamicNonMappableBuffer;
} // namespace RenderUtility

// The per-frame common technique data (292 bytes) that every pass binds.
struct SinkSharedCommonTechniqueData {
    RenderUtility::DynamicMappableBuffer* buffer = nullptr; // the uniform buffer
    void* cpuData = nullptr;                                // the CPU copy of the 292 bytes

    static std::string const& getTypeID();
};

// The light buffers of the light culler or of the directional-lights-only handler.
struct SinkSharedCommonLightData {
    RenderUtility::DynamicMappableBuffer* lightParameters = nullptr; // 64 bytes
    RenderUtility::DynamicNonMappableBuffer* lightArray = nullptr;   // 48 bytes per light
    RenderUtility::DynamicNonMappableBuffer* shadowIndices = nullptr;
    bool lightArrayIsUniformBuffer = false; // false: bound as a storage buffer

    static std::string const& getTypeID();
};

// The shadow routine's receiver data and its shadow sampler.
struct SinkSharedShadowMapData {
    RenderUtility::DynamicNonMappableBuffer* receiverData = nullptr;
    SharedPtr<Sampler> shadowSampler;

    static std::string const& getTypeID();
};

class SharedDataSink {
public:
    // A new T stored under T's type name; an earlier record under that name is forgotten, not deleted.
    template <class T> T* createSharedDataEntry() {
        T* entry = new T;
        entries_[T::getTypeID()] = entry;
        return entry;
    }

    // The record stored under T's type name, or null. A name not present is entered with null.
    template <class T> T* getSharedDataEntry() { return static_cast<T*>(entries_[T::getTypeID()]); }

    // Forgets every key; the records stay with their owners.
    void clear() { entries_.clear(); }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    bool contains(std::string const& typeName) const { return entries_.count(typeName) != 0; }

private:
    std::unordered_map<std::string, void*> entries_;
};

} // namespace mwRenderer
