// The widgets, windows and style in a headless ImGui context, and the frame-rate logic of the debug
// info window.

#include "mwRenderer/src/renderpipeline/post/TonemapRoutine.h"
#include "ui/DebugInfoWindow.h"
#include "ui/FilmicCurveEditorObject.h"
#include "ui/Style.h"
#include "ui/Widgets.h"
#include "ui/Window.h"
#include "ui_support.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Types the text into the widget with the keyboard focus, as a user does after Ctrl+click on a slider or
// a click into a text field, and presses Enter: one window, a frame per step.
void typeIntoWidget(mwUI::UIObject& widget, char const* text) {
    ImGuiIO& io = ImGui::GetIO();
    // ImGui finds Enter through this map, so 38 is merely the slot of KeysDown pressed further
    // down; the two must agree or the text is never confirmed.
    io.KeyMap[ImGuiKey_Enter] = 38;
    bool focus = true;
    auto frame = [&] {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::Begin("w");
        // The focus request goes to the widget submitted next, so it has to precede render(). It
        // is made once only, as asking again on later frames would restart the edit while text is
        // being typed.
        if (focus) {
            ImGui::SetKeyboardFocusHere();
            focus = false;
        }
        widget.render();
        ImGui::End();
        ImGui::Render();
    };
    // The focus asked for in one frame takes hold in the next, so two frames pass before the text
    // is queued; characters arriving with no active text field would be lost. Taking focus this
    // way also selects the old text, which is why typing "17" over 8 gives 17 and not 817.
    frame();
    frame();
    io.AddInputCharactersUTF8(text);
    frame();
    frame();
    io.KeysDown[38] = true;
    frame();
    // Releasing the key leaves the context ready for another call: Enter counts as pressed when it
    // goes from up to down, and some tests type into two widgets in turn within one context.
    io.KeysDown[38] = false;
    frame();
}

// The plot holds 50 values, so the 51st pushes out the oldest: after adding 1 to 51, the front is
// 2 and the back is 51.
TEST(UiPlot, AddValueScrollsLeftAndAutoScalingOnlyGrows) {
    mwUI::Plot plot("p", 50, 100.0f, 0.0f, 500.0f, mwUI::Plot::Lines);
    for (int i = 1; i <= 51; ++i) {
        plot.addValue(float(i));
    }
    ASSERT_EQ(plot.getValues().size(), 50u);
    EXPECT_EQ(plot.getValues().front(), 2.0f);
    EXPECT_EQ(plot.getValues().back(), 51.0f);

    plot.addValue(600.0f);
    EXPECT_EQ(plot.getScaleMax(), 500.0f) << "auto scaling is off by default";
    plot.setAutoScaling(true);
    // With auto scaling on, 600 exceeds the maximum of 500 and lifts it to 750, above the value
    // itself. The 100 that follows leaves it there, so the scale does not shrink again when a peak
    // has passed.
    plot.addValue(600.0f);
    EXPECT_EQ(plot.getScaleMax(), 750.0f);
    plot.addValue(100.0f);
    EXPECT_EQ(plot.getScaleMax(), 750.0f);
}

// The vector (3, 4, 0, 0) has length 5, giving 0.6 and 0.8. The tolerance is relative, about
// 0.0005 of the expected value, because the result is approximate and an exact comparison would be
// too strict.
TEST(UiSliderVector, NormalisesApproximatelyAndLeavesTheZeroVector) {
    glm::vec4 const n = mwUI::normalizeApproximately({3.0f, 4.0f, 0.0f, 0.0f});
    EXPECT_NEAR(n.x, 0.6f, 0.6f / 2048.0f);
    EXPECT_NEAR(n.y, 0.8f, 0.8f / 2048.0f);
    glm::vec4 const zero = mwUI::normalizeApproximately(glm::vec4(0.0f));
    EXPECT_EQ(zero, glm::vec4(0.0f)) << "a zero vector must not become NaN";

    std::vector<glm::vec3> reported;
    mwUI::SliderVector slider("v", glm::vec3(0.0f, 3.0f, 4.0f), -10.0f, 10.0f,
                              [&](glm::vec3 v) { reported.push_back(v); }, false);
    // Switching normalisation on rescales the stored value at once, from (0, 3, 4) to about (0,
    // 0.6, 0.8), without a frame being rendered.
    slider.setNormalized(true);
    EXPECT_NEAR(slider.getValue().y, 0.6f, 1e-3f);
    EXPECT_NEAR(slider.getValue().z, 0.8f, 1e-3f);
}

TEST(UiSlider, IntegerFormsTruncateTowardZero) {
    uitest::HeadlessContext context;
    int bound = 0;
    mwUI::Slider boundSlider("b", &bound, -10.0f, 10.0f);
    std::vector<int> reported;
    mwUI::Slider callbackSlider("c", 0, -10.0f, 10.0f, [&](int v) { reported.push_back(v); });
    struct Case {
        float value;
        int expected;
    };
    // Negative and near-integer values tell truncation from its alternatives: flooring would turn
    // -2.7 into -3, and rounding would turn 9.99 into 10. Every case also differs from the result
    // before it (0, 2, -2, 0, 9), so a stale value cannot pass.
    Case const cases[] = {{2.7f, 2}, {-2.7f, -2}, {0.4f, 0}, {9.99f, 9}};
    for (Case const& c : cases) {
        boundSlider.setValue(c.value);
        EXPECT_EQ(bound, c.expected) << c.value;
        callbackSlider.setValue(c.value);
        // Stops the test before back() is called on an empty vector, which is undefined.
        ASSERT_FALSE(reported.empty());
        EXPECT_EQ(reported.back(), c.expected) << c.value;
    }
}

// A value typed into a slider (Ctrl+click, or keyboard focus) reaches the routines only when it is a
// finite float: "1e39" overflows to infinity, which the parameter file could not hold either.
TEST(UiSlider, TypedValuesThatAreNotFiniteAreRefused) {
    struct Case {
        char const* typed;
        bool taken;
        float expected;
    };
    // 2.5 lies outside the slider's 0 to 1 and is still taken: a float slider does not clamp typed
    // input, it only refuses what is not finite. The largest float is about 3.4e38, so 1e39
    // becomes infinity and the initial 0.75 has to survive.
    Case const cases[] = {{"2.5", true, 2.5f}, {"1e39", false, 0.75f}, {"-1e39", false, 0.75f}};
    for (Case const& c : cases) {
        // A new context per case keeps the active widget, the window state and the key state of
        // one case out of the next.
        uitest::HeadlessContext context;
        std::vector<float> scalar;
        mwUI::Slider slider("s", 0.75f, 0.0f, 1.0f, [&](float v) { scalar.push_back(v); });
        std::vector<glm::vec3> vector;
        mwUI::SliderVector sliderVector("v", glm::vec3(0.75f), 0.0f, 1.0f,
                                        [&](glm::vec3 v) { vector.push_back(v); }, false);
        typeIntoWidget(slider, c.typed);
        typeIntoWidget(sliderVector, c.typed);
        EXPECT_EQ(slider.getValue(), c.expected) << c.typed;
        // The keyboard focus lands on the first component of the vector, so x is the one that
        // receives the typed text.
        EXPECT_EQ(sliderVector.getValue().x, c.expected) << c.typed;
        if (c.taken) {
            ASSERT_FALSE(scalar.empty()) << c.typed << ": the typed value reaches the callback";
            EXPECT_EQ(scalar.back(), c.expected);
            ASSERT_FALSE(vector.empty()) << c.typed;
            EXPECT_EQ(vector.back().x, c.expected);
        } else {
            // A refused entry may still lead to a callback, provided that the value handed over is
            // finite; an empty list passes as well.
            for (float v : scalar) {
                EXPECT_TRUE(std::isfinite(v)) << c.typed << " gave " << v;
            }
            for (glm::vec3 v : vector) {
                EXPECT_TRUE(std::isfinite(v.x)) << c.typed << " gave " << v.x;
            }
        }
    }
}

// A finite value typed into an integer slider beyond what an int holds is brought into the slider's
// range before it becomes an int, for the bound and the callback forms alike.
TEST(UiSlider, TypedValuesBeyondTheIntRangeEndAtTheSlidersEnds) {
    struct Case {
        char const* typed;
        int expected;
    };
    // 3e9 is above 2147483647, and converting such a float to int is undefined in C++, so the
    // clamp must come before the conversion. 300 fits an int but still ends at 256, unlike in the
    // float slider, while 17 is in range and passes unchanged.
    Case const cases[] = {{"3e9", 256}, {"-3e9", 1}, {"300", 256}, {"17", 17}};
    for (Case const& c : cases) {
        uitest::HeadlessContext context;
        int bound = 8;
        mwUI::Slider boundSlider("b", &bound, 1.0f, 256.0f);
        std::vector<int> reported;
        mwUI::Slider callbackSlider("c", 8, 1.0f, 256.0f, [&](int v) { reported.push_back(v); });
        typeIntoWidget(boundSlider, c.typed);
        typeIntoWidget(callbackSlider, c.typed);
        EXPECT_EQ(bound, c.expected) << c.typed;
        ASSERT_FALSE(reported.empty()) << c.typed;
        EXPECT_EQ(reported.back(), c.expected) << c.typed;
        // The slider's own float is clamped too, so what it displays agrees with the int it
        // reported.
        EXPECT_EQ(callbackSlider.getValue(), float(c.expected)) << c.typed;
    }
}

TEST(UiComboBox, ReportsAnInitialIndexOtherThanZeroOnTheFirstFrame) {
    uitest::HeadlessContext context;
    std::vector<int> reported;
    mwUI::ComboBox combo("c", {"a", "b", "c"}, [&](int i, std::vector<std::string> const&) { reported.push_back(i); },
                         2);
    // Adding 10 keeps this box's reports apart from the other's: had index 0 been reported, the
    // list would also contain 10.
    mwUI::ComboBox first("d", {"a", "b"}, [&](int i, std::vector<std::string> const&) { reported.push_back(10 + i); },
                         0);
    // The second frame shows that the initial index is reported once and not on every render; the
    // expected list holds a single 2.
    for (int f = 0; f < 2; ++f) {
        ImGui::NewFrame();
        ImGui::Begin("w");
        combo.render();
        first.render();
        ImGui::End();
        ImGui::Render();
    }
    EXPECT_EQ(reported, std::vector<int>{2});
    EXPECT_EQ(combo.getSelectedItem(), "c");
}

TEST(UiTextBox, HandsOverTheTextWithoutTheBufferPadding) {
    uitest::HeadlessContext context;
    std::vector<std::string> texts;
    mwUI::TextBox box("t", [&](std::string const& s) { texts.push_back(s); }, 32);
    typeIntoWidget(box, "abc");
    // The box is rendered over several frames, but the callback runs once, for Enter. A string
    // built from the whole 32-byte buffer would have size 32 instead of 3.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "abc");
    EXPECT_EQ(texts[0].size(), 3u);
}

TEST(UiStyle, PushAndPopAreBalancedAndUseWindowRounding) {
    uitest::HeadlessContext context;
    mwUI::Style style;
    ImGui::NewFrame();
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // The stack depths are compared with those found here, so the test depends on what the style
    // adds and not on what ImGui had pushed already. Anything left behind by popStyle would carry
    // over to whatever is drawn next.
    int const colours = g.ColorStack.Size;
    int const vars = g.StyleVarStack.Size;
    style.pushStyle();
    EXPECT_EQ(g.ColorStack.Size, colours + 12);
    EXPECT_EQ(g.StyleVarStack.Size, vars + 1);
    EXPECT_EQ(ImGui::GetStyle().WindowRounding, 5.0f);
    EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].w, 0.85f);
    style.popStyle();
    EXPECT_EQ(g.ColorStack.Size, colours);
    EXPECT_EQ(g.StyleVarStack.Size, vars);
    mwUI::Style square;
    square.rounding = false;
    square.pushStyle();
    EXPECT_EQ(ImGui::GetStyle().WindowRounding, 0.0f);
    square.popStyle();
    ImGui::Render();
}

TEST(UiWindow, FlagsFollowTheStyleAndSwitches) {
    struct Case {
        bool title, scrollbar, movable, resizable, input;
        int flags;
    };
    // ImGui's flags are negative, so a switch turned off adds its bit: title bar 1, resizing 2,
    // moving 4, scrollbar 8. Disabled input adds 0xC0200, which combines mouse, navigation input
    // and navigation focus. With everything off the sum is 0xC0200 + 15 = 0xC020F.
    Case const cases[] = {
        {true, true, true, true, true, 0},
        {false, true, true, true, true, 1},
        {true, false, true, true, true, 8},
        {true, true, false, true, true, 4},
        {true, true, true, false, true, 2},
        {true, true, true, true, false, 0xC0200},
        {false, false, false, false, false, 0xC020F},
    };
    for (Case const& c : cases) {
        mwUI::Window window("w", {0, 0});
        mwUI::Style style;
        style.titleBarVisible = c.title;
        style.scrollbar = c.scrollbar;
        window.setStyle(style);
        window.setMovable(c.movable);
        window.setIsResizeable(c.resizable);
        window.setInputEnabled(c.input);
        EXPECT_EQ(window.windowFlags(), c.flags);
    }
}

TEST(UiWindow, PositionAppliesOnceAndTheSizeFollowsImGui) {
    uitest::HeadlessContext context;
    mwUI::Window window("Positioned", {120.0f, 80.0f});
    window.setSize({150.0f, 90.0f});
    window.addUIObject(new mwUI::Text("hello"));
    auto frame = [&] {
        ImGui::NewFrame();
        window.render();
        ImGui::Render();
    };
    frame();
    // ImGui keeps a window for the life of its context, so this pointer stays valid through the
    // later frames.
    ImGuiWindow* w = ImGui::FindWindowByName("Positioned");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->Pos.x, 120.0f);
    EXPECT_EQ(w->Pos.y, 80.0f);
    EXPECT_EQ(window.getSize().x, 150.0f);
    // Moved by the user: the window stays where it was moved, the stored position does not follow.
    ImGui::SetWindowPos("Positioned", ImVec2(300.0f, 200.0f));
    // The setters stand in for dragging the window and its corner. Size and position then differ:
    // getSize() takes over ImGui's 170, while getPosition() keeps the 120 it was given, which is
    // not applied again or the window would jump back from 300.
    ImGui::SetWindowSize("Positioned", ImVec2(170.0f, 95.0f));
    frame();
    frame();
    EXPECT_EQ(w->Pos.x, 300.0f);
    EXPECT_EQ(window.getPosition().x, 120.0f);
    EXPECT_EQ(window.getSize().x, 170.0f);
}

TEST(UiFilmicCurveEditor, CurveValuesAndDrawnGeometry) {
    uitest::HeadlessContext context;
    mwRenderer::TonemapRoutine tonemap(mwGfx::MW_FORMAT_RGBA8_UNORM, false, 1, 1);
    // The products used below are linear strength times angle, 0.3 * 0.1 = 0.03; toe strength
    // times numerator, 0.2 * 0.01 = 0.002; and toe strength times denominator, 0.2 * 0.3 = 0.06.
    // At x = 0 that leaves 0.002 / 0.06 - 0.01 / 0.3 = 0, so black stays black.
    tonemap.shoulderStrength = 0.22f;
    tonemap.linearStrength = 0.3f;
    tonemap.linearAngle = 0.1f;
    tonemap.toeStrength = 0.2f;
    tonemap.toeNumerator = 0.01f;
    tonemap.toeDenominator = 0.3f;
    mwUI::FilmicCurveEditorObject editor("Filmic", &tonemap, {300.0f, 300.0f}, 100, 10);
    // Hand-computed values of the curve with these coefficients.
    EXPECT_NEAR(editor.calculateYforXUncharted2(0.0f), 0.0f, 1e-6f);
    // x = 1: (0.22 + 0.03 + 0.002) / (0.22 + 0.3 + 0.06) - 0.01 / 0.3
    EXPECT_NEAR(editor.calculateYforXUncharted2(1.0f), 0.252f / 0.58f - 0.0333333f, 1e-5f);
    // x = 0.5: (0.5 * (0.11 + 0.03) + 0.002) / (0.5 * (0.11 + 0.3) + 0.06) - 0.0333333
    EXPECT_NEAR(editor.calculateYforXUncharted2(0.5f), 0.072f / 0.265f - 0.0333333f, 1e-5f);

    // The draw list: nine vertical and nine horizontal grid lines with their labels, and a polyline.
    ImGui::NewFrame();
    ImGui::SetNextWindowSize(ImVec2(500, 600));
    ImGui::Begin("curve");
    editor.render();
    ImGui::End();
    ImGui::Render();
    // The draw list still holds the frame's vertices after Render(); the next NewFrame would allow
    // it to be rebuilt.
    ImGuiWindow* window = ImGui::FindWindowByName("curve");
    ASSERT_NE(window, nullptr);
    // Count the AddLine calls by their colour: the plot-lines colour with every channel halved.
    ImU32 full = ImGui::GetColorU32(ImGuiCol_PlotLines);
    ImU32 half = 0;
    // Each byte is halved by itself, 255 becoming 127 for alpha too. Dividing the packed number as
    // a whole would let the low bit of one channel spill into its neighbour.
    for (int s = 0; s < 32; s += 8) {
        half |= (((full >> s) & 0xFFu) / 2u) << s;
    }
    int halfVertices = 0;
    int fullVertices = 0;
    for (ImDrawVert const& v : window->DrawList->VtxBuffer) {
        halfVertices += v.col == half ? 1 : 0;
        fullVertices += v.col == full ? 1 : 0;
    }
    // A 1-point line is one anti-aliased quad strip: count lines by their 4 or more vertices each.
    EXPECT_GT(halfVertices, 0);
    // Nine lines each way make 18, so the total divides by 18 whatever ImGui spends per line; 4
    // vertices each would give 72. The check above is needed because zero vertices would divide
    // evenly too.
    EXPECT_EQ(halfVertices % 18, 0) << "eighteen grid lines of equal vertex count";
    EXPECT_GT(fullVertices, 0);
}

TEST(UiDebugInfoWindow, PlotsTheAverageRateEvery51Frames) {
    mwUI::DebugInfoWindow window("Debug info", {300, 100});
    mwUI::Plot* plot = window.getPlot();
    // Fifty updates only accumulate: the plot still ends in its initial 0 and has no overlay text.
    // The 51st completes the period and adds one value.
    for (int f = 0; f < 50; ++f) {
        window.update(1.0f / 60.0f);
    }
    EXPECT_EQ(plot->getValues().back(), 0.0f);
    EXPECT_TRUE(plot->getOverlayText().empty());
    window.update(1.0f / 60.0f);
    EXPECT_NEAR(plot->getValues().back(), 60.0f, 1e-3f);
    // A match at position 0 makes this a prefix test. It stops at four decimals because summing 51
    // float times may disturb the last ones; the size check then confirms that six are printed.
    EXPECT_EQ(plot->getOverlayText().rfind("Current FPS: 60.0000", 0), 0u) << plot->getOverlayText();
    EXPECT_EQ(plot->getOverlayText().find('.'), std::string("Current FPS: 60").size());
    EXPECT_EQ(plot->getOverlayText().size(), std::string("Current FPS: 60.000000").size());
    // The sums start afresh with each period. If the first 51 frames still counted, the mean would
    // be 102 / (0.85 + 0.051), about 113, and not 1000.
    for (int f = 0; f < 51; ++f) {
        window.update(1.0f / 1000.0f);
    }
    EXPECT_NEAR(plot->getValues().back(), 1000.0f, 0.1f);
    EXPECT_NEAR(plot->getValues()[plot->getValues().size() - 2], 60.0f, 1e-3f);
    // A rate of 1000 exceeds the maximum of 500 without raising it, so this window's plot runs
    // with auto scaling off.
    EXPECT_EQ(plot->getScaleMax(), 500.0f);
}

} // namespace
