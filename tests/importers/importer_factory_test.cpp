#include "importers/importer_factory.h"

#include "host/component.h"
#include "importer_test_support.h"
#include "importers/ascii_importer.h"
#include "importers/interleaved_raw_importer.h"

namespace {

struct PatternCase {
    const char* file;
    const char* importer;  // null: no row matches
    unsigned mode;
};

TEST(ImporterFactory, PatternTableInOrder) {
    const PatternCase cases[] = {
        {"SCAN.XYZRGB", "ZubPCASCIIImporter", 1}, {"dir/a.asc", "ZubPCASCIIImporter", 1},
        {"a.xyz_rgb", "ZubPCASCIIImporter", 1},   {"a.XYZ", "ZubPCASCIIImporter", 8},
        {"a.sxyz", "ZubPCASCIIImporter", 8},      {"a.csv", "ZubPCASCIIImporter", 8},
        {"a.laz", "ZubPCLASImporter", 0},         {"a.LAS", "ZubPCLASImporter", 0},
        {"a.obj", "ZubPCASCIIImporter", 4},       {"a.raw", "ZubPCInterleavedRawImporter", 0},
        {"a.ptx", "ZubPCASCIIImporter", 32},      {"a.pts", "ZubPCASCIIImporter", 64},
        {"a.qvkr", "ZubPCQVKRImporter", 0},       {"a.tif", "ZubPCTIFImporter", 0},
        {"a.e57", "ZubPCE57Importer", 0},         {"a.tiff", nullptr, 0},
        {"a.xyz.bak", nullptr, 0},                {"xyz", nullptr, 0},
    };
    for (const PatternCase& c : cases) {
        const zubpc::ImporterPattern* row =
            zubpc::FindImporterPattern(JexUnicodeString(c.file).ToLower().ConvertToUTF8());
        if (!c.importer) {
            EXPECT_EQ(row, nullptr) << c.file;
            EXPECT_EQ(ZubPCImporter::CreateImporter(JexUnicodeString(c.file)), nullptr) << c.file;
            continue;
        }
        ASSERT_NE(row, nullptr) << c.file;
        EXPECT_STREQ(row->importer, c.importer) << c.file;
        EXPECT_EQ(row->mode, c.mode) << c.file;
        std::unique_ptr<ZubPCImporter> made(ZubPCImporter::CreateImporter(JexUnicodeString(c.file)));
        if (!row->make) continue;  // that importer is not part of this library yet
        ASSERT_NE(made, nullptr) << c.file;
        EXPECT_TRUE(made->GetInputStreams().empty());
        if (auto* ascii = dynamic_cast<ZubPCASCIIImporter*>(made.get())) {
            EXPECT_EQ(ascii->GetMode(), c.mode) << c.file;
        }
    }
}

TEST(ImporterFactory, RegisteredClassNames) {
    std::unique_ptr<ZubPCImporter> ascii(
        static_cast<ZubPCImporter*>(JexCreateExternalObject("ZubPCASCIIImporter")));
    ASSERT_NE(dynamic_cast<ZubPCASCIIImporter*>(ascii.get()), nullptr);
    EXPECT_EQ(static_cast<ZubPCASCIIImporter*>(ascii.get())->GetMode(), 1u);
    std::unique_ptr<ZubPCImporter> raw(
        static_cast<ZubPCImporter*>(JexCreateExternalObject("ZubPCInterleavedRawImporter")));
    EXPECT_NE(dynamic_cast<ZubPCInterleavedRawImporter*>(raw.get()), nullptr);
    EXPECT_EQ(JexCreateExternalObject("NoSuchImporter"), nullptr);
    std::unique_ptr<ZubPCImporter> direct(fctCreateZubPCASCIIImporter());
    EXPECT_NE(direct, nullptr);
}

class Directory : public ::testing::Test {
protected:
    ZubPCImporter* FromDirectory(const char* className) {
        return ZubPCImporter::CreateImporterFromDirectory(new ZubPCLocalStorage(JexUnicodeString(dir.path().string())),
                                                          JexUnicodeString(className));
    }
    std::vector<std::string> Names(const ZubPCImporter& importer) {
        std::vector<std::string> out;
        for (ZubPCInputStream* s : importer.GetInputStreams())
            out.push_back(std::filesystem::path(s->GetPath().ConvertToUTF8()).filename().string());
        return out;
    }
    zubtest::TempDir dir;
};

TEST_F(Directory, MixedFilesKeepThoseTheChosenImporterAccepts) {
    for (const char* name : {"c.asc", "a.asc", "b.xyzrgb", "d.xyz", "e.raw", "notes.txt"})
        importertest::WriteFile(dir / name, "1 2 3\n");
    using Listing = std::vector<JexUnicodeString>;
    struct Case {
        Listing listing;
        std::vector<std::string> kept;
    };
    // The first file that some pattern matches chooses the importer; it keeps the files it
    // accepts, sorted by path, and drops the others.
    for (const Case& c : {Case{{"notes.txt", "c.asc", "d.xyz", "a.asc", "e.raw", "b.xyzrgb"}, {"a.asc", "b.xyzrgb", "c.asc"}},
                          Case{{"d.xyz", "a.asc", "e.raw"}, {"d.xyz"}},
                          Case{{"e.raw", "a.asc", "notes.txt"}, {"e.raw"}}}) {
        std::unique_ptr<ZubPCImporter> importer(ZubPCImporter::CreateImporterFromDirectory(
            new ZubPCLocalStorage(JexUnicodeString(dir.path().string())), c.listing, JexUnicodeString()));
        ASSERT_NE(importer, nullptr);
        EXPECT_EQ(Names(*importer), c.kept);
    }
    // The whole directory: whichever file chooses, only files of that importer remain.
    std::unique_ptr<ZubPCImporter> all(FromDirectory(""));
    ASSERT_NE(all, nullptr);
    for (ZubPCInputStream* s : all->GetInputStreams()) EXPECT_EQ(all->CanImport(*s), S_OK);
}

TEST_F(Directory, ClassNameChoosesAndFiltersStreams) {
    for (const char* name : {"a.xyz", "b.xyz"}) importertest::WriteFile(dir / name, "1 2 3\n");
    std::unique_ptr<ZubPCImporter> ascii(FromDirectory("ZubPCASCIIImporter"));
    ASSERT_NE(ascii, nullptr);
    EXPECT_TRUE(ascii->GetInputStreams().empty());  // mode 1 does not take .xyz
    {
        importertest::CloudUnderImport cloud;
        EXPECT_EQ(cloud.Import(*ascii), ZUBPCIMPORTER_E_NO_INPUT_STREAM);
    }
    // An unknown class name falls back to the file-name rule.
    std::unique_ptr<ZubPCImporter> byName(FromDirectory("NoSuchImporter"));
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(Names(*byName), (std::vector<std::string>{"a.xyz", "b.xyz"}));
    EXPECT_EQ(static_cast<ZubPCASCIIImporter*>(byName.get())->GetMode(), 8u);
}

TEST_F(Directory, NothingMatchesGivesNullAndLeavesTheStorage) {
    importertest::WriteFile(dir / "a.tiff", "x");
    auto* storage = new ZubPCLocalStorage(JexUnicodeString(dir.path().string()));
    EXPECT_EQ(ZubPCImporter::CreateImporterFromDirectory(storage, JexUnicodeString()), nullptr);
    delete storage;  // still the caller's
    EXPECT_EQ(ZubPCImporter::CreateImporterFromDirectory(nullptr, JexUnicodeString()), nullptr);
}

TEST_F(Directory, NamedFilesAndOneFileOfAStorage) {
    for (const char* name : {"a.pts", "b.pts", "c.pts"}) importertest::WriteFile(dir / name, "1 2 3\n");
    std::unique_ptr<ZubPCImporter> some(ZubPCImporter::CreateImporterFromDirectory(
        new ZubPCLocalStorage(JexUnicodeString(dir.path().string())),
        std::vector<JexUnicodeString>{"c.pts", "missing.pts", "a.pts"}, JexUnicodeString()));
    ASSERT_NE(some, nullptr);
    EXPECT_EQ(Names(*some), (std::vector<std::string>{"a.pts", "c.pts"}));
    std::unique_ptr<ZubPCImporter> one(ZubPCImporter::CreateImporterFromFile(
        new ZubPCLocalStorage(JexUnicodeString(dir.path().string())), JexUnicodeString("b.pts"),
        JexUnicodeString()));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(Names(*one), std::vector<std::string>{"b.pts"});
}

TEST_F(Directory, FromAFilePath) {
    importertest::WriteFile(dir / "scan.ptx", "1\n");
    std::unique_ptr<ZubPCImporter> importer(
        ZubPCImporter::CreateImporterFromFile(JexUnicodeString((dir / "scan.ptx").string()), JexUnicodeString()));
    ASSERT_NE(importer, nullptr);
    EXPECT_EQ(static_cast<ZubPCASCIIImporter*>(importer.get())->GetMode(), 32u);
    EXPECT_EQ(Names(*importer), std::vector<std::string>{"scan.ptx"});
    EXPECT_EQ(ZubPCImporter::CreateImporterFromFile(JexUnicodeString((dir / "none.ptx").string()),
                                                    JexUnicodeString()),
              nullptr);
    importertest::WriteFile(dir / "scan.unknown", "1\n");
    EXPECT_EQ(ZubPCImporter::CreateImporterFromFile(JexUnicodeString((dir / "scan.unknown").string()),
                                                    JexUnicodeString()),
              nullptr);
}

}  // namespace
