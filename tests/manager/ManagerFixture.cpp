/*
 * Stands in for the manager's surroundings in tests: a loopback server answers resource and file
 * requests from a catalogue, a recorder keeps every event, and the fixture builds the manager,
 * drives it and tears it down. Serve and ServeFile fill the catalogue under mCatalogueMutex, and
 * Answer reads it under the same lock on the server's thread. TickUntil runs the ticks on a timer
 * thread while the test thread waits on a condition variable, so the manager is used by one thread
 * at a time. Teardown goes in a fixed order: release any stalled transfer, detach the recorder,
 * destroy the manager, and only then release the log, so the manager's shutdown lines are
 * captured.
 */
#include "ManagerFixture.h"

#include "basictools/logger/CLog.h"
#include "support/PlatformStandIns.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <condition_variable>
#include <iostream>
#include <sstream>
#include <thread>

namespace Korvane
{
namespace Testing
{

using namespace Korvane::UpdateManager;

namespace
{
// Answer parses resource paths as this prefix, then the sku, then "/mac/latest" (or
// "/mac/latest.minisig"), the same shape that ResourcePath builds.
const std::string kResourcePrefix = "/api/resources/soft/";
const std::string kFilePrefix = "/files/";
} // namespace

// --- EventRecorder -----------------------------------------------------------

void EventRecorder::Attach(UpdateManager::UpdateManager& manager)
{
    // Detach removes the same three registrations, and the fixture calls it before resetting the
    // manager.
    manager.EventSource<ProductChangedEvent>::AddListener(this);
    manager.EventSource<ProductListChangedEvent>::AddListener(this);
    manager.EventSource<DownloadProgressEvent>::AddListener(this);
}

void EventRecorder::Detach(UpdateManager::UpdateManager& manager)
{
    manager.EventSource<ProductChangedEvent>::RemoveListener(this);
    manager.EventSource<ProductListChangedEvent>::RemoveListener(this);
    manager.EventSource<DownloadProgressEvent>::RemoveListener(this);
}

void EventRecorder::Clear()
{
    // The records are emptied but mOnChanged stays in place, so a listener a test has set survives
    // a Clear.
    mChanged.clear();
    mListChanged = 0;
    mProgress.clear();
}

void EventRecorder::notify(const ProductChangedEvent& event)
{
    // The sku is recorded before the callback runs, so the callback already finds it in mChanged.
    mChanged.push_back(event.sku);
    if (mOnChanged)
        mOnChanged(event.sku);
}

void EventRecorder::notify(const ProductListChangedEvent&)
{
    ++mListChanged;
}

void EventRecorder::notify(const DownloadProgressEvent& event)
{
    mProgress.push_back(event);
}

// --- Helpers -----------------------------------------------------------------

std::string ResourceAnswer(const std::string& sku, const ServedProduct& product)
{
    boost::property_tree::ptree resource;
    // When the answer does not name a SKU, it names the one that was asked for; setting
    // mProductSku lets a test answer with a different SKU.
    resource.put("product_sku", product.mProductSku.empty() ? sku : product.mProductSku);
    resource.put("name", product.mName);
    resource.put("version", product.mVersion);
    resource.put("permalink", product.mPermalink);
    resource.put("resources_site_link", "http://example.org/" + sku);
    // Optional fields are left out when empty rather than sent as empty strings.
    if (!product.mPlatformMin.empty())
        resource.put("platform_min_version", product.mPlatformMin);
    resource.put("size", product.mSize);
    if (!product.mChecksum.empty())
        resource.put("checksum", product.mChecksum);

    boost::property_tree::ptree resources;
    // An empty key makes "resources" a JSON array. write_json writes every value as a string, so
    // "total" and "size" go out quoted, for example "total":"1".
    resources.push_back({"", resource});
    boost::property_tree::ptree answer;
    answer.put("total", 1);
    answer.add_child("resources", resources);
    std::ostringstream text;
    boost::property_tree::write_json(text, answer, false);
    return text.str();
}

std::string Payload(size_t size, char seed)
{
    std::string body(size, '\0');
    // The state is seeded from `seed` and advanced by one multiply-add per byte, and each byte
    // takes bits 16 to 23 of the state. The same size and seed therefore always give the same
    // body, and different seeds give different bodies.
    uint32_t state = static_cast<uint32_t>(seed) * 2654435761u + 1;
    for (char& byte : body)
    {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    return body;
}

// --- ManagerFixture ----------------------------------------------------------

ManagerFixture::ManagerFixture()
    : mPlatformRootVariable("UPDATER_PLATFORM_ROOT", mPlatformRoot.Path().string()),
      mServer([this](const RecordedRequest& request) { return Answer(request); }),
      mContext(DefaultUpdateManagerContext(
          Platform::UserDirectories::From(mHome.Path().c_str(), nullptr)))
{
    // The members are initialised in their declared order, so mPlatformRoot and mHome exist before
    // the environment variable and the context read their paths. Downloads is created before any
    // manager writes there.
    boost::filesystem::create_directories(Downloads());
    // This is EXPECT rather than ASSERT because gtest's fatal assertions need a function that
    // returns void, which a constructor is not.
    EXPECT_TRUE(InstallStandIns(mPlatformRoot.Path()));
    // The capture starts here, before any manager exists, so everything a manager logs is caught.
    mCapture.emplace(CLog::ChannelLevels{{"update_manager", eLogDebug},
                                         {"web", eLogError},
                                         {"download", eLogDebug},
                                         {"install", eLogDebug}});
}

ManagerFixture::~ManagerFixture()
{
    // A stalled transfer would hold up its worker's shutdown.
    mServer.ReleaseStall();
    // mManager is null when the test never called MakeManager or has already called
    // FinishAndReadLog.
    if (mManager)
        mEvents.Detach(*mManager);
    mManager.reset();
    // mCapture is empty after FinishAndReadLog has taken the log.
    if (mCapture)
    {
        // gtest reports failures on standard output: show them, and the log.
        const std::string captured = mCapture->Release();
        if (HasFailure())
            std::cerr << captured;
    }
}

void ManagerFixture::MakeManager(const std::string& definitionFile)
{
    // The manager talks to the loopback server's host and port, so every request reaches Answer.
    mManager = std::make_unique<UpdateManager::UpdateManager>(definitionFile, mServer.HostAndPort(),
                                                              mContext);
    mEvents.Attach(*mManager);
}

// This runs the destructor's steps early so that the log holds the manager's shutdown. It needs
// mCapture to be set, and it empties mCapture so the destructor then skips it.
std::string ManagerFixture::FinishAndReadLog()
{
    mServer.ReleaseStall();
    if (mManager)
        mEvents.Detach(*mManager);
    mManager.reset();
    std::string text = mCapture->Release();
    mCapture.reset();
    return text;
}

void ManagerFixture::Serve(const std::string& sku, const ServedProduct& product)
{
    std::lock_guard<std::mutex> lock(mCatalogueMutex);
    mProducts[sku] = product;
}

void ManagerFixture::ServeFile(const std::string& name, const ServedFile& file)
{
    std::lock_guard<std::mutex> lock(mCatalogueMutex);
    mFiles[name] = file;
}

void ManagerFixture::ServeProductWithFile(const std::string& sku, const std::string& name,
                                          const std::string& contents,
                                          std::optional<size_t> stallAfter)
{
    ServedFile file;
    file.mContents = contents;
    file.mStallAfter = stallAfter;
    ServeFile(name, file);
    ServedProduct product;
    product.mName = "Product " + sku;
    product.mPermalink = FileUrl(name);
    // The size and checksum come from the same contents that are served, so a full download of the
    // file matches what the resource answer promises.
    product.mSize = contents.size();
    product.mChecksum = Md5Of(contents);
    Serve(sku, product);
}

std::string ManagerFixture::FileUrl(const std::string& name) const
{
    return mServer.Url(kFilePrefix + name);
}

std::string ManagerFixture::ResourcePath(const std::string& sku) const
{
    return kResourcePrefix + sku + "/mac/latest";
}

size_t ManagerFixture::Hits(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mCatalogueMutex);
    const auto it = mHits.find(path);
    return it == mHits.end() ? 0 : it->second;
}

ScriptedResponse ManagerFixture::Answer(const RecordedRequest& request)
{
    std::lock_guard<std::mutex> lock(mCatalogueMutex);
    // Every request is counted before it is routed, including those answered 404. The count is
    // kept per target, so only the first request for a file can stall and a retry gets the whole
    // body.
    const size_t hit = ++mHits[request.mTarget];
    const std::string& target = request.mTarget;

    if (target.compare(0, kResourcePrefix.size(), kResourcePrefix) == 0)
    {
        const std::string rest = target.substr(kResourcePrefix.size());
        // The sku is the text up to the first slash. For example,
        // "/api/resources/soft/alpha/mac/latest" gives rest "alpha/mac/latest" and sku "alpha".
        const std::string sku = rest.substr(0, rest.find('/'));
        const auto product = mProducts.find(sku);
        // The signature path is checked first. Any other path under a known sku, other than
        // "/mac/latest", falls through to 404.
        if (product != mProducts.end() && product->second.mSignature &&
            rest == sku + "/mac/latest.minisig")
            return ScriptedResponse::Status(200, *product->second.mSignature);
        if (product == mProducts.end() || rest != sku + "/mac/latest")
            return ScriptedResponse::Status(404, "not found");
        // A raw answer replaces the generated JSON, so a test can send a malformed or unusual
        // body.
        if (product->second.mRawAnswer)
            return ScriptedResponse::Status(200, *product->second.mRawAnswer);
        return ScriptedResponse::Status(200, ResourceAnswer(sku, product->second));
    }
    if (target.compare(0, kFilePrefix.size(), kFilePrefix) == 0)
    {
        const auto file = mFiles.find(target.substr(kFilePrefix.size()));
        if (file == mFiles.end())
            return ScriptedResponse::Status(404, "not found");
        ScriptedResponse response = ScriptedResponse::Resource(file->second.mContents, request);
        // The stall applies only when hit is 1, so a second request for the same file is answered
        // in full.
        if (hit == 1 && file->second.mStallAfter)
            response.mStallAfter = file->second.mStallAfter;
        return response;
    }
    return ScriptedResponse::Status(404, "not found");
}

UpdateStatus ManagerFixture::Status(const std::string& sku) const
{
    // This needs a manager built with MakeManager.
    return mManager->GetProduct(sku).mInstaller.GetStatus();
}

bool ManagerFixture::TickUntil(const std::function<void()>& tick, const std::function<bool()>& done)
{
    std::mutex mutex;
    std::condition_variable wake;
    bool held = false;
    bool stop = false;
    std::thread timer(
        [&]
        {
            // The lock guards only `held` and `stop`. Both `tick` and `done` run with it released,
            // so they can call into the manager, and events fired by those calls can reach
            // listeners on this thread.
            std::unique_lock<std::mutex> lock(mutex);
            while (!stop)
            {
                lock.unlock();
                tick();
                const bool holds = done();
                lock.lock();
                if (holds)
                {
                    held = true;
                    wake.notify_all();
                    return;
                }
                // Between ticks the timer sleeps for kTickPeriod (5 ms), but it wakes at once when
                // `stop` is set.
                wake.wait_for(lock, kTickPeriod, [&] { return stop; });
            }
        });
    bool result = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The test thread waits at most kTickBound (60 s). If `done` has not held by then, the
        // result is false, and a late `held` is ignored.
        result = wake.wait_for(lock, kTickBound, [&] { return held; });
        stop = true;
    }
    // This notifies after the lock is released, so the timer thread sees `stop` at its next wait.
    // The join means no tick is still running when this returns.
    wake.notify_all();
    timer.join();
    return result;
}

bool ManagerFixture::TickUntil(const std::function<bool()>& done, bool completedInstallers)
{
    return TickUntil(
        [this, completedInstallers]
        {
            // This is the window's tick. ProcessCompletedInstallers is added only on request, so
            // the tests decide when finished installers are handled.
            mManager->ProcessState();
            if (completedInstallers)
                mManager->ProcessCompletedInstallers();
        },
        done);
}

bool ManagerFixture::TickUntilStatus(const std::string& sku, UpdateStatus status)
{
    // When the status already holds, this returns without ticking, because otherwise it would wait
    // for an announcement that may never come.
    if (Status(sku) == status)
        return true;
    // Set by the listener, on the timer thread, when a change of `sku` is
    // announced with the awaited status.
    bool announced = false;
    // The test's own listener is chained and then restored afterwards. `announced` is written by
    // the listener and read by `done`, and both run on the timer thread.
    auto previous = mEvents.mOnChanged;
    mEvents.mOnChanged = [&](const std::string& changed)
    {
        if (previous)
            previous(changed);
        if (changed == sku && Status(sku) == status)
            announced = true;
    };
    const bool reached = TickUntil([&] { return announced; });
    mEvents.mOnChanged = previous;
    return reached;
}

boost::filesystem::path ManagerFixture::Downloads() const
{
    // Downloads lies under the temporary home, the same home whose folders mContext was built
    // with.
    return mHome.Path() / "Downloads";
}

} // namespace Testing
} // namespace Korvane
