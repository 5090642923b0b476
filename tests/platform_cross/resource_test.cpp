// The version resource and the icon, read back from this test program, which is
// linked with the launcher's resource script; the application manifest read from
// Talvero.exe itself and from this program, as the loader reads it.
#include "cross_support.h"

#include "platform/system.h"
#include "platform/windows/utf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <string_view>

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

// An activation context made from the manifest resource of an executable, as the
// loader makes it when the program starts.
class ManifestContext {
public:
    explicit ManifestContext(const std::wstring& exe) {
        ACTCTXW request{};
        request.cbSize = sizeof request;
        request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
        request.lpSource = exe.c_str();
        request.lpResourceName = MAKEINTRESOURCEW(1);  // CREATEPROCESS_MANIFEST_RESOURCE_ID
        handle_ = CreateActCtxW(&request);
        error_ = handle_ == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    }
    ~ManifestContext() {
        if (handle_ != INVALID_HANDLE_VALUE) ReleaseActCtx(handle_);
    }
    ManifestContext(const ManifestContext&) = delete;
    ManifestContext& operator=(const ManifestContext&) = delete;

    HANDLE get() const { return handle_; }
    DWORD error() const { return error_; }

    // A <windowsSettings> member's text, or nullopt when the manifest has none.
    std::optional<std::wstring> setting(const wchar_t* name_space, const wchar_t* name) const {
        wchar_t text[256] = {0};
        SIZE_T written = 0;
        if (!QueryActCtxSettingsW(0, handle_, name_space, name, text, std::size(text), &written))
            return std::nullopt;
        return std::wstring(text);
    }

    template <typename Info>
    std::vector<unsigned char> query(ULONG what) const {
        SIZE_T needed = 0;
        QueryActCtxW(0, handle_, nullptr, what, nullptr, 0, &needed);
        std::vector<unsigned char> out(std::max<SIZE_T>(needed, sizeof(Info)));
        if (!QueryActCtxW(0, handle_, nullptr, what, out.data(), out.size(), &needed)) out.clear();
        return out;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    DWORD error_ = 0;
};

// The loader's manifest: resource 1 (CREATEPROCESS_MANIFEST_RESOURCE_ID) of type
// RT_MANIFEST.
const LPCWSTR MANIFEST_ID = MAKEINTRESOURCEW(1);
const LPCWSTR MANIFEST_TYPE = MAKEINTRESOURCEW(24);

constexpr const wchar_t* SETTINGS_2005 = L"http://schemas.microsoft.com/SMI/2005/WindowsSettings";
constexpr const wchar_t* SETTINGS_2016 = L"http://schemas.microsoft.com/SMI/2016/WindowsSettings";
// The supportedOS id that Windows 10 and Windows 11 both answer to.
constexpr GUID WINDOWS_10 = {
    0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}};

// Talvero.exe as built beside this program (TALVERO_LAUNCHER_EXE), then this
// program, which carries the same resource script.
std::vector<std::wstring> programs_with_the_manifest() {
    std::vector<std::wstring> out;
#ifdef TALVERO_LAUNCHER_EXE
    out.push_back(platform::win::to_utf16(TALVERO_LAUNCHER_EXE));
#endif
    out.push_back(platform::running_executable().native());
    return out;
}

TEST(ApplicationManifest, MembersAsTheLoaderReadsThem) {
    for (const std::wstring& exe : programs_with_the_manifest()) {
        SCOPED_TRACE(platform::win::to_utf8(exe));
        ManifestContext context(exe);
        ASSERT_NE(context.get(), INVALID_HANDLE_VALUE)
            << "no manifest resource 1, error " << context.error();

        EXPECT_EQ(context.setting(SETTINGS_2016, L"longPathAware"), L"true");
        EXPECT_EQ(context.setting(SETTINGS_2016, L"dpiAwareness"), L"PerMonitorV2, PerMonitor");
        EXPECT_EQ(context.setting(SETTINGS_2005, L"dpiAware"), L"true/pm");

        const auto level = context.query<ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION>(
            RunlevelInformationInActivationContext);
        ASSERT_FALSE(level.empty()) << "no run level, error " << GetLastError();
        const auto* run =
            reinterpret_cast<const ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION*>(level.data());
        EXPECT_EQ(run->RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
        EXPECT_FALSE(run->UiAccess);

        const auto compat = context.query<ACTIVATION_CONTEXT_COMPATIBILITY_INFORMATION>(
            CompatibilityInformationInActivationContext);
        ASSERT_FALSE(compat.empty()) << "no compatibility section, error " << GetLastError();
        // Windows' element grew a MaxVersionTested member (SDK 10.0.18362); the
        // size of the answer tells which layout the system wrote.
        DWORD count = 0;
        std::memcpy(&count, compat.data(), sizeof count);
        ASSERT_GT(count, 0u);
        struct Element {
            GUID id;
            ACTCTX_COMPATIBILITY_ELEMENT_TYPE type;
        };
        std::size_t offset = 0, stride = 0;
        if (compat.size() >= 8 + count * 32u && (compat.size() - 8) % 32 == 0) {
            offset = 8, stride = 32;
        } else {
            offset = 4, stride = sizeof(COMPATIBILITY_CONTEXT_ELEMENT);
        }
        ASSERT_GE(compat.size(), offset + count * stride)
            << "answer of " << compat.size() << " bytes";
        std::vector<GUID> supported;
        for (DWORD i = 0; i < count; ++i) {
            Element e{};
            std::memcpy(&e, compat.data() + offset + i * stride, sizeof e);
            if (e.type == ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS) supported.push_back(e.id);
        }
        ASSERT_EQ(supported.size(), 1u) << "exactly Windows 10 and 11";
        EXPECT_TRUE(IsEqualGUID(supported[0], WINDOWS_10));
    }
}

TEST(ApplicationManifest, TalveroExeCarriesTheSameManifestAsThisProgram) {
#ifndef TALVERO_LAUNCHER_EXE
    GTEST_SKIP() << "built without Talvero.exe";
#else
    const std::wstring launcher = platform::win::to_utf16(TALVERO_LAUNCHER_EXE);
    HMODULE image = LoadLibraryExW(launcher.c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr) << "cannot read Talvero.exe, error " << GetLastError();
    std::string theirs;
    if (HRSRC found = FindResourceW(image, MANIFEST_ID, MANIFEST_TYPE)) {
        if (HGLOBAL loaded = LoadResource(image, found))
            theirs.assign(static_cast<const char*>(LockResource(loaded)),
                          SizeofResource(image, found));
    }
    FreeLibrary(image);
    const std::string ours = resource_bytes(MANIFEST_ID, MANIFEST_TYPE);
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(theirs, ours);
#endif
}

// What the loader made of this program's manifest while starting it: the process is
// per-monitor DPI aware before any call of its own, so Qt's own request is refused quietly (Wine
// reports version 2 of it as per-monitor, so the version is read from the manifest above), and the
// common controls it loads are version 6, from the side-by-side store.
TEST(ApplicationManifest, TheLoaderAppliesItAtStart) {
    EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()),
              DPI_AWARENESS_PER_MONITOR_AWARE);
    // Qt asks for an awareness itself when its window system starts; in a process
    // whose manifest fixed it already the system answers "access denied", which Qt
    // takes as the awareness being set, without a warning. (Wine 8 answers a
    // per-monitor-v2 request with "invalid parameter" whatever the manifest, so the
    // refusal is shown with per-monitor, Qt's next request.)
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    HMODULE controls = LoadLibraryW(L"comctl32.dll");
    ASSERT_NE(controls, nullptr);
    std::wstring name(32768, L'\0');
    name.resize(GetModuleFileNameW(controls, name.data(), static_cast<DWORD>(name.size())));
    FreeLibrary(controls);
    std::transform(name.begin(), name.end(), name.begin(), ::towlower);
    EXPECT_NE(name.find(L"\\winsxs\\"), std::wstring::npos) << platform::win::to_utf8(name);
    EXPECT_NE(name.find(L"microsoft.windows.common-controls_6595b64144ccf1df_6."),
              std::wstring::npos)
        << platform::win::to_utf8(name);
}

}  // namespace
}  // namespace talvero::test
