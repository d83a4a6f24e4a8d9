// TagList: the short list of pending wrapper tag bytes the DER writer and reader keep, outermost first. Up to
// eight tags live inline (wrappers nest a few deep); more move to the heap. A plain value type.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace pki {

class TagList {
public:
    static constexpr size_t kInline = 8;

    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    uint8_t operator[](size_t i) const { return data()[i]; }
    uint8_t& back() { return data()[size_ - 1]; }
    uint8_t back() const { return data()[size_ - 1]; }
    const uint8_t* begin() const { return data(); }
    const uint8_t* end() const { return data() + size_; }
    operator std::span<const uint8_t>() const { return {data(), size_}; }

    void push_back(uint8_t tag) {
        if (size_ < kInline) {
            inline_[size_++] = tag;
            return;
        }
        if (size_ == kInline) heap_.assign(inline_, inline_ + kInline);
        heap_.push_back(tag);
        ++size_;
    }
    void clear() {
        size_ = 0;
        heap_.clear();
    }
    bool operator==(const TagList& other) const {
        return size_ == other.size_ && std::memcmp(data(), other.data(), size_) == 0;
    }

private:
    const uint8_t* data() const { return size_ > kInline ? heap_.data() : inline_; }
    uint8_t* data() { return size_ > kInline ? heap_.data() : inline_; }

    uint8_t inline_[kInline] = {};
    size_t size_ = 0;
    std::vector<uint8_t> heap_;
};

} // namespace pki
