// The unpack with several threads against one thread unpacking the entries in
// archive order: the same tree, or a failure where that one fails.
#include "update/unpack.h"

#include "file_tree.h"
#include "temp_dir.h"
#include "update/safe_paths.h"
#include "update/zip_archive.h"
#include "zip_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using talvero::test::read_file;
using talvero::test::TempDir;
using talvero::test::ZipEntry;
using talvero::update::UnpackOptions;
using talvero::update::ZipArchive;

// Compares unpack_archive with a plain reference unpack written here on ZipArchive and
// contained_entry_path. outcome() turns either one into a tree, or into nullopt when it throws,
// and the main test requires the same outcome with 1, 3 and 8 threads. Only the fact of a failure
// is compared, not its exception or the files it leaves. Two further tests cover names that differ
// in letter case and the choice of the thread count.
constexpr std::uint32_t REG = 0100000;
// Unix file type bits in octal, joined with the permission bits: LNK | 0777 is 0120777, a symbolic
// link.
constexpr std::uint32_t LNK = 0120000;

using Tree = talvero::test::FileSet;

// Every entry under root: a folder as "<folder>", a file as its content, with " +x"
// when its owner may execute it.
Tree tree(const fs::path& root) {
    // Folders are listed too, so an empty one such as "Lib/sub/" counts in the comparison.
    return talvero::test::tree(root, {.folders = true, .executable_mark = true});
}

// The one-thread unpack, entry by entry in archive order.
void unpack_in_order(const fs::path& archive, const fs::path& root) {
    const ZipArchive zip(archive);
    fs::create_directories(root);
    // The order matters: when two names lead to one path, the later entry is written last.
    for (std::uint64_t i = 0; i < zip.entry_count(); ++i) {
        const ZipArchive::Entry entry = zip.entry(i);
        const fs::path dest = talvero::update::contained_entry_path(root, entry.name);
        // Names such as "/" leave nothing under the root and are passed over without an error.
        if (dest.empty()) continue;
        // An entry marked as a link is never made a folder, even if it is also marked as a
        // directory; it goes through extract_to like a file.
        if (entry.is_directory && !entry.is_symlink) {
            fs::create_directories(dest);
            continue;
        }
        // An archive need not list a folder before its files. This call also throws when a parent
        // is already a plain file, as with "out" and then "out/planted.txt", which makes the
        // reference run fail.
        fs::create_directories(dest.parent_path());
        zip.extract_to(i, dest);
        // The bit is only added here, so a later entry of the same name that lacks it does not
        // clear it.
        if (entry.owner_execute) {
            fs::permissions(dest, fs::perms::owner_exec, fs::perm_options::add);
        }
    }
}

// The tree an unpack leaves, or nullopt when it fails.
std::optional<Tree> outcome(const std::function<void(const fs::path&)>& unpack,
                            const fs::path& root) {
    // Whatever was written before an exception is ignored, since a failed unpack may stop at a
    // different point with each thread count.
    try {
        unpack(root);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return tree(root);
}

// Random letters from a to g: seven values need nearly three bits each, so the text shrinks under
// deflate but stays large.
std::string noise(std::mt19937& rng, std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>('a' + rng() % 7);
    return s;
}

// Spoils the deflated data of the archive's first entry.
void damage_first_entry(const fs::path& file) {
    std::string bytes = read_file(file);
    // Reads a little-endian 16-bit number: bytes 2c 01 give 0x012c, or 300. The casts keep a byte
    // of 0x80 or more from turning negative where char is signed.
    const auto u16 = [&](std::size_t at) {
        return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1])
                                                           << 8;
    };
    // A local header has 30 fixed bytes, with the name length at 26 and the extra field length at
    // 28. For "Lib/big.py" without an extra field the data starts at 30 + 10 = 40.
    const std::size_t data = 30 + u16(26) + u16(28);
    // Needs more than 1000 bytes of compressed data, which 50000 random letters give. The XOR with
    // a non-zero value is sure to change the byte.
    bytes[data + 1000] ^= 0x5a;
    talvero::test::write_file(file, bytes);
}

TEST(ParallelUnpack, LeavesTheTreeOfTheOneThreadUnpackForEveryArchive) {
    // The fixed seed gives the same archives on every run, so a failure can be repeated.
    std::mt19937 rng(3);
    std::vector<ZipEntry> many = {{"python.exe", "#!/bin/sh\n", false, REG | 0755}};
    // Sizes run from 3000 to 32003 bytes, and neighbouring files go to different folders: m0 and
    // m12 share pkg0, so several threads may need the same folder.
    for (int i = 0; i < 300; ++i) {
        many.push_back({"Lib/pkg" + std::to_string(i % 12) + "/m" + std::to_string(i) + ".py",
                        noise(rng, 3000 + 97 * static_cast<std::size_t>(i)), false, REG | 0644});
    }
    const std::string big = noise(rng, 50000);
    const struct {
        const char* name;
        std::vector<ZipEntry> entries;
        bool damage_first = false;
    } cases[] = {
        {"a runtime with folders and modes",
         {{"python.exe", "#!/bin/sh\necho new\n", false, REG | 0755},
          {"Lib/", "", true, std::nullopt},
          {"Lib/os.py", "import sys\n", false, REG | 0644},
          {"DLLs/_ssl.pyd", std::string(200000, 'x'), false, std::nullopt}}},
        {"hostile names and a link",
         {{"python.exe", "py", false, REG | 0755},
          {"C:/drive.txt", "d", false, std::nullopt},
          {"/abs.txt", "a", false, std::nullopt},
          {"../../escape.txt", "e", false, std::nullopt},
          {"sub/../../up.txt", "u", false, std::nullopt},
          {"..\\..\\back.txt", "k", false, std::nullopt},
          {"link", "/etc/passwd", false, LNK | 0777},
          {"./", "", true, std::nullopt}}},
        {"many files in many folders", many},
        // Spellings of one name: the last entry's content, the execute bit once given.
        {"a name that comes again",
         {{"Lib/os.py", "first", false, REG | 0755},
          {"Lib/", "", true, std::nullopt},
          {"./Lib/os.py", "second", false, REG | 0644},
          {"Lib//sub/", "", true, std::nullopt},
          {"Lib\\os.py", "third", false, std::nullopt},
          {"x.py", "x1", false, REG | 0644},
          {"/Lib/os.py", "last", false, REG | 0644},
          {"C:x.py", "x2", false, REG | 0644}}},
        {"a file where a later entry needs a folder",
         {{"python.exe", "py", false, REG | 0755},
          {"out", "/somewhere", false, LNK | 0777},
          {"out/planted.txt", "p", false, std::nullopt}}},
        {"a folder where a later entry is a file",
         {{"Lib/sub/a.py", "a", false, std::nullopt}, {"Lib/sub", "b", false, std::nullopt}}},
        {"a damaged entry that a later one of its name replaces",
         {{"Lib/big.py", big, false, REG | 0644}, {"./Lib/big.py", "small", false, REG | 0644}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path archive = dir / "runtime.zip";
        talvero::test::write_zip(archive, c.entries);
        // The damaged entry is later replaced by a good one of the same name, so this case asks
        // whether the threaded unpack judges such damage as the reference does.
        if (c.damage_first) damage_first_entry(archive);

        const std::optional<Tree> expected =
            outcome([&](const fs::path& root) { unpack_in_order(archive, root); }, dir / "one");
        for (const unsigned threads : {1u, 3u, 8u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            // Each thread count gets a fresh root, so files from an earlier run cannot hide one
            // that is missing.
            const fs::path root = dir / ("t" + std::to_string(threads));
            const std::optional<Tree> got = outcome(
                [&](const fs::path& r) {
                    talvero::update::unpack_archive(archive, r,
                                                    UnpackOptions{threads, /*ignore_case=*/false});
                },
                root);
            EXPECT_EQ(got.has_value(), expected.has_value());
            // Reading an empty optional is undefined, and two failures already agree.
            if (got && expected) {
                EXPECT_EQ(*got, *expected);
            }
        }
    }
}

// Where names ignore letter case, each file and folder keeps the spelling of the
// first entry that named it and the content of the last.
TEST(ParallelUnpack, NamesThatDifferInLetterCaseAreOneFileWhereCaseIsIgnored) {
    TempDir dir;
    const fs::path archive = dir / "runtime.zip";
    talvero::test::write_zip(archive, {
                                          {"Lib/Foo.py", "first", false, REG | 0644},
                                          {"LIB/bar.py", "bar", false, REG | 0644},
                                          {"lib/FOO.py", "last", false, REG | 0755},
                                          {"lib/Ștefan/", "", true, std::nullopt},
                                          {"LIB/ștefan/z.py", "z", false, std::nullopt},
                                      });
#ifdef _WIN32
    const char* const last = "last";  // Windows files carry no execute bit
#else
    const char* const last = "last +x";
#endif
    // The first entry fixes "Lib" and "Foo.py"; "lib/FOO.py" then supplies the content and the
    // execute bit. "LIB/ștefan/z.py" lands in "Lib/Ștefan", so the matching has to fold letters
    // beyond ASCII.
    const Tree expected = {
        {"Lib", "<folder>"},        {"Lib/Foo.py", last},     {"Lib/bar.py", "bar"},
        {"Lib/Ștefan", "<folder>"}, {"Lib/Ștefan/z.py", "z"},
    };
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const fs::path root = dir / ("t" + std::to_string(threads));
        talvero::update::unpack_archive(archive, root,
                                        UnpackOptions{threads, /*ignore_case=*/true});
        EXPECT_EQ(tree(root), expected);
    }
}

TEST(ParallelUnpack, ASmallArchiveIsUnpackedByTheCallingThreadAlone) {
    // hardware_concurrency() may return 0 when the count is unknown, hence the lower bound of 1.
    const unsigned most = std::min(std::max(1u, std::thread::hardware_concurrency()),
                                   talvero::update::MAX_UNPACK_THREADS);
    EXPECT_EQ(talvero::update::unpack_threads(200000, 4), 1u);
    EXPECT_EQ(talvero::update::unpack_threads(0, 0), 1u);
    EXPECT_EQ(talvero::update::unpack_threads(150u << 20, 3000), most);
    // The same size that earns the full count above gets one thread when the second argument is 1,
    // so size alone does not decide.
    EXPECT_EQ(talvero::update::unpack_threads(150u << 20, 1), 1u);
}

}  // namespace
