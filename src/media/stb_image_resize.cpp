// The one translation unit that compiles stb_image_resize (Debian's libstb-dev, a single-header
// library); media.cpp includes the same header for the declarations.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>
