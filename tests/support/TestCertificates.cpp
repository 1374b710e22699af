/*
 * Builds a throwaway certificate authority by running the openssl command-line tool inside the
 * object's temporary directory, then issues server certificates signed by it. The constructor
 * makes the self-signed CA certificate and key. IssueServer writes a key, a signing request and an
 * extension file for each label, then has the CA sign them. Every openssl call goes through Run,
 * which spawns the tool and throws on failure. All outputs, including openssl's log, live in that
 * directory and disappear with it.
 */
#include "support/TestCertificates.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

extern char** environ;

namespace Korvane
{
namespace Testing
{

// mDirectory is declared before the two paths in the class, so it is already constructed when
// these initializers use it; reordering the fields would build the paths from an unconstructed
// directory.
TestCertificates::TestCertificates(const std::string& caName)
    : mCaCertificate(mDirectory / "ca.pem"), mCaKey(mDirectory / "ca.key")
{
    // One openssl req call makes a self-signed P-256 certificate and an unencrypted key (-nodes),
    // valid for two days, marked as a CA that may sign certificates and revocation lists.
    Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", mCaKey.string(), "-out", mCaCertificate.string(), "-days", "2", "-subj",
         "/CN=" + caName, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
}

bool TestCertificates::Available()
{
    // Only checks that the fixed path names an executable file; it does not run it.
    return access(kOpenssl, X_OK) == 0;
}

TestCertificates::ServerFiles
TestCertificates::IssueServer(const std::string& label, const std::vector<std::string>& dnsNames,
                              const std::vector<std::string>& addresses)
{
    ServerFiles files{mDirectory / (label + ".pem"), mDirectory / (label + ".key")};
    const auto request = mDirectory / (label + ".csr");
    const auto extensions = mDirectory / (label + ".ext");
    std::string names;
    for (const std::string& name : dnsNames)
        names += (names.empty() ? "DNS:" : ",DNS:") + name;
    for (const std::string& address : addresses)
        names += (names.empty() ? "IP:" : ",IP:") + address;
    {
        std::ofstream out(extensions.string());
        out << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            << "extendedKeyUsage=serverAuth\nsubjectAltName=" << names << "\n";
    }
    // Without DNS names the label becomes the common name.
    const std::string commonName = dnsNames.empty() ? label : dnsNames.front();
    Run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         files.mKey.string(), "-out", request.string(), "-subj", "/CN=" + commonName});
    // -CAcreateserial lets openssl create the CA's serial file on first use, in the same
    // directory.
    Run({"x509", "-req", "-in", request.string(), "-CA", mCaCertificate.string(), "-CAkey",
         mCaKey.string(), "-CAcreateserial", "-out", files.mCertificate.string(), "-days", "2",
         "-extfile", extensions.string()});
    return files;
}

void TestCertificates::Run(const std::vector<std::string>& arguments)
{
    // argv points into the strings of all, which stays unchanged until the spawn, so the pointers
    // remain valid; the list must end with a null pointer.
    std::vector<std::string> all = {kOpenssl};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    const std::string log = (mDirectory / "openssl.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // openssl's stdout is appended to one log shared by every call, stderr is duplicated onto it,
    // and stdin is /dev/null so the tool never waits for input. Because the file is appended to,
    // the log quoted in an error also holds earlier calls' output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, kOpenssl, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn reports failure through its return value, not errno.
    if (spawned != 0)
        throw std::runtime_error("cannot run openssl");
    int status = 0;
    waitpid(pid, &status, 0);
    // A nonzero exit and death by a signal both throw; the message names the subcommand, which is
    // the first argument.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("openssl " + arguments.front() + " failed, see " + log + ": " +
                                 ReadFile(log));
}

} // namespace Testing
} // namespace Korvane
