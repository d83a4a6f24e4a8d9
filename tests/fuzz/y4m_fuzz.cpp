// Y4M files come from anywhere: the header reader must hold for any bytes, and the frames it counts must read
// within the file.
#include "codec/imagefile.h"

#include "fuzz_input_file.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = kyt_fuzz::WriteInputFile("input.y4m", data, size);
    if (path.empty())
        return 0;
    drex_image* image = drex_image_new();
    if (!image)
        return 0;
    if (drex_image_read(image, path.c_str()) == 1 && image->type == DREX_IMAGE_Y4M) {
        const size_t luma = static_cast<size_t>(image->width) * static_cast<size_t>(image->height);
        if (luma <= (1u << 20)) {
            std::vector<uint8_t> y(luma), u(luma / 4), v(luma / 4);
            uint8_t* planes[3] = {y.data(), u.data(), v.data()};
            for (int32_t i = 0; i < image->frameCount && i < 4; ++i)
                if (drex_y4m_read_frame(image, planes) != 1)
                    break;
        }
    }
    drex_image_free(image, true);
    return 0;
}
