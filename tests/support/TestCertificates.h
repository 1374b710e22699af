#pragma once

#include "support/TempDirectory.h"

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace Korvane
{
namespace Testing
{

// A private test CA made at run time with the `openssl` tool in a temp
// directory (removed with the object), issuing server certificates. No key
// outlives the test.
//
//   TestCertificates ca;
//   const auto server = ca.IssueServer("loopback", {"localhost"}, {"127.0.0.1"});
//   // server.mCertificate, server.mKey; ca.CaFile() to trust it
class TestCertificates
{
  public:
    static constexpr const char* kOpenssl = "/usr/bin/openssl";

    struct ServerFiles
    {
        boost::filesystem::path mCertificate; // PEM
        boost::filesystem::path mKey;         // PEM, unencrypted
    };

    // Makes the CA; throws std::runtime_error when openssl fails.
    explicit TestCertificates(const std::string& caName = "Updater Test CA");

    static bool Available();

    // The CA's certificate (PEM), to trust it.
    const boost::filesystem::path& CaFile() const { return mCaCertificate; }

    // A server certificate for `dnsNames` and `addresses` (its subject
    // alternative names; the common name is the first DNS name), signed by
    // this CA. `label` names its files.
    ServerFiles IssueServer(const std::string& label, const std::vector<std::string>& dnsNames,
                            const std::vector<std::string>& addresses);

  private:
    void Run(const std::vector<std::string>& arguments);

    TempDirectory mDirectory;
    boost::filesystem::path mCaCertificate;
    boost::filesystem::path mCaKey;
};

} // namespace Testing
} // namespace Korvane
