#pragma once

#include "ProductModel.h"
#include "platform/OsVersion.h"
#include "resources/HttpFailure.h"

#include <string>

namespace Korvane
{
namespace UpdateManager
{

// The words for what ends a run without an update: one clause each, naming
// what a user (or the product's maker) needs to act on. The application puts
// "updater: " in front and writes it to standard error.
class StopReasons
{
  public:
    // The query for `sku` at `url` failed in its transfer (`failure`).
    static std::string OfQuery(const std::string& sku, const std::string& url,
                               const HttpFailure& failure);
    // The answer for `sku` from `url` arrived but cannot be used: `problem`.
    static std::string UnusableAnswer(const std::string& sku, const std::string& url,
                                      const std::string& problem);
    // A release refused in signed mode (or over TLS): `reason`.
    static std::string Refused(const std::string& sku, const std::string& reason);
    // What the product's status at start says: up to date, another system,
    // no usable version or installer name. Empty for a status that starts
    // a download.
    static std::string OfStatus(const ProductModel& product, const Platform::OsVersion& system);
    // No display to show the window on: `display` (DISPLAY) is empty or
    // cannot be opened.
    static std::string NoDisplay(const std::string& sku, const std::string& display);

    // Why the download of `product` failed, read from its worker once it has
    // reported TransferFailed: the server's status, a refused or broken
    // transfer, the size, the MD5 or the SHA-256.
    static std::string OfDownload(const ProductModel& product);
    // Why the download of `product` was given up after `cuts` cuts in a row.
    static std::string OfCuts(const ProductModel& product, int cuts);
};

} // namespace UpdateManager
} // namespace Korvane
