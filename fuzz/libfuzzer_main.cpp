// The libFuzzer program of one target, chosen at build time by FUZZ_TARGET_NAME.
#include "fuzzsupport.h"

#include <cstdio>
#include <cstdlib>

namespace {

FuzzEntry entry = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzInitOnce();
    const FuzzTarget *target = findFuzzTarget(FUZZ_TARGET_NAME);
    if (!target) {
        std::fprintf(stderr, "no fuzz target %s\n", FUZZ_TARGET_NAME);
        std::abort();
    }
    entry = target->entry;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return entry(data, size);
}
