// Unpacking an archive entry is bounded by its declared size and by the free-space
// reserve of the target's volume, and a refusal carries the system's reason.
#include "update/zip_archive.h"

#include "common/deployment.h"
#include "temp_dir.h"
#include "zip_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using talvero::test::TempDir;
using talvero::update::ZipArchive;

// Rewrites the uncompressed size of every header (local and central) of a one-entry
// archive, so it declares `declared` while its data still inflates to the real size.
void declare_size(const fs::path& file, std::uint32_t declared) {
    std::string bytes = talvero::test::read_file(file);
    // Writes the low byte first, as ZIP does: 1000 is 0x3e8 and becomes e8 03 00 00.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    for (std::size_t i = 0; i + 4 <= bytes.size(); ++i) {
        // The uncompressed size lies 22 bytes into a local header and 24 into a central one. Both
        // are changed, so the two headers agree on the false size.
        if (bytes.compare(i, 4, "PK\x03\x04") == 0) put32(i + 22, declared);
        if (bytes.compare(i, 4, "PK\x01\x02") == 0) put32(i + 24, declared);
    }
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the test opens it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

class ZipBounds : public ::testing::Test {
protected:
    // The deployment outlives a single test, so the reserve set below is undone even after a
    // failed assertion.
    void TearDown() override { talvero::set_deployment(talvero::Deployment::compiled()); }
    TempDir dir_;
};

// The data inflates to 4 MiB while the headers say 1000 bytes, so the unpack has to stop by
// counting what it writes.
TEST_F(ZipBounds, AnEntryLargerThanItsDeclaredSizeIsRefusedAtThatSize) {
    const fs::path archive = dir_ / "runtime.zip";
    talvero::test::write_zip(archive, {{.name = "Lib/blob.bin",
                                        .content = std::string(4u << 20, 'z'),
                                        .directory = false,
                                        .unix_mode = {}}});
    declare_size(archive, 1000);

    const ZipArchive zip(archive);
    const fs::path dest = dir_ / "blob.bin";
    try {
        zip.extract_to(0, dest);
        FAIL() << "an entry that inflates past its declared size was unpacked";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Lib/blob.bin"), std::string::npos) << e.what();
    }
    // file_size throws for a missing file, so the test also expects the cut-off file to be there.
    EXPECT_LE(fs::file_size(dest), 1000u) << "more than the declared size was written";
}

TEST_F(ZipBounds, AnEntryThatWouldUndercutTheReserveIsRefusedBeforeAnyByte) {
    const fs::path archive = dir_ / "runtime.zip";
    talvero::test::write_zip(archive, {{.name = "Lib/blob.bin",
                                        .content = std::string(8u << 20, 'z'),
                                        .directory = false,
                                        .unix_mode = {}}});
    talvero::Deployment d = talvero::Deployment::compiled();
    // Leaves 4 MiB above the reserve for an entry of 8 MiB. With 100 MiB available the reserve is
    // 96, and the entry would leave only 92.
    d.space_reserve = fs::space(dir_.path()).available - (4u << 20);
    talvero::set_deployment(d);

    const ZipArchive zip(archive);
    const fs::path dest = dir_ / "blob.bin";
    try {
        zip.extract_to(0, dest);
        FAIL() << "the entry was unpacked past the reserve";
    } catch (const std::system_error& e) {
        // Comparing with std::errc matches by meaning, so the code may be in the system's own
        // category.
        EXPECT_EQ(e.code(), std::errc::no_space_on_device);
        const std::string what = e.what();
        EXPECT_NE(what.find("blob.bin"), std::string::npos) << what;
        EXPECT_NE(what.find("No space left on device"), std::string::npos) << what;
    }
    // Allows no file or an empty one; the first check keeps file_size from throwing when there is
    // none.
    EXPECT_FALSE(fs::exists(dest) && fs::file_size(dest) > 0);
}

}  // namespace
