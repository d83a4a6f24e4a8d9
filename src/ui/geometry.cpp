/*
 * Copies, moves and sets the integer fields of sizes, rectangles and thicknesses, and converts
 * rectangles to and from RECT. Values are stored as they come: negative numbers, or a right edge
 * that lies left of the left edge, are kept.
 */
#include "ui/geometry.h"

void KytUiSize::CopyFrom(const KytUiSize& size)
{
    width_ = size.width_;
    height_ = size.height_;
}

void KytUiSize::CopyTo(KytUiSize& size) const
{
    size.width_ = width_;
    size.height_ = height_;
}

// The width stays the same: left 10 and right 50 moved by 5 become 15 and 55, still 40 wide.
void KytUiRect::OffsetX(int32_t d)
{
    left_ += d;
    right_ += d;
}

void KytUiRect::OffsetY(int32_t d)
{
    top_ += d;
    bottom_ += d;
}

void KytUiRect::CopyFrom(const KytUiRect& rect)
{
    *this = rect;
}

void KytUiRect::CopyTo(KytUiRect& rect) const
{
    rect = *this;
}

void KytUiRect::FromRECT(const kyt::win::RECT& rect)
{
    left_ = rect.left;
    top_ = rect.top;
    right_ = rect.right;
    bottom_ = rect.bottom;
}

void KytUiRect::ToRECT(kyt::win::RECT& rect) const
{
    rect = kyt::win::RECT{left_, top_, right_, bottom_};
}

void KytUiThickness::Set(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    left_ = left;
    top_ = top;
    right_ = right;
    bottom_ = bottom;
}

void KytUiThickness::SetAll(int32_t v)
{
    Set(v, v, v, v);
}

// Top and bottom keep their values, unlike with SetAll.
void KytUiThickness::SetHorizontal(int32_t v)
{
    left_ = right_ = v;
}

void KytUiThickness::SetVertical(int32_t v)
{
    top_ = bottom_ = v;
}

void KytUiThickness::SetHorizontalVertical(int32_t h, int32_t v)
{
    left_ = right_ = h;
    top_ = bottom_ = v;
}

void KytUiThickness::SetLeftRight(int32_t left, int32_t right)
{
    left_ = left;
    right_ = right;
}

void KytUiThickness::SetTopBottom(int32_t top, int32_t bottom)
{
    top_ = top;
    bottom_ = bottom;
}
