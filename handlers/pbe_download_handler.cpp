/*
 * Beta handler: the game and its package go into the install folder, after the base class's client
 * package list. After a successful download it writes the product settings file from a fixed head
 * and tail.
 */
#include "handlers/pbe_download_handler.h"

namespace {

// Settings text up to the opening quote of the install path. The install folder, the middle key
// and the client folder follow, then kSettingsTail, which starts by closing the last quote.
constexpr char kSettingsHead[] =
    "\n"
    "auto_patching_enabled_by_player: false\n"
    "dependencies:\n"
    "    Direct X 9:\n"
    "        hash: \"\"\n"
    "        phase: \"Imported\"\n"
    "        version: \"1.0.0\"\n"
    "locale_data:\n"
    "    available_locales:\n"
    "    - \"cs_CZ\"\n"
    "    - \"de_DE\"\n"
    "    - \"el_GR\"\n"
    "    - \"en_AU\"\n"
    "    - \"en_GB\"\n"
    "    - \"en_US\"\n"
    "    - \"es_AR\"\n"
    "    - \"es_ES\"\n"
    "    - \"es_MX\"\n"
    "    - \"fr_FR\"\n"
    "    - \"hu_HU\"\n"
    "    - \"it_IT\"\n"
    "    - \"ja_JP\"\n"
    "    - \"ko_KR\"\n"
    "    - \"pl_PL\"\n"
    "    - \"pt_BR\"\n"
    "    - \"ro_RO\"\n"
    "    - \"ru_RU\"\n"
    "    - \"tr_TR\"\n"
    "    default_locale: \"en_US\"\n"
    "patching_policy: \"manual\"\n"
    "patchline_patching_ask_policy: \"ask\"\n"
    "product_install_full_path: \"";

constexpr char kSettingsTail[] =
    "\"\n"
    "settings:\n"
    "    create_shortcut: false\n"
    "    create_uninstall_key: true\n"
    "    locale: \"zh_CN\"\n"
    "shortcut_name: \"League of Legends PBE.lnk\"\n"
    "should_repair: false";

}  // namespace

std::vector<std::int32_t> PBEDownloadHandler::GetPackageIds()
{
    // The base list holds the client package only for a Download job, so other jobs list just
    // these two.
    std::vector<std::int32_t> ids = RiotGamesDownloadHandler::GetPackageIds();
    ids.push_back(kGameId);
    ids.push_back(kGamePackageId);
    return ids;
}

std::u16string PBEDownloadHandler::GetPackagePath(std::int32_t packageId)
{
    if (packageId == kGameId || packageId == kGamePackageId)
        return m_installPath;
    return RiotGamesDownloadHandler::GetPackagePath(packageId);
}

void PBEDownloadHandler::OnDownloadComplete()
{
    static constexpr ProductSettings kProduct = {
        "/Metadata/league_of_legends.pbe/",
        "league_of_legends.pbe.product_settings.yaml",
        kSettingsHead,
        kSettingsTail,
    };
    // The base step, which writes the client installs file for a Download job only, runs first;
    // the settings file is written for every job type.
    RiotGamesDownloadHandler::OnDownloadComplete();
    WriteProductSettings(kProduct);
}
