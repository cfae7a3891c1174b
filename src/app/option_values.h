// The grammars of long options' values: whole and decimal numbers, sizes, bit rates, names,
// prefix lists and choices.
#pragma once

#include <optional>

// What a long option's value may be.
enum class ValueKind {
    NONE,
    WHOLE_NUMBER,    // digits
    DECIMAL_NUMBER,  // digits, then optionally a point and digits
    BYTES,           // digits and an optional K or M (1024-based), or "auto" (0)
    BITRATE,         // decimal digits and an optional K, M or G (1000-based)
    NAME,            // least to most characters, kept as given
    PREFIX_LIST,     // IPv6 or IPv4 prefixes or addresses, comma-separated
    CHOICE,          // one of the words of the value name, "=auto|off": its place in the list
};

// What a value of kind must be: a number between least and most (for a NAME, its length),
// or for a CHOICE one of the words of value_name.
struct ValueRule {
    ValueKind kind;
    const char* value_name;
    double least;
    double most;
};

// The value text stands for (0 where only its form matters); empty when it has none of
// the rule's form or lies outside its range.
std::optional<double> parse_option_value(const ValueRule& rule, const char* text);
