// updater-payload PACKAGE.deb [PAYLOAD]
//
// Builds the payload of a Debian package (its canonical decompressed form,
// which delta patches are made against) with the same function the updater
// uses, writes it to PAYLOAD when given, and prints its size and SHA-256 as
// one JSON object: {"payload_size": N, "payload_sha256": "..."}.
#include "delta/DebianPayload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

namespace
{
using Korvane::Delta::DebianPayload;

int Fail(const std::string& reason)
{
    std::cerr << "updater-payload: " << reason << "\n";
    return 1;
}

DebianPayload::Written WriteToScratch(const char* package)
{
    // An unnamed file that goes with the process: only the figures are wanted.
    const auto close = [](std::FILE* file) { std::fclose(file); };
    const std::unique_ptr<std::FILE, decltype(close)> scratch(std::tmpfile(), close);
    if (!scratch)
    {
        DebianPayload::Written failed;
        failed.mError = "cannot create a temporary file";
        return failed;
    }
    const int input = ::open(package, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (input < 0)
    {
        DebianPayload::Written failed;
        failed.mError = std::string("cannot open it: ") + std::strerror(errno);
        return failed;
    }
    const DebianPayload::Written written = DebianPayload::Write(input, fileno(scratch.get()));
    ::close(input);
    return written;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3)
    {
        std::cerr << "usage: updater-payload PACKAGE.deb [PAYLOAD]\n";
        return 2;
    }
    const DebianPayload::Written written =
        argc == 3 ? DebianPayload::WriteFile(argv[1], argv[2]) : WriteToScratch(argv[1]);
    if (!written.mOk)
        return Fail(std::string(argv[1]) + ": " + written.mError);
    std::cout << "{\"payload_size\": " << written.mSize << ", \"payload_sha256\": \""
              << written.mSha256 << "\"}\n";
    return 0;
}
