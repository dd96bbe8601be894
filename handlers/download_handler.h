#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/download_types.h"

// What the download job needs to know about one game: where to download from, which packages
// make it up, where each goes, and what to do around the download. Used by one job thread only.
class DownloadHandler {
public:
    DownloadHandler(std::int32_t gameId, std::u16string installPath, EDownloadType type);
    virtual ~DownloadHandler() = default;
    DownloadHandler(const DownloadHandler&) = delete;
    DownloadHandler& operator=(const DownloadHandler&) = delete;

    virtual std::string GetServerUrl();  // the download service setting, no trailing "/"
    virtual std::vector<std::int32_t> GetPackageIds();  // in download order
    virtual std::u16string GetPackagePath(std::int32_t packageId);
    virtual void OnBeforeDownload() {}
    virtual void OnDownloadComplete() {}
    virtual void OnDownloadFailed() {}
    virtual void OnDownloadCancelled() {}

protected:
    const std::int32_t m_gameId;
    const std::u16string m_installPath;  // exactly as the window passed it
    const EDownloadType m_downloadType;
};
