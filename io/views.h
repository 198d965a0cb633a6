// The two holders of a conversion's pictures: an image document owning one
// bitmap (kept in a platform raster) with its I/O object, and a multi-image
// container owning one bitmap per page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "image/bitmap.h"

namespace velmora {

class TIEImageIO;

// The light grey that fills the corners a rotation uncovers, unless a
// conversion sets another background.
constexpr uint32_t kDefaultBackground = 0xF0F0F0;

class TIEImageView {
public:
    TIEImageView();
    ~TIEImageView();
    TIEImageView(const TIEImageView&) = delete;
    TIEImageView& operator=(const TIEImageView&) = delete;

    TIEBitmap& Bitmap() { return m_bitmap; }
    // Created on first request and attached to this document.
    TIEImageIO& IO();
    uint32_t Background = kDefaultBackground;

private:
    TIEBitmap m_bitmap;
    std::unique_ptr<TIEImageIO> m_io;
};

// Receives the structural changes of a TIEMultiView.
class TIEMultiViewObserver {
public:
    virtual ~TIEMultiViewObserver() = default;
    virtual void ImageInserted(int32_t position) = 0;
    virtual void ImageDeleted(int32_t position) = 0;
    virtual void ImageMoved(int32_t from, int32_t to) = 0;
    virtual void ImagesSwapped(int32_t a, int32_t b) = 0;
};

class TIEMultiView {
public:
    TIEMultiView() = default;
    TIEMultiView(const TIEMultiView&) = delete;
    TIEMultiView& operator=(const TIEMultiView&) = delete;

    int32_t ImageCount() const { return int32_t(m_images.size()); }
    // Inserts an empty image at position (clamped to 0..count); returns it.
    int32_t InsertImage(int32_t position);
    // Stores a copy of `bitmap` as the image at position.
    void SetImage(int32_t position, const TIEBitmap& bitmap);
    // Moves `bitmap` in as the image at position; `bitmap` is left empty.
    void TakeImage(int32_t position, TIEBitmap& bitmap);
    TIEBitmap* GetBitmap(int32_t position);
    void DeleteImage(int32_t position);
    void MoveImage(int32_t from, int32_t to);
    void SwapImages(int32_t a, int32_t b);
    void SetImageDelay(int32_t position, int32_t milliseconds);
    int32_t ImageDelay(int32_t position) const;
    void SetImageBackground(int32_t position, uint32_t color);
    // -1: new images go to the end.
    int32_t InsertionPosition = -1;
    void SetObserver(TIEMultiViewObserver* observer) { m_observer = observer; }

private:
    struct Page {
        std::unique_ptr<TIEBitmap> bitmap = std::make_unique<TIEBitmap>();
        int32_t delay = 0;
        uint32_t background = 0;
    };
    bool Valid(int32_t i) const { return i >= 0 && i < ImageCount(); }

    std::vector<Page> m_images;
    TIEMultiViewObserver* m_observer = nullptr;
};

}  // namespace velmora
