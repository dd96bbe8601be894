/*
 * Handler for one game with two listed packages, plus a third that only gets a path, all in the
 * install folder. After a successful download it runs two prerequisite installers and then writes
 * four string values and one number into the registry store.
 */
#include "handlers/mirm_download_handler.h"

#include "handlers/prerequisites.h"
#include "util/registry_store.h"
#include "util/text_conv.h"

namespace {

// Encodes the text as string-value bytes and stores them under key and name; the byte count is
// narrowed to 32 bits for the store call.
void WriteText(const std::u16string& key, const std::u16string& name, const std::u16string& text)
{
    const std::vector<std::uint8_t> bytes = RegSzBytes(text);
    WriteRegistryValue(key, name, kRegSz, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

void WriteNumber(const std::u16string& key, const std::u16string& name, std::uint32_t number)
{
    const std::vector<std::uint8_t> bytes = RegDwordBytes(number);
    WriteRegistryValue(key, name, kRegDword, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

}  // namespace

std::vector<std::int32_t> MIRMDownloadHandler::GetPackageIds()
{
    return {kGameId, kLauncherPackageId};
}

std::u16string MIRMDownloadHandler::GetPackagePath(std::int32_t packageId)
{
    switch (packageId) {
    case kGameId:
    case kLauncherPackageId:
    case kExtraPackageId:
        return m_installPath;
    default:
        return {};
    }
}

// All steps share one try: an exception from the conversion, a prerequisite run or a registry
// write skips every step after it and is dropped.
void MIRMDownloadHandler::OnDownloadComplete()
{
    try {
        RunPrerequisite(kEnableNetFx3Command);

        const std::string setup = WideToNarrow(m_installPath, kCpThreadAcp) +
                                  "/MirMG/Client/Engine/Extras/Redist/en-us/UE4PrereqSetup_x64.exe";
        // A quote in the folder name could not be quoted and would change what runs; skip instead.
        if (setup.find('"') == std::string::npos)
            RunPrerequisite("\"" + setup + "\" /q /norestart");

        WriteText(u"Software\\WEMADE\\MirMG", u"PATH", m_installPath + u"/MirMG/client");
        WriteText(u"Software\\WEMADE\\MirMG", u"DX12", u"False");
        WriteText(u"Software\\WEMADE\\MirMGLauncher", u"FILE", u"MirMGLauncher.exe");
        WriteText(u"Software\\WEMADE\\MirMGLauncher", u"PATH", m_installPath + u"/MirMG/launcher");
        WriteNumber(u"Software\\WEMADE\\MirMGLauncher", u"LANG", 0);
    } catch (...) {  // the hook reports nothing
    }
}
