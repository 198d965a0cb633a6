// The Targa group of the parameter set.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "image/pixel_layout.h"
#include "platform/platform.h"

namespace velmora {

struct TIETgaParams {
    int32_t TgaXOrigin = 0, TgaYOrigin = 0;
    bool TgaCompressed = true;
    std::string TgaImageId;
    std::string TgaAuthor;
    std::time_t TgaDate = 0;  // the reset sets today's date
    std::string TgaJobName;
    TRGB TgaKeyColor{};
    double TgaAspectRatio = 1.0;
    double TgaGamma = 2.2;
    bool TgaGrayscale = false;

    // Assigning a fresh instance restores every field's initializer at once; the date is set
    // afterwards, or it would stay 0.
    void SetGroupDefaults() {
        *this = TIETgaParams{};
        TgaDate = platform::CurrentTime();
    }
    // Clears only the three text fields; origin, date, key colour, aspect ratio, gamma and both
    // flags keep their values.
    void ResetGroupInfo() {
        TgaImageId.clear();
        TgaAuthor.clear();
        TgaJobName.clear();
    }
    // Copies only the compression and greyscale flags from `s`; every other field of this group
    // stays as it is.
    void AssignGroupCompression(const TIETgaParams& s) {
        TgaCompressed = s.TgaCompressed;
        TgaGrayscale = s.TgaGrayscale;
    }
};

}  // namespace velmora
