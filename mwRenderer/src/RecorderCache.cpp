/*
 * Builds command recorders on demand and remembers both successes and failures, so that repeated
 * draws cost only a lookup. getOrCreateRecorder drops the entries of destroyed effects, looks in
 * the map, then in the two failure sets, and only then checks the pipeline, maps the vertex inputs
 * and creates a recorder. Effect destruction only queues an address under the mutex; the map and
 * the failure sets have no lock, so calls that read or change them must not overlap. Recorders are
 * created and destroyed through one function table shared by all caches.
 */
#include "mwRenderer/src/RecorderCache.h"

#include "foundation/Log.h"
#include "gfx/ShaderPipeline.h"

#include <string>

namespace mwRenderer {

namespace {

RecorderCacheFunctions defaultRecorderCacheFunctions() {
    RecorderCacheFunctions f;
    f.createRecorder = &::mwCreateRenderCommandRecorder;
    f.destroyRecorder = &::mwDestroyRenderCommandRecorder;
    f.isPipelineComplete = &hasVertexFunction;
    return f;
}

// The table is a local static, so it is filled on first use, even when that happens during static
// initialisation.
RecorderCacheFunctions& recorderFunctions() {
    static RecorderCacheFunctions functions = defaultRecorderCacheFunctions();
    return functions;
}

// The effect's shader module names, for messages.
std::string describeStages(Effect const* effect) {
    std::string names;
    for (mwGfx::MwShaderStageFlags stage : {mwGfx::MW_SHADER_STAGE_VERTEX, mwGfx::MW_SHADER_STAGE_FRAGMENT}) {
        if (ShaderModule const* module = effect->getShader(stage)) {
            names += names.empty() ? "" : ", ";
            names += module->getName();
        }
    }
    return names.empty() ? std::string("no shader modules") : names;
}

// The result points into the entry's own index storage. Entries live on the heap, so the pointer
// survives a rehash of the map, but not the entry's deletion by eviction, shutdown or the
// destructor.
RecorderCache::RecorderCacheResult resultOf(RecorderCache::CachedRenderCommandRecorder const& entry) {
    return {entry.recorder, entry.vertexBufferIndices, entry.vertexBufferIndexCount};
}

} // namespace

bool hasVertexFunction(mwGfx::_MwGraphicsShaderPipeline const* pipeline) {
    return pipeline != nullptr && static_cast<bool>(pipeline->vertex.function);
}

void setRecorderCacheFunctions(RecorderCacheFunctions const* functions) {
    // This is a plain assignment without a lock. A recorder is destroyed through whichever table
    // is installed at that time, so swap tables only while no cache holds recorders.
    recorderFunctions() = functions != nullptr ? *functions : defaultRecorderCacheFunctions();
}

// Groups the inputs by the mesh buffer that feeds them. Inputs 0 and 1 from buffer 0 and input 2
// from buffer 3 give two entries, with attribute counts 2 and 1. The state must come in empty,
// because the lists are appended to.
bool resolveVertexShaderInputAttributes(Effect::VertexShaderInput const* inputs, std::uint64_t count,
                                        Mesh const* mesh, ResolvedInputAssemblerState& state) {
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t bufferIndex = 0;
        std::uint64_t attributeIndex = 0;
        if (!mesh->getMappingForSemantic(inputs[i].semantic, bufferIndex, attributeIndex)) {
            return false;
        }
        PerBufferResolvedInputAssemblerState& entry = state[bufferIndex];
        VertexAttribute const* attributes = nullptr;
        std::uint32_t const* offsets = nullptr;
        std::uint64_t attributeCount = 0;
        mesh->getVertexBufferLayout(bufferIndex, attributes, offsets, attributeCount);
        // The three lists grow together, so position k in each describes the same attribute.
        entry.locations.push_back(inputs[i].location);
        entry.offsets.push_back(offsets[attributeIndex]);
        entry.formats.push_back(static_cast<std::uint32_t>(attributes[attributeIndex].format));
    }
    // The pointers are taken in a second pass because push_back can reallocate a list and leave an
    // earlier data() pointer dangling.
    for (auto& [bufferIndex, entry] : state) {
        entry.layout.formats = entry.formats.data();
        entry.layout.locations = entry.locations.data();
        entry.layout.offsets = entry.offsets.data();
        entry.layout.attributeCount = static_cast<std::uint32_t>(entry.formats.size());
        entry.layout.inputRate = 0;
        entry.layout.stride = mesh->getVertexBufferStride(bufferIndex);
    }
    return true;
}

RecorderCache::RecorderCache() {
    // The function and this cache's address together identify the listener; the destructor must
    // pass the same pair.
    Effect::addDestructionListener({&RecorderCache::effectDestroyed, this});
}

// Only queues the effect, since the map may be in use on the cache's thread. The address is later
// compared, never dereferenced.
void RecorderCache::effectDestroyed(Effect const* effect, void* user) {
    auto* cache = static_cast<RecorderCache*>(user);
    std::lock_guard<std::mutex> lock(cache->evictionMutex_);
    cache->destroyedEffects_.push_back(effect);
    cache->evictionPending_.store(true, std::memory_order_release);
}

bool RecorderCache::isPendingEviction(Effect const* effect) const {
    // The flag spares the usual lookup the mutex. It is set under the lock after the push, so a
    // reader that sees it and then locks also finds the queued effect.
    if (!evictionPending_.load(std::memory_order_acquire)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(evictionMutex_);
    for (Effect const* destroyed : destroyedEffects_) {
        if (destroyed == effect) {
            return true;
        }
    }
    return false;
}

void RecorderCache::evictDestroyedEffects() {
    if (!evictionPending_.load(std::memory_order_acquire)) {
        return;
    }
    // The lock is held until the queue is empty and the flag is cleared; otherwise an effect
    // queued in between could lose its flag and stay unevicted.
    std::lock_guard<std::mutex> lock(evictionMutex_);
    for (Effect const* effect : destroyedEffects_) {
        // Failures are forgotten too, so a new effect at the same address is judged afresh.
        incompleteEffects_.erase(effect);
        std::erase_if(unmappedKeys_, [effect](RecorderCacheKey const& key) { return key.effect == effect; });
        for (auto it = recorders.begin(); it != recorders.end();) {
            if (it->first.effect == effect) {
                recorderFunctions().destroyRecorder(renderNode, it->second->recorder);
                delete it->second;
                // erase returns the next element, which is why the loop header has no increment.
                it = recorders.erase(it);
            } else {
                ++it;
            }
        }
    }
    destroyedEffects_.clear();
    evictionPending_.store(false, std::memory_order_release);
}

RecorderCache::~RecorderCache() {
    // Unregistering comes first, so that no callback can reach a cache that is being torn down.
    Effect::removeDestructionListener({&RecorderCache::effectDestroyed, this});
    // The recorders belong to the render node; shutdown destroys them while the node exists.
    for (auto& [key, entry] : recorders) {
        delete entry;
    }
}

RecorderCache::RecorderCacheResult RecorderCache::getOrCreateRecorder(Effect const* effect, Mesh const* mesh,
                                                                      MwRenderTechniqueData& technique) {
    evictDestroyedEffects();
    // The mesh itself is not in the key: the first mesh with a given layout id and topology
    // settles the buffer mapping for all that share them.
    const RecorderCacheKey key(effect, mesh->getVertexBufferLayoutId(), mesh->getPrimitiveTopology());
    auto found = recorders.find(key);
    if (found != recorders.end()) {
        return resultOf(*found->second);
    }
    if (incompleteEffects_.count(effect) != 0 || unmappedKeys_.count(key) != 0) {
        return RecorderCacheResult{};
    }
    auto const isComplete = recorderFunctions().isPipelineComplete;
    if (isComplete != nullptr && !isComplete(effect->getGraphicsShaderPipeline())) {
        // From here on the effect is refused without another check, even if its pipeline changes,
        // until it is destroyed or shutdown clears the set.
        incompleteEffects_.insert(effect);
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, 2048,
            "RecorderCache: effect %u (%s) has no complete shader pipeline; nothing is drawn with it.",
            effect->getId(), describeStages(effect).c_str());
        return RecorderCacheResult{};
    }

    Effect::VertexShaderInput const* inputs = nullptr;
    std::uint64_t inputCount = 0;
    effect->getVertexInputLayout(inputs, inputCount);
    ResolvedInputAssemblerState state;
    // A recorder over a partial mapping would read vertex inputs that nothing feeds.
    if (!resolveVertexShaderInputAttributes(inputs, inputCount, mesh, state)) {
        // Stored per key and not per effect, because a mesh with another layout may still feed
        // this effect.
        unmappedKeys_.insert(key);
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::FatalError, 2048,
            "Failed to map mesh and effect semantics! Effect %u (%s) reads a vertex input that mesh %u does "
            "not give; nothing is drawn with them.",
            effect->getId(), describeStages(effect).c_str(), mesh->getId());
        return RecorderCacheResult{};
    }
    auto* entry = new CachedRenderCommandRecorder();
    recorders.emplace(key, entry);

    std::vector<MwRecorderVertexBufferLayout> bufferLayouts;
    bufferLayouts.reserve(state.size());
    entry->indexStorage.reserve(state.size());
    // The map's iteration order is unspecified, so both lists are filled in one pass to keep slot
    // k the same buffer in each. If buffer 3 is visited before buffer 0, indexStorage is {3, 0}
    // and mesh buffer 3 goes to slot 0.
    for (auto const& [bufferIndex, resolved] : state) {
        entry->indexStorage.push_back(bufferIndex);
        // The copied layout still points into state's lists, so state has to live until
        // createRecorder has returned.
        bufferLayouts.push_back(resolved.layout);
    }

    MwCommandRecorderDescriptorLayoutDefinition layouts[3];
    std::uint64_t layoutCount = 0;
    // Sets without bindings are skipped and the rest close up: with bindings in sets 0 and 2 only,
    // they get positions 0 and 1.
    for (std::uint64_t set = 0; set < 3; ++set) {
        if (effect->getDescriptorBindingsCount(set) != 0) {
            layouts[layoutCount].layout = effect->getDescriptorSetLayoutHandle(set);
            layouts[layoutCount].position = static_cast<std::uint32_t>(layoutCount);
            ++layoutCount;
        }
    }

    mwGfx::MwCommandRecorderVertexLayout vertexLayout;
    vertexLayout.buffers = bufferLayouts.data();
    vertexLayout.bufferCount = static_cast<std::uint32_t>(bufferLayouts.size());
    vertexLayout.topology = mesh->getPrimitiveTopology();
    entry->recorder = recorderFunctions().createRecorder(renderNode, technique, layouts, layoutCount,
                                                         effect->getGraphicsShaderPipeline(), vertexLayout);
    // Taken after the last push_back; indexStorage must not change afterwards, or this pointer
    // could dangle.
    entry->vertexBufferIndices = entry->indexStorage.data();
    entry->vertexBufferIndexCount = entry->indexStorage.size();
    return resultOf(*entry);
}

RecorderCache::RecorderCacheResult RecorderCache::getRecorder(Effect const* effect,
                                                              RenderSet::RenderElement const* element) const {
    // A const lookup cannot evict, so an effect still waiting in the queue is treated as having no
    // recorder.
    if (isPendingEviction(effect)) {
        return RecorderCacheResult{};
    }
    const RecorderCacheKey key(effect, element->mesh->getVertexBufferLayoutId(),
                               element->mesh->getPrimitiveTopology());
    auto found = recorders.find(key);
    return found != recorders.end() ? resultOf(*found->second) : RecorderCacheResult{};
}

void RecorderCache::shutdown() {
    // Empties the queue as well, so no stale address is left to match a later effect. The render
    // node must still exist here, as each recorder is destroyed on it. Afterwards the cache is
    // empty and can be filled again.
    evictDestroyedEffects();
    incompleteEffects_.clear();
    unmappedKeys_.clear();
    if (recorders.empty()) {
        return;
    }
    for (auto& [key, entry] : recorders) {
        recorderFunctions().destroyRecorder(renderNode, entry->recorder);
        delete entry;
    }
    recorders.clear();
}

} // namespace mwRenderer
