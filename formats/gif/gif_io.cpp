// The GIF codec's place in the I/O layer: loading a frame composes the frames
// before it on the logical screen, so that an animated file yields the
// picture a viewer shows at that frame.
#include <algorithm>
#include <memory>
#include <span>

#include "formats/gif/gif.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/format_table.h"
#include "io/image_io.h"
#include "io/progress.h"
#include "io/stream.h"

namespace velmora {

namespace {

void LoadGIF(TIECodecContext& ctx) {
    TIOParamsVals& p = ctx.Params;
    TStream& s = ctx.Stream;
    int32_t count = 0;
    std::unique_ptr<TIEMask> mask;
    if (ctx.HeaderOnly) {
        TIEBitmap scratch;
        DecodeGIF(s, scratch, count, true, mask, true, ctx.Progress, p);
        return;
    }
    const int32_t wanted = std::max(p.GifImageIndex, 0);
    const int64_t start = s.Position();
    TIEGifCanvas canvas;
    TIEBitmap frame;
    TIEPixelLayout decodedLayout = ieRGB24;
    bool done = false;
    for (int32_t i = 0; i <= wanted; ++i) {
        s.SetPosition(start);
        p.GifImageIndex = i;
        // Only the frame asked for reports its progress; the frames before it
        // still stop on abort.
        TIEProgressInfo progress = ctx.Progress;
        if (wanted > 0) progress.ProgressProc = nullptr;
        frame.Free();
        mask.reset();
        DecodeGIF(s, frame, count, false, mask, false, progress, p);
        if (ctx.Progress.Aborted() || frame.IsEmpty()) break;
        if (mask) frame.AlphaChannel()->AlphaFromMask(mask.get());
        decodedLayout = frame.Layout();
        if (count >= 2 && !canvas.Compose(frame, p)) break;
        if (wanted > 0) ctx.Progress.Report(int(int64_t(i) * 100 / std::max(count, 1)));
        done = i == wanted;
        if (i + 1 >= count) break;
    }
    p.GifImageIndex = wanted;
    if (!done) {
        ctx.Progress.Abort();
        return;
    }
    TIEGifCanvas::RestoreLayout(frame, decodedLayout);
    ctx.Bitmap.Assign(frame);
    if (ctx.IO) ctx.IO->SetBackground(RGBToColor(p.GifTransparent ? p.GifTransparentColor : p.GifBackground));
}

void SaveGIF(TIECodecContext& ctx) { EncodeGIF(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.Progress); }

// The frames of a GIF file for the page loop: each frame is drawn on the
// logical screen over the ones before it, so that every image is the complete
// picture shown at that frame. Frames asked for in order are composed once
// each; going back starts again from the first frame.
class TGifPageReader : public TIEPageReader {
public:
    explicit TGifPageReader(TStream& stream) : m_stream(stream), m_start(stream.Position()) {}

    int32_t Count() override {
        if (m_count < 0) {
            TIOParamsVals p;
            TIEBitmap scratch;
            std::unique_ptr<TIEMask> mask;
            bool aborted = false;
            TIEProgressInfo progress;
            progress.AbortFlag = &aborted;
            m_stream.SetPosition(m_start);
            DecodeGIF(m_stream, scratch, m_count, true, mask, true, progress, p);
            m_stream.SetPosition(m_start);
            if (m_count < 0) m_count = 0;
        }
        return m_count;
    }

    void Load(int32_t index, TIECodecContext& ctx) override {
        TIOParamsVals& p = ctx.Params;
        int32_t frames = 0;
        std::unique_ptr<TIEMask> mask;
        if (ctx.HeaderOnly) {
            m_stream.SetPosition(m_start);
            p.SetImageIndex(index);
            DecodeGIF(m_stream, ctx.Bitmap, frames, true, mask, true, ctx.Progress, p);
            return;
        }
        if (index < m_next) {
            m_canvas = std::make_unique<TIEGifCanvas>();
            m_next = 0;
        }
        for (int32_t k = m_next; k <= index; ++k) {
            m_stream.SetPosition(m_start);
            p.SetImageIndex(k);
            ctx.Bitmap.Free();
            DecodeGIF(m_stream, ctx.Bitmap, frames, false, mask, false, ctx.Progress, p);
            m_next = k + 1;
            if (ctx.Progress.Aborted()) return;
            if (ctx.Bitmap.IsEmpty()) {
                ctx.Progress.Fail(TIEResultCode::Invalid, "GIF frame " + std::to_string(k + 1) + " is empty");
                return;
            }
            if (mask) ctx.Bitmap.AlphaChannel()->AlphaFromMask(mask.get());
            mask.reset();
            const TIEPixelLayout layout = ctx.Bitmap.Layout();
            if (frames >= 2 && !m_canvas->Compose(ctx.Bitmap, p)) {
                ctx.Progress.Fail(TIEResultCode::OverLimit, "the GIF screen cannot be allocated");
                return;
            }
            TIEGifCanvas::RestoreLayout(ctx.Bitmap, layout);
            if (p.GifDelay >= 1) m_delay = p.GifDelay * 10;  // hundredths of a second
        }
        p.SetImageIndex(index);
    }

    int32_t Delay(int32_t, const TIOParamsVals&) override { return m_delay; }

private:
    TStream& m_stream;
    int64_t m_start;
    int32_t m_count = -1;
    int32_t m_next = 0;
    int32_t m_delay = 100;
    std::unique_ptr<TIEGifCanvas> m_canvas = std::make_unique<TIEGifCanvas>();
};

std::unique_ptr<TIEPageReader> OpenGifPages(TStream& stream) {
    return std::make_unique<TGifPageReader>(stream);
}

// LZW codes of at least 3 bits; a code can add one byte to a string as long
// as the table, but tables reset at 4096 entries.
double MaxExpansion(const TIOParamsVals&) { return 1400; }

const TIEFormatRow kRows[] = {{
    .Kind = fkGIF,
    .Name = "GIF",
    .Description = "CompuServe GIF",
    .Extensions = "GIF",
    .DialogPages = 16,
    .RegistryOrder = 2,
    .Readable = true,
    .Writable = true,
    .SaveExtensions = ".gif.",
    .SaveOrder = 6,
    .PagesByExtension = true,
    .Tests = {{detect_order::kGIF,
               [](TStream&, const TIESniff& h) { return h.Size > 13 && h.StartsWith("GIF", 3); }}},
    .Load = LoadGIF,
    .Save = SaveGIF,
    .OpenPages = OpenGifPages,
    .MaxExpansion = MaxExpansion,
}};

}  // namespace

std::span<const TIEFormatRow> GIFFormatRows() { return kRows; }

}  // namespace velmora
