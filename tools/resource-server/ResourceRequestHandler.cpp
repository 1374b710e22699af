/*
 * Serves the updater's resource answers and installer files from a directory tree for Poco's HTTP
 * server. The factory builds one handler per request. handleRequest passes the request to Answer,
 * which routes by method and path prefix and maps the URL onto a relative file name. Resolve then
 * turns that name into a regular file under the root, or refuses it. SendWhole, SendFile and
 * SendNotFound write the response and return its status, which handleRequest logs as one line on
 * standard error.
 */
#include "ResourceRequestHandler.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <vector>

namespace Korvane
{
namespace ResourceServer
{
namespace
{
const std::string kResourcePrefix = "/api/resources/soft/";
const std::string kFilesPrefix = "/files/";
const std::string kSignatureSuffix = ".minisig";
// The part after the prefix must split into exactly three pieces: "sku/plat/latest" does, while a
// trailing slash adds a fourth, empty piece and gets a 404.
constexpr size_t kResourceSegments = 3; // sku, platform, selector

using Poco::Net::HTTPResponse;

void LogRequest(const Poco::Net::HTTPServerRequest& request, int status)
{
    // Worker threads log at the same time, so the whole line is built first and then written in
    // one fwrite under this lock; lines never interleave.
    static std::mutex sStderr;
    const std::string line =
        Poco::DateTimeFormatter::format(Poco::Timestamp(), "%Y-%m-%dT%H:%M:%S.%iZ") + " " +
        request.clientAddress().toString() + " " + request.getMethod() + " " + request.getURI() +
        " " + std::to_string(status) + "\n";
    std::lock_guard<std::mutex> lock(sStderr);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::vector<std::string> Segments(const std::string& path)
{
    std::vector<std::string> segments;
    // Splits on every slash and keeps empty pieces: "a//b" gives "a", "" and "b". Resolve relies
    // on seeing those empty pieces to refuse such paths.
    boost::algorithm::split(segments, path, [](char c) { return c == '/'; });
    return segments;
}

// Reads the N of "bytes=N-" into `start`; false for any other form, which
// is then ignored.
bool ParseOpenRange(const std::string& range, uint64_t& start)
{
    const std::string prefix = "bytes=";
    // At least one digit and the closing dash are needed, so "bytes=" and "bytes=-" fail here. A
    // range with an end, such as "bytes=0-9", also fails because its last character is not '-'.
    if (!boost::algorithm::starts_with(range, prefix) || range.size() < prefix.size() + 2 ||
        range.back() != '-')
        return false;
    const std::string digits = range.substr(prefix.size(), range.size() - prefix.size() - 1);
    // Nineteen digits at most stay below 2^64 (9999999999999999999 is about 1.0e19 against
    // 1.8e19), so stoull cannot go out of range. A sign or a space fails the digit test.
    if (digits.size() > 19 ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
        return false;
    start = std::stoull(digits);
    return true;
}

bool IsInside(const boost::filesystem::path& candidate, const boost::filesystem::path& root)
{
    auto rootPart = root.begin();
    auto part = candidate.begin();
    for (; rootPart != root.end(); ++rootPart, ++part)
        if (part == candidate.end() || *part != *rootPart)
            return false;
    return true;
}
} // namespace

ResourceRequestHandler::ResourceRequestHandler(const boost::filesystem::path& root) : mRoot(root) {}

void ResourceRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                           Poco::Net::HTTPServerResponse& response)
{
    // Stays 500 when Answer throws before returning, so the log shows 500 even if headers were
    // already sent.
    int status = HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
    try
    {
        status = Answer(request, response);
    }
    catch (const Poco::Exception& error)
    {
        // The client went away while the body was being sent.
        (void)error;
    }
    catch (const std::exception& error)
    {
        (void)error;
    }
    LogRequest(request, status);
}

int ResourceRequestHandler::Answer(Poco::Net::HTTPServerRequest& request,
                                   Poco::Net::HTTPServerResponse& response)
{
    const std::string& method = request.getMethod();
    std::string path;
    try
    {
        // Only the path is routed on: the query string is dropped, and a URI that Poco cannot
        // parse becomes a 404.
        path = Poco::URI(request.getURI()).getPath();
    }
    catch (const Poco::SyntaxException&)
    {
        return SendNotFound(response);
    }

    if (method == "GET" && boost::algorithm::starts_with(path, kResourcePrefix))
    {
        const std::vector<std::string> segments = Segments(path.substr(kResourcePrefix.size()));
        if (segments.size() != kResourceSegments)
            return SendNotFound(response);
        std::string selector = segments[2];
        // A selector of exactly ".minisig" is not a signature request; it looks up ".minisig.json"
        // instead. Example: "latest.minisig" becomes selector "latest" and file
        // "<sku>/<platform>/latest.json.minisig".
        const bool signature = boost::algorithm::ends_with(selector, kSignatureSuffix) &&
                               selector.size() > kSignatureSuffix.size();
        if (signature)
            selector.erase(selector.size() - kSignatureSuffix.size());
        const std::string answer = segments[0] + "/" + segments[1] + "/" + selector + ".json";
        const auto file = Resolve(signature ? answer + kSignatureSuffix : answer);
        if (!file)
            return SendNotFound(response);
        return SendWhole(*file, signature ? "text/plain" : "application/json", response);
    }
    if ((method == "GET" || method == "HEAD") && boost::algorithm::starts_with(path, kFilesPrefix))
    {
        // The rest of the path may be any depth; Resolve checks each segment.
        const auto file = Resolve("files/" + path.substr(kFilesPrefix.size()));
        return file ? SendFile(*file, request, response) : SendNotFound(response);
    }
    return SendNotFound(response);
}

std::optional<boost::filesystem::path>
ResourceRequestHandler::Resolve(const std::string& relative) const
{
    // "." and ".." are refused per segment before the disk is touched. canonical then resolves
    // symlinks, and IsInside checks that the real target is still under mRoot, so a symlink
    // pointing outside the tree is refused.
    boost::filesystem::path candidate = mRoot;
    for (const std::string& segment : Segments(relative))
    {
        if (segment.empty() || segment == "." || segment == ".." ||
            segment.find('\0') != std::string::npos)
            return std::nullopt;
        candidate /= segment;
    }
    boost::system::error_code error;
    // A missing file makes canonical set `error`, which gives nullopt instead of an exception.
    // mRoot must itself be canonical for IsInside to match, and main passes it that way.
    const boost::filesystem::path real = boost::filesystem::canonical(candidate, error);
    if (error || !IsInside(real, mRoot) || !boost::filesystem::is_regular_file(real, error))
        return std::nullopt;
    return real;
}

int ResourceRequestHandler::SendWhole(const boost::filesystem::path& file,
                                      const std::string& contentType,
                                      Poco::Net::HTTPServerResponse& response)
{
    // Serves GET only, never as a range. The length comes from the file size, taken after opening.
    boost::filesystem::ifstream in(file, std::ios::binary);
    if (!in)
        return SendNotFound(response);
    const uint64_t size = boost::filesystem::file_size(file);
    response.setStatusAndReason(HTTPResponse::HTTP_OK);
    response.setContentType(contentType);
    response.setContentLength64(static_cast<Poco::UInt64>(size));
    Poco::StreamCopier::copyStream64(in, response.send());
    return HTTPResponse::HTTP_OK;
}

int ResourceRequestHandler::SendFile(const boost::filesystem::path& file,
                                     Poco::Net::HTTPServerRequest& request,
                                     Poco::Net::HTTPServerResponse& response)
{
    boost::filesystem::ifstream in(file, std::ios::binary);
    if (!in)
        return SendNotFound(response);
    const uint64_t size = boost::filesystem::file_size(file);
    response.setContentType("application/octet-stream");
    response.set("Accept-Ranges", "bytes");

    // With no usable Range header, from stays 0. A missing header, several ranges or a closed
    // "bytes=a-b" all get the full file with 200.
    uint64_t from = 0;
    const bool ranged = request.has("Range") && ParseOpenRange(request.get("Range"), from);
    // Checked before the 206 path, which needs size - 1: an empty file asked with "bytes=0-" gets
    // a 416 rather than an underflowed range.
    if (ranged && from >= size)
    {
        response.setStatusAndReason(HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE);
        response.set("Content-Range", "bytes */" + std::to_string(size));
        response.setContentLength64(0);
        response.send();
        return HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE;
    }
    const auto status = ranged ? HTTPResponse::HTTP_PARTIAL_CONTENT : HTTPResponse::HTTP_OK;
    response.setStatusAndReason(status);
    if (ranged)
        response.set("Content-Range", "bytes " + std::to_string(from) + "-" +
                                          std::to_string(size - 1) + "/" + std::to_string(size));
    response.setContentLength64(static_cast<Poco::UInt64>(size - from));
    std::ostream& body = response.send();
    // HEAD gets the same status, headers and Content-Length, but no body.
    if (request.getMethod() != "HEAD")
    {
        in.seekg(static_cast<std::streamoff>(from));
        Poco::StreamCopier::copyStream64(in, body);
    }
    return status;
}

int ResourceRequestHandler::SendNotFound(Poco::Net::HTTPServerResponse& response)
{
    static const std::string kBody = "Not Found\n";
    response.setStatusAndReason(HTTPResponse::HTTP_NOT_FOUND);
    response.setContentType("text/plain");
    response.setContentLength64(kBody.size());
    response.send() << kBody;
    return HTTPResponse::HTTP_NOT_FOUND;
}

ResourceRequestHandlerFactory::ResourceRequestHandlerFactory(boost::filesystem::path root)
    : mRoot(std::move(root))
{
}

// Builds a new handler per request. It holds a reference to this factory's mRoot, so the factory
// must outlive every handler.
Poco::Net::HTTPRequestHandler*
ResourceRequestHandlerFactory::createRequestHandler(const Poco::Net::HTTPServerRequest&)
{
    return new ResourceRequestHandler(mRoot);
}

} // namespace ResourceServer
} // namespace Korvane
