/*
 * Ties cached draw records to the lifetime of effects. Each record set registers itself as a
 * listener, and when an effect dies its descriptor set is freed and the pointers to it are
 * cleared, so that drawSet skips those records until update rebuilds them.
 */
#include "mwRenderer/src/renderpipeline/SortedRenderSet.h"

#include <glm/geometric.hpp>

namespace mwRenderer {

SortedElementDrawInfoSet::SortedElementDrawInfoSet() {
    effectDescriptorSets.max_load_factor(1.0f);
    Effect::addDestructionListener({&SortedElementDrawInfoSet::effectDestroyed, this});
}

SortedElementDrawInfoSet::~SortedElementDrawInfoSet() {
    Effect::removeDestructionListener({&SortedElementDrawInfoSet::effectDestroyed, this});
}

void SortedElementDrawInfoSet::effectDestroyed(Effect const* effect, void* user) {
    auto* record = static_cast<SortedElementDrawInfoSet*>(user);
    auto found = record->effectDescriptorSets.find(effect);
    if (found == record->effectDescriptorSets.end()) {
        return;
    }
    RenderUtility::freeDescriptorSet(1, effect, found->second);
    record->effectDescriptorSets.erase(found);
    for (SortedElementDrawInfo& info : record->drawInfos) {
        if (info.effect == effect) {
            info.effectDescriptorSet = nullptr;
            info.recorder = nullptr;
        }
    }
    record->needsRebuild = true;
}

glm::vec3 getViewForwardDirection(glm::mat4 const& view) {
    // glm indexes the column first, so these entries are the third row of the rotation.
    return glm::normalize(-glm::vec3(view[0][2], view[1][2], view[2][2]));
}

} // namespace mwRenderer
