// Still images and raw video files for tools and diagnostics: BMP, PNG (through libpng's simplified API, pixels in
// BGRA order), raw RGB frames, raw YUV 4:2:0 frames and Y4M (YUV4MPEG2). Every function returns 1 on success and -1
// on failure. Files are untrusted: header sizes, strides and frame counts are checked against the file before
// anything is allocated or read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Image types.
constexpr int32_t DREX_IMAGE_UNKNOWN = 0;
constexpr int32_t DREX_IMAGE_RGB = 1; // raw frames of stride x height bytes
constexpr int32_t DREX_IMAGE_YUV = 2; // raw planar 4:2:0 frames without header
constexpr int32_t DREX_IMAGE_BMP = 3;
constexpr int32_t DREX_IMAGE_PNG = 4;
constexpr int32_t DREX_IMAGE_Y4M = 5;

constexpr size_t DREX_BMP_HEADER_SIZE = 54;         // file header (14) and information header (40)
constexpr uint32_t DREX_Y4M_FRAME_HEADER_SIZE = 6;  // "FRAME\n"
constexpr size_t DREX_Y4M_MAX_HEADER_SIZE = 255;    // the header line, newline included, fits in this
constexpr int32_t DREX_IMAGE_MAX_DIMENSION = 65535; // width and height read from a file are at most this

// The Y4M reader's messages on the standard error output.
constexpr const char* DREX_Y4M_TEXT_PROGRESSIVE_ONLY = "Only progressive input supported\n";
constexpr const char* DREX_Y4M_TEXT_BAD_HEADER = "Invalid YUV4MPEG2 header\n";
constexpr const char* DREX_Y4M_TEXT_BAD_SIZE = "Invalid YUV4MPEG2 frame size\n";
constexpr const char* DREX_Y4M_TEXT_BAD_RATE = "Invalid YUV4MPEG2 frame rate\n";
constexpr const char* DREX_Y4M_TEXT_NO_FRAME = "YUV4MPEG2 header not followed by a frame\n";

struct drex_image {
    int32_t type;             // DREX_IMAGE_*
    FILE* file;               // the open file of a raw or Y4M image between frame calls
    int32_t width;            // pixels
    int32_t height;           // pixels
    uint8_t* data;            // BMP or PNG pixels, allocated by the reader (free with drex_image_free(image, true))
    int32_t stride;           // bytes per pixel row
    int32_t frameIndex;       // frames read or written so far
    int32_t frameCount;       // whole frames in a raw or Y4M file
    uint32_t bitsPerPixel;    // 32 for PNG; from the file for BMP
    int32_t bytesPerPixel;    // bitsPerPixel / 8
    double frameRate;         // Y4M: from the header; 30 by default
    uint32_t headerSize;      // Y4M: offset of the first frame header
    uint32_t frameHeaderSize; // Y4M: DREX_Y4M_FRAME_HEADER_SIZE
};

// A zeroed record (frame rate 30); null when memory runs out.
drex_image* drex_image_new();
// Closes an open file, frees the pixels when freeData is set, frees the record; null is ignored.
void drex_image_free(drex_image* image, bool freeData);
// Opens a file: the type (when the record has none) comes from the path's .png, .bmp, .y4m, .yuv or .rgb, else the
// content decides. Raw types need width and height (and the stride for RGB) set before; BMP and PNG are read whole,
// raw and Y4M files stay open for the frame calls.
int drex_image_read(drex_image* image, const char* path);
// Writes a BMP or PNG image from the record's data, or opens a raw or Y4M file (with its header) for frame calls.
int drex_image_write(drex_image* image, const char* path);
// Decodes a PNG held in memory into the record (BGRA, stride width x 4).
int drex_image_png_read_buffer(drex_image* image, const uint8_t* buffer, size_t size);
int drex_bmp_write(const char* path, const uint8_t* data, int32_t width, int32_t height, uint32_t bitsPerPixel);
int drex_png_write(const char* path, const uint8_t* data, int32_t width, int32_t height);

// Frame calls on the file that drex_image_read or drex_image_write left open; each success adds one to the frame
// index. Planes are Y (width x height bytes), U and V ((width x height) / 4 bytes each).
int drex_rgb_read_frame(drex_image* image, uint8_t* buffer);
int drex_rgb_write_frame(drex_image* image, const uint8_t* data, int32_t stride);
int drex_yuv_read_frame(drex_image* image, uint8_t* planes[3]);
int drex_yuv_write_frame(drex_image* image, const uint8_t* const planes[3]);
int drex_y4m_read_frame(drex_image* image, uint8_t* planes[3]);
int drex_y4m_write_frame(drex_image* image, const uint8_t* const planes[3]);

// A BMP of 54 header bytes and top-down rows without padding (negative height field).
int KytBmp_WriteToFile(const char* path, const uint8_t* data, int32_t width, int32_t height, uint32_t bitsPerPixel);
// Decodes a PNG into new BGRA pixels (free with free()); nothing is left allocated on failure.
int KytPng_ReadFromMemory(uint8_t** data, int32_t* width, int32_t* height, const uint8_t* buffer, size_t size);
int KytPng_WriteToFile(const char* path, const uint8_t* data, int32_t width, int32_t height);
