/*
 * Words the one-clause messages that explain why an update run ends without an update: a failed
 * query, an unusable or refused answer, the product's status at start, a missing display, or a
 * download that failed or kept being cut. Every method is static and keeps no state; each reads
 * only its arguments, the product's description and installer, and its download worker. The
 * helpers in the unnamed namespace format an OS version and a supported range and find size or
 * digest mismatches. OfDownload consults them after the worker's transfer failure, in that order,
 * so the first cause found is the one told.
 */
#include "StopReasons.h"

#include "resources/Check.h"
#include "resources/HttpClient.h"

#include <boost/filesystem/operations.hpp>

#include <cstdint>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
// HTTP status for a resource that does not exist; OfQuery uses it to tell a SKU the server does
// not know from other refusing statuses.
constexpr int kNotFound = 404;

// Joins the three fields with dots: major 13, minor 2, patch 1 gives "13.2.1".
std::string VersionText(const Platform::OsVersion& version)
{
    return std::to_string(version.mMajor) + "." + std::to_string(version.mMinor) + "." +
           std::to_string(version.mPatch);
}

// "5.0 to 6.9", "5.0 or later", "up to 6.9".
std::string RangeText(const ProductDescription& description)
{
    const std::string& low = description.mPlatformMinVersion;
    const std::string& high = description.mPlatformMaxVersion;
    if (!low.empty() && !high.empty())
        return low + " to " + high;
    if (!low.empty())
        return low + " or later";
    // Reached whenever the low bound is empty; the high bound is used as it stands.
    return "up to " + high;
}

// Returns an empty string when no size mismatch can be shown. The server's announced total is
// compared first, then the file on disk: an oversized file is always told, a short one only when
// the announcement matched the release.
std::string SizeProblem(const ProductModel& product)
{
    const DownloaderBackgrounder& downloader = *product.mDownloader;
    const int64_t expected = static_cast<int64_t>(product.mDescription.mSize);
    if (expected <= 0)
        return std::string();
    const std::string release = " bytes, the release has " + std::to_string(expected);
    // Only a positive announced total counts; zero or less is treated as not announced.
    const int64_t announced = downloader.AnnouncedTotal();
    // Expected 1000 and announced 1200 gives "the server announces 1200 bytes, the release has
    // 1000".
    if (announced > 0 && announced != expected)
        return "the server announces " + std::to_string(announced) + release;
    // A file that failed its SHA-256 is gone already: it has no size to tell.
    boost::system::error_code error;
    // The error_code overload keeps a missing or unreadable file from throwing: it reads as not a
    // regular file, and onDisk becomes -1.
    const bool onDiskKnown =
        boost::filesystem::is_regular_file(product.mInstaller.GetFile(), error);
    const int64_t onDisk = onDiskKnown ? Check::ComputeSize(product.mInstaller.GetFile()) : -1;
    // A -1 never exceeds the positive expected size, so a missing file cannot reach this clause.
    if (onDisk > expected)
        return "the server sent more than the release's " + std::to_string(expected) + " bytes";
    // With expected and announced both 1000 and 600 bytes on disk: "the installer has 600 bytes,
    // the release has 1000". With no announcement, a short file is not told here.
    if (onDisk >= 0 && onDisk != expected && announced == expected)
        return "the installer has " + std::to_string(onDisk) + release;
    return std::string();
}

// A digest is compared only when both the release's and the computed one are non-empty; a SHA-256
// mismatch is told before an MD5 one.
std::string DigestProblem(const ProductModel& product)
{
    const DownloaderBackgrounder& downloader = *product.mDownloader;
    const ProductDescription& description = product.mDescription;
    if (!description.mSha256.empty() && !downloader.mComputedSha256.empty() &&
        downloader.mComputedSha256 != description.mSha256)
        return "bad SHA-256: the installer's is " + downloader.mComputedSha256 +
               ", the release says " + description.mSha256;
    if (!description.mChecksum.empty() && !downloader.mComputedChecksum.empty() &&
        downloader.mComputedChecksum != description.mChecksum)
        return "bad checksum: the installer's MD5 is " + downloader.mComputedChecksum +
               ", the release says " + description.mChecksum;
    return std::string();
}
} // namespace

// Turns the transfer failure's kind into a clause; the host, proxy and detail texts come from the
// failure itself.
std::string StopReasons::OfQuery(const std::string& sku, const std::string& url,
                                 const HttpFailure& failure)
{
    switch (failure.mKind)
    {
    case HttpFailure::Kind::HostNotFound:
        return "cannot find the resource server's host " + failure.mWhere + ": " + failure.mDetail;
    case HttpFailure::Kind::Unreachable:
        return "cannot reach the resource server at " + failure.mWhere + ": " + failure.mDetail;
    case HttpFailure::Kind::ProxyUnreachable:
        return "cannot reach the proxy " + failure.mWhere + ": " + failure.mDetail;
    case HttpFailure::Kind::ProxyRefused:
        // The failure's own text, without the SKU.
        return failure.Text();
    case HttpFailure::Kind::Status:
        if (failure.mStatus == kNotFound)
            return "the resource server does not know " + sku + ": " + failure.Text();
        return "the resource server has no answer for " + sku + ": " + failure.Text();
    case HttpFailure::Kind::Tls:
        // Worded as a refusal, the same clause that FetchAnswer's TLS refusals get through
        // ExplainStop.
        return Refused(sku, "TLS: " + failure.mDetail);
    case HttpFailure::Kind::Refused:
    case HttpFailure::Kind::Broken:
        return UnusableAnswer(sku, url, failure.Text());
    case HttpFailure::Kind::None:
        break;
    }
    // Reached for Kind::None and for any kind the switch does not list.
    return "no answer for " + sku + " from " + url;
}

std::string StopReasons::UnusableAnswer(const std::string& sku, const std::string& url,
                                        const std::string& problem)
{
    // The address is shown as HttpClient::WithDefaultScheme returns it, not as passed.
    return "the answer for " + sku + " from " + HttpClient::WithDefaultScheme(url) +
           " is unusable: " + problem;
}

std::string StopReasons::Refused(const std::string& sku, const std::string& reason)
{
    return "the release of " + sku + " was refused: " + reason;
}

// Returns an empty string for a status that lets the run go on with a named installer file;
// statuses without a case fall through to the file-name check.
std::string StopReasons::OfStatus(const ProductModel& product, const Platform::OsVersion& system)
{
    const ProductDescription& description = product.mDescription;
    const std::string& sku = description.mSku;
    switch (product.mInstaller.GetStatus())
    {
    case UpToDate:
        return sku + " is up to date (installed " + description.mLocalVersion + ", latest " +
               description.mVersion + ")";
    case OsNotSupported:
        return sku + " " + description.mVersion + " does not support this system (version " +
               VersionText(system) + "; it needs " + RangeText(description) + ")";
    case Unknown:
    case Error:
        // A description with neither version nor permalink is what the information cycle leaves
        // for a SKU whose query gave nothing: it carries only the SKU and the local version.
        if (description.mVersion.empty() && description.mPermalink.empty())
            return "no description of " + sku + " was received";
        // A version that StringVersionToInt turns into 0 is taken as not a version at all.
        if (ProductDescription::StringVersionToInt(description.mVersion) == 0)
            return "the answer for " + sku + " is unusable: its 'version' '" +
                   description.mVersion + "' is not a version";
        return "the release of " + sku + " cannot be installed (status " +
               ToString(product.mInstaller.GetStatus()) + ")";
    default:
        break;
    }
    // The installer file is empty when the permalink's last segment was refused as a file name or
    // there is no Downloads folder.
    if (product.mInstaller.GetFile().empty())
        return "the answer for " + sku + " is unusable: its 'permalink' '" +
               description.mPermalink + "' does not name a file";
    return std::string();
}

// An empty display means DISPLAY is unset; otherwise the named display is reported as one that
// cannot be opened.
std::string StopReasons::NoDisplay(const std::string& sku, const std::string& display)
{
    return "no display: the update of " + sku + " needs its window, and " +
           (display.empty() ? std::string("DISPLAY is not set")
                            : "the X display '" + display + "' cannot be opened");
}

// Without a download worker only the URL can be told; otherwise the worker's last transfer failure
// wins over a size mismatch, which wins over a digest mismatch.
std::string StopReasons::OfDownload(const ProductModel& product)
{
    const std::string& url = product.mDescription.mPermalink;
    if (!product.mDownloader)
        return "the download of " + url + " failed";
    const HttpFailure failure = product.mDownloader->LastTransferFailure();
    if (!failure.IsNone())
        return "the download failed: " + failure.Text();
    const std::string size = SizeProblem(product);
    if (!size.empty())
        return "the download of " + url + " failed: " + size;
    const std::string digest = DigestProblem(product);
    if (!digest.empty())
        return "the download of " + url + " failed: " + digest;
    // Nothing specific was found: the plain clause.
    return "the download of " + url + " failed";
}

// Three cuts give "the download of <permalink> was cut 3 times in a row", followed by the worker's
// last transfer failure when there is one.
std::string StopReasons::OfCuts(const ProductModel& product, int cuts)
{
    std::string text = "the download of " + product.mDescription.mPermalink + " was cut " +
                       std::to_string(cuts) + " times in a row";
    if (product.mDownloader)
    {
        const HttpFailure failure = product.mDownloader->LastTransferFailure();
        if (!failure.IsNone())
            text += " (last: " + failure.Text() + ")";
    }
    return text;
}

} // namespace UpdateManager
} // namespace Korvane
