/*
 * Checks that CreateDownloadHandler picks a handler type for each game id, and what that handler
 * returns from GetPackageIds and GetPackagePath for both download types. It also checks that every
 * handler reads its server URL from the QUILLANE_SERVICE_URL environment setting. Finally, it
 * checks that the install folder given to the factory is used verbatim.
 */
#include "handlers/download_handler.h"
#include "handlers/handler_factory.h"

#include <memory>
#include <typeinfo>

#include <gtest/gtest.h>

#include "handlers/goose_goose_duck_download_handler.h"
#include "handlers/mirm_download_handler.h"
#include "handlers/pbe_download_handler.h"
#include "handlers/steam_download_handler.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace {

// Non-ASCII characters and a space in the path make any re-encoding or splitting of the folder
// show up as a mismatch.
const std::u16string kInstall = u"/games/安装 dir";
// Plain concatenation, which is exactly what the client package's folder is expected to be.
const std::u16string kClient = kInstall + u"/Riot Client";

// One row per factory call: the id and type passed in, the expected dynamic type, the package id
// list in order, and id/folder pairs to probe.
struct FactoryCase {
    std::int32_t gameId;
    EDownloadType type;
    // A reference is enough because typeid results live until the program ends.
    const std::type_info& handlerType;
    std::vector<std::int32_t> packageIds;
    // Package id and the folder expected from GetPackagePath.
    std::vector<std::pair<std::int32_t, std::u16string>> paths;
};

TEST(DownloadHandlerFactory, PackagesAndFoldersPerGame)
{
    // An empty paths list skips the folder checks. Ids a handler does not own map to an empty
    // folder. For 25516, Update drops 23646 from the list, yet GetPackagePath still maps 23646 to
    // the client folder. The out-of-range type 7 gets the Update list. The plain handler maps any
    // id, even 0, to the install folder.
    const FactoryCase cases[] = {
        {25516, Download, typeid(PBEDownloadHandler), {23646, 25516, 332904062},
         {{23646, kClient}, {25516, kInstall}, {332904062, kInstall}, {1, u""}}},
        {25516, Update, typeid(PBEDownloadHandler), {25516, 332904062},
         {{23646, kClient}, {25516, kInstall}, {332904062, kInstall}, {28942, u""}}},
        {25516, static_cast<EDownloadType>(7), typeid(PBEDownloadHandler), {25516, 332904062}, {}},
        {28942, Download, typeid(MIRMDownloadHandler), {28942, 332904049},
         {{28942, kInstall}, {332904049, kInstall}, {338183711, kInstall}, {1, u""}}},
        {28942, Update, typeid(MIRMDownloadHandler), {28942, 332904049}, {}},
        {24197, Download, typeid(SteamDownloadHandler), {24197, 332904061},
         {{24197, kInstall}, {332904061, kInstall}, {338667108, kInstall}, {25516, u""}}},
        {24197, Update, typeid(SteamDownloadHandler), {24197, 332904061}, {}},
        {28238, Download, typeid(GooseGooseDuckDownloadHandler), {28238},
         {{28238, kInstall}, {1, u""}, {338183711, u""}}},
        {28238, Update, typeid(GooseGooseDuckDownloadHandler), {28238}, {}},
        {1, Download, typeid(DownloadHandler), {1},
         {{1, kInstall}, {23646, kInstall}, {338183711, kInstall}}},
        {23646, Update, typeid(DownloadHandler), {23646}, {{0, kInstall}}},
    };
    for (const FactoryCase& c : cases) {
        // All rows run in one test, so each failure is labelled with its id and type.
        SCOPED_TRACE(testing::Message() << c.gameId << " type " << c.type);
        std::unique_ptr<DownloadHandler> handler(CreateDownloadHandler(c.gameId, kInstall, c.type));
        ASSERT_NE(handler, nullptr);
        // typeid on a reference to a polymorphic object yields the dynamic type; on the unique_ptr
        // it would not.
        const DownloadHandler& made = *handler;
        EXPECT_EQ(typeid(made), c.handlerType);
        // Vector equality also checks the order of the ids.
        EXPECT_EQ(handler->GetPackageIds(), c.packageIds);
        for (const auto& [id, folder] : c.paths)
            EXPECT_EQ(handler->GetPackagePath(id), folder) << id;
    }
}

TEST(DownloadHandlerFactory, EveryHandlerNamesTheServiceSetting)
{
    test_support::ScopedEnv env;
    env.Set("QUILLANE_SERVICE_URL", "http://127.0.0.1:4711/");
    for (std::int32_t gameId : {1, 24197, 25516, 28238, 28942}) {
        std::unique_ptr<DownloadHandler> handler(CreateDownloadHandler(gameId, kInstall, Update));
        ASSERT_NE(handler, nullptr);
        // The configured value ends in a slash and the expected one does not, so each handler
        // strips that one trailing slash.
        EXPECT_EQ(handler->GetServerUrl(), "http://127.0.0.1:4711") << gameId;
    }
}

TEST(DownloadHandlerFactory, InstallFolderIsKeptExactly)
{
    // No separator added or removed, even for a folder ending in one.
    std::unique_ptr<DownloadHandler> handler(CreateDownloadHandler(25516, u"/games/pbe/", Download));
    EXPECT_EQ(handler->GetPackagePath(25516), u"/games/pbe/");
    // The subfolder is appended with its own leading slash, giving a double slash after a folder
    // that already ends in one.
    EXPECT_EQ(handler->GetPackagePath(23646), u"/games/pbe//Riot Client");
}

}  // namespace
