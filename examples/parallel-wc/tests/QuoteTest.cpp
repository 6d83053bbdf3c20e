// Names quoted as wc quotes them, in the C locale and in UTF-8: a table of
// names and what wc 9.1 printed for each, a missing file's name in its error
// message (quoted when needed) and in "cannot open ... for reading" (always).
#include "Quote.h"
#include "TestTexts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct QuoteCase {
    std::string name;
    std::string whenNeeded;
    std::string always;
};

void expectQuoting(const std::vector<QuoteCase>& cases, const pwc::TextRules& rules) {
    for (const QuoteCase& c : cases) {
        EXPECT_EQ(pwc::quoted(c.name, pwc::Quoting::whenNeeded, rules), c.whenNeeded) << "when needed";
        EXPECT_EQ(pwc::quoted(c.name, pwc::Quoting::always, rules), c.always) << "always";
    }
}

TEST(Quoting, InTheCLocaleAsWc) {
    // clang-format off: a table, laid out by hand
    const std::vector<QuoteCase> cases = {
        {"plain", "plain", "'plain'"},
        {"a%+,-./@]_{}b", "a%+,-./@]_{}b", "'a%+,-./@]_{}b'"},
        {"no such", "'no such'", "'no such'"},
        {"no\nsuch", "'no'$'\\n''such'", "'no'$'\\n''such'"},
        {"a:b", "'a:b'", "'a:b'"},
        {"a#b", "a#b", "'a#b'"},
        {"#a", "'#a'", "'#a'"},
        {"a~", "a~", "'a~'"},
        {"~a", "'~a'", "'~a'"},
        {"a=b", "'a=b'", "'a=b'"},
        {"a\\b", "'a\\b'", "'a\\b'"},
        {"a\tb", "'a'$'\\t''b'", "'a'$'\\t''b'"},
        {"caf\xc3\xa9", "'caf'$'\\303\\251'", "'caf'$'\\303\\251'"},
        {"caf\xc3\xa9 x", "'caf'$'\\303\\251'' x'", "'caf'$'\\303\\251'' x'"},
        {"\x01", "''$'\\001'", "''$'\\001'"},
        {"\x1b\x7f", "''$'\\033\\177'", "''$'\\033\\177'"},
        {"\a\b\f\v\r", "''$'\\a\\b\\f\\v\\r'", "''$'\\a\\b\\f\\v\\r'"},
        {"it's", "\"it's\"", "\"it's\""},
        {"it's a", "\"it's a\"", "\"it's a\""},
        {"x':", "\"x':\"", "\"x':\""},
        {"'", "\"'\"", "\"'\""},
        {"it's $x", "'it'\\''s $x'", "'it'\\''s $x'"},
        {"a'b\"c", "'a'\\''b\"c'", "'a'\\''b\"c'"},
        {"x'{", "'x'\\''{'", "'x'\\''{'"},
        // The quirk: the escapes start as they stood at the end.
        {"it's\n", "'''it'\\''s'$'\\n'", "'''it'\\''s'$'\\n'"},
        {"a'\x01", "'''a'\\'''$'\\001'", "'''a'\\'''$'\\001'"},
        {"'\x01", "''\\'''$'\\001'", "''\\'''$'\\001'"},
        {"\x01'", "''$'\\001'\\'''", "''$'\\001'\\'''"},
        {"x\ny's", "'x'$'\\n''y'\\''s'", "'x'$'\\n''y'\\''s'"},
        {"\xc3\xa9'\n", "'\\303\\251'\\'''$'\\n'", "'\\303\\251'\\'''$'\\n'"},
        {"\xc3\xa9'", "''$'\\303\\251'\\'''", "''$'\\303\\251'\\'''"},
        {"", "''", "''"},
    };
    // clang-format on
    expectQuoting(cases, pwc::TextRules::cLocale());
}

TEST(Quoting, InUtf8AsWc) {
    pwc_test::Utf8Locale utf8;
    if (!utf8.there()) GTEST_SKIP() << "no UTF-8 locale on this machine";
    // clang-format off: a table, laid out by hand
    const std::vector<QuoteCase> cases = {
        {"caf\xc3\xa9", "caf\xc3\xa9", "'caf\xc3\xa9'"},
        {"caf\xc3\xa9 x", "'caf\xc3\xa9 x'", "'caf\xc3\xa9 x'"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac", "'\xe6\x97\xa5\xe6\x9c\xac'"},
        {"\xe2\x80\x83", "\xe2\x80\x83", "'\xe2\x80\x83'"},
        {"\xc2\x85", "''$'\\302\\205'", "''$'\\302\\205'"},
        {"\xc3\xa9\x80", "'\xc3\xa9'$'\\200'", "'\xc3\xa9'$'\\200'"},
        {"a\xc3", "'a'$'\\303'", "'a'$'\\303'"},
        {"\xff", "''$'\\377'", "''$'\\377'"},
        {"\xc3\xa9'", "\"\xc3\xa9'\"", "\"\xc3\xa9'\""},
        {"\xc3\xa9'$", "'\xc3\xa9'\\''$'", "'\xc3\xa9'\\''$'"},
        {"\xc3\xa9'\n", "'''\xc3\xa9'\\'''$'\\n'", "'''\xc3\xa9'\\'''$'\\n'"},
    };
    // clang-format on
    expectQuoting(cases, pwc::TextRules::current());
}

}  // namespace
