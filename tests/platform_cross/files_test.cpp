// The output file, the private file and the private append file on Windows, on real files.
#include "cross_support.h"

#include "platform/output_file.h"
#include "platform/private_file.h"
#include "platform/windows/handle.h"
#include "platform/windows/utf.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

namespace talvero::test {
namespace {

namespace fs = std::filesystem;

TEST(OutputFile, WritesSyncsAndClosesUnderANonAsciiName) {
    TempDir temp;
    const fs::path file = temp.path() / L"versiune \u0219\u0103.json.tmp";
    { std::ofstream(file, std::ios::binary) << "older and longer content"; }
    platform::OutputFile out(file);
    // The CRLF and the NUL would show any text translation or stop at a string end. The NUL is
    // added as a counted string because a plain literal would be cut there.
    const std::string bytes =
        std::string("{\"app_version\": \"1.2\"}\r\n") + std::string(1, '\0') + "x";
    out.write(bytes);
    out.sync();
    out.close();
    out.close();  // idempotent
    EXPECT_EQ(read_file(file), bytes);
}

TEST(OutputFile, FailuresAreSystemErrorsNamingTheFile) {
    TempDir temp;
    const fs::path file = temp.path() / L"lips\u0103" / L"x.part";
    try {
        platform::OutputFile out(file);
        ADD_FAILURE() << "created a file in a missing folder";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("lips\xc4\x83"), std::string::npos) << e.what();
    }
}

// The file is opened without sharing, so a second opener fails while it is open.
bool open_elsewhere(const fs::path& file) {
    // This open shares both reading and writing, so a writer's access alone cannot make it fail;
    // only the sharing mode of the other handle can.
    platform::win::UniqueHandle h(CreateFileW(file.c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so this relies on
    // UniqueHandle counting that value as empty.
    return static_cast<bool>(h);
}

TEST(OutputFile, MovingOverAnOpenFileClosesIt) {
    TempDir temp;
    const fs::path first = temp.path() / L"first.part";
    platform::OutputFile a(first);
    ASSERT_FALSE(open_elsewhere(first)) << "the test needs the handle to be exclusive";
    // The object a stays alive through the check below, so the first handle can only have been
    // closed by the move assignment, not by a destructor.
    a = platform::OutputFile(temp.path() / L"second.part");
    EXPECT_TRUE(open_elsewhere(first)) << "the first file's handle was leaked";
}

// The file's access list: protected, one entry, all access for the current user.
void expect_user_only(const fs::path& file) {
    // An ASSERT in this helper leaves only the helper: the failure is recorded, but the calling
    // test runs on.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR raw_sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &raw_sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    // dacl, and later ace, point into this descriptor, so sd must outlive every use of them.
    platform::win::LocalPtr<void> sd(raw_sd);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd.get(), &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "entries of the folder would be inherited";
    ASSERT_NE(dacl, nullptr) << "a null list grants everyone everything";
    // Exactly one entry is required, because a second could admit somebody else even if the first
    // is right.
    ASSERT_EQ(dacl->AceCount, 1);
    void* raw_ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &raw_ace));
    // Every entry type starts with the same header, so the type can be read through this cast; the
    // mask and SID are used only once the type is confirmed.
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw_ace);
    ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // Masking first asks that all bits of FILE_ALL_ACCESS be present and lets further bits pass.
    EXPECT_EQ(ace->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));

    HANDLE raw_token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token));
    platform::win::UniqueHandle token(raw_token);
    // TOKEN_USER is followed by the SID it points to, so the buffer must hold both and stay alive
    // until EqualSid. A SID takes at most 68 bytes, well within 256.
    alignas(TOKEN_USER) unsigned char buffer[256];
    DWORD size = sizeof buffer;
    ASSERT_TRUE(GetTokenInformation(token.get(), TokenUser, buffer, size, &size));
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer);
    // The entry stores its SID inline, and SidStart is merely its first DWORD, so its address
    // serves as the SID pointer.
    EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&ace->SidStart), user->User.Sid));
}

// Whether this system keeps the access list a file is created with; asked with
// a list of the test's own (everyone, protected), not with the code under test.
bool file_access_lists_kept(const fs::path& folder) {
    PSECURITY_DESCRIPTOR raw_sd = nullptr;
    // In this string D:P is a protected access list, and its one entry allows (A) full file access
    // (FA) to everyone (WD).
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1,
                                                              &raw_sd, nullptr))
        return false;
    platform::win::LocalPtr<void> sd(raw_sd);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    const fs::path probe = folder / L"acl-probe";
    // The handle is a temporary that ends with this statement, and the list is read back by name.
    // If the file could not be created, that read fails and the answer is false. The probe stays
    // in the folder, which the callers' TempDir removes.
    platform::win::UniqueHandle(
        CreateFileW(probe.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, 0, nullptr));
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR raw_read = nullptr;
    if (GetNamedSecurityInfoW(probe.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &raw_read) != ERROR_SUCCESS)
        return false;
    platform::win::LocalPtr<void> read(raw_read);
    // Starting from 0 makes a failed control query count as "not protected", so the answer is then
    // false.
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(read.get(), &control, &revision);
    // A null list is ruled out before its count is read. One entry plus the protected flag is
    // taken as proof that the list was kept; whom the entry names is not compared.
    return dacl && dacl->AceCount == 1 && (control & SE_DACL_PROTECTED);
}

TEST(PrivateFile, CreatedAndReplacedFilesHoldExactlyTheNewBytes) {
    TempDir temp;
    const fs::path created = temp.path() / L"session \u0219.json";
    EXPECT_TRUE(platform::write_private_file(created, "{\"uid\": \"u1\"}"));
    EXPECT_EQ(read_file(created), "{\"uid\": \"u1\"}");

    const fs::path replaced = temp.path() / L"session.json";
    { std::ofstream(replaced, std::ios::binary) << "an older, longer session text"; }
    // The new text is far shorter than the old, so a write that did not drop the old content would
    // leave a tail behind.
    EXPECT_TRUE(platform::write_private_file(replaced, "{}"));
    EXPECT_EQ(read_file(replaced), "{}");
}

TEST(PrivateFile, CreatedAndReplacedFilesAreTheUsersAlone) {
    TempDir temp;
    // GTEST_SKIP returns from the function it stands in, so it has to be in the test body and not
    // in the helper.
    if (!file_access_lists_kept(temp.path()))
        GTEST_SKIP() << "this file system keeps no access lists on files (Wine derives them from "
                        "the Unix mode bits), so the list a file gets cannot be read back";
    const fs::path created = temp.path() / L"session \u0219.json";
    ASSERT_TRUE(platform::write_private_file(created, "{}"));
    expect_user_only(created);

    // A file made with the folder's inherited list is narrowed when replaced.
    const fs::path replaced = temp.path() / L"session.json";
    { std::ofstream(replaced, std::ios::binary) << "older"; }
    ASSERT_TRUE(platform::write_private_file(replaced, "{}"));
    expect_user_only(replaced);
}

TEST(PrivateFile, KeepLeavesAnExistingFileAlone) {
    TempDir temp;
    const fs::path file = temp.path() / L"session.json";
    ASSERT_TRUE(platform::write_private_file(file, "first", platform::Existing::keep));
    // With Existing::keep, a file already there is an ordinary false, not an exception; the
    // missing folder below shows that real failures still throw.
    EXPECT_FALSE(platform::write_private_file(file, "second", platform::Existing::keep));
    EXPECT_EQ(read_file(file), "first");
    EXPECT_THROW(platform::write_private_file(temp.path() / L"missing" / L"s.json", "x"),
                 std::system_error);
}

TEST(PrivateAppendFile, AppendsAtTheEndAndCanBeRenamedWhileOpen) {
    TempDir temp;
    const fs::path file = temp.path() / L"launcher \u0219.log";
    { std::ofstream(file, std::ios::binary) << "earlier\r\n"; }
    {
        platform::PrivateAppendFile log(file);
        // The size includes what was there before opening: "earlier\r\n" is 9 bytes, and two
        // appends of 5 bytes each make 19.
        EXPECT_EQ(log.size(), 9u);
        log.append("one\r\n");
        log.append("two\r\n");
        EXPECT_EQ(log.size(), 19u);
        // Others may read the file while it is held open.
        EXPECT_EQ(read_file(file), "earlier\r\none\r\ntwo\r\n");
    }
    // Closed, it can be renamed over an older copy; a new one then begins empty.
    const fs::path older = temp.path() / L"launcher \u0219.log.1";
    // The inner block has ended, so log is closed before the rename. That frees the name, and
    // opening it again creates a new file of size 0 while the old lines live on under the .1 name.
    fs::rename(file, older);
    platform::PrivateAppendFile fresh(file);
    EXPECT_EQ(fresh.size(), 0u);
    EXPECT_EQ(read_file(older), "earlier\r\none\r\ntwo\r\n");
    EXPECT_THROW(platform::PrivateAppendFile(temp.path() / L"missing" / L"x.log"),
                 std::system_error);
}

TEST(PrivateAppendFile, CreatedAndExistingFilesAreTheUsersAlone) {
    TempDir temp;
    if (!file_access_lists_kept(temp.path()))
        GTEST_SKIP() << "this file system keeps no access lists on files (Wine derives them from "
                        "the Unix mode bits), so the list a file gets cannot be read back";
    const fs::path created = temp.path() / L"launcher.log";
    { platform::PrivateAppendFile log(created); }
    // The list is read only after the block above has closed the log, so it is the state left on
    // disk.
    expect_user_only(created);
    const fs::path existing = temp.path() / L"older.log";
    { std::ofstream(existing, std::ios::binary) << "older"; }
    { platform::PrivateAppendFile log(existing); }
    // This file came from ofstream with whatever list the folder gave it, so opening it for append
    // must narrow that list too, not only set one on new files.
    expect_user_only(existing);
}

}  // namespace
}  // namespace talvero::test
