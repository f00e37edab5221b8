#pragma once

// A debug window: rows of widgets, replayed into ImGui every frame. Position and size given to the
// window apply once, so the user can move and resize it afterwards.

#include "ui/Style.h"
#include "ui/UIObject.h"

#include <glm/vec2.hpp>

#include <string>
#include <vector>

namespace mwUI {

class Window {
public:
    class Row {
    public:
        Row() = default;
        ~Row();
        Row(Row const&) = delete;
        Row& operator=(Row const&) = delete;

        // Takes ownership.
        void addUIObject(UIObject* object);
        void render();

    private:
        std::vector<UIObject*> objects_;
    };

    Window(std::string title, glm::vec2 position);
    virtual ~Window();
    Window(Window const&) = delete;
    Window& operator=(Window const&) = delete;

    virtual void render();
    virtual void update(float dt);

    Row* addRow();
    // A row of its own for the widget; takes ownership.
    void addUIObject(UIObject* object);

    void setSize(glm::vec2 size);
    void setPosition(glm::vec2 position);
    glm::vec2 getSize() const { return size_; }
    glm::vec2 getPosition() const { return position_; }
    void setStyle(Style const& style);
    Style const& getStyle() const { return style_; }
    void setIsResizeable(bool value) { resizable_ = value; }
    bool getIsResizeable() const { return resizable_; }
    void setMovable(bool value) { movable_ = value; }
    bool getMovable() const { return movable_; }
    void setInputEnabled(bool value) { inputEnabled_ = value; }
    bool getInputEnabled() const { return inputEnabled_; }
    void setVisible(bool value) { visible_ = value; }
    bool getVisible() const { return visible_; }
    std::string const& getTitle() const { return title_; }

    // The ImGui window flags of the style and the four switches.
    int windowFlags() const;

protected:
    // Deletes every row.
    void clearRows();

private:
    std::string title_;
    glm::vec2 position_;
    bool positionChanged_ = true;
    glm::vec2 size_{0.0f};
    bool sizeChanged_ = false;
    Style style_;
    bool customStyle_ = false;
    std::vector<Row*> rows_;
    bool movable_ = true;
    bool inputEnabled_ = true;
    bool resizable_ = true;
    bool visible_ = true;
};

// Shows the last item's tooltip while it is hovered.
void showTooltipIfHovered(UIObject const& object);

} // namespace mwUI
