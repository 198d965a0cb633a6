#include "image/color_rules.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#ifdef VELMORA_HAVE_LCMS2
#include <lcms2.h>
#endif

#include "platform/platform.h"

namespace velmora {

namespace {

constexpr const char* kDefaultCMYKProfile = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

// Pixels per call into the colour engine: rows are transformed in chunks of
// this size through two small stack buffers.
constexpr int64_t kChunk = 512;

int8_t ToSignedByte(long double v) {
    const long double t = std::trunc(v);
    return int8_t(std::clamp<long double>(t, -128, 127));
}

// The two transforms between sRGB and one CMYK output profile. Built once, on
// first use, by whichever thread gets there first; afterwards only read. The
// transforms are made without a pixel cache, so that two conversions may run
// through them at once.
class TCMYKTransforms {
public:
    explicit TCMYKTransforms(std::string path) : m_path(std::move(path)) {}
    ~TCMYKTransforms() {
#ifdef VELMORA_HAVE_LCMS2
        if (m_toCMYK) cmsDeleteTransform(m_toCMYK);
        if (m_toRGB) cmsDeleteTransform(m_toRGB);
#endif
    }
    TCMYKTransforms(const TCMYKTransforms&) = delete;
    TCMYKTransforms& operator=(const TCMYKTransforms&) = delete;

    bool Ready() {
        std::call_once(m_once, [this] { Build(); });
        return m_toCMYK && m_toRGB;
    }
#ifdef VELMORA_HAVE_LCMS2
    cmsHTRANSFORM ToCMYK() const { return m_toCMYK; }
    cmsHTRANSFORM ToRGB() const { return m_toRGB; }
#endif

private:
    void Build() {
#ifdef VELMORA_HAVE_LCMS2
        // The default profile is built into the library where the system has
        // no profile folder (Windows); it is then read from memory.
        const platform::TEmbeddedProfile builtIn = platform::EmbeddedCMYKProfile();
        cmsHPROFILE cmyk = builtIn.Size > 0 && m_path == kDefaultCMYKProfile
                               ? cmsOpenProfileFromMem(builtIn.Data, cmsUInt32Number(builtIn.Size))
                               : cmsOpenProfileFromFile(m_path.c_str(), "r");
        if (!cmyk) return;
        if (cmsGetColorSpace(cmyk) == cmsSigCmykData) {
            cmsHPROFILE srgb = cmsCreate_sRGBProfile();
            if (srgb) {
                const cmsUInt32Number flags = cmsFLAGS_NOCACHE;
                m_toCMYK =
                    cmsCreateTransform(srgb, TYPE_RGB_16, cmyk, TYPE_CMYK_16, INTENT_PERCEPTUAL, flags);
                m_toRGB = cmsCreateTransform(cmyk, TYPE_CMYK_16, srgb, TYPE_RGB_16, INTENT_PERCEPTUAL, flags);
                cmsCloseProfile(srgb);
            }
        }
        cmsCloseProfile(cmyk);
        if (!m_toCMYK || !m_toRGB) {
            if (m_toCMYK) cmsDeleteTransform(m_toCMYK);
            if (m_toRGB) cmsDeleteTransform(m_toRGB);
            m_toCMYK = m_toRGB = nullptr;
        }
#endif
    }

    std::string m_path;
    std::once_flag m_once;
#ifdef VELMORA_HAVE_LCMS2
    cmsHTRANSFORM m_toCMYK = nullptr;
    cmsHTRANSFORM m_toRGB = nullptr;
#else
    void* m_toCMYK = nullptr;
    void* m_toRGB = nullptr;
#endif
};

std::atomic<bool> g_cmsEnabled{true};
std::mutex g_cmsMutex;  // guards the two values below
std::string g_cmykProfilePath;
std::shared_ptr<TCMYKTransforms> g_transforms;

// The transforms for the current profile, or null when colour management is
// off or the profile cannot be used (then the formulas apply). Changing the
// profile path drops the old transforms; conversions already running keep
// theirs alive until they finish.
std::shared_ptr<TCMYKTransforms> CurrentTransforms() {
    if (!g_cmsEnabled.load(std::memory_order_relaxed)) return nullptr;
    std::shared_ptr<TCMYKTransforms> t;
    {
        std::lock_guard lock(g_cmsMutex);
        if (!g_transforms)
            g_transforms = std::make_shared<TCMYKTransforms>(g_cmykProfilePath.empty() ? kDefaultCMYKProfile
                                                                                       : g_cmykProfilePath);
        t = g_transforms;
    }
    return t->Ready() ? t : nullptr;
}

void FormulaBGRToCMYK(const uint8_t* bgr, uint8_t* cmyk, int64_t count) {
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

void FormulaCMYKToBGR(const uint8_t* cmyk, uint8_t* bgr, int64_t count) {
    for (int64_t i = 0; i < count; ++i, bgr += 3, cmyk += 4) {
        const int k = cmyk[3];
        bgr[2] = uint8_t(cmyk[0] * k / 255);
        bgr[1] = uint8_t(cmyk[1] * k / 255);
        bgr[0] = uint8_t(cmyk[2] * k / 255);
    }
}

}  // namespace

bool TIEColorManagement::Enabled() { return g_cmsEnabled.load(); }
void TIEColorManagement::SetEnabled(bool on) { g_cmsEnabled = on; }
std::string TIEColorManagement::CMYKProfilePath() {
    std::lock_guard lock(g_cmsMutex);
    return g_cmykProfilePath.empty() ? std::string(kDefaultCMYKProfile) : g_cmykProfilePath;
}
void TIEColorManagement::SetCMYKProfilePath(const std::string& path) {
    std::lock_guard lock(g_cmsMutex);
    g_cmykProfilePath = path;
    g_transforms.reset();
}
bool TIEColorManagement::Active() { return CurrentTransforms() != nullptr; }

void RGBToCMYK(TRGB c, uint8_t out[4]) { BGRRowToCMYK(&c.b, out, 1); }
TRGB CMYKToRGB(const uint8_t in[4]) {
    TRGB c;
    CMYKRowToBGR(in, &c.b, 1);
    return c;
}

// Managed path: 8-bit samples widened to 16 bits (x 257) for the engine, the
// results narrowed by their high byte; inks are stored complemented.
void BGRRowToCMYK(const uint8_t* bgr, uint8_t* cmyk, int64_t count) {
#ifdef VELMORA_HAVE_LCMS2
    if (const auto t = CurrentTransforms()) {
        uint16_t in[kChunk * 3], out[kChunk * 4];
        for (int64_t done = 0; done < count;) {
            const int64_t n = std::min(kChunk, count - done);
            for (int64_t i = 0; i < n; ++i, bgr += 3) {
                in[3 * i] = uint16_t(bgr[2] * 257);
                in[3 * i + 1] = uint16_t(bgr[1] * 257);
                in[3 * i + 2] = uint16_t(bgr[0] * 257);
            }
            cmsDoTransform(t->ToCMYK(), in, out, cmsUInt32Number(n));
            for (int64_t i = 0; i < 4 * n; ++i) cmyk[i] = uint8_t((out[i] >> 8) ^ 255);
            cmyk += 4 * n;
            done += n;
        }
        return;
    }
#endif
    FormulaBGRToCMYK(bgr, cmyk, count);
}

void CMYKRowToBGR(const uint8_t* cmyk, uint8_t* bgr, int64_t count) {
#ifdef VELMORA_HAVE_LCMS2
    if (const auto t = CurrentTransforms()) {
        uint16_t in[kChunk * 4], out[kChunk * 3];
        for (int64_t done = 0; done < count;) {
            const int64_t n = std::min(kChunk, count - done);
            for (int64_t i = 0; i < 4 * n; ++i) in[i] = uint16_t((255 - cmyk[i]) * 257);
            cmsDoTransform(t->ToRGB(), in, out, cmsUInt32Number(n));
            for (int64_t i = 0; i < n; ++i, bgr += 3) {
                bgr[0] = uint8_t(out[3 * i + 2] >> 8);
                bgr[1] = uint8_t(out[3 * i + 1] >> 8);
                bgr[2] = uint8_t(out[3 * i] >> 8);
            }
            cmyk += 4 * n;
            done += n;
        }
        return;
    }
#endif
    FormulaCMYKToBGR(cmyk, bgr, count);
}

namespace {

// sRGB channel c (0..255) made linear; 256 values, computed once.
const std::array<long double, 256>& LinearTable() {
    static const std::array<long double, 256> table = [] {
        std::array<long double, 256> t{};
        for (int i = 0; i < 256; ++i) {
            const long double v = i / 255.0L;
            t[size_t(i)] = v <= 0.03928L ? v / 12.92L : std::pow((v + 0.055L) / 1.055L, 2.4L);
        }
        return t;
    }();
    return table;
}

long double LabF(long double t) {
    return t > 0.008856L ? std::pow(t, 1.0L / 3.0L) : 7.787L * t + 16.0L / 116.0L;
}

long double LabInverseF(long double f) {
    const long double f3 = f * f * f;
    return f3 > 0.008856L ? f3 : (f - 16.0L / 116.0L) / 7.787L;
}

uint8_t Compand(long double v) {
    v = v <= 0.0031308L ? v * 12.92L : 1.055L * std::pow(v, 1.0L / 2.4L) - 0.055L;
    const long double r = std::nearbyint(v * 255.0L);
    if (!(r > 0)) return 0;
    return r >= 255 ? 255 : uint8_t(r);
}

}  // namespace

// CIE L*a*b* with the D65 white; L stored as L x 255 / 100, a and b as signed
// bytes (kept to -128..127).
void RGBToLab(TRGB c, uint8_t out[3]) {
    const auto& lin = LinearTable();
    const long double r = lin[c.r], g = lin[c.g], b = lin[c.b];
    const long double X = 0.412453L * r + 0.35758L * g + 0.180423L * b;
    const long double Y = 0.212671L * r + 0.71516L * g + 0.072169L * b;
    const long double Z = 0.019334L * r + 0.119193L * g + 0.950227L * b;
    const long double x = X / 0.95047L, y = Y, z = Z / 1.088883L;
    const long double fx = LabF(x), fy = LabF(y), fz = LabF(z);
    const long double L = y > 0.008856L ? 116.0L * fy - 16.0L : 903.3L * y;
    out[0] = uint8_t(std::clamp<long double>(std::trunc(L * 255.0L / 100.0L), 0, 255));
    out[1] = uint8_t(ToSignedByte(500.0L * (fx - fy)));
    out[2] = uint8_t(ToSignedByte(200.0L * (fy - fz)));
}

TRGB LabToRGB(const uint8_t in[3]) {
    const long double L = in[0] * 0.39215686275L;
    const long double a = int8_t(in[1]), bb = int8_t(in[2]);
    const long double fy = (L + 16.0L) / 116.0L;
    const long double fx = fy + a / 500.0L;
    const long double fz = fy - bb / 200.0L;
    const long double X = 0.95047L * LabInverseF(fx), Y = LabInverseF(fy), Z = 1.08883L * LabInverseF(fz);
    const long double r = 3.2406L * X - 1.5372L * Y - 0.4986L * Z;
    const long double g = -0.9689L * X + 1.8758L * Y + 0.0415L * Z;
    const long double b = 0.0557L * X - 0.204L * Y + 1.057L * Z;
    return TRGB{Compand(b), Compand(g), Compand(r)};
}

}  // namespace velmora
