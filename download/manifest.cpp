/*
 * Turns the download service's per-package version and manifest replies into one list of files to
 * fetch. ListGameFiles drives the work: for each package id from the handler it fetches a signed
 * version text. Then it fetches that package's signed manifest for the version, parses it with
 * ParseFileList, joins the results and copies them into the download list while reporting
 * Preparing progress. Failures are logged and recorded by setting the caller's errorCode to
 * Failed, or to Cancelled when the job stops being current; nothing here resets the code back to
 * 0.
 */
#include "download/manifest.h"

#include <exception>
#include <memory>

#include <json/json.h>

#include "download/job_context.h"
#include "download/job_report.h"
#include "download/url_signer.h"
#include "handlers/download_handler.h"
#include "net/network_service.h"
#include "util/debug_log.h"
#include "util/package_path.h"
#include "util/text_conv.h"

namespace {

// Logs the failure with the signed URL, adds the network error text only when there is one, and
// marks the caller's code Failed.
void ReportFetchFailure(std::int32_t packageId, const std::string& url, const std::string& error,
                        std::int32_t& errorCode)
{
    std::string message = FailurePrefix(packageId) + ", 获取接口数据失败：" + url;
    if (!error.empty())
        message += "，错误信息：" + error;
    LogError(message);
    errorCode = Failed;
}

struct SignedReply {
    std::string url;
    std::string body;
    std::string error;
};

// With no network service instance the body and error stay empty, which callers read as a failed
// fetch with no error text.
SignedReply GetSigned(const std::string& serverUrl, const std::string& path)
{
    SignedReply reply;
    reply.url = SignUrl(serverUrl, path);
    if (CTalvikNetworkService* service = CTalvikNetworkService::GetInstance())
        reply.body = service->GetWithHeaders(reply.url, MakeRequestHeaders(), reply.error);
    return reply;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string FolderToNarrow(const std::u16string& folder)
{
    return WideToNarrow(folder, kCpThreadAcp);
}

}  // namespace

std::string TrimVersion(const std::string& body)
{
    std::size_t begin = 0;
    std::size_t end = body.size();
    while (begin < end && IsBlank(body[begin]))
        ++begin;
    // An all-blank body leaves begin at end, so this loop does nothing and the result is empty; a
    // body of " 7.1" plus CR LF becomes "7.1".
    while (end > begin && IsBlank(body[end - 1]))
        --end;
    return body.substr(begin, end - begin);
}

bool IsSafeManifestPath(const std::string& path)
{
    return PackagePathProblem(path).empty();
}

std::string FetchVersion(std::int32_t packageId, const std::string& serverUrl,
                         std::int32_t& errorCode)
{
    const SignedReply reply =
        GetSigned(serverUrl, "/version/" + std::to_string(packageId) + ".txt");
    std::string version = TrimVersion(reply.body);
    // An empty trimmed body counts as failure, so a reply holding only blanks fails the same way
    // as no reply.
    if (version.empty())
        ReportFetchFailure(packageId, reply.url, reply.error, errorCode);
    return version;
}

std::vector<GameFileInfo> FetchFileList(std::int32_t packageId, const std::u16string& folder,
                                        const std::string& version, const std::string& serverUrl,
                                        std::int32_t& errorCode)
{
    const SignedReply reply =
        GetSigned(serverUrl, "/" + std::to_string(packageId) + "/" + version + ".json");
    // An empty body fails here; a non-empty body that yields no files fails just below with its
    // own message.
    if (reply.body.empty()) {
        ReportFetchFailure(packageId, reply.url, reply.error, errorCode);
        return {};
    }
    std::vector<GameFileInfo> files = ParseFileList(packageId, folder, version, reply.body);
    if (files.empty()) {
        LogError(FailurePrefix(packageId) + "，无法解析游戏文件的CRC和路径配置数据");
        errorCode = Failed;
    }
    return files;
}

std::vector<GameFileInfo> ParseFileList(std::int32_t packageId, const std::u16string& folder,
                                        const std::string& version, const std::string& body)
{
    std::vector<GameFileInfo> files;
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value root;
        std::string errors;
        if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors))
            return {};
        // The root must be an object with a "files" array; anything else makes the whole manifest
        // unusable.
        if (!root.isObject() || !root.isMember("files") || !root["files"].isArray())
            return {};
        const std::string localDir = FolderToNarrow(folder);
        for (const Json::Value& element : root["files"]) {
            // Only objects and nulls are allowed as elements; one element of another type discards
            // the entire list, keeping the no-partial-list rule.
            if (!element.isNull() && !element.isObject())
                return {};
            GameFileInfo info;
            info.packageId = packageId;
            info.version = version;
            info.localDir = localDir;
            // A null element reads as one whose members are all missing. asString and
            // asUInt64 throw on the types that make the manifest unusable.
            if (element.isObject()) {
                info.path = element.get("path", Json::Value()).asString();
                info.crc = element.get("crc", Json::Value()).asString();
                const Json::Value& size = element.get("file_size", Json::Value());
                // 2^64 itself passes the reader's range check after rounding to double.
                if (size.type() == Json::realValue && size.asDouble() >= 18446744073709551616.0)
                    return {};
                info.fileSize = size.asUInt64();
            }
            // Every path, including the empty path of a null element, passes the same package-path
            // rule before it is kept; one failure empties the result.
            if (!IsSafeManifestPath(info.path))
                return {};
            files.push_back(std::move(info));
        }
    } catch (const std::exception&) {
        // Exceptions from the JSON accessors also end in an empty list, never in the files
        // gathered so far.
        return {};
    }
    return files;
}

std::vector<GameFileInfo> PrepareDownloadList(const JobContext& job,
                                              const std::vector<GameFileInfo>& joined,
                                              GameDownloadProgressCallback progress, void* user,
                                              std::int32_t& errorCode)
{
    std::vector<GameFileInfo> result;
    result.reserve(joined.size());
    for (const GameFileInfo& entry : joined) {
        // Checked before each copy, so a stop or replacement of the job ends preparation with
        // Cancelled and returns no list.
        if (!job.IsCurrent()) {
            errorCode = Cancelled;
            return {};
        }
        result.push_back(entry);
        // The prepare ratio is entries copied over entries in total; with 4 entries the third
        // record carries 0.75. The caller never passes an empty list, so the divisor is never
        // zero.
        ReportProgress(progress, user,
                       ProgressRecord(job.GameId(), Preparing, 0, 0, 0.0,
                                      static_cast<double>(result.size()) /
                                          static_cast<double>(joined.size())));
    }
    return result;
}

std::int32_t ListGameFiles(DownloadHandler& handler, const JobContext& job,
                           GameDownloadProgressCallback progress, void* user,
                           std::vector<GameFileInfo>& downloadList, std::uint64_t& totalSize,
                           bool& noPackages)
{
    const std::string serverUrl = handler.GetServerUrl();
    const std::vector<std::int32_t> packages = handler.GetPackageIds();
    // An empty package list is not a failure: the function returns 0 with noPackages set and
    // leaves downloadList and totalSize untouched.
    noPackages = packages.empty();
    if (noPackages)
        return 0;

    std::int32_t errorCode = 0;
    std::vector<std::string> versions;
    for (std::int32_t id : packages) {
        std::string version = FetchVersion(id, serverUrl, errorCode);
        if (!version.empty())
            versions.push_back(std::move(version));
    }
    // All versions must have arrived. This also keeps versions[i] matched with packages[i] below,
    // since a failed fetch would have shifted later versions down.
    if (versions.size() < packages.size())
        return errorCode;

    std::vector<GameFileInfo> joined;
    // A package whose list fails adds nothing but leaves errorCode at Failed. On the first-attempt
    // path that code is returned after preparation, even when other packages produced files.
    for (std::size_t i = 0; i < packages.size(); ++i) {
        const std::u16string folder = handler.GetPackagePath(packages[i]);
        std::vector<GameFileInfo> files =
            FetchFileList(packages[i], folder, versions[i], serverUrl, errorCode);
        joined.insert(joined.end(), std::make_move_iterator(files.begin()),
                      std::make_move_iterator(files.end()));
    }
    // No file from any package: returns whatever code the fetches set.
    if (joined.empty())
        return errorCode;

    // A retry after a failed transfer keeps its remaining files; the listing was only a check
    // that the service answers.
    if (!downloadList.empty())
        return 0;

    // A first Preparing record with zero prepare progress goes out before the per-entry records.
    ReportProgress(progress, user, ProgressRecord(job.GameId(), Preparing));
    std::vector<GameFileInfo> prepared = PrepareDownloadList(job, joined, progress, user,
                                                             errorCode);
    if (errorCode != 0)
        return errorCode;
    downloadList = std::move(prepared);
    // totalSize is recomputed from scratch as the sum of the manifest file sizes of the new list.
    totalSize = 0;
    for (const GameFileInfo& file : downloadList)
        totalSize += file.fileSize;
    return 0;
}
