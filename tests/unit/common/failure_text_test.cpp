// The details of an error dialog: a file-system or system error named by its file and
// its cause in plain words; every other failure word for word.
#include "common/failure_text.h"
#include "common/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using talvero::failure_details;

// Makes an error code from an errno value. The generic category is the one whose values are the
// POSIX error numbers, so no file operation has to fail for real.
std::error_code posix(int value) {
    return {value, std::generic_category()};
}

// The expected text is the operation with its first letter raised, the path or both paths joined
// by "to", a colon, the cause and a full stop. So "cannot remove" with EACCES becomes "Cannot
// remove <path>: access is denied."
TEST(FailureDetails, FileSystemErrorsNameTheFilesAndTheCause) {
    const fs::path from = "/home/ana/TalveroUser/runtime.new";
    const fs::path to = "/home/ana/TalveroUser/runtime";
    struct Case {
        fs::filesystem_error error;
        std::string details;
    };
    // EACCES and EROFS share one wording. For EIO the expected cause is taken from the category at
    // run time, since that wording belongs to the C library.
    const Case cases[] = {
        {fs::filesystem_error("cannot rename", from, to, posix(ETXTBSY)),
         "Cannot rename /home/ana/TalveroUser/runtime.new to /home/ana/TalveroUser/runtime: it "
         "is in use by another program."},
        {fs::filesystem_error("cannot remove", to, posix(EACCES)),
         "Cannot remove /home/ana/TalveroUser/runtime: access is denied."},
        {fs::filesystem_error("cannot rename", from, to, posix(EROFS)),
         "Cannot rename /home/ana/TalveroUser/runtime.new to /home/ana/TalveroUser/runtime: "
         "access is denied."},
        {fs::filesystem_error("cannot create directories", from, posix(ENOSPC)),
         "Cannot create directories /home/ana/TalveroUser/runtime.new: the disk is full."},
        {fs::filesystem_error("cannot create directories", from, posix(ENAMETOOLONG)),
         "Cannot create directories /home/ana/TalveroUser/runtime.new: the path is too long."},
        // Any other cause in the system's words, still naming the file.
        {fs::filesystem_error("cannot rename", from, to, posix(EIO)),
         "Cannot rename /home/ana/TalveroUser/runtime.new to /home/ana/TalveroUser/runtime: " +
             std::generic_category().message(EIO) + "."},
    };
    for (const Case& c : cases) {
        // Labels a failing case with the library's own text, which differs from the details
        // expected here.
        SCOPED_TRACE(c.error.what());
        EXPECT_EQ(failure_details(c.error), c.details);
    }
}

// A plain system_error has no path fields, so the file can be named only by the text given when it
// is thrown. what() adds the system's message to that text; the details must end in the plain
// cause instead, and keep a remark in brackets.
TEST(FailureDetails, SystemErrorsKeepTheirOwnTextNamingTheFile) {
    // As the output file and the free-space reserve raise them.
    const std::system_error full(posix(ENOSPC),
                                 "cannot write /data/runtime.zip.part (less than 128 MiB would be "
                                 "left free)");
    EXPECT_EQ(failure_details(full),
              "Cannot write /data/runtime.zip.part (less than 128 MiB would be left free): the "
              "disk is full.");
    // EBUSY reads the same as ETXTBSY does for a file-system error.
    const std::system_error busy(posix(EBUSY), "cannot create /data/app/main_user.py");
    EXPECT_EQ(failure_details(busy),
              "Cannot create /data/app/main_user.py: it is in use by another program.");
}

// The first text starts in lower case, has letters outside ASCII and ends without a full stop, so
// any tidying meant for system errors would show here.
TEST(FailureDetails, OtherFailuresKeepTheirTextExactly) {
    const std::string refusal = "hash invalid pentru runtime.zip: așteptat 0123456789abcdef…";
    EXPECT_EQ(failure_details(talvero::UpdateRejected(refusal)), refusal);
    EXPECT_EQ(failure_details(std::runtime_error("Could not connect to the server: timed out")),
              "Could not connect to the server: timed out");
    // The line break inside the text has to survive too.
    EXPECT_EQ(failure_details(talvero::FileNotFound("Runtime not found:\n/x/python.exe")),
              "Runtime not found:\n/x/python.exe");
}

}  // namespace
