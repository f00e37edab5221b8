/*
 * Supplies the three distinct names that key the sink's untyped pointers; if two types shared one,
 * a lookup would cast a record to the wrong type.
 */
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"

namespace mwRenderer {

std::string const& SinkSharedCommonTechniqueData::getTypeID() {
    static std::string const id("SinkSharedCommonTechniqueData");
    return id;
}

std::string const& SinkSharedCommonLightData::getTypeID() {
    static std::string const id("SinkSharedCommonLightData");
    return id;
}

std::string const& SinkSharedShadowMapData::getTypeID() {
    static std::string const id("SinkSharedShadowMapData");
    return id;
}

} // namespace mwRenderer
