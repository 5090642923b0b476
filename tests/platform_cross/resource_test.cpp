// The version resource and the icon, read back from this test program, which is
// linked with the launcher's resource script.
#include "cross_support.h"

#include "platform/platform.h"
#include "platform/windows/utf.h"

#include <gtest/gtest.h>

#include <cstring>

namespace talvero::test {
namespace {

namespace fs = std::filesystem;

class VersionResource : public ::testing::Test {
protected:
    void SetUp() override {
        const std::wstring exe = platform::running_executable().native();
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
        ASSERT_GT(size, 0u) << "no version resource, error " << GetLastError();
        data.resize(size);
        ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, data.data()));
    }
    std::pair<void*, UINT> query(const std::wstring& key) {
        void* value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(data.data(), key.c_str(), &value, &length)) return {nullptr, 0};
        return {value, length};
    }
    std::vector<unsigned char> data;
};

TEST_F(VersionResource, StringsAreTheLaunchersInUsEnglishUnicode) {
    const std::pair<const wchar_t*, std::wstring> expected[] = {
        {L"CompanyName", L"Talvero"},
        {L"ProductName", L"Talvero"},
        {L"InternalName", L"Talvero"},
        {L"FileDescription", L"Talvero \u2014 work process automation"},
        {L"LegalCopyright", L"Copyright \u00a9 Talvero. All rights reserved."},
        {L"OriginalFilename", L"Talvero.exe"},
        {L"FileVersion", L"1.0.0.0"},
        {L"ProductVersion", L"1.0.0.0"},
    };
    for (const auto& [name, text] : expected) {
        SCOPED_TRACE(platform::win::to_utf8(name));
        const auto [value, length] = query(std::wstring(L"\\StringFileInfo\\040904B0\\") + name);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(value)), text);
    }
}

TEST_F(VersionResource, TranslationAndFixedVersions) {
    const auto [translation, length] = query(L"\\VarFileInfo\\Translation");
    ASSERT_NE(translation, nullptr);
    ASSERT_EQ(length, 4u) << "exactly one language and code page";
    const auto* pair = static_cast<const WORD*>(translation);
    EXPECT_EQ(pair[0], 0x409);
    EXPECT_EQ(pair[1], 1200);

    const auto [fixed_raw, fixed_length] = query(L"\\");
    ASSERT_NE(fixed_raw, nullptr);
    ASSERT_GE(fixed_length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(fixed_raw);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

// The .ico file's directory entry and the group resource's entry, as packed on disk.
#pragma pack(push, 2)
struct IconDirEntry {
    BYTE width, height, colors, reserved;
    WORD planes, bit_count;
    DWORD bytes, offset;
};
struct GroupIconEntry {
    BYTE width, height, colors, reserved;
    WORD planes, bit_count;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

BOOL CALLBACK take_first(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR first) {
    *reinterpret_cast<LPWSTR*>(first) = name;
    return FALSE;
}

std::string resource_bytes(LPCWSTR name, LPCWSTR type) {
    HRSRC found = FindResourceW(nullptr, name, type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(nullptr, found);
    const void* p = loaded ? LockResource(loaded) : nullptr;
    return p ? std::string(static_cast<const char*>(p), SizeofResource(nullptr, found))
             : std::string();
}

TEST(IconResource, FirstIconGroupIsTheLauncherIcon) {
    const std::string ico =
        read_file(platform::running_executable().parent_path() / "talvero_logo2.ico");
    ASSERT_GE(ico.size(), 6u);
    WORD count = 0;
    std::memcpy(&count, ico.data() + 4, 2);
    ASSERT_GT(count, 0);
    ASSERT_GE(ico.size(), 6u + count * sizeof(IconDirEntry));

    LPWSTR first = nullptr;
    EnumResourceNamesW(nullptr, MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, take_first,
                       reinterpret_cast<LONG_PTR>(&first));
    ASSERT_NE(first, nullptr) << "no icon group";
    EXPECT_TRUE(IS_INTRESOURCE(first) && reinterpret_cast<ULONG_PTR>(first) == 1)
        << "the icon is ID 1";
    const std::string group = resource_bytes(first, MAKEINTRESOURCEW(14));
    ASSERT_EQ(group.size(), 6u + count * sizeof(GroupIconEntry));
    WORD group_count = 0;
    std::memcpy(&group_count, group.data() + 4, 2);
    ASSERT_EQ(group_count, count);

    for (WORD i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        IconDirEntry file_entry{};
        GroupIconEntry res_entry{};
        std::memcpy(&file_entry, ico.data() + 6 + i * sizeof file_entry, sizeof file_entry);
        std::memcpy(&res_entry, group.data() + 6 + i * sizeof res_entry, sizeof res_entry);
        EXPECT_EQ(res_entry.width, file_entry.width);
        EXPECT_EQ(res_entry.height, file_entry.height);
        EXPECT_EQ(res_entry.bit_count, file_entry.bit_count);
        ASSERT_EQ(res_entry.bytes, file_entry.bytes);
        ASSERT_LE(static_cast<std::size_t>(file_entry.offset) + file_entry.bytes, ico.size());
        EXPECT_EQ(resource_bytes(MAKEINTRESOURCEW(res_entry.id), MAKEINTRESOURCEW(3) /* RT_ICON */),
                  ico.substr(file_entry.offset, file_entry.bytes))
            << "image " << i << " differs from the .ico file";
    }
}

}  // namespace
}  // namespace talvero::test
