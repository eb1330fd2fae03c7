// Property checks for the fuzz targets: a broken property aborts, so libFuzzer
// keeps the input that broke it. Independent of NDEBUG.
#ifndef COOPKIT_FUZZ_FUZZ_CHECK_H_
#define COOPKIT_FUZZ_FUZZ_CHECK_H_

#include <stdio.h>
#include <stdlib.h>

#define FUZZ_CHECK(cond)                                                                \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                    \
        }                                                                               \
    } while (0)

#endif  // COOPKIT_FUZZ_FUZZ_CHECK_H_
