// scanner.exe: what an antivirus, an indexer or a sync client does to new files.
//
//   scanner.exe watch FOLDER HOLD_MS READY_FILE STOP_FILE LOG_FILE
//       Watches FOLDER and everything below it (ReadDirectoryChangesW). Every file or
//       folder that appears in it (created, or renamed to a new name) is opened for
//       HOLD_MS milliseconds without FILE_SHARE_DELETE: while it is held it can be
//       neither renamed nor deleted, nor, for a folder, renamed. A file still open
//       for writing by its creator is opened as soon as the creator lets go (tried
//       for up to 10 s). Writes READY_FILE once it watches; ends when STOP_FILE
//       exists. LOG_FILE gets one line per hold: "held <relative path>".
//   scanner.exe hold PATH HOLD_MS READY_FILE
//       Opens PATH (a file or a folder) the same way, writes READY_FILE, and ends
//       after HOLD_MS milliseconds, closing it.
//
// Exit status 0, or 2 for a usage error or a folder that cannot be watched.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A file or folder, opened for reading; others may read and write it but neither
// delete nor rename it.
HANDLE open_held(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void write_text(const std::wstring& path, const std::string& text, bool append) {
    HANDLE h =
        CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ,
                    nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
}

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

struct Held {
    HANDLE handle;
    Clock::time_point until;
};

struct Pending {
    std::wstring relative;
    Clock::time_point give_up;
};

int watch(const std::wstring& folder, std::chrono::milliseconds hold, const std::wstring& ready,
          const std::wstring& stop, const std::wstring& log) {
    // The watch itself shares everything, delete included: it must not be what holds.
    HANDLE dir = CreateFileW(
        folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (dir == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "scanner: cannot watch the folder (error %lu)\n", GetLastError());
        return 2;
    }
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    alignas(DWORD) static char buffer[64 * 1024];
    const DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
    const auto arm = [&] {
        ResetEvent(ov.hEvent);
        return ReadDirectoryChangesW(dir, buffer, sizeof buffer, TRUE, filter, nullptr, &ov,
                                     nullptr) != 0;
    };
    if (!arm()) {
        std::fprintf(stderr, "scanner: cannot watch the folder (error %lu)\n", GetLastError());
        return 2;
    }
    write_text(ready, "watching\n", false);

    std::vector<Held> held;
    std::deque<Pending> pending;
    for (;;) {
        const DWORD woke = WaitForSingleObject(ov.hEvent, 5);
        if (woke == WAIT_OBJECT_0) {
            DWORD bytes = 0;
            if (GetOverlappedResult(dir, &ov, &bytes, FALSE) && bytes > 0) {
                for (const char* p = buffer;;) {
                    const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(p);
                    if (info->Action == FILE_ACTION_ADDED ||
                        info->Action == FILE_ACTION_RENAMED_NEW_NAME) {
                        pending.push_back(
                            {std::wstring(info->FileName, info->FileNameLength / sizeof(WCHAR)),
                             Clock::now() + std::chrono::seconds(10)});
                    }
                    if (info->NextEntryOffset == 0) break;
                    p += info->NextEntryOffset;
                }
            }
            if (!arm()) break;
        }
        const auto now = Clock::now();
        for (std::size_t i = 0; i < held.size();) {
            if (held[i].until <= now) {
                CloseHandle(held[i].handle);
                held[i] = held.back();
                held.pop_back();
            } else {
                ++i;
            }
        }
        for (std::size_t n = pending.size(); n > 0; --n) {
            Pending p = pending.front();
            pending.pop_front();
            const std::wstring path = folder + L"\\" + p.relative;
            const HANDLE h = open_held(path);
            if (h != INVALID_HANDLE_VALUE) {
                held.push_back({h, Clock::now() + hold});
                write_text(log, "held " + utf8(p.relative) + "\n", true);
            } else if (GetLastError() == ERROR_SHARING_VIOLATION && now < p.give_up) {
                pending.push_back(p);  // its creator still writes it
            }
        }
        if (exists(stop)) break;
    }
    for (const Held& h : held) CloseHandle(h.handle);
    return 0;
}

int hold_one(const std::wstring& path, std::chrono::milliseconds hold, const std::wstring& ready) {
    const HANDLE h = open_held(path);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "scanner: cannot open the path (error %lu)\n", GetLastError());
        return 2;
    }
    write_text(ready, "holding\n", false);
    Sleep(static_cast<DWORD>(hold.count()));
    CloseHandle(h);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::vector<std::wstring> args(argv + 1, argv + argc);
    if (args.size() == 6 && args[0] == L"watch") {
        return watch(args[1], std::chrono::milliseconds(_wtoi(args[2].c_str())), args[3], args[4],
                     args[5]);
    }
    if (args.size() == 4 && args[0] == L"hold") {
        return hold_one(args[1], std::chrono::milliseconds(_wtoi(args[2].c_str())), args[3]);
    }
    std::fprintf(stderr,
                 "usage: scanner.exe watch FOLDER HOLD_MS READY_FILE STOP_FILE LOG_FILE\n"
                 "       scanner.exe hold PATH HOLD_MS READY_FILE\n");
    return 2;
}
