#include "updater/UpdaterWindow.h"

#include "DefaultReleaseTrust.h"
#include "DefaultResourceServer.h"
#include "DefaultUpdateManagerContext.h"
#include "StopReasons.h"
#include "http/NetworkSettings.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

namespace Korvane
{
namespace Updater
{

using UpdateManager::UpdateStatus;

namespace
{
const char kTitle[] = "Auto Update";
const int kPanelWidth = 300;
const int kPanelHeight = 100;
const int kTickMilliseconds = 50;
// The sixth pause in a row ends the run: five resumes are tried.
const int32_t kMaxResumes = 4;
const auto kPauseAfterResume = std::chrono::milliseconds(200);

const char kDownloadingMessage[] = "Downloading latest version...";
const char kInstallingMessage[] = "Install in progress...";
const char kUpdateFailedMessage[] = "Update failed.";
const char kInstallFailedMessage[] = "Install failed.";
const char kNotHandledMessage[] = "Update status not handled: ";

bool EndsTheRunAtStart(UpdateStatus status)
{
    // Up to date: nothing to download, and nothing of an earlier run's to delete.
    return status == UpdateStatus::Unknown || status == UpdateStatus::OsNotSupported ||
           status == UpdateStatus::Error || status == UpdateStatus::UpToDate;
}

void WriteReason(const std::string& reason)
{
    std::cout.flush();
    std::cerr << "updater: " << reason << std::endl;
}
} // namespace

UpdaterWindow::UpdaterWindow(const std::string& sku, const Platform::UserDirectories& directories,
                             std::string display)
    : juce::DocumentWindow(kTitle, juce::Colours::lightgrey, juce::DocumentWindow::closeButton,
                           true),
      mPanel(
          "main", [this]() { LaunchManualInstall(); }, [this]() { closeButtonPressed(); }),
      mUpdateManager(std::string(), UpdateManager::DefaultResourceServer(),
                     UpdateManager::DefaultUpdateManagerContext(directories)),
      mProductSku(sku), mDisplay(std::move(display))
{
    mUpdateManager.SetNetworkSettings(UpdateManager::NetworkSettings::FromEnvironment());
}

UpdaterWindow::~UpdaterWindow()
{
    stopTimer();
    ProductChanges().RemoveListener(this);
    // The panel is a member, not owned content: detach it before it goes.
    clearContentComponent();
}

void UpdaterWindow::Init()
{
    mPanel.setBounds(0, 0, kPanelWidth, kPanelHeight);
    mPausedRetries = 0;

    mUpdateManager.SetReleaseTrust(
        UpdateManager::DefaultReleaseTrust(mUpdateManager.Directories().mState));
    mUpdateManager.SetAdditionalProducts({mProductSku});
    // A download or an install that ends is taken up at once, not at the
    // next tick: the install starts, and the product is relaunched, up to
    // one tick sooner. The workers only post a message to this thread.
    mUpdateManager.SetWakeUp([this] { triggerAsyncUpdate(); });
    mUpdateManager.Update(mProductSku);
    ProductChanges().AddListener(this);

    UpdateStatus status = UpdateStatus::Unknown;
    try
    {
        status = mUpdateManager.GetProduct(mProductSku).mInstaller.GetStatus();
    }
    catch (const std::out_of_range&)
    {
        StopAtStart(mUpdateManager.ExplainStop(mProductSku));
    }
    if (EndsTheRunAtStart(status) ||
        mUpdateManager.GetProduct(mProductSku).mInstaller.GetFile().empty())
        StopAtStart(mUpdateManager.ExplainStop(mProductSku));
    // Found before a byte is downloaded or a file of an earlier run deleted.
    if (!HasDisplay())
        StopAtStart(UpdateManager::StopReasons::NoDisplay(mProductSku, mDisplay));

    // A partial installer on disk is the updater's own of this very
    // release (the manager chose the file so): it resumes. In any other
    // state the download starts from nothing, as it always has (an
    // installer that claims to be complete may be one that an earlier run
    // could not install).
    const bool restart =
        status != UpdateStatus::UpdateNeeded && status != UpdateStatus::DownloadPaused;
    if (!mUpdateManager.LaunchDownload(mProductSku, restart))
    {
        const std::string reason = mUpdateManager.ExplainStop(mProductSku);
        StopAtStart(reason.empty() ? "the download of " + mProductSku +
                                         " cannot start (its installer file cannot be made in " +
                                         mUpdateManager.Directories().mDownloads.string() + ")"
                                   : reason);
    }

    mPanel.SetMessage(kDownloadingMessage);

    // First of all: on X11 a window cannot change this once it exists, so the
    // toolkit destroys and re-creates it; a window already shown (as the
    // change of title bar below shows it) would vanish and come back under
    // another id before the user's eyes.
    setAlwaysOnTop(true);
    setUsingNativeTitleBar(true);
    centreWithSize(mPanel.getWidth(), mPanel.getHeight());
    setVisible(true);
    setContentNonOwned(&mPanel, true);
    toFront(true);
    startTimer(kTickMilliseconds);
}

void UpdaterWindow::StopAtStart(const std::string& reason)
{
    WriteReason(reason.empty() ? "nothing to update for " + mProductSku : reason);
    std::exit(1);
}

void UpdaterWindow::FailUpdate(const std::string& reason)
{
    mPanel.SetProgress(0.0);
    mPanel.SetMessage(kUpdateFailedMessage);
    mCloseRequested = true;
    if (mFailureReported)
        return;
    mFailureReported = true;
    WriteReason(reason.empty() ? "the update of " + mProductSku + " failed" : reason);
}

bool UpdaterWindow::HasDisplay() const
{
    // Without DISPLAY the toolkit would try ":0", which may be another
    // session's (or nobody's) screen. Without a screen it knows none, and
    // placing a window on none would crash.
    return !mDisplay.empty() &&
           juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

void UpdaterWindow::Terminate()
{
    stopTimer();
    ProductChanges().RemoveListener(this);
}

void UpdaterWindow::closeButtonPressed()
{
    juce::JUCEApplicationBase::quit();
}

UpdateManager::EventSource<UpdateManager::ProductChangedEvent>& UpdaterWindow::ProductChanges()
{
    return mUpdateManager;
}

double UpdaterWindow::DownloadFraction() const
{
    const UpdateManager::ProductModel& product = mUpdateManager.Product(0);
    if (!product.mDownloader)
        return 0.0;
    return product.mDownloader->mTransferProgress.load();
}

void UpdaterWindow::ShowInstallFailedOrQuit()
{
    if (mInstallLaunched)
    {
        mPanel.SetMessage(kInstallFailedMessage);
        mPanel.ShowManualInstall(true);
    }
    else
    {
        FailUpdate(mUpdateManager.ExplainDownloadFailure(mProductSku));
    }
}

void UpdaterWindow::timerCallback()
{
    mUpdateManager.ProcessState();
    mUpdateManager.ProcessCompletedInstallers();

    const UpdateManager::ProductModel& product = mUpdateManager.Product(0);
    switch (product.mInstaller.GetStatus())
    {
    case UpdateStatus::DownloadInProgress:
        mPanel.SetProgress(DownloadFraction());
        break;
    case UpdateStatus::DownloadFailed:
    case UpdateStatus::Error:
        if (mInstallLaunched)
        {
            mPanel.SetMessage(kInstallFailedMessage);
            mPanel.ShowManualInstall(true);
        }
        else
            FailUpdate(mUpdateManager.ExplainDownloadFailure(mProductSku));
        break;
    case UpdateStatus::InstallInProgress:
    {
        const double progress = product.mInstaller.GetProgress();
        if (progress >= 0.0)
            mPanel.SetProgress(progress);
        break;
    }
    default:
        break;
    }

    if (mCloseRequested)
        closeButtonPressed();
}

void UpdaterWindow::handleAsyncUpdate()
{
    // Before Init and after Terminate the main loop is not running.
    if (isTimerRunning())
        timerCallback();
}

void UpdaterWindow::notify(const UpdateManager::ProductChangedEvent&)
{
    // This window has one product: whatever the event names, show that one.
    const UpdateManager::ProductModel& product = mUpdateManager.Product(0);
    const UpdateStatus status = product.mInstaller.GetStatus();
    switch (status)
    {
    case UpdateStatus::UpdateNeeded:
    case UpdateStatus::DownloadInProgress:
        mPausedRetries = 0;
        mPanel.SetMessage(kDownloadingMessage);
        mPanel.SetProgress(DownloadFraction());
        break;
    case UpdateStatus::DownloadPaused:
    {
        const int32_t pauses = mPausedRetries++;
        if (pauses > kMaxResumes)
            FailUpdate(mUpdateManager.ExplainCuts(mProductSku, pauses + 1));
        else
        {
            mUpdateManager.LaunchDownload(mProductSku, false);
            // Gives a server that just dropped the connection a moment.
            std::this_thread::sleep_for(kPauseAfterResume);
        }
        break;
    }
    case UpdateStatus::DownloadFailed:
    case UpdateStatus::Error:
        mPanel.SetProgress(0.0);
        ShowInstallFailedOrQuit();
        break;
    case UpdateStatus::InstallerAvailable:
        if (!mInstallLaunched)
        {
            mInstallLaunched = true;
            mUpdateManager.LaunchInstall(mProductSku, true);
            mPanel.SetMessage(kInstallingMessage);
            mPanel.SetProgress(-1.0);
        }
        break;
    case UpdateStatus::InstallInProgress:
    {
        mPanel.SetMessage(kInstallingMessage);
        const double progress = product.mInstaller.GetProgress();
        if (progress >= 0.0)
            mPanel.SetProgress(progress);
        break;
    }
    case UpdateStatus::InstallComplete:
        mUpdateManager.CancelDownload(mProductSku);
        mShouldRelaunch = true;
        mCloseRequested = true;
        closeButtonPressed();
        break;
    default:
        // One line each, so that it never runs into the log lines.
        std::cout << kNotHandledMessage << static_cast<int>(status) << std::endl;
        break;
    }
}

void UpdaterWindow::LaunchManualInstall()
{
    // A second press while the installer is open must not re-read the product:
    // that would take the installer back from the install thread and queue it
    // a second time.
    const UpdateStatus status = mUpdateManager.Product(0).mInstaller.GetStatus();
    if (status == UpdateStatus::InstallerStart || status == UpdateStatus::InstallInProgress)
        return;

    mUpdateManager.Update(mProductSku);
    if (mUpdateManager.LaunchInstall(mProductSku, false))
        setAlwaysOnTop(false);
}

} // namespace Updater
} // namespace Korvane
