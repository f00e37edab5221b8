// Shading helpers shared by the lit fragment shaders.

const float kPi = 3.14159265;

vec3 srgbToLinear(vec3 c) {
    return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), step(vec3(0.04045), c));
}

vec3 linearToSrgb(vec3 c) {
    c = clamp(c, 0.0, 1.0);
    return mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, step(vec3(0.0031308), c));
}

// Tangent-space normal map sample to world space.
vec3 perturbNormal(vec3 n, vec4 tangent, vec3 mapped) {
    vec3 t = normalize(tangent.xyz - n * dot(n, tangent.xyz));
    vec3 b = cross(n, t) * (tangent.w < 0.0 ? -1.0 : 1.0);
    vec3 m = mapped * 2.0 - 1.0;
    return normalize(t * m.x + b * m.y + n * m.z);
}

// Cook-Torrance (GGX, Schlick) plus Lambert for one light of unit direction l towards the light.
vec3 shadeLight(vec3 n, vec3 v, vec3 l, vec3 radiance, vec3 albedo, float roughness, float metalness) {
    float nl = max(dot(n, l), 0.0);
    if (nl <= 0.0) {
        return vec3(0.0);
    }
    vec3 h = normalize(v + l);
    float nv = max(dot(n, v), 1e-3);
    float nh = max(dot(n, h), 0.0);
    float a = max(roughness * roughness, 0.02);
    float a2 = a * a;
    float d = a2 / (kPi * pow(nh * nh * (a2 - 1.0) + 1.0, 2.0));
    float k = (roughness + 1.0) * (roughness + 1.0) / 8.0;
    float g = (nv / (nv * (1.0 - k) + k)) * (nl / (nl * (1.0 - k) + k));
    vec3 f0 = mix(vec3(0.04), albedo, metalness);
    vec3 f = f0 + (1.0 - f0) * pow(1.0 - max(dot(h, v), 0.0), 5.0);
    vec3 specular = d * g * f / (4.0 * nv * nl + 1e-4);
    vec3 diffuse = (1.0 - f) * (1.0 - metalness) * albedo / kPi;
    return (diffuse + specular) * radiance * nl;
}

// Dusk sky and ground bounce, scaled by the ambient strength.
vec3 ambientLight(vec3 n, vec3 albedo, float strength) {
    vec3 sky = vec3(0.32, 0.36, 0.55);
    vec3 ground = vec3(0.12, 0.09, 0.07);
    return albedo * mix(ground, sky, n.y * 0.5 + 0.5) * strength;
}
