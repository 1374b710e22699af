#pragma once

#include "ProductDescription.h"
#include "resources/Downloader.h"
#include "resources/Installer.h"

#include <boost/filesystem/path.hpp>

#include <future>
#include <memory>
#include <string>

namespace Korvane
{
namespace UpdateManager
{

// One entry of the update manager's product table: what is known about the
// product, its installer state and its download worker.
//
// Copies share the download worker (the pointer is copied, not the worker);
// the worker and its thread end with the last model that holds it. Used on
// the GUI thread only.
class ProductModel
{
  public:
    // Empty description, default installer (status Error), no worker.
    ProductModel();
    // Copies the description and starts a new download worker, named after
    // the product, whose thread runs at once.
    explicit ProductModel(const ProductDescription& description);
    ProductModel(const ProductModel& other);
    ProductModel& operator=(const ProductModel& other);
    ~ProductModel();

    ProductDescription mDescription;
    Installer mInstaller;
    std::shared_ptr<DownloaderBackgrounder> mDownloader;

    // The release by patch instead of the full installer, tried at most once
    // per release: any failure means the full download, in the same run.
    struct DeltaAttempt
    {
        enum class Phase
        {
            NotTried,
            Patch,    // the patch is downloading (or paused)
            Building, // the package is being built from the patch, off the window's thread
            Package,  // the package it built is the installer
            Over,     // used or given up: the full installer from now on
        };
        Phase mPhase = Phase::NotTried;
        Delta::DeltaEntry mEntry;
        boost::filesystem::path mPatchFile;
        // The build under way (phase Building): empty when the package was
        // built, else why not.
        std::shared_future<std::string> mBuild;
        // The full installer's file, the installer's file again on fallback.
        boost::filesystem::path mFullInstaller;
        // The package's install failed: install the full installer as soon
        // as it is there (the window asked for the install once already).
        bool mInstallWhenAvailable = false;
    };
    DeltaAttempt mDelta;
};

} // namespace UpdateManager
} // namespace Korvane
