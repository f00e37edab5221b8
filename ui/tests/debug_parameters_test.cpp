// The debug parameters window's buttons without a pipeline: "Save" refuses an empty scene name with the
// window's warning, and the file writing that is still missing says so instead of reporting success.

#include "testing/LogCapture.h"
#include "ui/DebugParametersWindow.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(UiDebugParameters, SaveReportsWhatItCouldNotWrite) {
    struct Case {
        const char* scene;
        const char* message;
    };
    Case const cases[] = {
        {"", "Could not save params, m_sceneName is not set!"},
        {"city", "saving city_pipeline_parameters.json is not available yet"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.scene);
        LogCapture log;
        mwUI::DebugParametersWindow window("Debug parameters", {100, 100}, nullptr, c.scene);
        EXPECT_FALSE(window.saveToJson());
        EXPECT_TRUE(log.contains(c.message)) << log.text();
        EXPECT_FALSE(std::filesystem::exists(std::string(c.scene) + "_pipeline_parameters.json"));
    }
}

} // namespace
