// Paths beyond MAX_PATH: the extended form the wide file calls are given, and the
// output file, rename and removal on a real path of more than 300 characters.
#include "cross_support.h"

#include "platform/file_ops.h"
#include "platform/output_file.h"
#include "platform/windows/long_path.h"
#include "platform/windows/utf.h"
#include "platform/windows/windows_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvero::test {
namespace {

namespace fs = std::filesystem;
using platform::win::extended_path;

// Folder names that together pass 300 characters.
std::wstring deep_tail() {
    std::wstring tail;
    for (int i = 0; i < 6; ++i)
        tail += L"nivel_" + std::to_wstring(i) + L"_" + std::wstring(50, L'd') + L"\\";
    return tail + L"fi\u0219ier.py";
}

std::wstring current_folder() {
    std::wstring buffer(GetCurrentDirectoryW(0, nullptr), L'\0');
    buffer.resize(GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data()));
    if (!buffer.ends_with(L'\\')) buffer += L'\\';
    return buffer;
}

TEST(ExtendedPath, FormsForEachKindOfPath) {
    const std::wstring tail = deep_tail();
    ASSERT_GT(tail.size(), 300u);
    std::wstring slashed = tail;
    for (wchar_t& c : slashed) {
        if (c == L'\\') c = L'/';
    }
    const std::pair<const char*, std::pair<std::wstring, std::wstring>> cases[] = {
        {"a short absolute path stays as it is",
         {L"C:\\Talvero\\app\\main.py", L"C:\\Talvero\\app\\main.py"}},
        {"a short relative path stays as it is", {L"app\\main.py", L"app\\main.py"}},
        {"a long drive path", {L"C:\\Talvero\\" + tail, L"\\\\?\\C:\\Talvero\\" + tail}},
        {"a long path with slashes and dots, made canonical",
         {L"C:/Talvero/./old/../" + slashed, L"\\\\?\\C:\\Talvero\\" + tail}},
        {"a long network path",
         {L"\\\\server\\share\\" + tail, L"\\\\?\\UNC\\server\\share\\" + tail}},
        {"a path already in the extended form",
         {L"\\\\?\\C:\\Talvero\\" + tail, L"\\\\?\\C:\\Talvero\\" + tail}},
        {"a long relative path, against the current folder",
         {tail, L"\\\\?\\" + current_folder() + tail}},
    };
    for (const auto& [what, io] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EQ(platform::win::to_utf8(extended_path(fs::path(io.first))),
                  platform::win::to_utf8(io.second));
    }
}

// Removes what the test made below the temporary folder, deepest first, through
// the extended form: the C runtime's removal, which TempDir uses, stops at MAX_PATH.
struct DeepCleanup {
    std::vector<std::wstring> folders;
    std::vector<std::wstring> files;
    ~DeepCleanup() {
        for (const std::wstring& f : files) DeleteFileW(f.c_str());
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) RemoveDirectoryW(it->c_str());
    }
};

TEST(ExtendedPath, OutputFileRenameAndRemovalBeyond300Characters) {
    TempDir temp;
    DeepCleanup cleanup;
    // Written with slashes and a "..", as a path joined from a manifest's names can be.
    std::wstring folder = temp.path().native() + L"/x/../";
    for (int i = 0; i < 5; ++i) folder += L"pachet_" + std::wstring(55, L'p') + L"/";
    const fs::path part = folder + L"modul.py.part";
    const fs::path dest = folder + L"modul.py";
    ASSERT_GT(dest.native().size(), 300u);
    cleanup.folders.push_back(L"\\\\?\\" + temp.path().native() + L"\\x");
    ASSERT_TRUE(CreateDirectoryW(cleanup.folders.back().c_str(), nullptr));
    // The folders themselves, made through the extended form one level at a time.
    std::wstring made = L"\\\\?\\" + temp.path().native();
    for (int i = 0; i < 5; ++i) {
        made += L"\\pachet_" + std::wstring(55, L'p');
        cleanup.folders.push_back(made);
        ASSERT_TRUE(CreateDirectoryW(made.c_str(), nullptr)) << GetLastError();
    }

    cleanup.files = {made + L"\\modul.py.part", made + L"\\modul.py"};
    platform::OutputFile out(part);
    out.write(std::string("print('ok')\n"));
    out.close();
    platform::rename_path(part, dest);
    const std::wstring extended_dest = made + L"\\modul.py";
    EXPECT_EQ(GetFileAttributesW((made + L"\\modul.py.part").c_str()), INVALID_FILE_ATTRIBUTES);
    ASSERT_NE(GetFileAttributesW(extended_dest.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(read_file(extended_dest), "print('ok')\n");

    platform::remove_path(dest);
    EXPECT_EQ(GetFileAttributesW(extended_dest.c_str()), INVALID_FILE_ATTRIBUTES);
    platform::remove_path(fs::path(folder));  // the deepest folder, now empty
    EXPECT_EQ(GetFileAttributesW(made.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace talvero::test
