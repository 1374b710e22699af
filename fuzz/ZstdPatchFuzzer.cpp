// A zstd patch applied to a fixed seed, with a target size the input
// chooses: the applier must refuse or produce exactly that many bytes, and
// never read or write outside the seed, the patch or the output (ASan).
#include "PatchFuzzerSeed.h"
#include "delta/ZstdPatch.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::uint64_t targetSize = 0;
    std::string patch;
    if (!Korvane::Fuzzing::SplitPatchInput(data, size, targetSize, patch))
        return 0;
    std::string payload = "left over";
    std::string error;
    const bool applied = Korvane::Delta::ZstdPatch::Apply(
        Korvane::Fuzzing::PatchSeed(), patch, Korvane::Delta::PayloadTarget{targetSize, ""},
        payload, error);
    if (applied ? payload.size() != targetSize : (!payload.empty() || error.empty()))
        __builtin_trap();
    return 0;
}
