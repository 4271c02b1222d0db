/*
 * Checks two ways of quoting a word for a POSIX shell, first by their exact text and then by what
 * /bin/sh reads back.
 */
#include "core/shellword.hpp"

#include "support/process_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using bf::shell_quote;
using bf::shell_quote_always;

// Nothing can be escaped inside single quotes, so a quote in the text closes the string, follows
// in double quotes and opens the string again. Empty text needs quotes, or the word would vanish
// from the command.
TEST(ShellQuote, SafeTextStaysOthersAreSingleQuoted) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", "''"},
        {"/etc/app.conf", "/etc/app.conf"},
        {"a@b_%+=:,./-Z9", "a@b_%+=:,./-Z9"},
        {"/srv/app/my file.txt", "'/srv/app/my file.txt'"},
        {"/srv/it's", "'/srv/it'\"'\"'s'"},
        {"/x;rm -rf ~", "'/x;rm -rf ~'"},
        {"$(id)", "'$(id)'"},
        {"caf\u00e9", "'caf\u00e9'"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

// Here an inner quote is written as a backslash and a quote between two quoted parts, so two
// quotes alone give three empty parts around two escaped quotes.
TEST(ShellQuote, AlwaysQuotedFormQuotesEvenSafeText) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", "''"},
        {"/etc/app.conf", "'/etc/app.conf'"},
        {"/srv/it's", "'/srv/it'\\''s'"},
        {"''", "''\\'''\\'''"},
        {"$(id) `id` \\n", "'$(id) `id` \\n'"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_quote_always(c.in), c.out) << c.in;
}

// Both forms are read back by a real shell as the very bytes quoted.
TEST(ShellQuote, ShellReadsBothFormsBackAsTheText) {
    const std::string texts[] = {
        "", "plain", "-n", "a b", "it's", "''", "\"'\"", "$HOME", "$(id)", "`id`", "a\\b", "*", "~", "a;b|c&d",
        "line\nbreak", "tab\there", "caf\u00e9", std::string("\xff\xfe", 2), "!x", "#x", "{a,b}",
    };
    for (const auto& text : texts) {
        for (const std::string& word : {shell_quote(text), shell_quote_always(text)}) {
            // The word is pasted into the script, so the shell itself parses it. printf %s adds no
            // newline and leaves backslashes alone, so the output can be compared byte for byte.
            auto r = bf::testing::run_process({"/bin/sh", "-c", "printf %s " + word});
            EXPECT_EQ(r.status, 0) << word;
            EXPECT_EQ(r.out, text) << word;
        }
    }
}

}  // namespace
