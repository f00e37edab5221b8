// Helpers shared by the post-processing fragment shaders.

// Rec. 709 luminance of a linear colour.
float luminance(vec3 c) {
    return dot(c, vec3(0.2126, 0.7152, 0.0722));
}

// Divisors coming from parameters keep at least this magnitude, so no pass writes inf or NaN.
const float kMinimumDivisor = 1e-6;

float guardedDivisor(float d) {
    return abs(d) >= kMinimumDivisor ? d : (d < 0.0 ? -kMinimumDivisor : kMinimumDivisor);
}
