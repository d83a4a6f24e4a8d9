// The small value types in which the toolkit measures and places elements:
// sizes, rectangles (right and bottom are exclusive edges, as in a RECT) and
// the four independent side widths of margins and padding.
#pragma once

#include "platform/ui/win_types.h"

#include <cstdint>

class KytUiSize {
public:
    KytUiSize() = default;
    KytUiSize(int32_t width, int32_t height) : width_(width), height_(height) {}
    virtual ~KytUiSize() = default;
    KytUiSize(const KytUiSize&) = default;
    KytUiSize& operator=(const KytUiSize&) = default;

    int32_t GetWidth() const { return width_; }
    int32_t GetHeight() const { return height_; }
    void SetWidth(int32_t width) { width_ = width; }
    void SetHeight(int32_t height) { height_ = height; }
    void CopyFrom(const KytUiSize& size);
    void CopyTo(KytUiSize& size) const;

private:
    int32_t width_ = 0;
    int32_t height_ = 0;
};

class KytUiRect {
public:
    KytUiRect() = default;
    KytUiRect(int32_t left, int32_t top, int32_t right, int32_t bottom)
        : left_(left), top_(top), right_(right), bottom_(bottom)
    {
    }
    virtual ~KytUiRect() = default;
    KytUiRect(const KytUiRect&) = default;
    KytUiRect& operator=(const KytUiRect&) = default;

    int32_t GetLeft() const { return left_; }
    int32_t GetTop() const { return top_; }
    int32_t GetRight() const { return right_; }
    int32_t GetBottom() const { return bottom_; }
    void SetLeft(int32_t v) { left_ = v; }
    void SetTop(int32_t v) { top_ = v; }
    void SetRight(int32_t v) { right_ = v; }
    void SetBottom(int32_t v) { bottom_ = v; }
    // right - left and bottom - top.
    int32_t GetWidth() const { return right_ - left_; }
    int32_t GetHeight() const { return bottom_ - top_; }
    // right = left + w; bottom = top + h.
    void SetWidth(int32_t w) { right_ = left_ + w; }
    void SetHeight(int32_t h) { bottom_ = top_ + h; }
    // Both horizontal (vertical) edges move by d.
    void OffsetX(int32_t d);
    void OffsetY(int32_t d);
    void CopyFrom(const KytUiRect& rect);
    void CopyTo(KytUiRect& rect) const;
    void FromRECT(const kyt::win::RECT& rect);
    void ToRECT(kyt::win::RECT& rect) const;

private:
    int32_t left_ = 0;
    int32_t top_ = 0;
    int32_t right_ = 0;
    int32_t bottom_ = 0;
};

class KytUiThickness {
public:
    KytUiThickness() = default;
    KytUiThickness(int32_t left, int32_t top, int32_t right, int32_t bottom)
        : left_(left), top_(top), right_(right), bottom_(bottom)
    {
    }
    virtual ~KytUiThickness() = default;
    KytUiThickness(const KytUiThickness&) = default;
    KytUiThickness& operator=(const KytUiThickness&) = default;

    int32_t GetLeft() const { return left_; }
    int32_t GetTop() const { return top_; }
    int32_t GetRight() const { return right_; }
    int32_t GetBottom() const { return bottom_; }
    // left + right; top + bottom.
    int32_t GetHorizontal() const { return left_ + right_; }
    int32_t GetVertical() const { return top_ + bottom_; }

    void Set(int32_t left, int32_t top, int32_t right, int32_t bottom);
    void SetAll(int32_t v);
    void SetHorizontal(int32_t v);                    // left = right = v
    void SetVertical(int32_t v);                      // top = bottom = v
    void SetHorizontalVertical(int32_t h, int32_t v); // left = right = h, top = bottom = v
    void SetLeftRight(int32_t left, int32_t right);
    void SetTopBottom(int32_t top, int32_t bottom);
    void SetLeft(int32_t v) { left_ = v; }
    void SetTop(int32_t v) { top_ = v; }
    void SetRight(int32_t v) { right_ = v; }
    void SetBottom(int32_t v) { bottom_ = v; }

private:
    int32_t left_ = 0;
    int32_t top_ = 0;
    int32_t right_ = 0;
    int32_t bottom_ = 0;
};
