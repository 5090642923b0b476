/*
 * Names this program's release and backup path, tells whether a candidate file suits the running
 * machine, and swaps a new program in. The check compares ELF header fields of the candidate with
 * those of the running executable, and the swap keeps the previous program under `old`.
 */
#include "platform/own_program.h"

#include "platform/file_ops.h"
#include "platform/system.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <system_error>

namespace talvero::platform {

namespace fs = std::filesystem;

namespace {

// The first bytes of an ELF file: e_ident (16 bytes), e_type (2), e_machine (2).
constexpr std::size_t ELF_HEAD = 20;
using ElfHead = std::array<unsigned char, ELF_HEAD>;

std::optional<ElfHead> elf_head(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    ElfHead head{};
    // A file that cannot be opened or holds fewer than 20 bytes ends here, so later indexing stays
    // within real header bytes.
    if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) return std::nullopt;
    if (head[0] != 0x7F || head[1] != 'E' || head[2] != 'L' || head[3] != 'F') return std::nullopt;
    return head;
}

// e_type and e_machine in the file's own byte order (EI_DATA: 1 little, 2 big).
std::uint16_t half(const ElfHead& head, std::size_t at) {
    // Bytes 03 00 in a little-endian file give 0 << 8 | 3 = 3, as do 00 03 in a big-endian one.
    return head[5] == 2 ? static_cast<std::uint16_t>(head[at] << 8 | head[at + 1])
                        : static_cast<std::uint16_t>(head[at + 1] << 8 | head[at]);
}

constexpr std::uint16_t ET_EXEC_TYPE = 2;
constexpr std::uint16_t ET_DYN_TYPE = 3;  // position-independent executables

}  // namespace

ProgramRelease own_program_release() noexcept {
    return {"talvero", "linux_sha256"};
}

fs::path old_program_path(const fs::path& program) {
    fs::path old = program;
    old += ".old";
    return old;
}

bool is_program_of_own_kind(const fs::path& file) noexcept {
    try {
        const auto candidate = elf_head(file);
        const auto own = elf_head(running_executable());
        if (!candidate || !own) return false;
        const std::uint16_t type = half(*candidate, 16);
        // EI_CLASS, EI_DATA and e_machine as the running program's.
        return (*candidate)[4] == (*own)[4] && (*candidate)[5] == (*own)[5] &&
               half(*candidate, 18) == half(*own, 18) &&
               (type == ET_EXEC_TYPE || type == ET_DYN_TYPE);
    } catch (...) {
        return false;
    }
}

std::chrono::microseconds replace_program(const fs::path& program, const fs::path& fresh,
                                          const fs::path& old) {
    // Creating a hard link fails when its name is taken, so an earlier backup has to go first.
    remove_path(old);
    std::error_code ec;
    // A link adds a second name without moving `program`; a copy serves where linking fails. If
    // the copy throws too, the rename is not reached.
    fs::create_hard_link(program, old, ec);
    if (ec) fs::copy_file(program, old, fs::copy_options::overwrite_existing);
    rename_path(fresh, program);
    return std::chrono::microseconds{0};
}

bool set_uninstall_display_version(const fs::path&, std::string_view) noexcept {
    return false;
}

}  // namespace talvero::platform
