#pragma once

// GLFW input callbacks installed on the shell's window. They translate GLFW's codes into
// engine codes and queue the events on the input manager of the window model s_window; the
// frame loop dispatches them after polling.

struct GLFWwindow;

void key_callback(GLFWwindow* window, int key, int scancode, int action, int mods);
void character_callback(GLFWwindow* window, unsigned int codepoint);
void mouse_button_callback(GLFWwindow* window, int button, int action, int mods);
void cursor_position_callback(GLFWwindow* window, double x, double y);
// The scroll wheel produces no event.
void mouse_scroll_callback(GLFWwindow* window, double dx, double dy);
