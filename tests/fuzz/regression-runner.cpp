// Feeds a fuzz target every input of its seed corpus (tests/fuzz/<target>/)
// and every input that ever made it fail (tests/fuzz/regressions/<target>/),
// one after the other in this process. A crash, a sanitizer report or a
// broken property ends the program, which fails the test.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test-env.hpp"

#ifndef TVK_FUZZ_TARGET
#error "TVK_FUZZ_TARGET names the fuzz target"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_in(const fs::path& dir) {
    std::vector<fs::path> out;
    if (fs::is_directory(dir))
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file() && e.path().filename().string()[0] != '.')
                out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

void feed_all(const std::vector<fs::path>& files) {
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        std::fprintf(stderr, "input %s\n", file.c_str());
        const std::string bytes = tvk_test::read_text_file(file.string());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    }
}

fs::path fuzz_dir() { return fs::path(tvk_test::source_dir()) / "tests" / "fuzz"; }

TEST(FuzzInputs, seed_corpus) {
    const auto files = inputs_in(fuzz_dir() / TVK_FUZZ_TARGET);
    ASSERT_FALSE(files.empty()) << "no seeds in " << (fuzz_dir() / TVK_FUZZ_TARGET);
    feed_all(files);
}

TEST(FuzzInputs, kept_crashes) { feed_all(inputs_in(fuzz_dir() / "regressions" / TVK_FUZZ_TARGET)); }

}  // namespace
