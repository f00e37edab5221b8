layout(set = 0, binding = 0) uniform View {
    mat4 viewProjection;
    vec4 tint;
} view;
