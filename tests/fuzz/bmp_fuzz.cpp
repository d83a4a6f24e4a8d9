// BMP files come from anywhere: the reader must refuse any header that does not fit the file, and a header it
// accepts must describe pixels that lie inside what it allocated.
#include "codec/imagefile.h"

#include "fuzz_input_file.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = kyt_fuzz::WriteInputFile("input.bmp", data, size);
    if (path.empty())
        return 0;
    drex_image* image = drex_image_new();
    if (!image)
        return 0;
    if (drex_image_read(image, path.c_str()) == 1 && image->type == DREX_IMAGE_BMP) {
        // Touch the last byte of every row the record describes.
        volatile uint8_t sum = 0;
        for (int32_t row = 0; row < image->height; ++row)
            sum = sum + image->data[static_cast<size_t>(row) * image->stride + image->width * image->bytesPerPixel - 1];
        (void)sum;
    }
    drex_image_free(image, true);
    return 0;
}
