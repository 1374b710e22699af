/*
 * Checks a published release the way the updater would see it. The answer and its .minisig are
 * fetched over one HttpResourceClient and verified against a store that holds only the given key.
 * The installer's host is then probed with a range request from the middle of the file, and in
 * full mode the installer is downloaded and hashed. Each step returns one CheckLine. A step whose
 * input is missing still returns a failing "not checked" line, so AllPassed is false whenever
 * anything was skipped. The answer text is shared between steps as an optional string, which each
 * step parses again.
 */
#include "ReleaseCheck.h"

#include "Sha256Sink.h"
#include "resources/HttpClient.h"
#include "resources/HttpResourceClient.h"
#include "resources/ProductResources.h"
#include "resources/SignedAnswerCheck.h"
#include "trust/SignatureVerifier.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <algorithm>
#include <chrono>

namespace Korvane
{
namespace ReleaseCheck
{
namespace
{
using UpdateManager::HttpClient;
using UpdateManager::HttpResourceClient;
namespace pt = boost::property_tree;

// A record directory that cannot exist (nothing lies below a device file):
// the answer is judged as by an updater that never accepted a version.
const char* const kNoRecord = "/dev/null/no-record";
// The range probe reads only the response head.
constexpr std::chrono::seconds kProbeTimeLimit{30};
// Path prefix before the <sku>/<platform>/latest segments that SkuOf reads.
constexpr const char* kApiPrefix = "/api/resources/soft/";

CheckLine Pass(std::string name, std::string detail)
{
    return CheckLine{std::move(name), true, std::move(detail)};
}

CheckLine Fail(std::string name, std::string detail)
{
    return CheckLine{std::move(name), false, std::move(detail)};
}

// A check that could not run counts as failed, not passed.
CheckLine NotChecked(std::string name, const std::string& because)
{
    return Fail(std::move(name), "not checked: " + because);
}

// Returns nullopt when there is no answer or ParseAnswer rejects it.
std::optional<pt::ptree> Parsed(const std::optional<std::string>& answer)
{
    pt::ptree tree;
    if (!answer || !HttpResourceClient::ParseAnswer(*answer, tree))
        return std::nullopt;
    return tree;
}

// Returns -1 for empty text, any non-digit (so "-5" and "1e3" are rejected) or more than 18
// digits. 18 digits always fit in int64_t, so std::stoll cannot throw. "1024" gives 1024.
int64_t SizeOf(const std::string& text)
{
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    return std::stoll(text);
}

// Splits what follows the first occurrence of `prefix` at each '/'.
// "/api/resources/soft/app/linux/latest" gives {"app", "linux", "latest"}, and a trailing '/' adds
// an empty last segment. With no prefix the result is empty.
std::vector<std::string> SegmentsAfter(const std::string& path, const std::string& prefix)
{
    std::vector<std::string> segments;
    const size_t start = path.find(prefix);
    if (start == std::string::npos)
        return segments;
    std::string rest = path.substr(start + prefix.size());
    for (size_t slash; (slash = rest.find('/')) != std::string::npos; rest.erase(0, slash + 1))
        segments.push_back(rest.substr(0, slash));
    segments.push_back(rest);
    return segments;
}
} // namespace

std::string CheckLine::Text() const
{
    return std::string(mPassed ? "PASS " : "FAIL ") + mName + ": " + mDetail;
}

ReleaseCheck::ReleaseCheck(UpdateManager::NetworkSettings network,
                           const Trust::MinisignPublicKey& key, std::function<std::time_t()> clock)
    : mNetwork(std::move(network)), mKey(key), mClock(std::move(clock))
{
    // The store holds only this key, so the signed check trusts exactly the key the maker named.
    // mKey is kept for its id text.
    mKeys.Add(mKey);
}

// The block ends the resource client's life after the two fetches. Later steps make their own
// HttpClient.
std::vector<CheckLine> ReleaseCheck::Run(const std::string& answerUrl, const std::string& sku,
                                         bool full)
{
    std::vector<CheckLine> lines;
    std::optional<std::string> answer;
    std::optional<std::string> signature;
    {
        HttpResourceClient client(mNetwork);
        lines.push_back(FetchAnswer(client, answerUrl, answer));
        lines.push_back(FetchSignature(client, answerUrl, signature));
    }
    // SkuOf runs even without an answer, so the signed line still gets a SKU from --sku or the
    // URL.
    lines.push_back(CheckSigned(SkuOf(answerUrl, sku, answer), answer, signature));
    // The installer is probed even when the answer is not trusted: the maker
    // learns about the host either way.
    const std::optional<Installer> installer = InstallerOf(answer);
    for (CheckLine& line : ProbeRange(installer))
        lines.push_back(std::move(line));
    if (full)
        lines.push_back(Download(installer));
    return lines;
}

bool ReleaseCheck::AllPassed(const std::vector<CheckLine>& lines)
{
    return std::all_of(lines.begin(), lines.end(),
                       [](const CheckLine& line) { return line.mPassed; });
}

// `answer` is set before the JSON check, so a body that is not JSON still reaches CheckSigned and
// InstallerOf. Only Poco exceptions are caught here. The detail shows the first resource's SKU and
// version, with "?" for a missing field.
CheckLine ReleaseCheck::FetchAnswer(HttpResourceClient& client, const std::string& url,
                                    std::optional<std::string>& answer)
{
    std::string body;
    try
    {
        if (!client.Fetch(url, body, HttpResourceClient::kMaxAnswerSize))
            return Fail("answer", url + ": " + FailureOf(client, client.FailureText()));
    }
    catch (const Poco::Exception& error)
    {
        return Fail("answer", url + ": " + error.displayText());
    }
    answer = body;
    const std::optional<pt::ptree> tree = Parsed(answer);
    if (!tree)
        return Fail("answer", url + ": not JSON");
    if (!UpdateManager::ProductResources(*tree).IsValidResources())
        return Fail("answer",
                    url + ": not a resource answer (\"total\" and \"resources\" disagree)");
    const pt::ptree& resource = tree->get_child("resources").front().second;
    return Pass("answer", url + ": " + std::to_string(body.size()) + " bytes, " +
                              resource.get<std::string>("product_sku", "?") + " " +
                              resource.get<std::string>("version", "?"));
}

// The signature URL is the answer URL plus ".minisig", and its size is capped at the verifier's
// limit.
CheckLine ReleaseCheck::FetchSignature(HttpResourceClient& client, const std::string& url,
                                       std::optional<std::string>& signature)
{
    const std::string signatureUrl = url + ".minisig";
    std::string body;
    try
    {
        if (!client.Fetch(signatureUrl, body, Trust::SignatureVerifier::kMaxSignatureSize))
            return Fail("signature", signatureUrl + ": " + FailureOf(client, client.FailureText()));
    }
    catch (const Poco::Exception& error)
    {
        return Fail("signature", signatureUrl + ": " + error.displayText());
    }
    signature = body;
    return Pass("signature", signatureUrl + ": " + std::to_string(body.size()) + " bytes");
}

// kNoRecord gives SignedAnswerCheck a record path that cannot exist. The answer is therefore
// judged as by a first-time updater, and mClock decides freshness. The expiry shown is the
// answer's top-level "expires", or "?".
CheckLine ReleaseCheck::CheckSigned(const std::string& sku,
                                    const std::optional<std::string>& answer,
                                    const std::optional<std::string>& signature) const
{
    if (!answer)
        return NotChecked("signed", "no answer");
    if (!signature)
        return NotChecked("signed", "no signature");
    const UpdateManager::SignedAnswerCheck check(mKeys, kNoRecord, mClock);
    const UpdateManager::SignedAnswerCheck::Outcome outcome =
        check.Verify(sku, *answer, *signature);
    if (!outcome.mAccepted)
        return Fail("signed", outcome.mReason);
    const std::optional<pt::ptree> tree = Parsed(answer);
    return Pass("signed", "by key " + mKey.KeyIdText() + ": " + sku + " " +
                              outcome.mRelease.mVersion + ", expires " +
                              tree->get<std::string>("expires", "?"));
}

// Both lines fail when the installer is missing. A size below 2, including the -1 SizeOf gives for
// a missing or bad size, would make `from` 0, which is no partial range.
std::vector<CheckLine> ReleaseCheck::ProbeRange(const std::optional<Installer>& installer) const
{
    if (!installer || installer->mPermalink.empty())
        return {NotChecked("range", "the answer names no installer"),
                NotChecked("size", "the answer names no installer")};
    if (installer->mSize < 2)
        return {NotChecked("range", "the answer gives no usable size"),
                Fail("size", "the answer gives no usable size")};

    HttpClient client(mNetwork);
    client.LimitTransferTime(kProbeTimeLimit);
    // Starts halfway through the file: 1000 bytes give a range from byte 500.
    const int64_t from = installer->mSize / 2;
    const std::string fromText = "from byte " + std::to_string(from);
    const std::string& link = installer->mPermalink;
    try
    {
        client.StartingAt(from).Setup(link);
    }
    catch (const Poco::Exception& error)
    {
        return {Fail("range", link + ": " + error.displayText()),
                NotChecked("size", "no answer from the host")};
    }
    if (!client.HasSetupSucceeded())
    {
        // A 416 to a range inside the answer's size means the host's file ends at or before
        // `from`, so it is shorter than announced.
        if (client.GetStatus() == 416)
            return {Fail("range", link + ": HTTP 416 to a range " + fromText),
                    Fail("size", "the host's file is shorter than the answer's " +
                                     std::to_string(installer->mSize) + " bytes")};
        return {Fail("range", link + ": " + FailureOf(client)),
                NotChecked("size", "no answer from the host")};
    }

    std::vector<CheckLine> lines;
    // A 200 to a range request means the host sent the whole file, so an interrupted download
    // could not resume.
    if (client.RangeIgnored())
        lines.push_back(Fail("range", link + ": the whole file (200, not 206) to a range " +
                                          fromText + ": a cut download starts again from 0"));
    else
        lines.push_back(Pass("range", link + ": 206 " + fromText));
    // A negative total means the response gave no total length.
    const int64_t total = client.GetTotalLenght();
    const std::string expected = std::to_string(installer->mSize);
    if (total < 0)
        lines.push_back(Fail("size", "the host does not say the file's size"));
    else if (total != installer->mSize)
        lines.push_back(Fail("size", "the host's file has " + std::to_string(total) +
                                         " bytes, the answer says " + expected));
    else
        lines.push_back(Pass("size", expected + " bytes, as the answer says"));
    return lines;
}

// Downloads the installer and compares byte count, then SHA-256, with the answer. The digest
// comparison is exact string equality, so letter case matters.
CheckLine ReleaseCheck::Download(const std::optional<Installer>& installer) const
{
    if (!installer || installer->mPermalink.empty())
        return NotChecked("sha256", "the answer names no installer");
    if (installer->mSize < 0 || installer->mSha256.empty())
        return NotChecked("sha256", "the answer gives no size or no SHA-256");

    HttpClient client(mNetwork);
    // A host that sends more than the release is cut there, as in the updater.
    client.LimitBodyTo(installer->mSize);
    const std::string& link = installer->mPermalink;
    try
    {
        client.Setup(link);
    }
    catch (const Poco::Exception& error)
    {
        return Fail("sha256", link + ": " + error.displayText());
    }
    const std::string expected = std::to_string(installer->mSize);
    // Setup failing with status 200 and HttpResultFailed is read as the body running past the size
    // cap set above.
    if (!client.HasSetupSucceeded() && client.GetStatus() == 200 &&
        client.GetResult() == UpdateManager::HttpResultFailed)
        return Fail("sha256", "the host's file is larger: the answer says " + expected + " bytes");
    if (!client.HasSetupSucceeded())
        return Fail("sha256", link + ": " + FailureOf(client));
    Sha256Sink sink;
    while (client.HasBytesToRead())
        client.Read(sink);
    // Anything short of HttpResultComplete means the transfer stopped early, and the bytes hashed
    // so far are reported.
    if (client.GetResult() != UpdateManager::HttpResultComplete)
        return Fail("sha256", "the download ended after " + std::to_string(sink.Size()) +
                                  " bytes (the answer says " + expected + ")");
    if (sink.Size() != installer->mSize)
        return Fail("sha256", "the host sent " + std::to_string(sink.Size()) +
                                  " bytes, the answer says " + expected);
    const std::string digest = sink.FinishHex();
    if (digest != installer->mSha256)
        return Fail("sha256",
                    "the installer's is " + digest + ", the answer says " + installer->mSha256);
    return Pass("sha256", digest + " of " + expected + " bytes, as the answer says");
}

// Reads only the first resource. Missing fields give an empty permalink or SHA-256 and a size of
// -1, which the probe and download steps then report.
std::optional<ReleaseCheck::Installer>
ReleaseCheck::InstallerOf(const std::optional<std::string>& answer)
{
    const std::optional<pt::ptree> tree = Parsed(answer);
    if (!tree)
        return std::nullopt;
    const auto resources = tree->get_child_optional("resources");
    if (!resources || resources->empty())
        return std::nullopt;
    const pt::ptree& resource = resources->front().second;
    Installer installer;
    installer.mPermalink = resource.get<std::string>("permalink", "");
    installer.mSize = SizeOf(resource.get<std::string>("size", ""));
    installer.mSha256 = resource.get<std::string>("sha256", "");
    return installer;
}

// An explicit SKU wins. Otherwise exactly three non-empty-first segments after the API prefix are
// taken, so ".../api/resources/soft/app/linux/latest" gives "app". Failing that, the first
// resource's product_sku is used, or an empty string.
std::string ReleaseCheck::SkuOf(const std::string& answerUrl, const std::string& given,
                                const std::optional<std::string>& answer)
{
    if (!given.empty())
        return given;
    try
    {
        // WithDefaultScheme lets a URL typed without a scheme still parse.
        const Poco::URI uri(HttpClient::WithDefaultScheme(answerUrl));
        const std::vector<std::string> segments = SegmentsAfter(uri.getPath(), kApiPrefix);
        if (segments.size() == 3 && !segments.front().empty())
            return segments.front();
    }
    catch (const Poco::Exception&)
    {
        // Not a URL: the answer itself names the product.
    }
    const std::optional<pt::ptree> tree = Parsed(answer);
    if (!tree || tree->get_child("resources", pt::ptree()).empty())
        return std::string();
    return tree->get_child("resources").front().second.get<std::string>("product_sku", "");
}

// Checks run in order: TLS failure, redirect status, any other non-2xx status, connection error,
// then the client's own text or "refused". For example, status 404 gives "HTTP 404". Status 0
// skips both status checks.
std::string ReleaseCheck::FailureOf(const HttpClient& client, const std::string& clientFailure)
{
    if (!client.GetTlsFailure().empty())
        return "TLS: " + client.GetTlsFailure();
    const int status = client.GetStatus();
    if (status >= 300 && status < 400)
        return "HTTP " + std::to_string(status) +
               ": a redirect the updater does not follow (to http, or too many)";
    if (status != 0 && (status < 200 || status >= 300))
        return "HTTP " + std::to_string(status);
    if (client.GetResult() == UpdateManager::HttpResultConnectionError)
        return "no connection or no response (--log tells why)";
    return (clientFailure.empty() ? std::string("refused") : clientFailure) + " (--log tells why)";
}

} // namespace ReleaseCheck
} // namespace Korvane
