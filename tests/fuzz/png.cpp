// Images from outside: the PNG decoder and the header check that refuses a transfer early, then
// what the clipboard history makes of a decoded image, its hash and its thumbnail, which must
// decode again.
#include "media/media.h"

#include <cstdlib>
#include <span>

#include "fuzz.h"

int fuzz_one(const std::uint8_t* data, std::size_t size)
{
    namespace media = talvine::media;
    const bool header_fits = media::png_header_fits(std::span(data, size));
    const auto image = media::png_to_rgba(std::span(data, size));
    if (!image)
        return 0;
    // Whatever decodes had a header the early check lets through.
    if (!header_fits)
        std::abort();
    (void)media::rgba_hash(image->pixels);
    const auto thumb = media::rgba_to_thumb_png(image->width, image->height, image->pixels);
    if (thumb && !media::png_to_rgba(*thumb))
        std::abort();
    return 0;
}
