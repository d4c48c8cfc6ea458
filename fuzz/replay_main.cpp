// Replays inputs through a fuzz target's entry function: the target's seed corpus (fixture
// directories and its committed corpus) and every input that once made it fail. Built by the
// ordinary build as a test, so the test runs and their sanitizer runs replay them all.
//
//   fuzz_<target>_replay [directory ...]    replays the given directories instead
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> g_given;

std::vector<std::string> Split(const std::string& list) {
    std::vector<std::string> out;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, '|');)
        if (!item.empty()) out.push_back(item);
    return out;
}

std::vector<fs::path> Directories() {
    if (!g_given.empty()) return g_given;
    std::vector<fs::path> dirs;
    for (const std::string& d : Split(ZUBFUZZ_FIXTURE_DIRS)) dirs.push_back(zubtest::FixturePath(d));
    // The committed corpus and regressions of a target may not exist yet.
    for (const std::string& d : Split(ZUBFUZZ_INPUT_DIRS))
        if (fs::is_directory(d)) dirs.emplace_back(d);
    return dirs;
}

std::vector<fs::path> InputsOf(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() != ".md") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(FuzzReplay, EverySeedAndEveryFormerFindingRunsThrough) {
    size_t inputs = 0;
    for (const fs::path& dir : Directories()) {
        for (const fs::path& file : InputsOf(dir)) {
            SCOPED_TRACE(file.string());
            std::ifstream in(file, std::ios::binary);
            const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
            ++inputs;
        }
    }
    EXPECT_GT(inputs, 0u);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) g_given.emplace_back(argv[i]);
    return RUN_ALL_TESTS();
}
