/*
 * Renders the manual page with groff and checks that it renders without warnings and that its
 * OPTIONS section names every option in a fixed list. Only the text between the OPTIONS and OUTPUT
 * headings counts, so a mention elsewhere in the page doesn't satisfy the check.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/process.h"

namespace {

// The page renders without a warning and documents every option the program accepts.
TEST(ManualPage, RendersAndCoversEveryOption) {
    const std::string groff = "/usr/bin/groff";
    // Only checks that groff is executable, without running it; where it isn't, the test is
    // skipped.
    if (run_process({"/usr/bin/test", "-x", groff}).exit_status != 0) {
        GTEST_SKIP() << "groff is not installed";
    }
    // -ww turns on all warnings so that any warning reaches standard error; -P -cbou gives plain
    // ASCII with no bold, underline or escape sequences, so the headings match as plain lines.
    const ProcessResult rendered =
        run_process({groff, "-man", "-ww", "-Tascii", "-P", "-cbou", FLENKO_MANUAL});
    EXPECT_EQ(rendered.exit_status, 0);
    EXPECT_EQ(rendered.err, "");
    const size_t start = rendered.out.find("\nOPTIONS\n");
    const size_t end = rendered.out.find("\nOUTPUT\n");
    ASSERT_TRUE(start != std::string::npos && end != std::string::npos) << rendered.out;
    const std::string options = rendered.out.substr(start, end - start);
    for (const char* option : {"-s",
                               "-t",
                               "-u",
                               "-b",
                               "-B",
                               "-K",
                               "-M",
                               "-G",
                               "-p",
                               "-h",
                               "-d",
                               "-?",
                               "--json",
                               "--time",
                               "--interval",
                               "--rate",
                               "--repeat",
                               "--omit",
                               "--verbose",
                               "--window",
                               "--congestion",
                               "--allow",
                               "--max-session",
                               "--offload",
                               "--parallel",
                               "--max-streams",
                               "--help",
                               "--version"}) {
        // The ? is escaped because it is a regex quantifier. The option must follow whitespace or
        // the line start, so "-t" does not match inside "--time", and it must end at a non-word
        // character, so "--time=" still counts.
        const std::regex documented(
            "(^|\\s)" + std::regex_replace(option, std::regex("\\?"), "\\?") + "(\\W|$)");
        EXPECT_TRUE(std::regex_search(options, documented)) << option;
    }
}

}  // namespace
