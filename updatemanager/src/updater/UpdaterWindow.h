#pragma once

#include "UpdateManager.h"
#include "UpdateManagerEvent.h"
#include "basictools/eventsystem.h"
#include "updater/UpdaterPanel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <string>

namespace Korvane
{
namespace Updater
{

// The program's one window and its main loop: owns the update manager for one
// product, starts the download when it opens, advances the manager every
// 50 ms (and at once when a download or an install ends), follows the
// product's status changes on its panel, launches the silent install and
// decides when the application quits and whether the product is relaunched
// afterwards.
// Everything runs on the toolkit's message thread.
class UpdaterWindow : public juce::DocumentWindow,
                      public UpdateManager::IEventListener<UpdateManager::ProductChangedEvent>,
                      public juce::Timer,
                      private juce::AsyncUpdater
{
  public:
    // `directories`: the user's folders, read from the environment once at
    // start-up; `display`: the X display the environment names (DISPLAY),
    // empty when none.
    UpdaterWindow(const std::string& sku, const Platform::UserDirectories& directories,
                  std::string display);
    ~UpdaterWindow() override;

    // First information cycle and download (resuming the updater's own
    // partial installer of the same release, even from an earlier run; a
    // complete one from an earlier run is downloaded again), then shows the
    // window and starts the timer. Ends the process with status 1, without
    // showing or downloading anything, when the product is unknown to the
    // server, the server cannot be reached, the answer is unusable or
    // refused, the product does not support this system, is up to date, there
    // is no display to show the window on, or its download cannot start; one
    // line on standard error, "updater: " and the reason, says which.
    virtual void Init();
    // Stops the timer and stops listening to the manager.
    virtual void Terminate();

    void closeButtonPressed() override;
    void notify(const UpdateManager::ProductChangedEvent& event) override;
    void timerCallback() override;

    // The panel's "Launch Installer": opens the installer for the user; ignored
    // while an install is already under way.
    void LaunchManualInstall();

    // Set once the product's install has completed; read by the application
    // when it shuts down.
    bool ShouldRelaunch() const { return mShouldRelaunch; }

  private:
    // A tick out of turn, asked for by the manager's workers.
    void handleAsyncUpdate() override;
    UpdateManager::EventSource<UpdateManager::ProductChangedEvent>& ProductChanges();
    double DownloadFraction() const;
    void ShowInstallFailedOrQuit();
    // Ends the process before the window shows: status 1 and the reason.
    [[noreturn]] void StopAtStart(const std::string& reason);
    // "Update failed." on the panel, its reason once on standard error, and
    // the window closes.
    void FailUpdate(const std::string& reason);
    // Whether the window can be shown: a display is named and the toolkit
    // found a screen on it.
    bool HasDisplay() const;

    UpdaterPanel mPanel;
    UpdateManager::UpdateManager mUpdateManager;
    bool mCloseRequested = false;
    std::string mProductSku;
    bool mShouldRelaunch = false;
    bool mInstallLaunched = false;
    int32_t mPausedRetries = 0;
    bool mFailureReported = false;
    std::string mDisplay;

    JUCE_DECLARE_NON_COPYABLE(UpdaterWindow)
};

} // namespace Updater
} // namespace Korvane
