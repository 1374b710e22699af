/*
 * Rebuilds a release's package from a downloaded patch and the product's kept seed, through a
 * fixed order of checks: the patch's size and SHA-256 against the signed entry, then the seed
 * through SeedStore::Load, then the entry's method (ZstdPatch or BsdiffPatch) with a PayloadTarget
 * taken from the offer. Only a result that passed every step is written, through
 * Trust::WriteFileAtomically.
 */
#include "delta/PatchedPackage.h"

#include "delta/BsdiffPatch.h"
#include "delta/SeedStore.h"
#include "delta/ZstdPatch.h"
#include "trust/AtomicFileWriter.h"
#include "trust/NoFollowFile.h"
#include "trust/Sha256Digest.h"

namespace Korvane
{
namespace Delta
{

bool PatchedPackage::Build(const SeedStore& seeds, const std::string& sku, const DeltaOffer& offer,
                           const DeltaEntry& entry, const boost::filesystem::path& patchFile,
                           const boost::filesystem::path& package, std::string& error)
{
    std::string readError;
    // One byte more than the signed size tells a patch that is too large.
    const std::optional<std::string> patch =
        Trust::ReadRegularFileNoFollow(patchFile, static_cast<std::size_t>(entry.mSize), readError);
    // A failed read and a wrong size both stop here, and the size message is used only when the
    // read itself worked.
    if (!patch || patch->size() != entry.mSize)
    {
        error = patch ? "the patch has " + std::to_string(patch->size()) + " bytes, not the " +
                            std::to_string(entry.mSize) + " signed"
                      : "the patch " + readError;
        return false;
    }
    if (Trust::Sha256Digest::OfBytes(*patch) != entry.mSha256)
    {
        error = "the patch's SHA-256 is not the one signed";
        return false;
    }
    const std::optional<std::string> seed = seeds.Load(sku, entry.mFromPayloadSha256, error);
    if (!seed)
        return false;
    const PayloadTarget target{offer.mPayloadSize, offer.mPayloadSha256};
    std::string payload;
    // Any method other than "zstd" or "bsdiff" leaves applied false without calling an applier, so
    // `error` stays as the earlier steps left it.
    const bool applied = entry.mMethod == "zstd"
                             ? ZstdPatch::Apply(*seed, *patch, target, payload, error)
                             : entry.mMethod == "bsdiff" &&
                                   BsdiffPatch::Apply(*seed, *patch, target, payload, error);
    if (!applied)
    {
        // An empty `error` marks the unknown method. This holds when the caller passes it empty,
        // because the steps above set it only on failure.
        error = error.empty() ? "the patch's method \"" + entry.mMethod + "\" is unknown"
                              : "the patch " + error;
        return false;
    }
    if (!Trust::WriteFileAtomically(package.parent_path(), package.filename().string(), payload,
                                    error))
        return false;
    return true;
}

} // namespace Delta
} // namespace Korvane
