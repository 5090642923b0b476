// installer_probe: what the installer tests ask the Windows side, as the shell
// and the launcher see it.
//   installer_probe shortcut <file.lnk>        the shortcut's target path
//   installer_probe folder <name>              a known folder: local-appdata,
//                                              appdata, desktop, programs
//   installer_probe credential put <text>      the launcher's remembered sign-in
//   installer_probe credential get             (exit 3: no entry)
//   installer_probe run <marker> <ms> [<mutex>]  a running program: holds the
//                                              named mutex, if given, writes the
//                                              file <marker>, then waits <ms>
//   installer_probe dialog <ms>                waits up to <ms> for a message box,
//                                              answers its text and presses OK
// Answers on one line in UTF-8; exit 0 on success, 1 on a failure, 2 on misuse.
#include "platform/platform.h"
#include "platform/windows/utf.h"

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

using talvero::platform::win::to_utf8;

int answer(const std::wstring& text) {
    std::printf("%s\n", to_utf8(text).c_str());
    return 0;
}

int fail(const char* what, HRESULT hr) {
    std::fprintf(stderr, "installer_probe: %s failed (0x%08lx)\n", what,
                 static_cast<unsigned long>(hr));
    return 1;
}

// Releases a COM interface at scope end.
template <class T>
struct ComPtr {
    T* p = nullptr;
    ~ComPtr() {
        if (p) p->Release();
    }
};

int shortcut_target(const std::wstring& lnk) {
    ComPtr<IShellLinkW> link;
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&link.p));
    if (FAILED(hr)) return fail("CoCreateInstance(ShellLink)", hr);
    ComPtr<IPersistFile> file;
    hr = link.p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p));
    if (FAILED(hr)) return fail("QueryInterface(IPersistFile)", hr);
    hr = file.p->Load(lnk.c_str(), STGM_READ);
    if (FAILED(hr)) return fail("IPersistFile::Load", hr);
    wchar_t target[MAX_PATH] = {};
    hr = link.p->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH);
    if (FAILED(hr) || hr == S_FALSE) return fail("IShellLinkW::GetPath", hr);
    return answer(target);
}

int known_folder(const std::wstring& name) {
    const KNOWNFOLDERID* id = nullptr;
    if (name == L"local-appdata") id = &FOLDERID_LocalAppData;
    if (name == L"appdata") id = &FOLDERID_RoamingAppData;
    if (name == L"desktop") id = &FOLDERID_Desktop;
    if (name == L"programs") id = &FOLDERID_Programs;
    if (!id) return 2;
    PWSTR path = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(*id, 0, nullptr, &path);
    if (FAILED(hr)) return fail("SHGetKnownFolderPath", hr);
    const std::wstring text = path;
    CoTaskMemFree(path);
    return answer(text);
}

int credential(int argc, wchar_t** argv) {
    const auto store = talvero::platform::open_system_credential_store();
    const std::wstring op = argv[2];
    if (op == L"put" && argc == 4) return store->put(to_utf8(argv[3])) ? 0 : 1;
    if (op == L"get" && argc == 3) {
        const auto secret = store->get();
        if (!secret) return 3;
        std::printf("%s\n", secret->c_str());
        return 0;
    }
    return 2;
}

int run(const std::wstring& marker, const std::wstring& ms, const wchar_t* mutex_name) {
    HANDLE mutex = nullptr;
    if (mutex_name) {
        mutex = CreateMutexW(nullptr, FALSE, mutex_name);
        if (!mutex) return fail("CreateMutexW", HRESULT_FROM_WIN32(GetLastError()));
    }
    HANDLE file = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return fail("CreateFileW", HRESULT_FROM_WIN32(GetLastError()));
    CloseHandle(file);
    Sleep(static_cast<DWORD>(std::stoul(ms)));
    if (mutex) CloseHandle(mutex);
    return 0;
}

BOOL CALLBACK take_message_text(HWND child, LPARAM out) {
    // A message box shows its text in the static control of id 0xFFFF.
    if (GetDlgCtrlID(child) != 0xFFFF) return TRUE;
    wchar_t text[2048] = {};
    GetWindowTextW(child, text, static_cast<int>(std::size(text)));
    *reinterpret_cast<std::wstring*>(out) = text;
    return FALSE;
}

int dialog(const std::wstring& ms) {
    const DWORD limit = static_cast<DWORD>(std::stoul(ms));
    const DWORD start = GetTickCount();
    for (;;) {
        if (HWND box = FindWindowW(L"#32770", nullptr)) {
            std::wstring text;
            EnumChildWindows(box, take_message_text, reinterpret_cast<LPARAM>(&text));
            if (!text.empty()) {
                PostMessageW(box, WM_COMMAND, IDOK, 0);
                return answer(text);
            }
        }
        if (GetTickCount() - start > limit) return fail("waiting for a message box", E_FAIL);
        Sleep(100);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    const std::wstring command = argv[1];
    int status = 2;
    if (command == L"shortcut" && argc == 3) status = shortcut_target(argv[2]);
    if (command == L"folder" && argc == 3) status = known_folder(argv[2]);
    if (command == L"credential") status = credential(argc, argv);
    if (command == L"dialog" && argc == 3) status = dialog(argv[2]);
    if (command == L"run" && (argc == 4 || argc == 5))
        status = run(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    CoUninitialize();
    return status;
}
