#pragma once

#include "ProductDescription.h"
#include "ProductModel.h"
#include "UpdateManagerContext.h"
#include "UpdateManagerEvent.h"
#include "UpdateStatus.h"
#include "basictools/eventsystem.h"
#include "files/InstallerFiles.h"
#include "http/NetworkSettings.h"
#include "platform/UserDirectories.h"
#include "resources/ReleaseTrust.h"
#include "scanner/Scanner.h"

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace Korvane
{
namespace UpdateManager
{

class HttpResourceClient;

// The engine's central object: owns the product table (one ProductModel per
// SKU), gathers the installed versions (scanner) and the latest descriptions
// (resource server), computes each product's status, and moves the products
// through their statuses on every tick.
//
// Every operation runs on the GUI thread, including the synchronous resource
// queries; listeners are called on that thread and may call the control
// operations back. Download workers and the install thread never touch the
// table: they publish their state in their own objects, read here.
class UpdateManager : public EventSource<ProductListChangedEvent>,
                      public EventSource<ProductChangedEvent>,
                      public EventSource<DownloadProgressEvent>
{
  public:
    using ProductTable = std::map<std::string, ProductModel>;
    using Descriptions = std::map<std::string, ProductDescription>;
    using LocalVersions = std::map<std::string, std::string>;

    // `definitionFile`: scanner definition (may be empty); `server`: resource
    // server host[:port], put in front of every resource path; `context`: the
    // collaborators (see UpdateManagerContext), every one of them set.
    UpdateManager(const std::string& definitionFile, const std::string& server,
                  UpdateManagerContext context);
    // The default collaborators (DefaultUpdateManagerContext) with
    // `directories`: the user's Downloads folder (installers) and the
    // updater's state folder (the record of the files it created there).
    UpdateManager(const std::string& definitionFile, const std::string& server,
                  const Platform::UserDirectories& directories);
    // The default collaborators with the folders this process's environment
    // names (Platform::UserDirectories::FromEnvironment).
    UpdateManager(const std::string& definitionFile, const std::string& server);
    // Ends the install thread (after it has run every installer handed to it,
    // so this can block for the length of an install), then the download
    // workers with the table.
    ~UpdateManager() override;

    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    // --- Information cycle ---------------------------------------------------

    // Same as Update().
    void Create();
    // One product with a given installed version; the scanner is not asked.
    void Create(const std::string& sku, const std::string& localVersion);
    // Full cycle: scanned products plus the additional ones; products no
    // longer wanted leave the table.
    void Update();
    // One product; nothing leaves the table.
    void Update(const std::string& sku);
    // Merges descriptions into the table; fires ProductChangedEvent for each
    // new product and ProductListChangedEvent once at the end.
    void Update(Descriptions descriptions);

    // SKUs asked for even when the scanner does not find them installed.
    void SetAdditionalProducts(const std::set<std::string>& products);
    // Offline: no server request; products end in Unknown.
    void SetOnlineMode(bool online);
    // What releases are verified by (by default nothing: unsigned mode). In
    // signed mode a release that fails its checks is refused: its product is
    // described as if the server had not answered, and GetRefusal says why.
    // The answers' expiry is judged by the context's clock.
    void SetReleaseTrust(std::shared_ptr<const ReleaseTrust> trust);
    // Why the last answer for `sku` was refused; empty when it was not.
    std::string GetRefusal(const std::string& sku) const;
    // Why the product cannot be updated now, in one clause for the user (see
    // StopReasons): the failed query, the refused release, or what its
    // status says (up to date, another system, an unusable answer). Empty
    // when its status starts a download.
    std::string ExplainStop(const std::string& sku) const;
    // Why the product's last download failed (its worker reported
    // TransferFailed); empty when none failed.
    std::string ExplainDownloadFailure(const std::string& sku) const;
    // Why its download is given up after `cuts` cuts in a row.
    std::string ExplainCuts(const std::string& sku, int cuts) const;
    // Proxies and CAs for the resource queries and for downloads started
    // from now on.
    void SetNetworkSettings(NetworkSettings network);
    // Called from a worker thread each time a download started from now on
    // ends (whatever its outcome) and each time an install ends, so that
    // the owner can process the state at once rather than at its next
    // tick. It must be safe to call from any thread and must not block.
    void SetWakeUp(std::function<void()> wakeUp);

    // Descriptions for every SKU of `localVersions`; a SKU the server did not
    // describe gets a record with only its SKU and installed version.
    Descriptions ProcessProductInfo(const LocalVersions& localVersions);
    // The table at debug level on "update_manager".
    void LogData() const;

    // The local installer file for a download URL: the URL's last segment in
    // the user's Downloads folder. An empty path when that segment cannot name
    // a file in that folder (empty, ".", "..", a NUL, or a "/" once decoded)
    // or the Downloads folder is unknown; such a product never gets a
    // download. The file actually used may carry a " (N)" suffix: see
    // InstallerFiles.
    boost::filesystem::path GetOutputFileFromUrl(const std::string& url) const;
    const Platform::UserDirectories& Directories() const { return mContext.mDirectories; }

    // Throws std::out_of_range for a SKU not in the table.
    const ProductModel& GetProduct(const std::string& sku) const;
    // The model at `position` in SKU order; throws std::out_of_range outside
    // 0 to Count() - 1.
    const ProductModel& Product(int position) const;
    uint64_t Count() const;
    const ProductTable& Products() const;

    // --- Tick ----------------------------------------------------------------

    // Turns what the download workers and the install thread report into
    // status changes; each change is logged and announced.
    void ProcessState();
    // Handles at most one installer that the install thread has finished.
    void ProcessCompletedInstallers();

    // --- Controls ------------------------------------------------------------

    // Starts every product that needs a download; requests the install of
    // every product whose installer is available. No log.
    void LaunchDownload();
    // Starts the product's download (`force`: after deleting what the updater
    // downloaded). A partial installer of the same release that the updater
    // made, even in an earlier run, is resumed. False when the product is
    // unknown, has no usable installer file, or (without `force`) its status
    // does not allow a download.
    bool LaunchDownload(const std::string& sku, bool force);
    // Stops the download (waiting for it) and deletes the installer file and
    // its confirm file when the updater made them (a file the user put under
    // that name stays). False when the product is unknown or a file could not
    // be deleted.
    bool CancelDownload(const std::string& sku);
    // Asks the worker to stop (`wait`: until a running transfer has ended).
    // The status changes on the next tick. False when the product is unknown.
    bool StopDownload(const std::string& sku, bool wait);
    bool IsDownloading(const std::string& sku);
    // Requests the install of an available installer; the next tick hands it
    // to the install thread.
    bool LaunchInstall(const std::string& sku, bool silent);

  private:
    ProductModel* Find(const std::string& sku);
    void MergeExisting(ProductModel& model, const ProductDescription& description);
    void AddNew(const ProductDescription& description);
    // The installer file for a description, chosen among the names in the
    // Downloads folder (see InstallerFiles::Choose).
    // `keepOtherNames`: see InstallerFiles::Choose; a product already in the
    // table keeps its other files until the next start.
    boost::filesystem::path ChooseInstallerFile(const ProductDescription& description,
                                                bool keepOtherNames);
    OwnedFile ReleaseOf(const ProductDescription& description, boost::filesystem::path file) const;
    bool StartDownload(ProductModel& model);
    // A failed transfer whose file has reached the release's size holds bytes
    // that are not the installer: resuming would only append to them.
    void DropUnusableFile(ProductModel& model);
    // A transfer that ended without writing a byte leaves no empty file.
    void DropEmptyFile(ProductModel& model);
    // Tells the record how much the ended transfer left in the file.
    void NoteTransferEnd(ProductModel& model);
    void ProcessDownload(const std::string& sku, ProductModel& model);
    bool HasUsableFile(const ProductModel& model) const;
    bool FetchAnswer(HttpResourceClient& client, const std::string& sku, const std::string& url,
                     boost::property_tree::ptree& tree);
    bool FetchSignedAnswer(HttpResourceClient& client, const std::string& sku,
                           const std::string& url, boost::property_tree::ptree& tree);
    bool Refuse(const std::string& sku, const std::string& reason);
    // Records why the query of `sku` at `url` gave nothing usable.
    void RecordQueryFailure(const std::string& sku, const std::string& url,
                            const HttpResourceClient& client);
    // Also reads the patches a signed answer's `resource` offers.
    void AttachSignedAnswer(ProductDescription& description,
                            const boost::property_tree::ptree& resource);
    // Differential updates: starts (or resumes) the download of the patch
    // from the kept seed when the release offers one worth it; false when
    // the full installer is to be downloaded instead.
    bool StartPatchDownload(ProductModel& model);
    void ProcessPatchDownload(const std::string& sku, ProductModel& model);
    // Builds the package from the downloaded patch on a thread of its own,
    // and takes its outcome once it is there.
    void StartPatchBuild(ProductModel& model);
    void ProcessPatchBuild(const std::string& sku, ProductModel& model);
    // Makes the package built from the patch the installer; false (with
    // `reason`) when anything is not right.
    bool UsePatchedPackage(ProductModel& model, std::string& reason);
    // Gives the patch up for the full installer, resumable and verified,
    // downloaded at once.
    void FallBackToFullDownload(ProductModel& model, const std::string& reason);
    // Removes the package built from a patch and makes the full installer's
    // file the installer again; nothing when the installer is no such package.
    void DropPatchedPackage(ProductModel& model);
    boost::filesystem::path PatchedPackageFile(const ProductModel& model) const;

    bool IsOsSupported(const ProductDescription& description) const;

    UpdateManagerContext mContext;
    Scanner mScanner;
    std::string mResourceServer;
    InstallerFiles mInstallerFiles;
    ProductTable mProducts;
    std::set<std::string> mAdditionalProducts;
    bool mOnlineMode;
    std::shared_ptr<const ReleaseTrust> mTrust;
    std::map<std::string, std::string> mRefusals;
    // Why the last query for a SKU gave no usable description, by SKU.
    std::map<std::string, std::string> mQueryFailures;
    // Why the last download of a SKU failed, by SKU.
    std::map<std::string, std::string> mDownloadFailures;
    NetworkSettings mNetwork;
    std::function<void()> mWakeUp;
    // The accepted signed answers (bytes, signature) of this cycle, by SKU.
    std::map<std::string, std::pair<std::string, std::string>> mSignedAnswers;
    // Installers handed to the install thread and not yet given back: the
    // thread holds their address, so their products must stay in the table.
    std::set<const Installer*> mInstallsInFlight;
};

} // namespace UpdateManager
} // namespace Korvane
