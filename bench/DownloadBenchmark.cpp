// Download of one installer from a loopback nginx, against what a user would
// otherwise run on the same file from the same server: curl -o, then md5sum.
//
//   build/bench/download_bench [--runs N] [--size-mib N] [--large] [--signed]
//
// --large serves 1 GiB instead of 256 MiB. --signed measures what signed mode
// adds instead: the worker checking SHA-256 and MD5 against curl -o +
// sha256sum + md5sum, the worker checking SHA-256 alone against curl -o alone
// (and its CPU against curl -o's + openssl dgst -sha256's over the served file),
// and the worker over HTTPS (nginx with TLS, a private CA) against curl -o
// over the same TLS. Everything (the served files, the
// downloads, nginx's config, pid file and logs) lives in one directory under
// /tmp, removed at the end. Each run does, one after the other: the download
// worker, curl -o + md5sum, the worker's former sequential path (HttpClient
// into an std::ofstream, then Check::ComputeChecksum over the file) and the
// worker on a 1 MiB file. For each side the median over the runs of wall
// time, CPU time and peak RSS is printed, with nginx's CPU time per run and
// the ratios; then the peak RSS of the large download against the 1 MiB one,
// and the checksum alone: Check::ComputeChecksum against md5sum.
//
// Every measured download, ours and the peer's, starts from the same page
// cache: a scratch file of the download's size is written and removed just
// before it. On a VM whose balloon reports free pages to the host, pages that
// stayed free for a few seconds are handed back and cost a fault on the host
// when touched again (bench/README.md has a plain dd's figures), so without
// this whichever side happens to follow a pause pays for the other's idle
// time.
#include "ProcessMemory.h"
#include "resources/Check.h"
#include "resources/Downloader.h"
#include "resources/HttpClient.h"
#include "trust/Sha256Digest.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = boost::filesystem;
using Korvane::Bench::PeakRssKiB;
using Korvane::Bench::ResetPeakRss;
using Korvane::Bench::RssKiB;
using Korvane::UpdateManager::Check;
using Korvane::UpdateManager::DownloaderBackgrounder;
using Korvane::UpdateManager::HttpClient;
using Clock = std::chrono::steady_clock;

namespace
{
struct Sample
{
    double wallSeconds = 0;
    double cpuSeconds = 0;
    double serverCpuSeconds = 0;
    double peakRssMiB = 0; // peak RSS of the measured process(es)
    double rssGrowthMiB = 0;
};

double Seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double CpuOf(const rusage& usage)
{
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

double SelfCpu()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return CpuOf(usage);
}

// CPU time of the calling thread: the benchmark's own waiting, taken out of
// the process's figure so that only the download's threads are counted.
double ThreadCpu()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double ProcessCpu(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index)
    {
        if (index == 14)
            utime = std::atof(field.c_str());
        if (index == 15)
        {
            stime = std::atof(field.c_str());
            break;
        }
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t Spawn(const std::vector<std::string>& arguments, bool quiet)
{
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet)
    {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs a command to its end; adds its CPU time and keeps the largest peak RSS.
bool RunCommand(const std::vector<std::string>& arguments, Sample& sample)
{
    const pid_t pid = Spawn(arguments, true);
    if (pid < 0)
        return false;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    sample.cpuSeconds += CpuOf(usage);
    sample.peakRssMiB = std::max(sample.peakRssMiB, static_cast<double>(usage.ru_maxrss) / 1024);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

uint16_t FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool Accepts(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// nginx in one process (no master), so that its CPU time is one /proc entry.
class Nginx
{
  public:
    // With a certificate and key, the server speaks TLS only.
    Nginx(const fs::path& directory, uint16_t port, const fs::path& certificate = fs::path(),
          const fs::path& key = fs::path())
        : mPort(port)
    {
        const std::string tls = certificate.empty()
                                    ? std::string()
                                    : " ssl; ssl_certificate " + certificate.string() +
                                          "; ssl_certificate_key " + key.string() +
                                          "; ssl_protocols TLSv1.2 TLSv1.3";
        const fs::path config = directory / "nginx.conf";
        std::ofstream out(config.string());
        const std::string d = directory.string();
        out << "daemon off;\nmaster_process off;\nworker_processes 1;\nuser root;\n"
            << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
            << "events { worker_connections 64; }\n"
            << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
            << "  client_body_temp_path " << d << "/client;\n"
            << "  proxy_temp_path " << d << "/proxy;\n"
            << "  fastcgi_temp_path " << d << "/fastcgi;\n"
            << "  uwsgi_temp_path " << d << "/uwsgi;\n"
            << "  scgi_temp_path " << d << "/scgi;\n"
            << "  types { application/octet-stream dmg; }\n"
            << "  server { listen 127.0.0.1:" << port << tls << "; root " << d << "/www; }\n}\n";
        out.close();
        mPid = Spawn({"/usr/sbin/nginx", "-p", d, "-c", config.string()}, false);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (mPid > 0 && !Accepts(port) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    ~Nginx()
    {
        if (mPid > 0)
        {
            kill(mPid, SIGQUIT);
            waitpid(mPid, nullptr, 0);
        }
    }

    bool Running() const { return mPid > 0 && Accepts(mPort); }
    double Cpu() const { return ProcessCpu(mPid); }

  private:
    uint16_t mPort;
    pid_t mPid = -1;
};

void WriteSource(const fs::path& file, uint64_t size)
{
    std::ofstream out(file.string(), std::ios::binary);
    std::vector<uint64_t> block(1 << 17); // 1 MiB
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (uint64_t written = 0; written < size; written += block.size() * 8)
    {
        for (auto& word : block)
        {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        out.write(
            reinterpret_cast<const char*>(block.data()),
            static_cast<std::streamsize>(std::min<uint64_t>(block.size() * 8, size - written)));
    }
}

// What a download is checked against; an empty digest is not checked.
struct Expected
{
    std::string md5;
    std::string sha256;
    int64_t size = 0;
    Korvane::UpdateManager::NetworkSettings network;
};

// Leaves `bytes` of page cache freshly freed next to `destination`, so that
// the download that follows finds its pages as warm as the one before it.
void WarmPageCache(const fs::path& destination, uint64_t bytes)
{
    const fs::path scratch = destination.string() + ".warm";
    const std::vector<char> block(256 * 1024, 1);
    const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (uint64_t written = 0; fd >= 0 && written < bytes; written += block.size())
        if (::write(fd, block.data(), block.size()) <= 0)
            break;
    if (fd >= 0)
        ::close(fd);
    fs::remove(scratch);
}

Sample RunDownloader(DownloaderBackgrounder& downloader, const std::string& url,
                     const fs::path& destination, const Expected& expected, const Nginx& server,
                     bool& ok)
{
    fs::remove(destination);
    WarmPageCache(destination, static_cast<uint64_t>(expected.size));
    DownloaderBackgrounder::Data data;
    data.mUrl = url;
    data.mDestination = destination;
    data.mExpectedChecksum = expected.md5;
    data.mExpectedSha256 = expected.sha256;
    data.mExpectedSize = expected.size;
    data.mNetwork = expected.network;

    Sample sample;
    ResetPeakRss();
    const double rssBefore = RssKiB();
    const double serverBefore = server.Cpu();
    const double cpuBefore = SelfCpu();
    const double waitingBefore = ThreadCpu();
    const auto start = Clock::now();
    downloader.StartDownload(data);
    while (!downloader.HasStopped())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sample.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    sample.cpuSeconds = SelfCpu() - cpuBefore - (ThreadCpu() - waitingBefore);
    sample.serverCpuSeconds = server.Cpu() - serverBefore;
    const double peak = PeakRssKiB();
    sample.peakRssMiB = peak / 1024;
    sample.rssGrowthMiB = (peak - rssBefore) / 1024;
    ok = downloader.mTransferState.load() == DownloaderBackgrounder::TransferComplete &&
         downloader.mComputedChecksum == expected.md5 &&
         downloader.mComputedSha256 == expected.sha256;
    fs::remove(destination);
    return sample;
}

// What the worker did before the sink: 8 KiB writes through an std::ofstream,
// then a second pass over the finished file for the MD5. Run on a thread of
// its own, as the worker's job is.
Sample RunSequential(HttpClient& client, const std::string& url, const fs::path& destination,
                     uint64_t bytes, const std::string& md5, bool& ok)
{
    fs::remove(destination);
    WarmPageCache(destination, bytes);
    Sample sample;
    ResetPeakRss();
    const double rssBefore = RssKiB();
    const double cpuBefore = SelfCpu();
    const double waitingBefore = ThreadCpu();
    const auto start = Clock::now();
    std::string checksum;
    std::thread job(
        [&]
        {
            std::ofstream out(destination.string(), std::ios::binary | std::ios::app);
            client.StartingAt(0).Setup(url);
            if (client.HasSetupSucceeded())
                while (client.HasBytesToRead())
                    if (client.Read(out) == 0)
                        break;
            out.close();
            checksum = Check::ComputeChecksum(destination);
        });
    job.join();
    sample.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    sample.cpuSeconds = SelfCpu() - cpuBefore - (ThreadCpu() - waitingBefore);
    const double peak = PeakRssKiB();
    sample.peakRssMiB = peak / 1024;
    sample.rssGrowthMiB = (peak - rssBefore) / 1024;
    ok = checksum == md5;
    fs::remove(destination);
    return sample;
}

// curl -o (with `curlOptions`), then each of `checkers` over the file.
Sample RunCurlAnd(const std::string& url, const fs::path& destination, uint64_t bytes,
                  const Nginx& server, const std::vector<std::string>& curlOptions,
                  const std::vector<std::string>& checkers, bool& ok)
{
    fs::remove(destination);
    WarmPageCache(destination, bytes);
    Sample sample;
    const double serverBefore = server.Cpu();
    const auto start = Clock::now();
    std::vector<std::string> curl = {"/usr/bin/curl", "-s"};
    curl.insert(curl.end(), curlOptions.begin(), curlOptions.end());
    curl.insert(curl.end(), {"-o", destination.string(), url});
    ok = RunCommand(curl, sample);
    for (const std::string& checker : checkers)
        ok = ok && RunCommand({checker, destination.string()}, sample);
    sample.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    sample.serverCpuSeconds = server.Cpu() - serverBefore;
    fs::remove(destination);
    return sample;
}

Sample RunCurlAndMd5sum(const std::string& url, const fs::path& destination, uint64_t bytes,
                        const Nginx& server, bool& ok)
{
    return RunCurlAnd(url, destination, bytes, server, {}, {"/usr/bin/md5sum"}, ok);
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

template <typename Field> double MedianOf(const std::vector<Sample>& samples, Field field)
{
    std::vector<double> values;
    for (const auto& sample : samples)
        values.push_back(sample.*field);
    return Median(values);
}

void PrintRow(const char* name, const std::vector<Sample>& samples, double mib)
{
    const double wall = MedianOf(samples, &Sample::wallSeconds);
    std::printf("%-26s %9.3f %9.1f %9.3f %11.3f %9.1f %11.1f\n", name, wall, mib / wall,
                MedianOf(samples, &Sample::cpuSeconds),
                MedianOf(samples, &Sample::serverCpuSeconds),
                MedianOf(samples, &Sample::peakRssMiB), MedianOf(samples, &Sample::rssGrowthMiB));
}
// A private CA and a certificate for 127.0.0.1, made with the openssl tool.
bool MakeCertificates(const fs::path& directory)
{
    const std::string d = directory.string();
    {
        std::ofstream(d + "/server.ext") << "basicConstraints=CA:FALSE\n"
                                         << "subjectAltName=IP:127.0.0.1\n";
    }
    Sample ignored;
    const std::string openssl = "/usr/bin/openssl";
    return RunCommand({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/ca.key", "-out",
                       d + "/ca.pem", "-days", "1", "-subj", "/CN=bench CA", "-addext",
                       "basicConstraints=critical,CA:TRUE"},
                      ignored) &&
           RunCommand({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                       "-nodes", "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj",
                       "/CN=127.0.0.1"},
                      ignored) &&
           RunCommand({openssl, "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem",
                       "-CAkey", d + "/ca.key", "-CAcreateserial", "-out", d + "/server.pem",
                       "-days", "1", "-extfile", d + "/server.ext"},
                      ignored);
}

void PrintHeader()
{
    std::printf("%-26s %9s %9s %9s %11s %9s %11s\n", "", "wall s", "MiB/s", "cpu s", "server cpu",
                "peak MiB", "growth MiB");
}

// The wall time of every run, in order, where a median alone would hide how
// far the runs spread.
void PrintEachRun(const char* name, const std::vector<Sample>& samples)
{
    std::printf("%-26s", name);
    for (const Sample& sample : samples)
        std::printf(" %.2f", sample.wallSeconds);
    std::printf(" (wall s, run by run)\n");
}

double Ratio(const std::vector<Sample>& a, const std::vector<Sample>& b, double Sample::*field)
{
    return MedianOf(a, field) / MedianOf(b, field);
}

// What signed mode adds: SHA-256 beside MD5, SHA-256 alone, and TLS. Each
// pair alternates ours and the peer's in every run.
bool RunSignedComparisons(const fs::path& directory, const fs::path& source, uint64_t size,
                          int runs, const Nginx& server, uint16_t port)
{
    if (!MakeCertificates(directory))
    {
        std::fprintf(stderr, "openssl could not make the test certificates\n");
        return false;
    }
    fs::create_directories(directory / "tls");
    const uint16_t tlsPort = FreeLoopbackPort();
    Nginx tlsServer(directory / "tls", tlsPort, directory / "server.pem", directory / "server.key");
    fs::create_symlink(directory / "www", directory / "tls" / "www");
    if (!tlsServer.Running())
    {
        std::fprintf(stderr, "nginx with TLS did not start\n");
        return false;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/Setup.dmg";
    const std::string tlsUrl = "https://127.0.0.1:" + std::to_string(tlsPort) + "/Setup.dmg";
    const fs::path destination = directory / "Setup.dmg";
    const int64_t bytes = static_cast<int64_t>(size);
    const Expected both{
        Check::ComputeChecksum(source), Korvane::Trust::Sha256Digest::OfFile(source), bytes, {}};
    const Expected shaOnly{"", both.sha256, bytes, {}};
    Expected overTls = shaOnly;
    overTls.network.caFile = (directory / "ca.pem").string();
    // The transport alone: on a 2-core machine the local nginx's encryption
    // takes one core, so the SHA-256 thread competes with the transfer there.
    Expected overTlsUnchecked{"", "", bytes, overTls.network};
    // What the SHA-256 adds to the plain transfer.
    const Expected plainUnchecked{"", "", bytes, {}};

    DownloaderBackgrounder downloader("bench");
    std::vector<Sample> oursBoth, theirsBoth, oursSha, oursUnchecked, theirsPlain, oursTls,
        oursTlsUnchecked, theirsTls, opensslDigest;
    bool allOk = true;
    for (int run = 0; run < runs; ++run)
    {
        bool ok = false;
        oursBoth.push_back(RunDownloader(downloader, url, destination, both, server, ok));
        allOk = allOk && ok;
        theirsBoth.push_back(RunCurlAnd(url, destination, size, server, {},
                                        {"/usr/bin/sha256sum", "/usr/bin/md5sum"}, ok));
        allOk = allOk && ok;
        oursSha.push_back(RunDownloader(downloader, url, destination, shaOnly, server, ok));
        allOk = allOk && ok;
        theirsPlain.push_back(RunCurlAnd(url, destination, size, server, {}, {}, ok));
        allOk = allOk && ok;
        // The digest alone, as the peer would add it: the served file, in
        // the page cache.
        Sample digest;
        const auto digestStart = Clock::now();
        ok = RunCommand({"/usr/bin/openssl", "dgst", "-sha256", source.string()}, digest);
        digest.wallSeconds = std::chrono::duration<double>(Clock::now() - digestStart).count();
        opensslDigest.push_back(digest);
        allOk = allOk && ok;
        oursUnchecked.push_back(
            RunDownloader(downloader, url, destination, plainUnchecked, server, ok));
        allOk = allOk && ok;
        oursTls.push_back(RunDownloader(downloader, tlsUrl, destination, overTls, tlsServer, ok));
        allOk = allOk && ok;
        oursTlsUnchecked.push_back(
            RunDownloader(downloader, tlsUrl, destination, overTlsUnchecked, tlsServer, ok));
        allOk = allOk && ok;
        theirsTls.push_back(RunCurlAnd(tlsUrl, destination, size, tlsServer,
                                       {"--cacert", overTls.network.caFile}, {}, ok));
        allOk = allOk && ok;
    }
    const double mib = static_cast<double>(size >> 20);
    PrintHeader();
    PrintRow("worker, SHA-256 + MD5", oursBoth, mib);
    PrintRow("curl + sha256sum + md5sum", theirsBoth, mib);
    PrintRow("worker, SHA-256 only", oursSha, mib);
    PrintRow("curl -o", theirsPlain, mib);
    PrintRow("openssl dgst -sha256", opensslDigest, mib);
    PrintRow("worker, no digest", oursUnchecked, mib);
    PrintRow("worker, https, SHA-256", oursTls, mib);
    PrintRow("worker, https, no digest", oursTlsUnchecked, mib);
    PrintRow("curl -o, https", theirsTls, mib);
    std::printf("SHA-256 + MD5: wall %.2fx (bar: at most 0.7x), cpu %.2fx (bar: at most 1.0x)\n",
                Ratio(oursBoth, theirsBoth, &Sample::wallSeconds),
                Ratio(oursBoth, theirsBoth, &Sample::cpuSeconds));
    std::printf("SHA-256 only vs curl -o alone: wall %.2fx (bar: at most 1.1x), cpu %.2fx\n",
                Ratio(oursSha, theirsPlain, &Sample::wallSeconds),
                Ratio(oursSha, theirsPlain, &Sample::cpuSeconds));
    PrintEachRun("worker, SHA-256 only", oursSha);
    PrintEachRun("curl -o", theirsPlain);
    std::printf("SHA-256 only, cpu vs curl -o's + openssl dgst -sha256's: %.2fx (bar: at most "
                "1.0x)\n",
                MedianOf(oursSha, &Sample::cpuSeconds) /
                    (MedianOf(theirsPlain, &Sample::cpuSeconds) +
                     MedianOf(opensslDigest, &Sample::cpuSeconds)));
    std::printf("https vs curl -o over the same TLS: wall %.2fx (bar: at most 1.1x), cpu %.2fx; "
                "without the SHA-256: wall %.2fx, cpu %.2fx\n",
                Ratio(oursTls, theirsTls, &Sample::wallSeconds),
                Ratio(oursTls, theirsTls, &Sample::cpuSeconds),
                Ratio(oursTlsUnchecked, theirsTls, &Sample::wallSeconds),
                Ratio(oursTlsUnchecked, theirsTls, &Sample::cpuSeconds));
    if (!allOk)
        std::fprintf(stderr, "a download or check went wrong\n");
    return allOk;
}
} // namespace

int main(int argc, char** argv)
{
    int runs = 5;
    uint64_t sizeMiB = 256;
    bool signedMode = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument == "--large")
            sizeMiB = 1024;
        else if (argument == "--signed")
            signedMode = true;
        else if (argument == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (argument == "--size-mib" && i + 1 < argc)
            sizeMiB = std::max(1, std::atoi(argv[++i]));
        else
        {
            std::fprintf(stderr, "usage: %s [--runs N] [--size-mib N] [--large] [--signed]\n",
                         argv[0]);
            return 2;
        }
    }
    const uint64_t size = sizeMiB << 20;
    const double mib = static_cast<double>(sizeMiB);

    const fs::path directory =
        fs::temp_directory_path() / fs::unique_path("updater-bench-%%%%-%%%%");
    fs::create_directories(directory / "www");
    int status = 0;
    {
        const fs::path source = directory / "www" / "Setup.dmg";
        WriteSource(source, size);
        const fs::path smallSource = directory / "www" / "Small.dmg";
        WriteSource(smallSource, uint64_t{1} << 20);
        const uint16_t port = FreeLoopbackPort();
        Nginx server(directory, port);
        if (!server.Running())
        {
            std::fprintf(stderr, "nginx did not start; see %s/error.log\n", directory.c_str());
            status = 1;
        }
        else if (signedMode)
        {
            std::printf("file: %llu MiB, servers on 127.0.0.1, %d runs (median)\n",
                        static_cast<unsigned long long>(sizeMiB), runs);
            status = RunSignedComparisons(directory, source, size, runs, server, port) ? 0 : 1;
        }
        else
        {
            const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/Setup.dmg";
            const fs::path destination = directory / "Setup.dmg";
            const std::string md5 = Check::ComputeChecksum(source);
            std::printf("file: %llu MiB, md5 %s, server 127.0.0.1:%u, %d runs (median)\n",
                        static_cast<unsigned long long>(sizeMiB), md5.c_str(), port, runs);

            const std::string smallUrl = "http://127.0.0.1:" + std::to_string(port) + "/Small.dmg";
            const std::string smallMd5 = Check::ComputeChecksum(smallSource);

            DownloaderBackgrounder downloader("bench");
            HttpClient client;
            std::vector<Sample> ours, theirs, sequential, small;
            bool allOk = true;
            for (int run = 0; run < runs; ++run)
            {
                bool ok = false;
                ours.push_back(RunDownloader(downloader, url, destination,
                                             Expected{md5, "", static_cast<int64_t>(size), {}},
                                             server, ok));
                allOk = allOk && ok;
                theirs.push_back(RunCurlAndMd5sum(url, destination, size, server, ok));
                allOk = allOk && ok;
                sequential.push_back(RunSequential(client, url, destination, size, md5, ok));
                allOk = allOk && ok;
                small.push_back(RunDownloader(downloader, smallUrl, destination,
                                              Expected{smallMd5, "", int64_t{1} << 20, {}}, server,
                                              ok));
                allOk = allOk && ok;
            }

            // The checksum alone, on the served file (in the page cache by now).
            std::vector<double> checkTimes, md5sumTimes;
            for (int run = 0; run < runs; ++run)
            {
                auto start = Clock::now();
                allOk = allOk && Check::ComputeChecksum(source) == md5;
                checkTimes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
                Sample ignored;
                start = Clock::now();
                allOk = allOk && RunCommand({"/usr/bin/md5sum", source.string()}, ignored);
                md5sumTimes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            }

            PrintHeader();
            PrintRow("DownloaderBackgrounder", ours, mib);
            PrintRow("curl -o + md5sum", theirs, mib);
            PrintRow("sequential (before)", sequential, mib);
            PrintRow("worker, 1 MiB file", small, 1.0);
            const auto ratio = [](const std::vector<Sample>& a, const std::vector<Sample>& b,
                                  double Sample::*field)
            { return MedianOf(a, field) / MedianOf(b, field); };
            std::printf("wall ratio (ours / curl+md5sum): %.2fx (bar: at most 1.0x)\n",
                        ratio(ours, theirs, &Sample::wallSeconds));
            std::printf("cpu ratio  (ours / curl+md5sum): %.2fx (bar: at most 1.5x)\n",
                        ratio(ours, theirs, &Sample::cpuSeconds));
            std::printf("before/after: wall %.2fx, cpu %.2fx (ours / sequential)\n",
                        ratio(ours, sequential, &Sample::wallSeconds),
                        ratio(ours, sequential, &Sample::cpuSeconds));
            std::printf(
                "peak RSS: %.1f MiB during the %llu MiB download, %.1f MiB during the "
                "1 MiB one, ratio %.2fx (bar: at most 1.2x)\n",
                MedianOf(ours, &Sample::peakRssMiB), static_cast<unsigned long long>(sizeMiB),
                MedianOf(small, &Sample::peakRssMiB), ratio(ours, small, &Sample::peakRssMiB));
            const double checkRate = mib / Median(checkTimes);
            const double md5sumRate = mib / Median(md5sumTimes);
            std::printf("checksum: Check::ComputeChecksum %.1f MiB/s, md5sum %.1f MiB/s, ratio "
                        "%.2fx (bar: at least 0.9x)\n",
                        checkRate, md5sumRate, checkRate / md5sumRate);
            double loads[3] = {0, 0, 0};
            if (getloadavg(loads, 3) == 3)
                std::printf("load average at the end: %.2f %.2f %.2f (%ld cores)\n", loads[0],
                            loads[1], loads[2], sysconf(_SC_NPROCESSORS_ONLN));
            if (!allOk)
            {
                std::fprintf(stderr, "a download or checksum went wrong\n");
                status = 1;
            }
        }
    }
    boost::system::error_code ignored;
    fs::remove_all(directory, ignored);
    return status;
}
