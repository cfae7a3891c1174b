#include "app/option_values.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/server/client_allow.h"

namespace {

// Digits, and for decimal seconds a point and more digits after them; nothing else, so
// that "1e1", "0x1", " 1" or "1s" are refused, not read as something else.
bool has_number_form(const char* text, ValueKind kind) {
    const char* at = text;
    const auto digits = [&at] {
        const char* from = at;
        while (*at >= '0' && *at <= '9') {
            ++at;
        }
        return at > from;
    };
    if (!digits()) {
        return false;
    }
    if (kind == ValueKind::DECIMAL_NUMBER && *at == '.') {
        ++at;
        if (!digits()) {
            return false;
        }
    }
    return *at == '\0';
}

// Bits per second: a decimal number and an optional K, M or G; empty when it is anything
// else.
std::optional<double> parse_bitrate(const char* text) {
    const char* suffix = text;
    while ((*suffix >= '0' && *suffix <= '9') || *suffix == '.') {
        ++suffix;
    }
    const std::string_view number(text, static_cast<size_t>(suffix - text));
    const std::string_view unit(suffix);
    constexpr std::string_view UNITS = "KMG";
    const size_t found =
        unit.empty() ? 0
                     : UNITS.find(static_cast<char>(toupper(static_cast<unsigned char>(unit[0]))));
    if (unit.size() > 1 || found == std::string_view::npos) {
        return std::nullopt;
    }
    const size_t power = unit.empty() ? 0 : found + 1;
    const std::string digits(number);
    if (!has_number_form(digits.c_str(), ValueKind::DECIMAL_NUMBER)) {
        return std::nullopt;
    }
    errno = 0;
    const double value = strtod(digits.c_str(), nullptr) * std::pow(1000.0, power);
    return errno == 0 && std::isfinite(value) ? std::optional(value) : std::nullopt;
}

// Digits and an optional K or M, or "auto" for 0; empty when it is anything else.
std::optional<double> parse_bytes(const char* text) {
    if (strcmp(text, "auto") == 0) {
        return 0.0;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long digits = strtoull(text, &end, 10);
    if (end == text || *text < '0' || *text > '9' || errno != 0) {
        return std::nullopt;
    }
    double scale = 1.0;
    if (*end == 'K' || *end == 'k') {
        scale = 1024.0;
        ++end;
    } else if (*end == 'M' || *end == 'm') {
        scale = 1024.0 * 1024.0;
        ++end;
    }
    if (*end != '\0') {
        return std::nullopt;
    }
    return static_cast<double>(digits) * scale;
}

// The place of text among the words of a value name such as "=auto|off"; empty when it is
// none of them.
std::optional<double> parse_choice(const char* value_name, const char* text) {
    const std::string_view words = std::string_view(value_name).substr(1);
    double place = 0;
    for (size_t from = 0;; ++place) {
        const size_t bar = words.find('|', from);
        if (words.substr(from, bar == std::string_view::npos ? bar : bar - from) == text) {
            return place;
        }
        if (bar == std::string_view::npos) {
            return std::nullopt;
        }
        from = bar + 1;
    }
}

}  // namespace

std::optional<double> parse_option_value(const ValueRule& rule, const char* text) {
    if (rule.kind == ValueKind::NONE) {
        return 0.0;
    }
    if (text != nullptr && rule.kind == ValueKind::CHOICE) {
        return parse_choice(rule.value_name, text);
    }
    if (text != nullptr && rule.kind == ValueKind::NAME) {
        const auto length = static_cast<double>(strlen(text));
        return length >= rule.least && length <= rule.most ? std::optional(0.0) : std::nullopt;
    }
    if (text != nullptr && rule.kind == ValueKind::BYTES) {
        const std::optional<double> bytes = parse_bytes(text);
        if (strcmp(text, "auto") != 0 && bytes && (*bytes < rule.least || *bytes > rule.most)) {
            return std::nullopt;
        }
        return bytes;
    }
    if (text != nullptr && rule.kind == ValueKind::PREFIX_LIST) {
        return parse_prefix_list(text) ? std::optional(0.0) : std::nullopt;
    }
    if (text != nullptr && rule.kind == ValueKind::BITRATE) {
        const std::optional<double> rate = parse_bitrate(text);
        return rate && *rate >= rule.least && *rate <= rule.most ? rate : std::nullopt;
    }
    if (text == nullptr || !has_number_form(text, rule.kind)) {
        return std::nullopt;
    }
    errno = 0;
    const double value = strtod(text, nullptr);
    if (errno != 0 || value < rule.least || value > rule.most) {
        return std::nullopt;
    }
    return value;
}
