/*
 * Implements the image document and the multi-image container. The document builds its I/O object
 * on first request and attaches itself to it. The container keeps its pages in order, ignores
 * positions outside 0..count-1 except where insertion clamps them, and tells an optional observer
 * after each insert, delete, move or swap.
 */
#include "io/views.h"

#include <algorithm>

#include "io/image_io.h"

namespace velmora {

TIEImageView::TIEImageView() { m_bitmap.SetLocation(ieTBitmap); }

TIEImageView::~TIEImageView() = default;

// Built once and reused by every later call.
TIEImageIO& TIEImageView::IO() {
    if (!m_io) {
        m_io = std::make_unique<TIEImageIO>();
        m_io->AttachView(this);
    }
    return *m_io;
}

int32_t TIEMultiView::InsertImage(int32_t position) {
    // With 3 images, position 7 becomes 3 (append) and -1 becomes 0; InsertionPosition is not
    // consulted here.
    position = std::clamp(position, 0, ImageCount());
    m_images.insert(m_images.begin() + position, Page{});
    if (m_observer) m_observer->ImageInserted(position);
    return position;
}

void TIEMultiView::SetImage(int32_t position, const TIEBitmap& bitmap) {
    if (Valid(position)) m_images[size_t(position)].bitmap->Assign(bitmap);
}

void TIEMultiView::TakeImage(int32_t position, TIEBitmap& bitmap) {
    if (Valid(position)) bitmap.SwapOut(*m_images[size_t(position)].bitmap);
}

TIEBitmap* TIEMultiView::GetBitmap(int32_t position) {
    return Valid(position) ? m_images[size_t(position)].bitmap.get() : nullptr;
}

void TIEMultiView::DeleteImage(int32_t position) {
    if (!Valid(position)) return;
    // Erasing the page destroys the bitmap it owns.
    m_images.erase(m_images.begin() + position);
    if (m_observer) m_observer->ImageDeleted(position);
}

void TIEMultiView::MoveImage(int32_t from, int32_t to) {
    if (!Valid(from) || to < 0 || from == to) return;
    Page page = std::move(m_images[size_t(from)]);
    m_images.erase(m_images.begin() + from);
    // A target past the end lands last: with 3 pages, MoveImage(0, 9) puts the page at index 2,
    // yet the observer is told 9.
    m_images.insert(m_images.begin() + std::min(to, ImageCount()), std::move(page));
    if (m_observer) m_observer->ImageMoved(from, to);
}

void TIEMultiView::SwapImages(int32_t a, int32_t b) {
    if (!Valid(a) || !Valid(b) || a == b) return;
    std::swap(m_images[size_t(a)], m_images[size_t(b)]);
    if (m_observer) m_observer->ImagesSwapped(a, b);
}

void TIEMultiView::SetImageDelay(int32_t position, int32_t milliseconds) {
    if (Valid(position)) m_images[size_t(position)].delay = milliseconds;
}

int32_t TIEMultiView::ImageDelay(int32_t position) const {
    // An invalid position reports a delay of 0.
    return Valid(position) ? m_images[size_t(position)].delay : 0;
}

void TIEMultiView::SetImageBackground(int32_t position, uint32_t color) {
    if (Valid(position)) m_images[size_t(position)].background = color;
}

}  // namespace velmora
