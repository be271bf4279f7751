// The manual page generated in the build tree, as `man` shows it, against
// the binary's --help: every line of the help stands in the page, the
// sections come in their order, and the page names this version.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_binary.h"

namespace {

// Runs of blanks and line breaks as one space, none at the ends: the page
// is filled to the terminal's width, the help to its own.
std::string collapsed(const std::string &text) {
    std::string result;
    for (const char c : text) {
        if (c == ' ' || c == '\n' || c == '\t') {
            if (!result.empty() && result.back() != ' ')
                result += ' ';
        } else {
            result += c;
        }
    }
    if (!result.empty() && result.back() == ' ')
        result.pop_back();
    return result;
}

// The page as `man -l` formats it for a plain terminal; empty when man is
// missing.
std::string rendered_page() {
    const run_result run =
        run_command({"/bin/sh", "-c", "command -v man >/dev/null || exit 77; exec man -l \"$0\"",
                     UFLEN_MANUAL_PAGE},
                    {.environment = {"LC_ALL=C", "MANWIDTH=100",
                                     "MAN_KEEP_FORMATTING=", "MANPAGER=cat", "PAGER=cat"},
                     .directory = {}});
    if (run.status == 77)
        return {};
    EXPECT_EQ(run.status, 0) << run.err;
    // Bold and underline as overstrikes, should man keep them: the character alone.
    std::string plain;
    for (const char c : run.out) {
        if (c == '\b' && !plain.empty())
            plain.pop_back();
        else if (c != '\b')
            plain += c;
    }
    return plain;
}

TEST(ManualPage, HoldsEveryLineOfTheHelp) {
    const std::string page = rendered_page();
    if (page.empty())
        GTEST_SKIP() << "man is not installed (make deps installs man-db)";
    const run_result help = run_binary({"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    const std::string flat_page = collapsed(page);
    size_t checked = 0;
    for (std::string line : lines_of(help.out)) {
        const bool heading = !line.empty() && line[0] != ' ' && line.back() == ':';
        if (heading || collapsed(line).empty())
            continue; // the page's own section titles stand for the help's
        if (line.starts_with("Usage: "))
            line.erase(0, 7);
        EXPECT_NE(flat_page.find(collapsed(line)), std::string::npos)
            << "help line missing from the manual page: " << line << "\n"
            << page;
        ++checked;
    }
    EXPECT_GT(checked, 40u) << help.out;
}

TEST(ManualPage, SectionsInOrderAndTheVersion) {
    const std::string page = rendered_page();
    if (page.empty())
        GTEST_SKIP() << "man is not installed (make deps installs man-db)";
    size_t previous = 0;
    for (const char *section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "OUTPUT",
                                "ENVIRONMENT", "EXIT STATUS", "EXAMPLES"}) {
        const size_t at = page.find("\n" + std::string(section) + "\n", previous);
        ASSERT_NE(at, std::string::npos) << section << " after position " << previous << "\n"
                                         << page;
        previous = at;
    }
    EXPECT_NE(page.find("uflen - Calculates upstream flow length"), std::string::npos) << page;
    EXPECT_NE(page.find("uflen " UFLEN_VERSION), std::string::npos) << page;
}

} // namespace
