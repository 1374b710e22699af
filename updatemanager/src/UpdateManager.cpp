/*
 * Keeps the table of known products, refreshes it from the resource server, and drives each
 * product's installer through download, an optional differential patch and install. The
 * information cycle (Create and the Update overloads) scans local versions, queries each SKU's
 * latest description, checking its signature when a signed-mode trust is set, and merges the
 * results into mProducts before notifying listeners. ProcessState is the tick: it acts on each
 * product by its installer status, polling the download worker or patch build and handing
 * InstallerStart to the install thread, whose finished installers ProcessCompletedInstallers takes
 * back. The controls only set statuses or start workers; the tick does the rest. Why a product
 * stopped is kept per SKU in the refusal, query-failure and download-failure maps and worded by
 * StopReasons.
 */
#include "UpdateManager.h"

#include "DefaultUpdateManagerContext.h"
#include "StopReasons.h"
#include "basictools/CSingleton.h"
#include "basictools/CTiming.h"
#include "basictools/logger/CLog.h"
#include "delta/PatchedPackage.h"
#include "delta/SeedStore.h"
#include "resources/Check.h"
#include "resources/HttpResourceClient.h"
#include "resources/InstallThread.h"
#include "resources/ProductDescriptionFactory.h"
#include "resources/ProductResources.h"
#include "resources/SignedAnswerCheck.h"
#include "trust/SignatureVerifier.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
// Log channel of every message this code writes through Log.
constexpr const char* kChannel = "update_manager";
// Local version given to additional products the scanner did not find, so that they are still
// queried.
constexpr const char* kNotInstalled = "not_installed";
// Set at configure time: "mac" unless the build ships another platform's installers.
constexpr const char* kPlatform = UPDATER_RESOURCE_PLATFORM;
// The release asked for in each product's resource path.
constexpr const char* kLatest = "latest";
// A signed answer's signature lies at the answer's URL plus this.
constexpr const char* kSignatureSuffix = ".minisig";

// Forwards all parts to the CLog singleton under this file's channel.
template <typename... Parts> void Log(ELogLevel level, const Parts&... parts)
{
    CSingleton<CLog>::getInstance()->buildLog(kChannel, level, parts...);
}

// Statuses in which the installer's URL and file are in use by a download or
// an install and must not be replaced by an information update.
bool KeepsItsFile(UpdateStatus status)
{
    return status == DownloadInProgress || status == DownloadPaused || status == InstallerStart ||
           status == InstallInProgress;
}

bool IsKnownStatus(UpdateStatus status)
{
    // Relies on the enum's order: any value outside Unknown..Error is skipped by ProcessState.
    return status >= Unknown && status <= Error;
}

// Returns -1 for anything but a hex digit, so callers test for >= 0.
int HexValue(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return -1;
}

// Decodes each "%" followed by two hex digits into one byte and copies every other character,
// including a "%" without two hex digits after it: "a%2Fb" gives "a/b".
std::string PercentDecoded(const std::string& text)
{
    std::string decoded;
    for (size_t at = 0; at < text.size(); ++at)
    {
        if (text[at] == '%' && at + 2 < text.size() && HexValue(text[at + 1]) >= 0 &&
            HexValue(text[at + 2]) >= 0)
        {
            decoded += static_cast<char>(HexValue(text[at + 1]) * 16 + HexValue(text[at + 2]));
            // Skips the two digits; the loop's own increment then moves past the last of them.
            at += 2;
        }
        else
        {
            decoded += text[at];
        }
    }
    return decoded;
}

// The URL comes from the network: a name that is empty, "." or ".." would
// make the Downloads folder itself (or its parent) the installer file, which a
// cancelled download then deletes. Names that only turn into such a thing, or
// into a path, once percent-decoded are refused as well.
bool IsUsableFileName(const std::string& name)
{
    // Both the raw and the decoded name must pass: "%2E%2E" decodes to ".." and is refused.
    for (const std::string& form : {name, PercentDecoded(name)})
    {
        if (form.empty() || form == "." || form == ".." || form.find('/') != std::string::npos ||
            form.find('\0') != std::string::npos)
            return false;
    }
    return true;
}
} // namespace

// Online by default; the scanner reads the definition file against the context's installed
// products, and installer files are recorded under the state directory.
UpdateManager::UpdateManager(const std::string& definitionFile, const std::string& server,
                             UpdateManagerContext context)
    : mContext(std::move(context)),
      mScanner(boost::filesystem::path(definitionFile), mContext.mInstalledProducts),
      mResourceServer(server), mInstallerFiles(mContext.mDirectories.mState), mOnlineMode(true)
{
    Log(eLogInfo, " Initialize UpdateManager");
}

// Same as the main constructor, with the default context for the given directories.
UpdateManager::UpdateManager(const std::string& definitionFile, const std::string& server,
                             const Platform::UserDirectories& directories)
    : UpdateManager(definitionFile, server, DefaultUpdateManagerContext(directories))
{
}

// Same as the main constructor, with the default context.
UpdateManager::UpdateManager(const std::string& definitionFile, const std::string& server)
    : UpdateManager(definitionFile, server, DefaultUpdateManagerContext())
{
}

UpdateManager::~UpdateManager()
{
    Log(eLogInfo, " Terminate UpdateManager");
    // The install thread holds pointers into the table: it must have run its
    // installers and ended before the products (and their download workers)
    // go with the members.
    CSingleton<InstallThread>::destroyInstance();
}

// --- Information cycle -------------------------------------------------------

void UpdateManager::Create()
{
    // A full refresh, the same as Update().
    Update();
}

void UpdateManager::Create(const std::string& sku, const std::string& localVersion)
{
    // Queries just this SKU with the given local version, without scanning and without removing
    // any other product.
    Update(ProcessProductInfo(LocalVersions{{sku, localVersion}}));
}

// Full refresh: every scanned product plus the additional ones is queried, then products no longer
// listed are removed before the merge.
void UpdateManager::Update()
{
    Log(eLogInfo, "Create update manager data");
    LocalVersions localVersions = mScanner.Scan();
    // emplace never overwrites, so an additional product the scanner found keeps its real local
    // version.
    for (const std::string& sku : mAdditionalProducts)
        localVersions.emplace(sku, kNotInstalled);

    // ProcessProductInfo returns an entry for every SKU asked, even one whose query failed, so
    // only a product that is no longer scanned or listed can be removed.
    const Descriptions descriptions = ProcessProductInfo(localVersions);
    for (auto it = mProducts.begin(); it != mProducts.end();)
    {
        // An installer with the install thread stays until it is given back.
        const bool wanted = descriptions.count(it->first) != 0;
        if (wanted || mInstallsInFlight.count(&it->second.mInstaller) != 0)
            ++it;
        else
            it = mProducts.erase(it);
    }
    Update(descriptions);
}

// Scans only this SKU. When it is neither installed nor additional, nothing is queried and an
// existing entry stays in the table.
void UpdateManager::Update(const std::string& sku)
{
    const std::pair<std::string, std::string> found = mScanner.Scan(sku);
    LocalVersions localVersions;
    if (!found.first.empty())
        localVersions.emplace(found.first, found.second);
    else if (mAdditionalProducts.count(sku) != 0)
        localVersions.emplace(sku, kNotInstalled);
    Update(ProcessProductInfo(localVersions));
}

// Merges each description into its product, or adds a new one, then logs the table and tells
// listeners once that the list changed.
void UpdateManager::Update(Descriptions descriptions)
{
    for (const auto& entry : descriptions)
    {
        const ProductDescription& description = entry.second;
        if (ProductModel* model = Find(description.mSku))
            MergeExisting(*model, description);
        else
            AddNew(description);
    }
    LogData();
    EventSource<ProductListChangedEvent>::Notify(ProductListChangedEvent{});
}

// Takes a new description into an existing product; a download or install under way keeps its URL,
// file and expected digest until it ends.
void UpdateManager::MergeExisting(ProductModel& model, const ProductDescription& description)
{
    // A new release under the same address needs its own file as much as one
    // under a new address.
    const bool releaseChanged = description.mPermalink != model.mInstaller.GetDownloadURL() ||
                                description.mSize != model.mDescription.mSize ||
                                description.mChecksum != model.mDescription.mChecksum ||
                                description.mSha256 != model.mDescription.mSha256;
    // Stored before the installer decisions so that ComputeStatus below sees the new versions.
    model.mDescription = description;
    Installer& installer = model.mInstaller;
    // A new release resets the differential attempt to a default-constructed one, so it gets its
    // own patch try; a product still busy keeps both.
    if (releaseChanged && !KeepsItsFile(installer.GetStatus()))
    {
        // A package built for another release is of no use any more.
        DropPatchedPackage(model);
        model.mDelta = ProductModel::DeltaAttempt();
    }
    // Only the signed answer is refreshed while the patched package is the installer.
    if (installer.IsPatchedPackage())
    {
        // The package built from the patch stays the installer until it is
        // installed or given up.
        installer.SetSignedAnswer(
            {description.mSku, description.mSignedAnswer, description.mAnswerSignature});
    }
    else if (!KeepsItsFile(installer.GetStatus()))
    {
        // Passes true, as the retry in StartDownload does, where AddNew passes false.
        if (releaseChanged)
            installer.SetURLAndFile(description.mPermalink, ChooseInstallerFile(description, true));
        installer.SetExpectedSha256(description.mSha256);
        installer.SetSignedAnswer(
            {description.mSku, description.mSignedAnswer, description.mAnswerSignature});
    }
    // A release that needs an update but whose supported range excludes this system is marked
    // OsNotSupported instead.
    installer.ComputeStatus(description.mLocalVersion, description.mVersion);
    if (installer.GetStatus() == UpdateNeeded && !IsOsSupported(description))
        installer.SetStatus(OsNotSupported);
}

// Builds a product whose installer starts as Unknown, wired to the context's privilege broker and
// cache folder, then computes its status.
void UpdateManager::AddNew(const ProductDescription& description)
{
    const boost::filesystem::path file = ChooseInstallerFile(description, false);
    ProductModel model(description);
    model.mInstaller = Installer(description.mPermalink, file, Unknown);
    model.mInstaller.SetBroker(mContext.mPrivilegeBroker);
    model.mInstaller.SetSeedCache(mContext.mDirectories.mCache);
    model.mInstaller.SetExpectedSha256(description.mSha256);
    model.mInstaller.SetSignedAnswer(
        {description.mSku, description.mSignedAnswer, description.mAnswerSignature});
    model.mInstaller.ComputeStatus(description.mLocalVersion, description.mVersion);
    if (model.mInstaller.GetStatus() == UpdateNeeded && !IsOsSupported(description))
        model.mInstaller.SetStatus(OsNotSupported);
    // The model is stored by assignment under its SKU; listeners are told about this product
    // before the list-changed event.
    mProducts[description.mSku] = model;
    EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{description.mSku});
}

void UpdateManager::SetAdditionalProducts(const std::set<std::string>& products)
{
    // Passing the member itself is a no-op.
    if (&products != &mAdditionalProducts)
        mAdditionalProducts = products;
}

void UpdateManager::SetOnlineMode(bool online)
{
    mOnlineMode = online;
}

bool UpdateManager::IsOsSupported(const ProductDescription& description) const
{
    return description.IsOsSupported(mContext.mOsVersion->GetVersion());
}

// The trust is copied and its clock replaced by the context's, so the caller's object stays
// unchanged; a null trust turns signed checks off and FetchAnswer then uses a plain Get.
void UpdateManager::SetReleaseTrust(std::shared_ptr<const ReleaseTrust> trust)
{
    if (!trust)
    {
        mTrust = nullptr;
        return;
    }
    auto judgedByOurClock = std::make_shared<ReleaseTrust>(*trust);
    judgedByOurClock->mClock = mContext.mClock;
    mTrust = std::move(judgedByOurClock);
}

std::string UpdateManager::GetRefusal(const std::string& sku) const
{
    const auto it = mRefusals.find(sku);
    return it == mRefusals.end() ? std::string() : it->second;
}

// Tells the first cause that applies: a refusal, then a failed query, then a product that never
// got into the table, then what its status says.
std::string UpdateManager::ExplainStop(const std::string& sku) const
{
    const std::string refusal = GetRefusal(sku);
    if (!refusal.empty())
        return StopReasons::Refused(sku, refusal);
    const auto failure = mQueryFailures.find(sku);
    if (failure != mQueryFailures.end())
        return failure->second;
    const auto product = mProducts.find(sku);
    if (product == mProducts.end())
        return "no description of " + sku + " was received";
    return StopReasons::OfStatus(product->second, mContext.mOsVersion->GetVersion());
}

std::string UpdateManager::ExplainDownloadFailure(const std::string& sku) const
{
    const auto it = mDownloadFailures.find(sku);
    return it == mDownloadFailures.end() ? std::string() : it->second;
}

// Empty for a SKU not in the table.
std::string UpdateManager::ExplainCuts(const std::string& sku, int cuts) const
{
    const auto product = mProducts.find(sku);
    if (product == mProducts.end())
        return std::string();
    return StopReasons::OfCuts(product->second, cuts);
}

void UpdateManager::RecordQueryFailure(const std::string& sku, const std::string& url,
                                       const HttpResourceClient& client)
{
    // The first failure recorded for a SKU in a query is kept: an unusable address set in
    // ProcessProductInfo's catch is not replaced here.
    if (mQueryFailures.count(sku) != 0)
        return;
    const HttpFailure& failure = client.GetFailure();
    // No transport failure, or a complete HTTP result, means an answer arrived but could not be
    // used, so it is worded with the client's failure text as an unusable answer.
    mQueryFailures[sku] = failure.IsNone() || client.GetResult() == HttpResultComplete
                              ? StopReasons::UnusableAnswer(sku, url, client.FailureText())
                              : StopReasons::OfQuery(sku, url, failure);
}

// Clears the SKU's earlier refusal, so a refusal left afterwards belongs to this query; returns
// whether a tree was obtained.
bool UpdateManager::FetchAnswer(HttpResourceClient& client, const std::string& sku,
                                const std::string& url, boost::property_tree::ptree& tree)
{
    mRefusals.erase(sku);
    const bool fetched = mTrust && mTrust->IsSignedMode()
                             ? FetchSignedAnswer(client, sku, url, tree)
                             : client.Get(url, tree, {});
    // A server whose identity cannot be verified is refused like a bad
    // signature, in either mode: the user is told, not just left waiting.
    if (!fetched && !client.GetTlsFailure().empty())
        return Refuse(sku, "TLS: " + client.GetTlsFailure());
    return fetched;
}

// Checks in order: the trusted keys loaded, the answer fetched, its signature fetched at the
// answer's URL plus the suffix, the signature accepted. Connection errors, and a status failure on
// the answer, return false without a refusal, so they are recorded as in unsigned mode.
bool UpdateManager::FetchSignedAnswer(HttpResourceClient& client, const std::string& sku,
                                      const std::string& url, boost::property_tree::ptree& tree)
{
    if (!mTrust->mKeys.LoadFailure().empty())
        return Refuse(sku, mTrust->mKeys.LoadFailure());
    std::string answer;
    // The answer is read up to kMaxAnswerSize.
    if (!client.Fetch(url, answer, HttpResourceClient::kMaxAnswerSize))
    {
        // No connection, or no such answer (a status such as 404): told as
        // in unsigned mode, with the address and what the server said.
        if (client.GetResult() == HttpResultConnectionError ||
            client.GetFailure().mKind == HttpFailure::Kind::Status)
            return false;
        return Refuse(sku, "the answer is unusable (" + client.FailureText() + ")");
    }
    std::string signature;
    if (!client.Fetch(url + kSignatureSuffix, signature,
                      Trust::SignatureVerifier::kMaxSignatureSize))
    {
        // Here only a connection error escapes refusal: a status failure on the signature, such as
        // 404, is refused.
        if (client.GetResult() == HttpResultConnectionError)
            return false;
        return Refuse(sku, "the answer has no usable signature (" + client.FailureText() + ")");
    }
    const SignedAnswerCheck::Outcome outcome =
        SignedAnswerCheck(*mTrust).Check(sku, answer, signature);
    if (!outcome.mAccepted)
        return Refuse(sku, outcome.mReason);
    Log(eLogInfo, "The answer for ", sku, " is signed by a trusted key");
    // Raw answer and signature are kept until AttachSignedAnswer puts them on the description
    // built from this answer.
    mSignedAnswers[sku] = {answer, signature};
    // A parse failure here is not a refusal: ProcessProductInfo records it as an unusable answer.
    return HttpResourceClient::ParseAnswer(answer, tree);
}

// Does nothing unless FetchSignedAnswer stored an answer for this SKU; the entry is removed once
// used.
void UpdateManager::AttachSignedAnswer(ProductDescription& description,
                                       const boost::property_tree::ptree& resource)
{
    const auto signedAnswer = mSignedAnswers.find(description.mSku);
    if (signedAnswer == mSignedAnswers.end())
        return;
    // The delta offer is read from the resource here, only for signed answers.
    description.mDeltaOffer = Delta::DeltaOffer::FromResource(resource, true);
    description.mSignedAnswer = signedAnswer->second.first;
    description.mAnswerSignature = signedAnswer->second.second;
    mSignedAnswers.erase(signedAnswer);
}

// Always returns false, so callers can return its result as their own.
bool UpdateManager::Refuse(const std::string& sku, const std::string& reason)
{
    Log(eLogError, "Release of ", sku, " refused: ", reason);
    mRefusals[sku] = reason;
    return false;
}

void UpdateManager::SetNetworkSettings(NetworkSettings network)
{
    mNetwork = std::move(network);
}

void UpdateManager::SetWakeUp(std::function<void()> wakeUp)
{
    mWakeUp = std::move(wakeUp);
}

// Returns one entry per SKU asked, starting as a placeholder with only the SKU and local version;
// offline, those placeholders are the whole result.
UpdateManager::Descriptions UpdateManager::ProcessProductInfo(const LocalVersions& localVersions)
{
    CTiming timing("ProcessProductInfo", true);
    Log(eLogInfo, " Getting descriptions for all products");

    Descriptions result;
    for (const auto& local : localVersions)
    {
        ProductDescription placeholder;
        placeholder.mLocalVersion = local.second;
        placeholder.mSku = local.first;
        result.emplace(local.first, std::move(placeholder));
    }
    if (!mOnlineMode)
        return result;

    // One client, made by the context's factory with the current network settings, serves every
    // query of this cycle.
    const std::unique_ptr<HttpResourceClient> madeClient = mContext.mResourceClient(mNetwork);
    HttpResourceClient& client = *madeClient;
    for (const auto& local : localVersions)
    {
        const std::string& sku = local.first;
        // Failures are recorded per query, so a SKU that answers now loses the reason of its last
        // failure.
        mQueryFailures.erase(sku);
        const std::string url =
            mResourceServer + ProductResources::CreatePath(sku, kPlatform, kLatest);
        boost::property_tree::ptree tree;
        bool answered = false;
        try
        {
            answered = FetchAnswer(client, sku, url, tree);
        }
        catch (const std::exception& error)
        {
            // A SKU that makes the URL unparsable: treated like a bad answer.
            answered = false;
            mQueryFailures[sku] = "the address " + url + " cannot be used (" + error.what() + ")";
        }

        // A successful fetch still needs valid resources and a description the factory accepts;
        // either failure keeps the placeholder and records why.
        if (answered)
        {
            const ProductResources resources(tree);
            if (!resources.IsValidResources())
            {
                Log(eLogWarning, " Could not get product information for ", sku,
                    ": invalid resource data");
                mQueryFailures[sku] = StopReasons::UnusableAnswer(sku, url, resources.Problem());
                continue;
            }
            const boost::property_tree::ptree properties = resources.GetProductProperties();
            ProductDescription description;
            ProductDescriptionFactory factory;
            if (factory.Create(sku, local.second, properties, description))
            {
                AttachSignedAnswer(description, properties);
                // Replaces the placeholder with the full description.
                result[description.mSku] = std::move(description);
            }
            else
            {
                Log(eLogWarning, " Could not get product information for ", sku,
                    ": invalid description data");
                mQueryFailures[sku] = StopReasons::UnusableAnswer(sku, url, factory.Problem());
            }
        }
        else if (mRefusals.count(sku) != 0)
        {
            // The refusal is already recorded and logged; ExplainStop gives it first.
            continue;
        }
        else if (client.GetResult() == HttpResultConnectionError)
        {
            Log(eLogError, " Could not connect to resources server.");
            RecordQueryFailure(sku, url, client);
            // A connection error ends the cycle: the SKUs after this one are not queried and keep
            // their placeholders.
            break;
        }
        else
        {
            Log(eLogError, " Could not get product information for ", sku,
                ": invalid response (no response or invalid json format");
            RecordQueryFailure(sku, url, client);
        }
    }
    return result;
}

void UpdateManager::LogData() const
{
    Log(eLogDebug, "  Local computed data:");
    for (const auto& entry : mProducts)
    {
        const ProductDescription& description = entry.second.mDescription;
        const Installer& installer = entry.second.mInstaller;
        Log(eLogDebug, "Data for ", description.mName, ":", "\n",
            "  URL:            ", description.mPermalink, "\n",
            "  SKU:            ", description.mSku, "\n",
            "  Local version:  ", description.mLocalVersion, "\n",
            "  Latest Version: ", description.mVersion, "\n",
            "  Installer File: ", installer.GetFile(), "\n",
            "  Status:         ", ToString(installer.GetStatus()));
    }
}

// Takes the text after the last "/" as the file name in the Downloads folder: ".../dl/app.dmg"
// gives Downloads/app.dmg, while ".../dl/" gives an empty name and so an empty path.
boost::filesystem::path UpdateManager::GetOutputFileFromUrl(const std::string& url) const
{
    const size_t lastSlash = url.rfind('/');
    const std::string name = lastSlash == std::string::npos ? url : url.substr(lastSlash + 1);
    if (mContext.mDirectories.mDownloads.empty() || !IsUsableFileName(name))
        return boost::filesystem::path();
    return mContext.mDirectories.mDownloads / name;
}

// Pairs the path with the release's identity (SKU, permalink, size and both digests) for the
// installer-file registry.
OwnedFile UpdateManager::ReleaseOf(const ProductDescription& description,
                                   boost::filesystem::path file) const
{
    OwnedFile release;
    release.mPath = std::move(file);
    release.mSku = description.mSku;
    release.mPermalink = description.mPermalink;
    release.mSize = description.mSize;
    release.mMd5 = description.mChecksum;
    release.mSha256 = description.mSha256;
    return release;
}

boost::filesystem::path UpdateManager::ChooseInstallerFile(const ProductDescription& description,
                                                           bool keepOtherNames)
{
    // An empty path means no usable file name; the registry is not asked.
    const boost::filesystem::path plain = GetOutputFileFromUrl(description.mPermalink);
    if (plain.empty())
        return plain;
    return mInstallerFiles.Choose(ReleaseOf(description, plain), keepOtherNames);
}

const ProductModel& UpdateManager::GetProduct(const std::string& sku) const
{
    // at throws std::out_of_range for a SKU not in the table.
    return mProducts.at(sku);
}

// Counts positions in the table's own order and walks the table to reach one; a negative or too
// large position throws std::out_of_range.
const ProductModel& UpdateManager::Product(int position) const
{
    if (position < 0 || static_cast<uint64_t>(position) >= Count())
        throw std::out_of_range("UpdateManager::Product: position outside the table");
    return std::next(mProducts.begin(), position)->second;
}

uint64_t UpdateManager::Count() const
{
    return mProducts.size();
}

const UpdateManager::ProductTable& UpdateManager::Products() const
{
    return mProducts;
}

// The pointer stays good only until the product is removed from the table.
ProductModel* UpdateManager::Find(const std::string& sku)
{
    const auto it = mProducts.find(sku);
    return it == mProducts.end() ? nullptr : &it->second;
}

// --- Tick --------------------------------------------------------------------

void UpdateManager::ProcessState()
{
    // Walk by key, not by iterator: listeners run inside the loop and may
    // change the table.
    for (auto it = mProducts.begin(); it != mProducts.end();)
    {
        // Copied, since the entry may be gone once listeners have run.
        const std::string sku = it->first;
        ProductModel& model = it->second;
        const std::string name = model.mDescription.mName;
        const UpdateStatus before = model.mInstaller.GetStatus();
        bool skip = false;
        bool announceComplete = false;

        switch (before)
        {
        case DownloadInProgress:
            // A product without a worker, or whose worker is in a state past TransferFailed, is
            // skipped this tick without events.
            if (!model.mDownloader ||
                model.mDownloader->mTransferState.load() > DownloaderBackgrounder::TransferFailed)
                skip = true;
            else
                ProcessDownload(sku, model);
            break;
        // A paused download or an available installer is recomputed from what lies on disk.
        case DownloadPaused:
        case InstallerAvailable:
            model.mInstaller.ComputeStatus(model.mDescription.mLocalVersion,
                                           model.mDescription.mVersion);
            break;
        case InstallerStart:
            model.mInstaller.SetStatus(InstallInProgress);
            // Recorded before the install starts, so a refresh in the meantime cannot remove this
            // product; the finished callback wakes the loop.
            mInstallsInFlight.insert(&model.mInstaller);
            model.mInstaller.SetOnFinished(mWakeUp);
            model.mInstaller.StartInstall();
            break;
        case InstallComplete:
            // Told again on each tick for as long as the status stays InstallComplete.
            announceComplete = true;
            break;
        case OsNotSupported:
            skip = true;
            break;
        default:
            skip = !IsKnownStatus(before);
            break;
        }

        // The download handling may have fired events: look the product up
        // again before reading it.
        ProductModel* current = skip ? nullptr : Find(sku);
        if (current != nullptr)
        {
            const UpdateStatus after = current->mInstaller.GetStatus();
            if (announceComplete)
                EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{sku});
            else if (after != before)
            {
                Log(eLogInfo, "State for product ", name, sku, " switch from ", ToString(before),
                    " to ", ToString(after));
                EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{sku});
            }
        }
        // A listener that just asked for the install (InstallerAvailable ->
        // InstallerStart) gets it handed to the install thread in this same
        // tick rather than the next one.
        const bool startNow = current != nullptr && before != InstallerStart &&
                              current->mInstaller.GetStatus() == InstallerStart;
        // upper_bound moves on past this key even when the product was removed; find revisits it
        // when a listener just asked for the install, and that next visit starts it.
        it = startNow ? mProducts.find(sku) : mProducts.upper_bound(sku);
    }
}

// Only called with a download worker. A patch download and a patch build are handled by their own
// methods; otherwise the full installer's transfer state decides.
void UpdateManager::ProcessDownload(const std::string& sku, ProductModel& model)
{
    if (model.mDelta.mPhase == ProductModel::DeltaAttempt::Phase::Patch)
    {
        ProcessPatchDownload(sku, model);
        return;
    }
    if (model.mDelta.mPhase == ProductModel::DeltaAttempt::Phase::Building)
    {
        ProcessPatchBuild(sku, model);
        return;
    }
    DownloaderBackgrounder& downloader = *model.mDownloader;
    switch (downloader.mTransferState.load())
    {
    case DownloaderBackgrounder::TransferIdle:
        break;
    case DownloaderBackgrounder::TransferRunning:
        EventSource<DownloadProgressEvent>::Notify(
            DownloadProgressEvent{sku, downloader.mTransferProgress.load(), false});
        break;
    case DownloaderBackgrounder::TransferStopped:
        // The written size is recorded and a file the transfer never wrote to is deleted before
        // the pause.
        NoteTransferEnd(model);
        DropEmptyFile(model);
        model.mInstaller.SetStatus(DownloadPaused);
        break;
    case DownloaderBackgrounder::TransferComplete:
        NoteTransferEnd(model);
        try
        {
            // Confirms the file with the digests the worker computed.
            model.mInstaller.ConfirmDownload(downloader.mComputedChecksum,
                                             downloader.mComputedSha256);
        }
        catch (const std::exception& error)
        {
            // Left unconfirmed: the next status computation sees a partial
            // download, which can be resumed.
            Log(eLogError, " Could not confirm download for ", model.mDescription.mName, " (", sku,
                "): ", error.what());
            boost::system::error_code ignored;
            boost::filesystem::remove(model.mInstaller.GetConfirmFile(), ignored);
            model.mInstaller.SetStatus(DownloadPaused);
            break;
        }
        // After a package built from a patch failed to install, the full
        // installer is installed as the window asked the first time.
        model.mInstaller.SetStatus(model.mDelta.mInstallWhenAvailable ? InstallerStart
                                                                      : InstallerAvailable);
        model.mDelta.mInstallWhenAvailable = false;
        EventSource<DownloadProgressEvent>::Notify(DownloadProgressEvent{sku, 100.0, true});
        // Listeners of the progress event may have changed the table. A new permalink that
        // MergeExisting held back during the download is taken in now.
        if (ProductModel* current = Find(sku))
        {
            if (current->mDescription.mPermalink != current->mInstaller.GetDownloadURL())
                Update(sku);
        }
        break;
    case DownloaderBackgrounder::TransferFailed:
        NoteTransferEnd(model);
        model.mInstaller.SetStatus(DownloadFailed);
        // Told before the file that failed the checks goes.
        mDownloadFailures[sku] = StopReasons::OfDownload(model);
        Log(eLogError, " Download of ", sku, " failed: ", mDownloadFailures[sku]);
        // Only a file at least the release's size is deleted; a shorter one stays for resuming.
        DropUnusableFile(model);
        DropEmptyFile(model);
        break;
    default:
        break;
    }
}

// Takes back at most one finished installer per call and finds its product by installer file path.
void UpdateManager::ProcessCompletedInstallers()
{
    InstallThread* installThread = CSingleton<InstallThread>::getInstance();
    if (!installThread->HasOutputCommand())
        return;
    Installer* finished = installThread->PopOutputCommand();
    if (finished == nullptr)
        return;
    mInstallsInFlight.erase(finished);

    const boost::filesystem::path file = finished->GetFile();
    for (auto& entry : mProducts)
    {
        ProductModel& model = entry.second;
        if (model.mInstaller.GetFile() != file)
            continue;
        const std::string sku = entry.first;
        Log(eLogInfo, "Installation of ", model.mDescription.mName, file, " complete with status ",
            ToString(finished->GetStatus()));
        // A package built from a patch that did not install falls back to the full installer,
        // which is installed as soon as it is available.
        if (model.mDelta.mPhase == ProductModel::DeltaAttempt::Phase::Package)
        {
            // Not the status: the window may have acted on it already.
            if (finished->PatchedPackageFailed())
            {
                model.mDelta.mInstallWhenAvailable = true;
                FallBackToFullDownload(model, "the package built from the patch did not install");
                EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{sku});
                return;
            }
            model.mDelta.mPhase = ProductModel::DeltaAttempt::Phase::Over;
        }
        EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{sku});
        // A rescan of this SKU picks up the version the install left.
        Update(sku);
        return;
    }
    Log(eLogError, " Could not find product information for ", file,
        " to process completed installer");
}

// --- Controls ----------------------------------------------------------------

bool UpdateManager::HasUsableFile(const ProductModel& model) const
{
    // An empty path is what ChooseInstallerFile gives for an unusable name.
    return !model.mInstaller.GetFile().empty();
}

// With a release size of 1000, a file of 1000 bytes or more that failed the checks is deleted,
// while one of 600 bytes is kept for resuming; without a positive size nothing is deleted.
void UpdateManager::DropUnusableFile(ProductModel& model)
{
    const boost::filesystem::path file = model.mInstaller.GetFile();
    const int64_t expected = static_cast<int64_t>(model.mDescription.mSize);
    if (expected <= 0 || Check::ComputeSize(file) < expected)
        return;
    Log(eLogWarning, " Deleting ", file, ": it has the installer's size but failed the checks");
    mInstallerFiles.Remove(file);
}

// A negative written size is not recorded.
void UpdateManager::NoteTransferEnd(ProductModel& model)
{
    const int64_t written = model.mDownloader->mWrittenSize.load();
    if (written >= 0)
        mInstallerFiles.NoteWritten(model.mInstaller.GetFile(), static_cast<uint64_t>(written));
}

// Only a regular file of exactly 0 bytes is deleted.
void UpdateManager::DropEmptyFile(ProductModel& model)
{
    const boost::filesystem::path file = model.mInstaller.GetFile();
    if (!HasUsableFile(model) || !Platform::RegularFileIdentity(file) ||
        Check::ComputeSize(file) != 0)
        return;
    Log(eLogInfo, " Deleting ", file, ": the download ended before its first byte");
    mInstallerFiles.Remove(file);
}

// Returns false, leaving the status as it was, when the size does not fit the job's signed 64-bit
// field or no installer file can be claimed.
bool UpdateManager::StartDownload(ProductModel& model)
{
    // The worker appends to the file: it must be the updater's own, created
    // here when it does not exist yet.
    if (model.mDescription.mSize > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    {
        Log(eLogError, " Refusing to download ", model.mDescription.mPermalink,
            ": announced size out of range");
        return false;
    }
    // A patch download takes the place of the full one when StartPatchDownload starts one.
    if (StartPatchDownload(model))
        return true;
    int64_t resumeFrom = model.mInstaller.GetStartingPosition();
    std::optional<Platform::FileIdentity> identity =
        mInstallerFiles.Claim(ReleaseOf(model.mDescription, model.mInstaller.GetFile()));
    // When the claim fails, a name that differs from the current one is chosen and claimed; a
    // second failure gives up.
    if (!identity)
    {
        // The name is the user's now (their file replaced ours, or wrote to
        // it): the download takes another one.
        const boost::filesystem::path other = ChooseInstallerFile(model.mDescription, true);
        if (other.empty() || other == model.mInstaller.GetFile())
            return false;
        Log(eLogInfo, " Downloading into ", other, " instead of ", model.mInstaller.GetFile());
        model.mInstaller.SetURLAndFile(model.mInstaller.GetDownloadURL(), other);
        identity = mInstallerFiles.Claim(ReleaseOf(model.mDescription, other));
        if (!identity)
            return false;
        // Resumes from whatever already lies in the other file.
        resumeFrom = Check::ComputeSize(other);
    }
    DownloaderBackgrounder::Data job;
    job.mUrl = model.mInstaller.GetDownloadURL();
    job.mDestination = model.mInstaller.GetFile();
    job.mExpectedChecksum = model.mDescription.mChecksum;
    job.mExpectedSha256 = model.mDescription.mSha256;
    job.mExpectedSize = static_cast<int64_t>(model.mDescription.mSize);
    job.mResumeFrom = resumeFrom;
    job.mNetwork = mNetwork;
    job.mIdentity = identity;
    // The worker calls the wake-up when the job ends, so the next tick sees it.
    job.mOnEnd = mWakeUp;
    model.mDownloader->StartDownload(job);
    model.mInstaller.SetStatus(DownloadInProgress);
    return true;
}

// Starts every download that can start and moves every available installer to InstallerStart,
// which the next tick hands to the install thread.
void UpdateManager::LaunchDownload()
{
    for (auto& entry : mProducts)
    {
        ProductModel& model = entry.second;
        const UpdateStatus status = model.mInstaller.GetStatus();
        if ((status == UpdateNeeded || status == DownloadPaused) && model.mDownloader &&
            HasUsableFile(model))
            StartDownload(model);
        else if (status == InstallerAvailable)
            model.mInstaller.SetStatus(InstallerStart);
    }
}

// The status is recomputed first. force cancels any download, deleting its file, and then starts
// one whatever the status.
bool UpdateManager::LaunchDownload(const std::string& sku, bool force)
{
    ProductModel* model = Find(sku);
    if (model == nullptr)
    {
        Log(eLogError, "Could not find product info for ", sku, " while launching download");
        return false;
    }
    model->mInstaller.ComputeStatus(model->mDescription.mLocalVersion,
                                    model->mDescription.mVersion);
    if (force)
        CancelDownload(sku);

    const UpdateStatus status = model->mInstaller.GetStatus();
    const bool allowed = force || status == UpdateNeeded || status == DownloadPaused;
    if (allowed && HasUsableFile(*model) && model->mDownloader)
    {
        Log(eLogInfo, " Launch download for ", model->mDescription.mName, " (", sku, ")");
        // StartDownload logs why it refused.
        return StartDownload(*model);
    }
    Log(eLogWarning, " Attempt to launch download for ", model->mDescription.mName, " (", sku,
        ") but status is ", ToString(status));
    return false;
}

bool UpdateManager::CancelDownload(const std::string& sku)
{
    // Waits until the worker has stopped before the file is removed.
    if (!StopDownload(sku, true))
        return false;
    // Not null: StopDownload returned true, so the product was found.
    ProductModel& model = *Find(sku);
    try
    {
        // A product without a usable installer file has nothing on disk; its
        // empty path must not turn into a relative ".confirm" here.
        if (HasUsableFile(model) && !mInstallerFiles.Remove(model.mInstaller.GetFile()))
            return false;
        model.mInstaller.ComputeStatus(model.mDescription.mLocalVersion,
                                       model.mDescription.mVersion);
    }
    catch (const boost::filesystem::filesystem_error&)
    {
        return false;
    }
    return true;
}

// Returns true for a known product even when it has no download worker.
bool UpdateManager::StopDownload(const std::string& sku, bool wait)
{
    ProductModel* model = Find(sku);
    if (model == nullptr)
    {
        Log(eLogError, "Could not find product info for ", sku, " while stopping download");
        return false;
    }
    Log(eLogInfo, "Stop download for ", model->mDescription.mName, " (", sku, ")");
    if (model->mDownloader)
        model->mDownloader->StopDownload(wait);
    return true;
}

bool UpdateManager::IsDownloading(const std::string& sku)
{
    const ProductModel* model = Find(sku);
    return model != nullptr && model->mDownloader &&
           model->mDownloader->mTransferState.load() == DownloaderBackgrounder::TransferRunning;
}

// Only an available installer can be launched; the tick then hands it to the install thread.
bool UpdateManager::LaunchInstall(const std::string& sku, bool silent)
{
    ProductModel* model = Find(sku);
    if (model == nullptr)
    {
        Log(eLogWarning, "Could not find product info for ", sku, " while launching install");
        return false;
    }
    const std::string& name = model->mDescription.mName;
    if (model->mInstaller.GetStatus() != InstallerAvailable)
    {
        Log(eLogWarning, "Attempt to launch installer for ", name, " (", sku,
            ") but installer is not available.");
        return false;
    }
    Log(eLogInfo, "Launch download for ", name, " (", sku, ")");
    model->mInstaller.SetSilent(silent);
    model->mInstaller.SetStatus(InstallerStart);
    return true;
}

// --- Differential updates ----------------------------------------------------

boost::filesystem::path UpdateManager::PatchedPackageFile(const ProductModel& model) const
{
    // One package per SKU in the cache folder: "<sku>.patched.deb".
    return mContext.mDirectories.mCache / (model.mDescription.mSku + ".patched.deb");
}

// Returns true only when a patch download was started. The first call for a release decides
// whether a patch is tried at all; a later call resumes a patch download left paused.
bool UpdateManager::StartPatchDownload(ProductModel& model)
{
    using Phase = ProductModel::DeltaAttempt::Phase;
    ProductModel::DeltaAttempt& attempt = model.mDelta;
    const ProductDescription& description = model.mDescription;
    if (attempt.mPhase == Phase::NotTried)
    {
        // One try per release: whatever happens next, a later start takes
        // the full installer unless this one is under way.
        attempt.mPhase = Phase::Over;
        if (mContext.mDirectories.mCache.empty() || description.mDeltaOffer.mDeltas.empty() ||
            !Delta::SeedStore::IsValidSku(description.mSku))
            return false;
        const Delta::SeedStore seeds(mContext.mDirectories.mCache);
        const std::optional<Delta::DeltaEntry> entry =
            description.mDeltaOffer.Choose(seeds.Recorded(description.mSku), description.mSize);
        if (!entry)
        {
            Log(eLogInfo, "No patch of ", description.mSku,
                " starts from a kept seed: downloading the full installer");
            return false;
        }
        attempt.mEntry = *entry;
        // The patch file is named by SKU and the patch's SHA-256, so a resumed download continues
        // the same patch.
        attempt.mPatchFile =
            mContext.mDirectories.mCache / (description.mSku + "-" + entry->mSha256 + ".patch");
        attempt.mPhase = Phase::Patch;
        Log(eLogInfo, "Downloading the ", entry->mMethod, " patch ", entry->mUrl, " (",
            entry->mSize, " bytes) instead of the full installer (", description.mSize, " bytes)");
    }
    if (attempt.mPhase != Phase::Patch)
        return false;
    // What an interrupted download of this very patch left is resumed.
    boost::system::error_code error;
    // symlink_status does not follow links: anything but a regular file is removed and the patch
    // starts from byte 0.
    const bool regular = boost::filesystem::symlink_status(attempt.mPatchFile, error).type() ==
                         boost::filesystem::regular_file;
    const int64_t kept = regular ? Check::ComputeSize(attempt.mPatchFile) : 0;
    if (!regular)
        boost::filesystem::remove(attempt.mPatchFile, error);
    DownloaderBackgrounder::Data job;
    job.mUrl = attempt.mEntry.mUrl;
    job.mDestination = attempt.mPatchFile;
    job.mExpectedSha256 = attempt.mEntry.mSha256;
    job.mExpectedSize = static_cast<int64_t>(attempt.mEntry.mSize);
    // With an expected size of 5000, 2000 kept bytes resume at 2000, while 0 or 5000 and more
    // restart at 0.
    job.mResumeFrom = kept > 0 && kept < job.mExpectedSize ? kept : 0;
    job.mNetwork = mNetwork;
    job.mOnEnd = mWakeUp;
    model.mDownloader->StartDownload(job);
    model.mInstaller.SetStatus(DownloadInProgress);
    return true;
}

// The patch phase stays Patch on a stop, so the next start resumes the patch; a failed patch
// download falls back to the full installer.
void UpdateManager::ProcessPatchDownload(const std::string& sku, ProductModel& model)
{
    DownloaderBackgrounder& downloader = *model.mDownloader;
    switch (downloader.mTransferState.load())
    {
    case DownloaderBackgrounder::TransferRunning:
        // The patch is the download the window shows.
        EventSource<DownloadProgressEvent>::Notify(
            DownloadProgressEvent{sku, downloader.mTransferProgress.load(), false});
        break;
    case DownloaderBackgrounder::TransferStopped:
        model.mInstaller.SetStatus(DownloadPaused);
        break;
    case DownloaderBackgrounder::TransferComplete:
        StartPatchBuild(model);
        break;
    case DownloaderBackgrounder::TransferFailed:
        FallBackToFullDownload(model, "the patch could not be downloaded");
        break;
    default:
        break;
    }
}

// The task works on copies of everything it needs, never on the model. It deletes the patch file
// whether or not the build succeeded and yields an empty string on success, a reason otherwise.
void UpdateManager::StartPatchBuild(ProductModel& model)
{
    // Applying a patch to a large package takes seconds of CPU: the window's
    // thread only polls for its end.
    ProductModel::DeltaAttempt& attempt = model.mDelta;
    const ProductDescription& description = model.mDescription;
    attempt.mBuild =
        std::async(
            std::launch::async,
            [seeds = Delta::SeedStore(mContext.mDirectories.mCache), sku = description.mSku,
             offer = description.mDeltaOffer, entry = attempt.mEntry, patch = attempt.mPatchFile,
             package = PatchedPackageFile(model)]
            {
                std::string reason;
                const bool built =
                    Delta::PatchedPackage::Build(seeds, sku, offer, entry, patch, package, reason);
                boost::system::error_code ignored;
                boost::filesystem::remove(patch, ignored);
                return built ? std::string()
                             : (reason.empty() ? std::string("the patch did not apply") : reason);
            })
            .share();
    attempt.mPhase = ProductModel::DeltaAttempt::Phase::Building;
}

void UpdateManager::ProcessPatchBuild(const std::string& sku, ProductModel& model)
{
    ProductModel::DeltaAttempt& attempt = model.mDelta;
    // A non-blocking poll: the tick returns until the build has finished.
    if (attempt.mBuild.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return;
    std::string reason = attempt.mBuild.get();
    // The finished future is reset once its result is read.
    attempt.mBuild = std::shared_future<std::string>();
    if (reason.empty() && UsePatchedPackage(model, reason))
    {
        EventSource<DownloadProgressEvent>::Notify(DownloadProgressEvent{sku, 100.0, true});
        return;
    }
    FallBackToFullDownload(model, reason);
}

// Makes the built package the installer, confirmed against the offer's payload SHA-256, and
// remembers the full installer's path. On failure the installer is left pointing at the package,
// which FallBackToFullDownload's DropPatchedPackage restores.
bool UpdateManager::UsePatchedPackage(ProductModel& model, std::string& reason)
{
    ProductModel::DeltaAttempt& attempt = model.mDelta;
    const ProductDescription& description = model.mDescription;
    const boost::filesystem::path package = PatchedPackageFile(model);
    Installer& installer = model.mInstaller;
    attempt.mFullInstaller = installer.GetFile();
    installer.SetURLAndFile(description.mPermalink, package);
    installer.SetExpectedSha256(description.mDeltaOffer.mPayloadSha256);
    installer.SetPatchedPackage(true);
    try
    {
        installer.ConfirmDownload(std::string(), description.mDeltaOffer.mPayloadSha256);
    }
    catch (const std::exception& error)
    {
        reason = std::string("the built package cannot be confirmed: ") + error.what();
        return false;
    }
    attempt.mPhase = ProductModel::DeltaAttempt::Phase::Package;
    installer.SetStatus(InstallerAvailable);
    Log(eLogInfo, "The patch built ", package, ", the release's package, verified");
    return true;
}

// Only for a patched package: deletes it and its confirm file and points the installer back at the
// full installer's URL, file and SHA-256.
void UpdateManager::DropPatchedPackage(ProductModel& model)
{
    Installer& installer = model.mInstaller;
    if (!installer.IsPatchedPackage())
        return;
    boost::system::error_code ignored;
    boost::filesystem::remove(installer.GetConfirmFile(), ignored);
    boost::filesystem::remove(installer.GetFile(), ignored);
    installer.SetPatchedPackage(false);
    installer.SetURLAndFile(model.mDescription.mPermalink, model.mDelta.mFullInstaller);
    installer.SetExpectedSha256(model.mDescription.mSha256);
}

// Ends the differential attempt for this release and goes on with the full installer: it restarts
// the download when it is needed, or starts the install when the full installer is already
// available and was asked for.
void UpdateManager::FallBackToFullDownload(ProductModel& model, const std::string& reason)
{
    ProductModel::DeltaAttempt& attempt = model.mDelta;
    const ProductDescription& description = model.mDescription;
    Log(eLogWarning, "Patch of ", description.mSku, " not used (", reason,
        "): downloading the full installer");
    // The worker may still be ending the patch's job (its state is told
    // before the job has returned): the full download must not be taken
    // for it.
    if (model.mDownloader)
        model.mDownloader->StopDownload(true);
    boost::system::error_code ignored;
    // The patch may be gone already: the build task deletes it.
    if (!attempt.mPatchFile.empty())
        boost::filesystem::remove(attempt.mPatchFile, ignored);
    Installer& installer = model.mInstaller;
    DropPatchedPackage(model);
    attempt.mPhase = ProductModel::DeltaAttempt::Phase::Over;
    // Not a download under way any more: what lies on disk decides.
    installer.SetStatus(UpdateNeeded);
    // The status computed from disk picks the next step: a download to start or resume, or an
    // install.
    installer.ComputeStatus(description.mLocalVersion, description.mVersion);
    const UpdateStatus status = installer.GetStatus();
    if ((status == UpdateNeeded || status == DownloadPaused) && HasUsableFile(model) &&
        model.mDownloader)
        StartDownload(model);
    else if (status == InstallerAvailable && attempt.mInstallWhenAvailable)
    {
        attempt.mInstallWhenAvailable = false;
        installer.SetStatus(InstallerStart);
    }
}

} // namespace UpdateManager
} // namespace Korvane
