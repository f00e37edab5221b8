// The shared data sink: records found by their type's name, missing records, replaced records.

#include "mwRenderer/src/renderpipeline/SharedDataSink.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using mwRenderer::SharedDataSink;
using mwRenderer::SinkSharedCommonLightData;
using mwRenderer::SinkSharedCommonTechniqueData;
using mwRenderer::SinkSharedShadowMapData;

TEST(SharedDataSinkTest, RecordTypesAreKeyedByTheirNames) {
    EXPECT_EQ(SinkSharedCommonTechniqueData::getTypeID(), "SinkSharedCommonTechniqueData");
    EXPECT_EQ(SinkSharedCommonLightData::getTypeID(), "SinkSharedCommonLightData");
    EXPECT_EQ(SinkSharedShadowMapData::getTypeID(), "SinkSharedShadowMapData");
    // Created once: every call hands out the same string.
    EXPECT_EQ(&SinkSharedCommonLightData::getTypeID(), &SinkSharedCommonLightData::getTypeID());
}

TEST(SharedDataSinkTest, PublishedRecordsAreFoundByTypeAndMissingOnesReadAsNull) {
    SharedDataSink sink;
    std::unique_ptr<SinkSharedCommonTechniqueData> technique(
        sink.createSharedDataEntry<SinkSharedCommonTechniqueData>());
    ASSERT_NE(technique, nullptr);
    EXPECT_EQ(technique->buffer, nullptr);
    EXPECT_EQ(technique->cpuData, nullptr);
    EXPECT_EQ(sink.getSharedDataEntry<SinkSharedCommonTechniqueData>(), technique.get());

    // No light producer: null, and the key is now present with a null value.
    EXPECT_FALSE(sink.contains("SinkSharedCommonLightData"));
    EXPECT_EQ(sink.getSharedDataEntry<SinkSharedCommonLightData>(), nullptr);
    EXPECT_TRUE(sink.contains("SinkSharedCommonLightData"));
    EXPECT_EQ(sink.size(), 2u);
    // The null entry does not hide a later producer.
    std::unique_ptr<SinkSharedCommonLightData> light(sink.createSharedDataEntry<SinkSharedCommonLightData>());
    EXPECT_EQ(sink.getSharedDataEntry<SinkSharedCommonLightData>(), light.get());
    EXPECT_EQ(sink.getSharedDataEntry<SinkSharedShadowMapData>(), nullptr);
}

TEST(SharedDataSinkTest, SecondRecordOfATypeReplacesTheFirstWithoutDeletingIt) {
    SharedDataSink sink;
    std::unique_ptr<SinkSharedShadowMapData> first(sink.createSharedDataEntry<SinkSharedShadowMapData>());
    std::unique_ptr<SinkSharedShadowMapData> second(sink.createSharedDataEntry<SinkSharedShadowMapData>());
    ASSERT_NE(first.get(), second.get());
    EXPECT_EQ(sink.getSharedDataEntry<SinkSharedShadowMapData>(), second.get());
    // Still the first producer's record: readable and writable.
    first->receiverData = nullptr;
    EXPECT_EQ(sink.size(), 1u);

    // Emptying the sink forgets the keys only.
    sink.clear();
    EXPECT_TRUE(sink.empty());
    second->receiverData = nullptr;
    EXPECT_EQ(sink.getSharedDataEntry<SinkSharedShadowMapData>(), nullptr);
}

} // namespace
