// Command-line parser for the model-building tools: the program name followed
// by pairs of a key (a dash and an option name) and its value, checked once
// against the tool's option table. Every error prints the usage listing and
// ends the process with exit code 1; nothing here returns an error.
#ifndef NQ_UTIL_ARG_PARSER_H
#define NQ_UTIL_ARG_PARSER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    NQ_ARG_PARSER_BOOL = 0,    // "true", "True", "false" or "False"
    NQ_ARG_PARSER_FLOAT = 1,   // whatever strtof converts without a range error
    NQ_ARG_PARSER_INT = 2,     // whatever strtol (base 10) converts without a range error
    NQ_ARG_PARSER_STRING = 3,  // anything
};

typedef struct nq_arg_parser_option_t {
    int32_t type;       // one of the codes above; other codes pass unchecked and print no type name
    uint8_t optional;   // 0 for a required option
    const char *name;   // without the leading dash
    const void *extra;  // when set, the usage listing names the option again on a line of its own
} nq_arg_parser_option_t;

typedef struct nq_arg_parser_t {
    int32_t argc;
    char **argv;  // borrowed
    int32_t option_count;
    const nq_arg_parser_option_t *options;  // borrowed
} nq_arg_parser_t;

// Fills parser and returns only when the command line is valid: an odd argc,
// every key a dash and the name of an option, every value of its option's
// type, every required option given. Otherwise prints the usage listing and
// exits with 1.
void nq_arg_parser_init(int32_t argc, char **argv, int32_t option_count, const nq_arg_parser_option_t *options,
                        nq_arg_parser_t *parser);

// The getters read the first key whose text after the dash is name exactly.
int nq_arg_parser_has_key(const nq_arg_parser_t *parser, const char *name);
// Key absent, or a value that does not convert: message, usage listing, exit 1.
bool nq_arg_parser_get_bool_value(const nq_arg_parser_t *parser, const char *name);
float nq_arg_parser_get_float_value(const nq_arg_parser_t *parser, const char *name);
// Values beyond the int32 range saturate to it.
int32_t nq_arg_parser_get_int_value(const nq_arg_parser_t *parser, const char *name);
// Borrowed from argv.
const char *nq_arg_parser_get_string_value(const nq_arg_parser_t *parser, const char *name);
// The default when the key is absent; otherwise as the plain getter, exits included.
bool nq_arg_parser_get_bool_value_with_default(const nq_arg_parser_t *parser, const char *name, bool value);
float nq_arg_parser_get_float_value_with_default(const nq_arg_parser_t *parser, const char *name, float value);
int32_t nq_arg_parser_get_int_value_with_default(const nq_arg_parser_t *parser, const char *name, int32_t value);
const char *nq_arg_parser_get_string_value_with_default(const nq_arg_parser_t *parser, const char *name,
                                                        const char *value);

#ifdef __cplusplus
}
#endif

#endif
