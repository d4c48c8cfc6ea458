#include "formula/formula_compile.h"

#include <cstdio>
#include <string>

namespace zubpc::formula {

void ReportUnparsed(const std::string& text) {
    // One write, so that lines of readers on other threads do not interleave with it.
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The digits without their leading zeros.
std::string_view SignificantDigits(std::string_view digits) {
    const size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : digits.substr(first);
}

}  // namespace

bool ReadIntegerLiteral(std::string_view text, int64_t lowest, int64_t highest, int64_t& value) {
    size_t pos = 0;
    const bool negative = pos < text.size() && text[pos] == '-';
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) ++pos;
    value = 0;
    if (pos < text.size() && !IsDigit(text[pos]) && text[pos] != '.') return true;  // nan, inf
    std::string digits;
    int64_t fraction = 0;
    for (; pos < text.size() && IsDigit(text[pos]); ++pos) digits += text[pos];
    if (pos < text.size() && text[pos] == '.') {
        for (++pos; pos < text.size() && IsDigit(text[pos]); ++pos, ++fraction) digits += text[pos];
    }
    int64_t exponent = 0;
    if (pos < text.size()) {  // "e" or "E" and a signed exponent that fits an int
        ++pos;
        const bool down = text[pos] == '-';
        if (text[pos] == '-' || text[pos] == '+') ++pos;
        for (; pos < text.size(); ++pos) exponent = exponent * 10 + (text[pos] - '0');
        if (down) exponent = -exponent;
    }
    std::string_view kept = SignificantDigits(digits);
    const int64_t power = exponent - fraction;
    // A negative power drops that many last digits (truncation toward zero); a positive one
    // appends zeros. Either way the value has kept.size() + power digits, at most 19 to fit.
    if (power < 0) {
        if (-power >= static_cast<int64_t>(kept.size())) return true;  // 0, with no power computed
        kept.remove_suffix(static_cast<size_t>(-power));
    }
    const int64_t length = static_cast<int64_t>(kept.size()) + (power > 0 ? power : 0);
    if (kept.empty()) return true;
    if (length > 18) return false;  // beyond every integer type of the grammar
    uint64_t magnitude = 0;
    for (char c : kept) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    for (int64_t i = 0; i < power; ++i) magnitude *= 10;
    value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return value >= lowest && value <= highest;
}

}  // namespace zubpc::formula
