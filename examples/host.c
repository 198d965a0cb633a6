/* A host program that loads the library at run time, as a host application
 * would, and converts one image:
 *
 *   host /path/to/libvelmora.so in.bmp out.png [width height rotation colormode quality page]
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef void (*ConvertImageFn)(const char*, const char*, int32_t, int32_t, int32_t, int32_t, int32_t,
                               int32_t);

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s LIBRARY INPUT OUTPUT [width height rotation colormode quality page]\n",
                argv[0]);
        return 2;
    }
    /* RTLD_NODELETE: the C libraries the codecs use (fontconfig among them)
       keep process-wide state that does not survive being unloaded. */
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    ConvertImageFn convert = (ConvertImageFn)dlsym(lib, "ConvertImage");
    if (!convert) {
        fprintf(stderr, "no ConvertImage in %s\n", argv[1]);
        return 1;
    }
    int32_t opt[6] = {0, 0, 0, 0, -1, 0};
    for (int i = 0; i < 6 && 4 + i < argc; ++i) opt[i] = (int32_t)atoi(argv[4 + i]);
    convert(argv[2], argv[3], opt[0], opt[1], opt[2], opt[3], opt[4], opt[5]);
    dlclose(lib);
    return 0;
}
