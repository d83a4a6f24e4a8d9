// PNG images are decoded from memory: any bytes must be refused or decoded into exactly width x height x 4
// bytes, without allocating more than the data can describe.
#include "codec/imagefile.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    drex_image* image = drex_image_new();
    if (!image)
        return 0;
    if (drex_image_png_read_buffer(image, data, size) == 1) {
        volatile uint8_t last = image->data[static_cast<size_t>(image->stride) * image->height - 1];
        (void)last;
    }
    drex_image_free(image, true);
    return 0;
}
