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
//   installer_probe version <file> <name>      a string of the file's version
//                                              resource (US English, Unicode)
//   installer_probe window <text> <ms> [<id>]  waits up to <ms> for a top-level
//                                              window with a control whose text
//                                              holds <text>; prints the texts of
//                                              its controls and, with <id>, clicks
//                                              its button <id> (exit 4: none)
//   installer_probe dialog <ms>                waits up to <ms> for a message box,
//                                              answers its text and presses OK
// Answers on one line in UTF-8; exit 0 on success, 1 on a failure, 2 on misuse.
#include "platform/credential_store.h"
#include "platform/windows/utf.h"

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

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

int version_string(const std::wstring& file, const std::wstring& name) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return fail("GetFileVersionInfoSizeW", HRESULT_FROM_WIN32(GetLastError()));
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data()))
        return fail("GetFileVersionInfoW", HRESULT_FROM_WIN32(GetLastError()));
    const std::wstring key = L"\\StringFileInfo\\040904B0\\" + name;
    wchar_t* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &length))
        return 3;
    return answer(std::wstring(value, length > 0 ? length - 1 : 0));
}

// The top-level window found by `window`, and the texts of its controls.
struct Found {
    const std::wstring* needle;
    HWND window = nullptr;
    std::vector<std::wstring> texts;
};

// A window whose thread does not answer within a second (still starting, or
// hung) reads as empty, so that the search goes on instead of blocking.
LRESULT ask(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(hwnd, message, wparam, lparam, SMTO_ABORTIFHUNG | SMTO_BLOCK, 1000,
                             &result))
        return 0;
    return static_cast<LRESULT>(result);
}

std::wstring text_of(HWND hwnd) {
    // WM_GETTEXT reads an edit or rich-edit control's whole text, a licence too.
    const LRESULT length = ask(hwnd, WM_GETTEXTLENGTH, 0, 0);
    if (length <= 0 || length > 1 << 20) return {};
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    const LRESULT got = ask(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<size_t>(got > 0 ? got : 0));
    return text;
}

BOOL CALLBACK collect_child(HWND child, LPARAM data) {
    auto* texts = reinterpret_cast<std::vector<std::wstring>*>(data);
    texts->push_back(text_of(child));
    return TRUE;
}

BOOL CALLBACK look_at(HWND top, LPARAM data) {
    auto* found = reinterpret_cast<Found*>(data);
    if (!IsWindowVisible(top)) return TRUE;
    std::vector<std::wstring> texts;
    EnumChildWindows(top, collect_child, reinterpret_cast<LPARAM>(&texts));
    for (const auto& text : texts) {
        if (text.find(*found->needle) != std::wstring::npos) {
            found->window = top;
            found->texts = std::move(texts);
            return FALSE;
        }
    }
    return TRUE;
}

int window(const std::wstring& needle, const std::wstring& ms, const wchar_t* button) {
    const ULONGLONG deadline = GetTickCount64() + std::stoul(ms);
    Found found{&needle, nullptr, {}};
    while (!found.window) {
        EnumWindows(look_at, reinterpret_cast<LPARAM>(&found));
        if (found.window) break;
        if (GetTickCount64() > deadline) return 4;
        Sleep(200);
    }
    for (const auto& text : found.texts)
        if (!text.empty()) answer(text);
    if (button) {
        HWND control = GetDlgItem(found.window, static_cast<int>(std::stoul(button)));
        if (!control) return fail("GetDlgItem", HRESULT_FROM_WIN32(GetLastError()));
        PostMessageW(found.window, WM_COMMAND, MAKEWPARAM(std::stoul(button), BN_CLICKED),
                     reinterpret_cast<LPARAM>(control));
    }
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
    if (command == L"version" && argc == 4) status = version_string(argv[2], argv[3]);
    if (command == L"window" && (argc == 4 || argc == 5))
        status = window(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    CoUninitialize();
    return status;
}
