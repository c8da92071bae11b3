/*
 * Checks a command line of "-name value" pairs against a table of typed options, then reads the
 * values. nq_arg_parser_init requires an odd argc, a leading '-' on each key, a table entry for
 * each key, a value of the right type for each key, and every non-optional option; any failure
 * logs the usage and exits the process with status 1. The getters look the key up again by
 * scanning the pairs, parse its text with the same helpers, and also exit on a missing key or a
 * bad value. The _with_default getters check for the key first, so a missing key gives the
 * default.
 */
#include "util/arg_parser.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/log.h"

namespace {

const char *type_name(int32_t type) {
    // Indexed by the option's type code; any code outside 0 to 3 prints as an empty name.
    static const char *const kNames[] = {"bool", "float", "int", "string"};
    return type >= 0 && type < 4 ? kNames[type] : "";
}

bool parse_bool(const char *text, bool *value) {
    // Only these four spellings count, so "TRUE" or "1" makes validation exit.
    if (std::strcmp(text, "true") == 0 || std::strcmp(text, "True") == 0) {
        *value = true;
        return true;
    }
    if (std::strcmp(text, "false") == 0 || std::strcmp(text, "False") == 0) {
        *value = false;
        return true;
    }
    return false;
}

// Only a range error makes a number invalid: trailing text is ignored and a
// text without digits reads as 0.
bool parse_float(const char *text, float *value) {
    // errno is cleared first because strtof sets it only on error. "1e60" overflows a float and
    // sets ERANGE, so it is rejected; "abc" reads as 0 and is accepted.
    errno = 0;
    *value = std::strtof(text, nullptr);
    return errno == 0;
}

bool parse_long(const char *text, long *value) {
    // "99999999999999999999" is out of range for long and is rejected; "12x" reads as 12.
    errno = 0;
    *value = std::strtol(text, nullptr, 10);
    return errno == 0;
}

bool valid_value(int32_t type, const char *text) {
    bool b;
    float f;
    long l;
    switch (type) {
        case NQ_ARG_PARSER_BOOL:
            return parse_bool(text, &b);
        case NQ_ARG_PARSER_FLOAT:
            return parse_float(text, &f);
        case NQ_ARG_PARSER_INT:
            return parse_long(text, &l);
        // String options, and any unknown type code, accept any text.
        default:
            return true;
    }
}

[[noreturn]] void usage_and_exit(const nq_arg_parser_t *parser) {
    // Prints the program name, then each option as "-name [type]" when it is required or "-name
    // (type)" when it is optional.
    nq_log(NQ_LOG_RED "[ERROR] usage : %s" NQ_LOG_RESET, parser->argc > 0 ? parser->argv[0] : "");
    for (int32_t k = 0; k < parser->option_count; ++k) {
        const nq_arg_parser_option_t &option = parser->options[k];
        const bool optional = option.optional != 0;
        nq_log(NQ_LOG_RED " -%s %s%s%s" NQ_LOG_RESET, option.name, optional ? "(" : "[", type_name(option.type),
               optional ? ")" : "]");
    }
    nq_log(NQ_LOG_RED "\n\n" NQ_LOG_RESET);
    for (int32_t k = 0; k < parser->option_count; ++k) {
        const nq_arg_parser_option_t &option = parser->options[k];
        // Only options with a non-null extra get a line, and that line shows the option's name and
        // type but not the extra text.
        if (option.extra != nullptr) {
            nq_log(NQ_LOG_RED "[ERROR]  -%s : %s" NQ_LOG_RESET "\n", option.name, type_name(option.type));
        }
    }
    std::exit(1);
}

// Index of the first key that names the option, or 0 when none does. A key
// is never empty on a validated command line; the check keeps the name
// comparison inside the string all the same.
int32_t find_key(const nq_arg_parser_t *parser, const char *name) {
    // Keys sit at the odd indices 1, 3, 5 and so on, and the i + 1 < argc bound gives each key a
    // value after it. Returning 0 means "not found" because index 0 holds the program name. For
    // {"prog", "-beam", "8"}, "beam" is found at 1.
    for (int32_t i = 1; i + 1 < parser->argc; i += 2) {
        const char *key = parser->argv[i];
        if (key[0] != '\0' && std::strcmp(key + 1, name) == 0) return i;
    }
    return 0;
}

const char *value_or_exit(const nq_arg_parser_t *parser, const char *name) {
    const int32_t i = find_key(parser, name);
    if (i == 0) {
        nq_log(NQ_LOG_RED "[ERROR] invalid key '%s'" NQ_LOG_RESET "\n", name);
        usage_and_exit(parser);
    }
    return parser->argv[i + 1];
}

[[noreturn]] void bad_value(const nq_arg_parser_t *parser, const char *what, const char *value) {
    nq_log(NQ_LOG_RED "[ERROR] value is not %s '%s'" NQ_LOG_RESET "\n", what, value);
    usage_and_exit(parser);
}

}  // namespace

extern "C" {

void nq_arg_parser_init(int32_t argc, char **argv, int32_t option_count, const nq_arg_parser_option_t *options,
                        nq_arg_parser_t *parser) {
    parser->argc = argc;
    parser->argv = argv;
    parser->option_count = option_count;
    parser->options = options;
    // argc 0 is even too: a command line always holds at least its program name.
    if (argc % 2 == 0) usage_and_exit(parser);
    for (int32_t i = 1; i < argc; i += 2) {
        const char *key = argv[i];
        if (key[0] != '-') usage_and_exit(parser);
        const nq_arg_parser_option_t *end = options + option_count;
        // A key repeated on the command line passes here, and the getters then read its first
        // occurrence.
        const nq_arg_parser_option_t *option = std::find_if(
            options, end, [&](const nq_arg_parser_option_t &o) { return std::strcmp(key + 1, o.name) == 0; });
        if (option == end || !valid_value(option->type, argv[i + 1])) usage_and_exit(parser);
    }
    // The required options are checked only after every pair has been validated.
    for (int32_t k = 0; k < option_count; ++k) {
        if (options[k].optional == 0 && find_key(parser, options[k].name) == 0) usage_and_exit(parser);
    }
}

int nq_arg_parser_has_key(const nq_arg_parser_t *parser, const char *name) { return find_key(parser, name) != 0; }

bool nq_arg_parser_get_bool_value(const nq_arg_parser_t *parser, const char *name) {
    const char *text = value_or_exit(parser, name);
    bool value = false;
    // bad_value never returns, so the false default is never returned for bad text.
    if (!parse_bool(text, &value)) bad_value(parser, "a boolean", text);
    return value;
}

float nq_arg_parser_get_float_value(const nq_arg_parser_t *parser, const char *name) {
    const char *text = value_or_exit(parser, name);
    float value = 0.0f;
    if (!parse_float(text, &value)) bad_value(parser, "a float", text);
    return value;
}

int32_t nq_arg_parser_get_int_value(const nq_arg_parser_t *parser, const char *name) {
    const char *text = value_or_exit(parser, name);
    long value = 0;
    if (!parse_long(text, &value)) bad_value(parser, "an integer", text);
    // long is wider than int32 here: saturate rather than truncate.
    return static_cast<int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
}

const char *nq_arg_parser_get_string_value(const nq_arg_parser_t *parser, const char *name) {
    return value_or_exit(parser, name);
}

bool nq_arg_parser_get_bool_value_with_default(const nq_arg_parser_t *parser, const char *name, bool value) {
    // The key is scanned twice, once to test for it and once to read it, so only a bad value can
    // make this getter exit.
    return nq_arg_parser_has_key(parser, name) ? nq_arg_parser_get_bool_value(parser, name) : value;
}

float nq_arg_parser_get_float_value_with_default(const nq_arg_parser_t *parser, const char *name, float value) {
    return nq_arg_parser_has_key(parser, name) ? nq_arg_parser_get_float_value(parser, name) : value;
}

int32_t nq_arg_parser_get_int_value_with_default(const nq_arg_parser_t *parser, const char *name, int32_t value) {
    return nq_arg_parser_has_key(parser, name) ? nq_arg_parser_get_int_value(parser, name) : value;
}

const char *nq_arg_parser_get_string_value_with_default(const nq_arg_parser_t *parser, const char *name,
                                                        const char *value) {
    return nq_arg_parser_has_key(parser, name) ? nq_arg_parser_get_string_value(parser, name) : value;
}

}  // extern "C"
