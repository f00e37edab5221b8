/*
 * Checks how the controller runs its stages one after another, and what the two quality presets
 * contain. Fake stages write their calls into a journal shared by the test, and runFrames plays
 * the window loop, saving the journal and the controller's answer for each frame. Comparing those
 * frames shows the order of calls and where one stage hands over to the next. The preset tests run
 * the real stages without a pipeline and compare their JSON texts with a table of expected values.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/Controller.h"
#include "app/OutputNode.h"
#include "mwRenderer/src/renderpipeline/RoutineConnections.h"
#include "app/Stages.h"

namespace {

// Records every call as "<name>.frameInit" or "<name>.update" into a shared journal; update
// returns true for the given number of calls, then false.
class FakeStage final : public IBenchmarkStage {
public:
    // The journal is held by reference and must outlive the stage. With updatesBeforeFinish 0 the
    // stage finishes in its first update, with 2 in its third.
    FakeStage(std::string name, int updatesBeforeFinish, std::vector<std::string>& journal)
        : name_(std::move(name)), remaining_(updatesBeforeFinish), journal_(journal) {}

    void frameInit(BenchmarkController*) override { journal_.push_back(name_ + ".frameInit"); }
    bool update(BenchmarkController* controller) override {
        seenController = controller;
        journal_.push_back(name_ + ".update");
        // Compares before it decrements: starting from 1, the first call sees 1 and returns true,
        // the second sees 0 and returns false.
        return remaining_-- > 0;
    }

    BenchmarkController* seenController = nullptr;

private:
    std::string name_;
    int remaining_;
    std::vector<std::string>& journal_;
};

// An output node that only has its auxiliary node.
class FakeOutputNode final : public BenchmarkOutputNodeBase {
public:
    // Gives the address of a member, so repeated calls return the same pointer and the test can
    // compare it with the one the pipeline output holds.
    mwGfx::AuxiliaryNodeMetal* getAuxiliaryNode() override { return &aux_; }
    void setBenchmarkMode(bool) override {}
    void setBenchmarkFrameViewportsPerSwap(unsigned, mwGfx::MwViewport*) override {}
    void setBlitRegion(mwGfx::MwRect2D const&) override {}
    void initProgressBar(unsigned, unsigned) override {}

private:
    mwGfx::AuxiliaryNodeMetal aux_;
};

// What the window callbacks do each frame: frameInit, then update.
struct Frame {
    std::vector<std::string> calls;
    bool keepRunning;
};

// Stops after the first frame whose update returns false, and that frame is included in the
// result. maxFrames bounds the loop should the controller keep running. The journal must be the
// one the stages write to.
std::vector<Frame> runFrames(BenchmarkController& controller, std::vector<std::string>& journal,
                             int maxFrames) {
    std::vector<Frame> frames;
    for (int i = 0; i < maxFrames; ++i) {
        journal.clear();
        controller.frameInit();
        const bool running = controller.update();
        // The journal is copied into the frame, because the next round clears it.
        frames.push_back(Frame{journal, running});
        if (!running) {
            break;
        }
    }
    return frames;
}

} // namespace

TEST(BenchmarkController, StartsWithTheBuildsValues) {
    BenchmarkController controller;
    EXPECT_EQ(controller.getWorkgroupSize(), glm::uvec3(64, 1, 1));
    EXPECT_EQ(controller.getBenchmarkFeatures(), 1);
    EXPECT_EQ(controller.getPipelineFlags(), 0u);
    EXPECT_EQ(controller.getLoadedQAR(), "");
    EXPECT_EQ(controller.getOutputNode(), nullptr);
    EXPECT_EQ(controller.getRenderPipelineOutput(), nullptr);
    EXPECT_EQ(controller.getStageCount(), 0u);

    // 0x100000020 is 2^32 + 32, so keeping the low 32 bits leaves 32.
    controller.setWorkgroupSize(0x100000020ul, 2, 3); // kept as 32 bits
    EXPECT_EQ(controller.getWorkgroupSize(), glm::uvec3(32, 2, 3));

    // The node is stored and the pipeline output is made over its auxiliary node.
    FakeOutputNode node;
    controller.setOutputNode(&node);
    EXPECT_EQ(controller.getOutputNode(), &node);
    // An assertion rather than an expectation, since the next line dereferences the pointer.
    ASSERT_NE(controller.getRenderPipelineOutput(), nullptr);
    EXPECT_EQ(controller.getRenderPipelineOutput()->getNode(), node.getAuxiliaryNode());
}

// Traces the handover: an update that returns false makes the controller call the next stage's
// update at once, until one returns true or no stage is left. Only the stage that is current when
// a frame begins gets a frameInit.
TEST(BenchmarkController, FinishedStageHandsOverWithinTheFrame) {
    std::vector<std::string> journal;
    // A pre-run for two frames, a one-update preset stage, a run for three frames.
    FakeStage preRun("pre", 1, journal);
    FakeStage preset("preset", 0, journal);
    // Its three updates include the one in the frame where the pre-run ends, so it adds just two
    // frames of its own.
    FakeStage run("run", 2, journal);
    BenchmarkController controller;
    controller.addStage(&preRun);
    controller.addStage(&preset);
    controller.addStage(&run);

    // The limit of 10 is above the four frames expected, so the controller's own false has to end
    // the loop.
    const std::vector<Frame> frames = runFrames(controller, journal, 10);
    const std::vector<Frame> expected = {
        {{"pre.frameInit", "pre.update"}, true},
        // The pre-run finishes; the preset stage and the run's first update follow in the same
        // frame, without a frameInit of their own.
        {{"pre.frameInit", "pre.update", "preset.update", "run.update"}, true},
        {{"run.frameInit", "run.update"}, true},
        // The last stage finishing ends the run.
        {{"run.frameInit", "run.update"}, false},
    };
    // Equal sizes are required before the loop indexes both vectors with i.
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].calls, expected[i].calls) << "frame " << i;
        EXPECT_EQ(frames[i].keepRunning, expected[i].keepRunning) << "frame " << i;
    }
    EXPECT_EQ(run.seenController, &controller);
    // The index now equals the number of stages, one past the last.
    EXPECT_EQ(controller.getCurrentStageIndex(), 3u);

    // Once every stage has finished nothing runs any more.
    journal.clear();
    // The empty journal shows that neither call reached a stage.
    controller.frameInit();
    EXPECT_FALSE(controller.update());
    EXPECT_TRUE(journal.empty());
}

// Two stages that finish in their first update use up a single frame, and the second is updated
// without a frameInit.
TEST(BenchmarkController, StagesThatFinishAtOnceEndTheFirstFrame) {
    std::vector<std::string> journal;
    FakeStage first("a", 0, journal);
    FakeStage second("b", 0, journal);
    BenchmarkController controller;
    controller.addStage(&first);
    controller.addStage(&second);
    const std::vector<Frame> frames = runFrames(controller, journal, 10);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].calls, (std::vector<std::string>{"a.frameInit", "a.update", "b.update"}));
    EXPECT_FALSE(frames[0].keepRunning);

    // Without stages the first update already reports the end, and frameInit must cope with having
    // no current stage.
    BenchmarkController empty;
    empty.frameInit();
    EXPECT_FALSE(empty.update());
}

TEST(QualityPresetStages, FinishInTheirFirstUpdate) {
    BenchmarkController controller; // no render pipeline: nothing to apply to
    HighendConfig high;
    MidendConfig mid;
    controller.addStage(&high);
    controller.addStage(&mid);
    controller.frameInit();
    // One update takes the index from 0 to 2, so both presets returned false on their first call
    // and neither held up the frame.
    EXPECT_FALSE(controller.update());
    EXPECT_EQ(controller.getCurrentStageIndex(), 2u);
}

// The preset texts: one JSON object each, the keys in ascending order, every value as given,
// and every fraction the text form of a 32-bit float.
TEST(QualityPresetStages, PresetTextsHoldTheirValues) {
    // The expected values are JSON values so that numbers, booleans and arrays fit one column.
    // Rows are matched to the text by position, so they must stay in ascending key order.
    struct Case {
        const char* key;
        nlohmann::json high;
        nlohmann::json mid;
    };
    const nlohmann::json ray = {0.18814417719841003, -0.28221628069877625, 0.94072085618972778};
    const std::vector<Case> cases = {
        {"bloomBlendRatio", 0.30000001192092896, 0.30000001192092896},
        {"bloomLuminanceGate", 0.5, 0.5},
        {"dofBokehCorners", 5, 0},
        {"dofFarRange", {89.746818542480469, 129.746826171875}, {0, 0}},
        {"dofMaxFarCoC", 2, 0},
        {"dofMaxNearCoC", 4, 0},
        {"dofNearRange", {29.746818542480469, 69.746818542480469}, {0, 0}},
        {"lightRayIsDirection", true, true},
        {"lightRayPosDir", ray, ray},
        {"lightRaySampleCount", 64, 16},
        {"lightRaySampleDensity", 0.38300001621246338, 0.20000000298023224},
        {"lightRaysDistanceDecay", 0.98400002717971802, 0.98000001907348633},
        {"lightRaysExposure", 0.10000000149011612, 0.15000000596046448},
        {"lightRaysSampleWeight", 0.18300001323223114, 0.80000001192092896},
        {"ssaoParameters.detailAOShadowStrength", 0.5, 0.5},
        {"ssaoParameters.effectRad", 0.5, 0.5},
        {"ssaoParameters.fadeOutFrom", 50, 50},
        {"ssaoParameters.fadeOutTo", 300, 300},
        {"ssaoParameters.horizonAngleThreshold", 0.15000000596046448, 0.15000000596046448},
        {"ssaoParameters.shadowClamp", 0.98000001907348633, 0.98000001907348633},
        {"ssaoParameters.shadowMultiplier", 1, 1},
        {"ssaoParameters.shadowPower", 3.0430002212524414, 1.5},
        {"ssaoParameters.sharpness", 0.98000001907348633, 0.98000001907348633},
        {"tonemapAutoExposureRatio", 1, 1},
        {"tonemapLuminanceKey", 0.80000001192092896, 0.80000001192092896},
        {"tonemapWhiteScale", 0.71300005912780762, 1},
        {"vignetteIntensity", 0.5, 0.5},
    };
    // ordered_json keeps the keys as the text has them; plain json would sort them, and the key
    // order check below could not fail.
    const nlohmann::ordered_json high = nlohmann::ordered_json::parse(kHighendPresetJson);
    const nlohmann::ordered_json mid = nlohmann::ordered_json::parse(kMidendPresetJson);
    for (const nlohmann::ordered_json* text : {&high, &mid}) {
        const bool isHigh = text == &high;
        // Guards cases[i] below against a text with more keys than the table.
        ASSERT_EQ(text->size(), cases.size());
        size_t i = 0;
        for (auto it = text->begin(); it != text->end(); ++it, ++i) {
            const Case& c = cases[i];
            ASSERT_EQ(it.key(), c.key) << "key order";
            const nlohmann::json& want = isHigh ? c.high : c.mid;
            // Dumping and parsing again turns the ordered value into plain json, the type of the
            // expected one. Numbers compare by value, so 1 and 1.0 are equal.
            EXPECT_EQ(nlohmann::json::parse(it.value().dump()), want) << c.key;
            // Collects a lone number or the elements of an array; a boolean leaves the list empty
            // and skips the float check.
            std::vector<double> numbers;
            if (it.value().is_number()) {
                numbers.push_back(it.value().get<double>());
            } else if (it.value().is_array()) {
                for (const auto& element : it.value()) {
                    numbers.push_back(element.get<double>());
                }
            }
            for (double number : numbers) {
                // A double passes if a trip through float leaves it unchanged. 0.30000001192092896
                // does, while 0.3 would come back as 0.30000001192092896 and fail.
                EXPECT_EQ(number, static_cast<double>(static_cast<float>(number)))
                    << c.key << " is not a float";
            }
        }
    }
}
