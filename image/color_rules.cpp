#include "image/color_rules.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace velmora {

namespace {

std::mutex g_cmsMutex;
bool g_cmsEnabled = true;
std::string g_cmykProfilePath;

int8_t ToSignedByte(long double v) {
    const long double t = std::trunc(v);
    return int8_t(std::clamp<long double>(t, -128, 127));
}

}  // namespace

bool TIEColorManagement::Enabled() {
    std::lock_guard lock(g_cmsMutex);
    return g_cmsEnabled;
}
void TIEColorManagement::SetEnabled(bool on) {
    std::lock_guard lock(g_cmsMutex);
    g_cmsEnabled = on;
}
std::string TIEColorManagement::CMYKProfilePath() {
    std::lock_guard lock(g_cmsMutex);
    return g_cmykProfilePath;
}
void TIEColorManagement::SetCMYKProfilePath(const std::string& path) {
    std::lock_guard lock(g_cmsMutex);
    g_cmykProfilePath = path;
}

void RGBToCMYK(TRGB c, uint8_t out[4]) { BGRRowToCMYK(&c.b, out, 1); }
TRGB CMYKToRGB(const uint8_t in[4]) {
    TRGB c;
    CMYKRowToBGR(in, &c.b, 1);
    return c;
}

// Formula path of the CMYK rules (no colour management).
void BGRRowToCMYK(const uint8_t* bgr, uint8_t* cmyk, int64_t count) {
    for (int64_t i = 0; i < count; ++i, bgr += 3, cmyk += 4) {
        const int b = bgr[0], g = bgr[1], r = bgr[2];
        int k = std::max({r, g, b});
        if (k == 0) k = 1;
        cmyk[0] = uint8_t(r * 255 / k);
        cmyk[1] = uint8_t(g * 255 / k);
        cmyk[2] = uint8_t(b * 255 / k);
        cmyk[3] = uint8_t(k);
    }
}

void CMYKRowToBGR(const uint8_t* cmyk, uint8_t* bgr, int64_t count) {
    for (int64_t i = 0; i < count; ++i, bgr += 3, cmyk += 4) {
        const int k = cmyk[3];
        bgr[2] = uint8_t(cmyk[0] * k / 255);
        bgr[1] = uint8_t(cmyk[1] * k / 255);
        bgr[0] = uint8_t(cmyk[2] * k / 255);
    }
}

void RGBToLab(TRGB c, uint8_t out[3]) {
    auto lin = [](long double v) {
        v /= 255.0L;
        return v <= 0.03928L ? v / 12.92L : std::pow((v + 0.055L) / 1.055L, 2.4L);
    };
    const long double r = lin(c.r), g = lin(c.g), b = lin(c.b);
    const long double X = 0.412453L * r + 0.35758L * g + 0.180423L * b;
    const long double Y = 0.212671L * r + 0.71516L * g + 0.072169L * b;
    const long double Z = 0.019334L * r + 0.119193L * g + 0.950227L * b;
    const long double x = X / 0.95047L, y = Y, z = Z / 1.088883L;
    auto f = [](long double t) { return t > 0.008856L ? std::cbrt(t) : 7.787L * t + 16.0L / 116.0L; };
    const long double L = y > 0.008856L ? 116.0L * f(y) - 16.0L : 903.3L * y;
    out[0] = uint8_t(std::clamp<long double>(std::trunc(L * 255.0L / 100.0L), 0, 255));
    out[1] = uint8_t(ToSignedByte(500.0L * (f(x) - f(y))));
    out[2] = uint8_t(ToSignedByte(200.0L * (f(y) - f(z))));
}

TRGB LabToRGB(const uint8_t in[3]) {
    const long double L = in[0] * (100.0L / 255.0L);
    const long double a = int8_t(in[1]), bb = int8_t(in[2]);
    const long double fy = (L + 16.0L) / 116.0L;
    const long double fx = fy + a / 500.0L;
    const long double fz = fy - bb / 200.0L;
    auto inv = [](long double f) {
        const long double f3 = f * f * f;
        return f3 > 0.008856L ? f3 : (f - 16.0L / 116.0L) / 7.787L;
    };
    const long double X = 0.95047L * inv(fx), Y = inv(fy), Z = 1.08883L * inv(fz);
    const long double r = 3.2406L * X - 1.5372L * Y - 0.4986L * Z;
    const long double g = -0.9689L * X + 1.8758L * Y + 0.0415L * Z;
    const long double b = 0.0557L * X - 0.204L * Y + 1.057L * Z;
    auto comp = [](long double v) {
        v = v <= 0.0031308L ? v * 12.92L : 1.055L * std::pow(v, 1.0L / 2.4L) - 0.055L;
        return uint8_t(std::clamp<long double>(std::nearbyint(v * 255.0L), 0, 255));
    };
    return TRGB{comp(b), comp(g), comp(r)};
}

}  // namespace velmora
