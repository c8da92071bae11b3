/*
 * Tests the command-line parser by feeding it argv arrays built from word lists, then checking the
 * parsed values and how refusals end the process. A refused command line or a failing getter
 * prints the usage and exits with code 1. So every call that may refuse runs through run_in_child,
 * which reports the exit code and captured output as a ChildResult. Only lines known to pass go
 * through parse in the test process itself. The shared table kOptions and its usage text kUsage
 * tie most cases together, and skipping the first entry gives a table with no required option.
 */
#include "util/arg_parser.h"

#include <gtest/gtest.h>

#include <climits>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/child.h"
#include "util/log.h"

namespace {

using nq_test::ChildResult;
using nq_test::run_in_child;

// A command line the parser may keep pointers into.
class CommandLine {
  public:
    // argv_ is filled only after words_ is complete and points into those strings, so words_ must
    // never change size afterwards or the pointers would dangle; the trailing null mirrors a real
    // argv.
    CommandLine(std::initializer_list<const char *> words) : words_(words.begin(), words.end()) {
        for (auto &w : words_) argv_.push_back(w.data());
        argv_.push_back(nullptr);
    }
    // Counts only the words, not the trailing null in argv_, so a line holding just the program
    // name gives 1.
    int32_t argc() const { return static_cast<int32_t>(words_.size()); }
    char **argv() { return argv_.data(); }

  private:
    std::vector<std::string> words_;
    std::vector<char *> argv_;
};

// Only its address is used, as the fourth field of an option; options that carry it are listed a
// second time, with their type, after the usage.
const int kExtra = 0;

// A required int n, an optional string o, an optional bool b, an optional float f.
const nq_arg_parser_option_t kOptions[] = {
    {NQ_ARG_PARSER_INT, 0, "n", nullptr},
    {NQ_ARG_PARSER_STRING, 1, "o", nullptr},
    {NQ_ARG_PARSER_BOOL, 1, "b", nullptr},
    {NQ_ARG_PARSER_FLOAT, 1, "f", nullptr},
};
// Must match the number of entries in kOptions; passing kOptions + 1 with a count of 3 uses the
// last three entries, which form a table with no required option.
constexpr int32_t kOptionCount = 4;

// Expected output for a refusal with kOptions: the program name, then each option with the
// required int in square brackets and the optional ones in parentheses, then a blank-line
// terminator, every piece carrying the same leading and trailing sequences.
const std::string kUsage =
    "\x1b[31m[ERROR] usage : prog\x1b[0m"
    "\x1b[31m -n [int]\x1b[0m\x1b[31m -o (string)\x1b[0m\x1b[31m -b (bool)\x1b[0m\x1b[31m -f (float)\x1b[0m"
    "\x1b[31m\n\n\x1b[0m";

// Runs init in a child process so that a refusal, which exits, ends only the child; a passing line
// lets the lambda return, which the tests read as exit code 0 with no output.
ChildResult init_in_child(CommandLine line, const nq_arg_parser_option_t *options = kOptions,
                          int32_t count = kOptionCount) {
    return run_in_child([&] {
        nq_arg_parser_t parser;
        nq_arg_parser_init(line.argc(), line.argv(), count, options, &parser);
    });
}

// Only for command lines that pass; a refused one would end the test process.
nq_arg_parser_t parse(CommandLine &line) {
    // The parser is returned by value, but its string values point into line, so line must outlive
    // the returned parser; that is why it is taken by reference.
    nq_arg_parser_t parser;
    nq_arg_parser_init(line.argc(), line.argv(), kOptionCount, kOptions, &parser);
    return parser;
}

TEST(ArgParser, UsageListingForOneRequiredAndOneOptionalOption) {
    const nq_arg_parser_option_t options[] = {{NQ_ARG_PARSER_INT, 0, "n", nullptr},
                                              {NQ_ARG_PARSER_STRING, 1, "o", nullptr}};
    // With no arguments the required n is missing, so init refuses and prints the usage for this
    // two-entry table.
    const ChildResult result = init_in_child({"prog"}, options, 2);
    EXPECT_EQ(result, (ChildResult{1,
                                   "\x1b[31m[ERROR] usage : prog\x1b[0m"
                                   "\x1b[31m -n [int]\x1b[0m"
                                   "\x1b[31m -o (string)\x1b[0m"
                                   "\x1b[31m\n\n\x1b[0m"}));
}

TEST(ArgParser, UsageNamesOptionsWithExtraAgainAndPrintsNothingWhileLoggingIsOff) {
    const nq_arg_parser_option_t options[] = {
        {NQ_ARG_PARSER_FLOAT, 0, "rate", &kExtra}, {NQ_ARG_PARSER_BOOL, 1, "quiet", nullptr}, {7, 1, "odd", &kExtra}};
    const std::string usage =
        "\x1b[31m[ERROR] usage : tool\x1b[0m"
        "\x1b[31m -rate [float]\x1b[0m\x1b[31m -quiet (bool)\x1b[0m\x1b[31m -odd ()\x1b[0m"
        "\x1b[31m\n\n\x1b[0m"
        "\x1b[31m[ERROR]  -rate : float\x1b[0m\n"
        "\x1b[31m[ERROR]  -odd : \x1b[0m\n";
    // The required rate is missing, so the usage is printed, followed by one extra line for each
    // option with a non-null fourth field.
    EXPECT_EQ(init_in_child({"tool", "-quiet", "true"}, options, 3), (ChildResult{1, usage}));
    // An unknown type code passes its value unchecked.
    EXPECT_EQ(init_in_child({"tool", "-rate", "1", "-odd", "anything"}, options, 3), (ChildResult{0, ""}));

    const ChildResult silent = run_in_child([&] {
        // With logging off the refusal still exits with code 1 but prints nothing, so the usage
        // output is governed by nq_log_disable.
        nq_log_disable();
        CommandLine line{"tool"};
        nq_arg_parser_t parser;
        nq_arg_parser_init(line.argc(), line.argv(), 3, options, &parser);
    });
    EXPECT_EQ(silent, (ChildResult{1, ""}));
}

TEST(ArgParser, InitRefusesBadCommandLinesWithTheUsageAlone) {
    const struct {
        const char *what;
        CommandLine line;
    } cases[] = {
        {"no arguments, n required", {"prog"}},
        {"a key without its value", {"prog", "-n"}},
        {"a value without its key", {"prog", "-n", "1", "x"}},
        {"a key without a dash", {"prog", "n", "1"}},
        {"a bare dash", {"prog", "-", "1", "-n", "1"}},
        {"a name not in the table", {"prog", "-n", "1", "-m", "2"}},
        {"a name in another case", {"prog", "-N", "1"}},
        {"the required option missing", {"prog", "-o", "x"}},
        {"bool written TRUE", {"prog", "-n", "1", "-b", "TRUE"}},
        {"bool written 1", {"prog", "-n", "1", "-b", "1"}},
        {"int beyond the 64-bit range", {"prog", "-n", "99999999999999999999"}},
        {"float beyond the float range", {"prog", "-n", "1", "-f", "1e39"}},
        {"a second value of a key invalid", {"prog", "-n", "1", "-n", "-99999999999999999999"}},
    };
    // Init checks every key and value pair. Keys need a leading dash and a name that is exactly in
    // the table. Values must parse as their option's type within range. A key repeated with a bad
    // second value is refused, even though the getters read only the first.
    for (const auto &c : cases) EXPECT_EQ(init_in_child(c.line), (ChildResult{1, kUsage})) << c.what;
}

TEST(ArgParser, InitAcceptsWhatTheGettersCanRead) {
    const struct {
        const char *what;
        CommandLine line;
    } cases[] = {
        {"the required option alone", {"prog", "-n", "3"}},
        {"every option, in any order", {"prog", "-f", "0.5", "-b", "False", "-o", "", "-n", "-7"}},
        {"numbers with trailing text or no digits", {"prog", "-n", "12abc", "-f", "x"}},
        {"an int beyond int32 but within 64 bits", {"prog", "-n", "99999999999"}},
        {"a key given twice", {"prog", "-n", "1", "-n", "2"}},
        {"a value that looks like a key", {"prog", "-o", "-n", "-n", "4"}},
    };
    // Init refuses only out-of-range numbers, not trailing text or text with no digits, so 12abc
    // and x pass; words are taken strictly as key then value, so in the last case the first -n is
    // the value of -o.
    for (const auto &c : cases) EXPECT_EQ(init_in_child(c.line), (ChildResult{0, ""})) << c.what;
    // A table without required options accepts a bare program name.
    EXPECT_EQ(init_in_child({"prog"}, kOptions + 1, 3), (ChildResult{0, ""}));
}

TEST(ArgParser, TypedGettersReadTheFirstValueOfAKey) {
    // n is given twice; the getters return the first value, 12abc, read as 12, and 2.5e reads as
    // 2.5, the numeric prefix before the incomplete exponent.
    CommandLine line{"prog", "-n", "12abc", "-o", "two words", "-b", "True", "-f", "2.5e", "-n", "5"};
    const nq_arg_parser_t parser = parse(line);
    EXPECT_EQ(nq_arg_parser_get_int_value(&parser, "n"), 12);
    EXPECT_STREQ(nq_arg_parser_get_string_value(&parser, "o"), "two words");
    // Compares pointers: the getter returns the argv entry itself.
    EXPECT_EQ(nq_arg_parser_get_string_value(&parser, "o"), line.argv()[4]);  // borrowed, not copied
    EXPECT_TRUE(nq_arg_parser_get_bool_value(&parser, "b"));
    EXPECT_EQ(nq_arg_parser_get_float_value(&parser, "f"), 2.5f);
    EXPECT_EQ(nq_arg_parser_has_key(&parser, "n"), 1);
    EXPECT_EQ(nq_arg_parser_has_key(&parser, "x"), 0);
    // An empty name matches no key.
    EXPECT_EQ(nq_arg_parser_has_key(&parser, ""), 0);
    // A value is never taken for a key.
    EXPECT_EQ(nq_arg_parser_has_key(&parser, "wo words"), 0);

    // A key that is present ignores the default, whatever the default is.
    EXPECT_EQ(nq_arg_parser_get_int_value_with_default(&parser, "n", 99), 12);
    EXPECT_STREQ(nq_arg_parser_get_string_value_with_default(&parser, "o", "d"), "two words");
    EXPECT_TRUE(nq_arg_parser_get_bool_value_with_default(&parser, "b", false));
    EXPECT_EQ(nq_arg_parser_get_float_value_with_default(&parser, "f", 1.0f), 2.5f);
    EXPECT_EQ(nq_arg_parser_get_int_value_with_default(&parser, "x", -3), -3);
}

// Values that fit in 64 bits but overflow int32 clamp to INT32_MAX or INT32_MIN. Parsing is base
// 10 after leading spaces and a sign and stops at the first non-digit. When no digit comes first
// the result is 0, so both 0x10 and abc read as 0.
TEST(ArgParser, IntegerValuesSaturateToInt32) {
    const struct {
        const char *text;
        int32_t value;
    } cases[] = {
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-9223372036854775808", INT32_MIN},
        {"abc", 0},
        {"  +42 apples", 42},
        {"0x10", 0},
    };
    for (const auto &c : cases) {
        CommandLine line{"prog", "-n", c.text};
        const nq_arg_parser_t parser = parse(line);
        EXPECT_EQ(nq_arg_parser_get_int_value(&parser, "n"), c.value) << c.text;
    }
}

TEST(ArgParser, BoolValuesInBothSpellings) {
    const struct {
        const char *text;
        bool value;
    } cases[] = {{"true", true}, {"True", true}, {"false", false}, {"False", false}};
    for (const auto &c : cases) {
        CommandLine line{"prog", "-n", "0", "-b", c.text};
        const nq_arg_parser_t parser = parse(line);
        EXPECT_EQ(nq_arg_parser_get_bool_value(&parser, "b"), c.value) << c.text;
        // The default is the opposite of the expected value, so a getter that fell back to it
        // would fail the check.
        EXPECT_EQ(nq_arg_parser_get_bool_value_with_default(&parser, "b", !c.value), c.value) << c.text;
    }
}

TEST(ArgParser, WithoutArgumentsEveryDefaultHolds) {
    CommandLine line{"prog"};
    nq_arg_parser_t parser;
    // Uses the table without n, so a bare program name passes and every getter with a default
    // falls back.
    nq_arg_parser_init(line.argc(), line.argv(), 3, kOptions + 1, &parser);
    // n is absent from this table as well as from the line, and has_key still answers 0 rather
    // than refusing.
    for (const char *name : {"o", "b", "f", "n"}) EXPECT_EQ(nq_arg_parser_has_key(&parser, name), 0) << name;
    EXPECT_STREQ(nq_arg_parser_get_string_value_with_default(&parser, "o", "fallback"), "fallback");
    EXPECT_TRUE(nq_arg_parser_get_bool_value_with_default(&parser, "b", true));
    EXPECT_EQ(nq_arg_parser_get_float_value_with_default(&parser, "f", -0.25f), -0.25f);
    EXPECT_EQ(nq_arg_parser_get_int_value_with_default(&parser, "n", 17), 17);
}

// Getters asked for a missing key, or for a value their type cannot read (an
// option of another type), print the message, then the usage, and exit 1.
TEST(ArgParser, GetterRefusalsPrintTheirMessageThenTheUsage) {
    using Getter = void (*)(const nq_arg_parser_t *);
    // o sets the string option's value, and each getter reads either o or a missing key; a getter
    // reads any key's text as its own type, whatever type the table gave that option.
    const struct {
        const char *what;
        const char *o;  // the string option's value
        Getter get;
        const char *message;
    } cases[] = {
        {"int of a missing key", "", [](const nq_arg_parser_t *p) { nq_arg_parser_get_int_value(p, "x"); },
         "invalid key 'x'"},
        {"string of an option not given", "", [](const nq_arg_parser_t *p) { nq_arg_parser_get_string_value(p, "f"); },
         "invalid key 'f'"},
        {"bool of another word", "yes", [](const nq_arg_parser_t *p) { nq_arg_parser_get_bool_value(p, "o"); },
         "value is not a boolean 'yes'"},
        {"float out of range", "1e999", [](const nq_arg_parser_t *p) { nq_arg_parser_get_float_value(p, "o"); },
         "value is not a float '1e999'"},
        {"int out of the 64-bit range", "-99999999999999999999",
         [](const nq_arg_parser_t *p) { nq_arg_parser_get_int_value(p, "o"); },
         "value is not an integer '-99999999999999999999'"},
        {"a default does not cover a bad value", "TRUE",
         [](const nq_arg_parser_t *p) { nq_arg_parser_get_bool_value_with_default(p, "o", true); },
         "value is not a boolean 'TRUE'"},
    };
    for (const auto &c : cases) {
        const ChildResult result = run_in_child([&] {
            // n is supplied so init passes; only the getter can refuse.
            CommandLine line{"prog", "-n", "1", "-o", c.o};
            const nq_arg_parser_t parser = parse(line);
            c.get(&parser);
        });
        // The getter's message is printed as its own error line, followed by the full usage of
        // kOptions.
        const std::string expected = std::string("\x1b[31m[ERROR] ") + c.message + "\x1b[0m\n" + kUsage;
        EXPECT_EQ(result, (ChildResult{1, expected})) << c.what;
    }
    // Without any argument the plain getters exit too.
    const ChildResult bare = run_in_child([&] {
        CommandLine line{"prog"};
        nq_arg_parser_t parser;
        // Plain getters exit on a missing key even when the table makes the option optional; the
        // usage here lists only the three entries of the shortened table.
        nq_arg_parser_init(line.argc(), line.argv(), 3, kOptions + 1, &parser);
        nq_arg_parser_get_float_value(&parser, "f");
    });
    EXPECT_EQ(bare, (ChildResult{1,
                                 "\x1b[31m[ERROR] invalid key 'f'\x1b[0m\n"
                                 "\x1b[31m[ERROR] usage : prog\x1b[0m"
                                 "\x1b[31m -o (string)\x1b[0m\x1b[31m -b (bool)\x1b[0m\x1b[31m -f (float)\x1b[0m"
                                 "\x1b[31m\n\n\x1b[0m"}));
}

}  // namespace
