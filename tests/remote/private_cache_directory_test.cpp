// The directory of a user's downloaded blocks inside the shared temporary directory.
#include "remote/private_cache_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/result_codes.h"
#include "remote/service_cloud_storage.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

fs::path Expected(const fs::path& temporary) { return temporary / ("zubpc-cache-" + std::to_string(::geteuid())); }

}  // namespace

TEST(PrivateCacheDirectory, IsMadeForThisUserOnly) {
    zubtest::TempDir temporary;
    fs::path made;
    ASSERT_EQ(zubremote::PrivateCacheDirectory(temporary.path().string(), made), S_OK);
    EXPECT_EQ(made, Expected(temporary.path()));
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::permissions(made, fs::perms::all);  // opened up by someone: narrowed again
    ASSERT_EQ(zubremote::PrivateCacheDirectory(temporary.path().string(), made), S_OK);
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(PrivateCacheDirectory, RefusesWhatOthersCouldControl) {
    const struct {
        const char* name;
        void (*plant)(const fs::path& place, const fs::path& elsewhere);
    } cases[] = {
        {"a symbolic link", [](const fs::path& place, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, place); }},
        {"a plain file", [](const fs::path& place, const fs::path&) { std::ofstream(place) << "x"; }},
        {"another user's directory",
         [](const fs::path& place, const fs::path&) {
             fs::create_directory(place);
             if (::chown(place.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) fs::remove(place);
         }},
    };
    for (const auto& c : cases) {
        zubtest::TempDir temporary, elsewhere;
        c.plant(Expected(temporary.path()), elsewhere.path());
        if (!fs::exists(fs::symlink_status(Expected(temporary.path())))) continue;  // no right to give it away
        fs::path made;
        EXPECT_EQ(zubremote::PrivateCacheDirectory(temporary.path().string(), made),
                  ZUBPCREPOSITORY_E_DIRECTORY_CREATION_FAIL)
            << c.name;
        EXPECT_TRUE(made.empty()) << c.name;
    }
}

TEST(PrivateCacheDirectory, AServiceStorageWithoutItHasNoService) {
    zubtest::TempDir temporary, elsewhere;
    fs::create_directory_symlink(elsewhere.path(), Expected(temporary.path()));
    ::setenv("TMPDIR", temporary.path().c_str(), 1);
    ZubPCServiceCloudStorage storage("https://127.0.0.1:1", "https://127.0.0.1:1", "aux");
    uint64_t size = 0;
    EXPECT_EQ(storage.GetSize("index", size), ZUBPCREPOSITORY_E_NO_CLOUD_BLOCK_SERVICE);
    EXPECT_FALSE(storage.CreateInputStream("index"));
    EXPECT_FALSE(storage.GetAdapter());
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    ::unsetenv("TMPDIR");
}
