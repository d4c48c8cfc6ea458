// The two formula grammars through their expression classes, as tables: formula, names and
// values, the bits of the expected result, the code and whether the text was printed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <type_traits>
#include <vector>

#include "core/result_codes.h"
#include "formula/formula_expression.h"
#include "formula_test_support.h"

namespace {

template <typename T>
struct Case {
    std::string formula;
    std::vector<std::string> names;
    std::vector<T> values;
    T expected;
    HRESULT code = S_OK;
    bool printed = false;  // the formula and a line break on the standard output
};

template <typename T>
std::string Bits(T v) {
    using U = std::conditional_t<sizeof(T) == 8, uint64_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint16_t>>;
    U u;
    std::memcpy(&u, &v, sizeof(T));
    char text[32];
    std::snprintf(text, sizeof(text), "%0*llx", int(2 * sizeof(T)), static_cast<unsigned long long>(u));
    return text;
}

template <typename T, bool Full>
void Check(const std::vector<Case<T>>& cases) {
    for (const Case<T>& c : cases) {
        T result = T(42);
        testing::internal::CaptureStdout();
        const HRESULT hr = zubtest::ParseWith<T, Full>(c.formula, c.names, c.values, result);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(Bits(result), Bits(c.expected)) << '"' << c.formula << "\" gave " << +result;
        EXPECT_EQ(hr, c.code) << c.formula;
        EXPECT_EQ(out, c.printed ? c.formula + "\n" : "") << c.formula;
    }
}

constexpr HRESULT kInvalid = ZUBPCCONTAINER_E_INVALID_FORMULA;
constexpr HRESULT kCount = ZUBPCCONTAINER_E_INVALIDARG;

template <typename T>
T NaN() {
    return std::numeric_limits<T>::quiet_NaN();
}
// The NaN that the processor makes of 0 / 0 and sqrt(-1): the quiet NaN with its sign bit set.
template <typename T>
T ComputedNaN() {
    return -std::numeric_limits<T>::quiet_NaN();
}
template <typename T>
T Inf() {
    return std::numeric_limits<T>::infinity();
}

// ---- full grammar ---------------------------------------------------------------------------------

template <typename T>
std::vector<Case<T>> PrecedenceCases() {
    return {
        {"2**3**2", {}, {}, T(512)},
        {"2 - 3 - 4", {}, {}, T(-5)},
        {"8 / 4 / 2", {}, {}, T(1)},
        {"1 + 2 * 3", {}, {}, T(7)},
        {"1/2", {}, {}, T(0.5)},
        {"(1 + 2) * 3", {}, {}, T(9)},
        {"2 * 3 ** 2", {}, {}, T(18)},
        {"2 ** 3 * 2", {}, {}, T(16)},
        {"-x**2", {"x"}, {T(2)}, T(4)},
        {"-2**2", {}, {}, T(4)},
        {"2**-1", {}, {}, T(0.5)},
        {"- - 2", {}, {}, T(2)},
        {"+-2", {}, {}, T(-2)},
        {"1 - -2", {}, {}, T(3)},
        {"2 ** 3 ** garbage", {}, {}, T(8)},
        {"2**x", {}, {}, T(2)},  // an incomplete step is left unread
        {"1/0", {}, {}, Inf<T>()},
        {"-1/0", {}, {}, -Inf<T>()},
        {"0/0", {}, {}, ComputedNaN<T>()},
        {std::is_same_v<T, float> ? "1e30 * 1e30" : "1e300 * 1e300", {}, {}, Inf<T>()},
    };
}

template <typename T>
std::vector<Case<T>> FunctionCases() {
    const T pi = std::numbers::pi_v<T>, e = std::numbers::e_v<T>;
    return {
        {"abs(-0)", {}, {}, T(0)},
        {"abs(-2.5)", {}, {}, T(2.5)},
        {"abs(-nan)", {}, {}, NaN<T>()},
        {"acos(0.5)", {}, {}, std::acos(T(0.5))},
        {"asin(0.5)", {}, {}, std::asin(T(0.5))},
        {"atan(0.5)", {}, {}, std::atan(T(0.5))},
        {"ceil(1.2)", {}, {}, T(2)},
        {"floor(-1.2)", {}, {}, T(-2)},
        {"cos(0.5)", {}, {}, std::cos(T(0.5))},
        {"sin(pi/2)", {}, {}, std::sin(pi / 2)},
        {"tan(0.5)", {}, {}, std::tan(T(0.5))},
        {"cosh(0.5)", {}, {}, std::cosh(T(0.5))},
        {"sinh(0.5)", {}, {}, std::sinh(T(0.5))},
        {"tanh(0.5)", {}, {}, std::tanh(T(0.5))},
        {"exp(0.5)", {}, {}, std::exp(T(0.5))},
        {"log(0.5)", {}, {}, std::log(T(0.5))},
        {"log10(1000)", {}, {}, T(3)},
        {"log10(0.5)", {}, {}, std::log10(T(0.5))},
        {"sqrt(2)", {}, {}, std::sqrt(T(2))},
        {"sqrt(-1)", {}, {}, ComputedNaN<T>()},
        {"atan2(1, 2)", {}, {}, std::atan2(T(1), T(2))},
        {"max(1, 2)", {}, {}, T(2)},
        {"min(1, 2)", {}, {}, T(1)},
        {"max(1, nan)", {}, {}, T(1)},
        {"max(nan, 1)", {}, {}, NaN<T>()},
        {"min(1, nan)", {}, {}, T(1)},
        {"pow(2, 10)", {}, {}, T(1024)},
        {"pow(2, 0.5)", {}, {}, std::pow(T(2), T(0.5))},
        {"2 ** 0.5", {}, {}, std::pow(T(2), T(0.5))},
        {"digits", {}, {}, T(std::numeric_limits<T>::digits)},
        {"digits10", {}, {}, T(std::numeric_limits<T>::digits10)},
        {"e", {}, {}, e},
        {"epsilon", {}, {}, std::numeric_limits<T>::epsilon()},
        {"pi", {}, {}, pi},
        // A function name counts only with its bracket; a constant shadows a variable of its name.
        {"sin + 1", {"sin"}, {T(1)}, T(2)},
        {"sin(0)", {"sin"}, {T(1)}, T(0)},
        {"e", {"e"}, {T(7)}, e},
        {"log1(2)", {"log1"}, {T(5)}, T(5)},
        {"eps", {}, {}, e},  // the longest key that is a prefix, the rest left unread
    };
}

template <typename T>
std::vector<Case<T>> CaseRuleCases() {
    const T pi = std::numbers::pi_v<T>;
    return {
        {"PI", {}, {}, pi},
        {"Pi", {}, {}, pi},
        {"SIN(pi/2)", {}, {}, std::sin(pi / 2)},
        {"Max(a, B)", {"A", "b"}, {T(3), T(5)}, T(5)},
        {"height", {"Height", "HEIGHT"}, {T(1), T(2)}, T(2)},
        {"Intensity * 2", {"INTENSITY"}, {T(3)}, T(6)},
        // Keywords are case-sensitive: these fall back to names that are not bound.
        {"IF (a > b) {a} ELSE {b}", {"a", "b"}, {T(1), T(2)}, T(0), kInvalid, true},
        {"TRUE ? 1 : 2", {}, {}, T(0), kInvalid, true},
        {"Not (1 > 2) ? 1 : 2", {}, {}, T(0), kInvalid, true},
        {"NOT (1 > 2) ? 1 : 2", {}, {}, T(1)},
        {"not (1 > 2) ? 1 : 2", {}, {}, T(1)},
    };
}

template <typename T>
std::vector<Case<T>> ConditionalCases() {
    const std::vector<std::string> ab = {"a", "b"};
    return {
        {"if (a > b) {a} else {b}", ab, {T(3), T(5)}, T(5)},
        {"if (a > b) {a} else {b}", ab, {T(7), T(5)}, T(7)},
        {"if a > b a else b", ab, {T(3), T(5)}, T(5)},
        {"if a > b a else b", ab, {T(7), T(5)}, T(7)},
        {"(a > b) ? a : b", ab, {T(3), T(5)}, T(5)},
        {"a > b ? a : b", ab, {T(7), T(5)}, T(7)},
        {"if (a > b) {a}", ab, {T(7), T(5)}, T(0), kInvalid, true},
        {"if (a > b {a} else b", ab, {T(7), T(5)}, T(7)},
        {"if (a + 1) * 2 > b {1} else {2}", ab, {T(7), T(5)}, T(0), kInvalid, true},
        {"if (a > b) {if (a > b) {1} else {2}} else {3}", ab, {T(7), T(5)}, T(0), kInvalid, true},
        {"true ? 1 : 2", {}, {}, T(1)},
        {"false ? 1 : 2", {}, {}, T(2)},
        {"((a > b)) ? 1 : 2", ab, {T(7), T(5)}, T(1)},
        {"!(a > b) ? 1 : 2", ab, {T(7), T(5)}, T(2)},
        {"!!true ? 1 : 2", {}, {}, T(1)},
        {"a >= b ? 1 : 2", ab, {T(5), T(5)}, T(1)},
        {"a <= b ? 1 : 2", ab, {T(6), T(5)}, T(2)},
        {"a == b ? 1 : 2", ab, {T(5), T(5)}, T(1)},
        {"a != b ? 1 : 2", ab, {T(5), T(5)}, T(2)},
        {"a < b ? 1 : 2", ab, {T(4), T(5)}, T(1)},
        {"x != x ? 1 : 2", {"x"}, {NaN<T>()}, T(1)},
        {"x == x ? 1 : 2", {"x"}, {NaN<T>()}, T(2)},
        {"(x > 1) ? 1 : 2", {"x"}, {NaN<T>()}, T(2)},
        {"1 + (2 > 1 ? 3 : 4)", {}, {}, T(1)},  // a conditional is never an operand
        {"a > b ? a", ab, {T(7), T(5)}, T(7)},  // no conditional: the prefix before ">" is the value
        {"true", {}, {}, T(0), kInvalid, true},  // a condition has no numeric value
    };
}

template <typename T>
std::vector<Case<T>> NumberCases() {
    return {
        {"nan", {}, {}, NaN<T>()},
        {"-nan", {}, {}, -NaN<T>()},
        {"NaN(abc)", {}, {}, NaN<T>()},
        {"-inf", {}, {}, -Inf<T>()},
        {"INFINITY", {}, {}, Inf<T>()},
        {"InF", {}, {}, Inf<T>()},
        {"1e3", {}, {}, T(1000)},
        {"1E-3", {}, {}, T(1e-3)},
        {".5", {}, {}, T(0.5)},
        {"5.", {}, {}, T(5)},
        {"-.5e1", {}, {}, T(-5)},
        {"5e", {}, {}, T(5)},  // an "e" without digits ends the number before it
        {"5e+", {}, {}, T(5)},
        {"- 5", {}, {}, T(-5)},
        {".", {}, {}, T(0), kInvalid, true},
        {"1 2", {}, {}, T(1)},
        {" \t\n\v\f\r1 + \r\n 2 \t", {}, {}, T(3)},
        {"1e400", {}, {}, T(0), kInvalid, true},  // beyond the type's exponents the literal fails
        {"1e-99999", {}, {}, T(0), kInvalid, true},
        {"1e400 + 2", {}, {}, T(0), kInvalid, true},  // and gives its text back: "+ 2" is not the formula
        {"(1e400) + 2", {}, {}, T(0), kInvalid, true},
    };
}

template <typename T>
std::vector<Case<T>> MalformedCases() {
    const std::string deep = std::string(300, '(') + "1" + std::string(300, ')');
    const std::string deepest = std::string(256, '(') + "1" + std::string(256, ')');
    std::string powers = "2";
    for (int i = 0; i < 300; ++i) powers += "**1";
    return {
        {"", {}, {}, T(0), kInvalid, true},
        {"   ", {}, {}, T(0), kInvalid, true},
        {"\t\n", {}, {}, T(0), kInvalid, true},
        {"(1 + 2", {}, {}, T(0), kInvalid, true},
        {"1 + 2)", {}, {}, T(3)},
        {"((1 + 2)", {}, {}, T(0), kInvalid, true},
        {"max(1)", {}, {}, T(0), kInvalid, true},
        {"max(1, 2, 3)", {}, {}, T(0), kInvalid, true},
        {"max(a)", {"max", "a"}, {T(9), T(1)}, T(9)},  // the bound variable max, the rest unread
        {"sin()", {}, {}, T(0), kInvalid, true},
        {"2 * 3 garbage", {}, {}, T(6)},
        {"q", {}, {}, T(0), kInvalid, true},
        {"a + q", {"a"}, {T(4)}, T(4)},
        {"*2", {}, {}, T(0), kInvalid, true},
        {deepest, {}, {}, T(1)},
        {deep, {}, {}, T(0), kInvalid, true},
        {"1 + " + deep, {}, {}, T(0), kInvalid, true},  // no prefix stands in for a formula too deep
        {std::string(300, '-') + "1", {}, {}, T(0), kInvalid, true},
        {powers, {}, {}, T(0), kInvalid, true},
        {std::string(300, '!') + "true ? 1 : 2", {}, {}, T(0), kInvalid, true},
        // Bytes above 127 are compared as they are: no case folding, no white space.
        {"\xC3\xA9 + 1", {"\xC3\xA9"}, {T(2)}, T(3)},
        {"\xC3\xA9 + 1", {"\xC3\x89"}, {T(2)}, T(0), kInvalid, true},
        {"\xFF\xFE", {"\xFF"}, {T(2)}, T(2)},
        {"1 +\xA0 2", {}, {}, T(1)},
        {"\x80", {}, {}, T(0), kInvalid, true},
        {std::string("1 + 2\0 + 3", 10), {}, {}, T(3)},
        {"a", {""}, {T(1)}, T(0), kInvalid, true},  // an empty name binds nothing
    };
}

template <typename T>
std::vector<Case<T>> CountCases() {
    return {
        {"1 + 1", {"a", "b", "c"}, {T(1), T(2)}, T(2), kCount},
        {"a + 1", {"a", "b", "c"}, {T(1), T(2)}, T(0), kCount, true},
        {"", {"a"}, {}, T(0), kCount, true},
        {"1", {}, {T(1)}, T(1), kCount},
    };
}

template <typename T>
void CheckFullGrammar() {
    Check<T, true>(PrecedenceCases<T>());
    Check<T, true>(FunctionCases<T>());
    Check<T, true>(CaseRuleCases<T>());
    Check<T, true>(ConditionalCases<T>());
    Check<T, true>(NumberCases<T>());
    Check<T, true>(MalformedCases<T>());
    Check<T, true>(CountCases<T>());
}

TEST(FormulaFullGrammar, Float) { CheckFullGrammar<float>(); }
TEST(FormulaFullGrammar, Double) { CheckFullGrammar<double>(); }

TEST(FormulaFullGrammar, FloatAndDoubleRoundInTheirOwnType) {
    Check<float, true>({{"1/3", {}, {}, 1.f / 3.f}, {"0.1 + 0.2", {}, {}, 0.1f + 0.2f}, {"1e39", {}, {}, 0.f, kInvalid, true}});
    Check<double, true>({{"1/3", {}, {}, 1. / 3.}, {"0.1 + 0.2", {}, {}, 0.1 + 0.2}, {"1e39", {}, {}, 1e39}});
}

TEST(FormulaFullGrammar, ObjectsCopyTheirText) {
    ZubPCFormulaStringExpression a;
    a.SetInputString("x * 2");
    ZubPCFormulaStringExpression b(a), c;
    c = a;
    a.SetInputString("x * 3");
    c = c;
    std::vector<std::string> names = {"x"};
    std::vector<double> values = {2};
    double ra = 0, rb = 0, rc = 0;
    ASSERT_EQ(a.Parse(names, values, ra), S_OK);
    ASSERT_EQ(b.Parse(names, values, rb), S_OK);
    ASSERT_EQ(c.Parse(names, values, rc), S_OK);
    EXPECT_EQ(ra, 6);
    EXPECT_EQ(rb, 4);
    EXPECT_EQ(rc, 4);
    EXPECT_EQ(names, std::vector<std::string>{"x"});  // the arguments are left as they were
    EXPECT_EQ(values, std::vector<double>{2});
    ZubPCFormulaStringExpression empty;
    double r = 5;
    testing::internal::CaptureStdout();
    EXPECT_EQ(empty.Parse(names, values, r), kInvalid);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
    EXPECT_EQ(r, 0);
}

// ---- simple grammar -------------------------------------------------------------------------------

template <typename T>
std::vector<Case<T>> SimpleCommonCases() {
    const std::vector<std::string> ab = {"a", "b"};
    return {
        {"8 - 2 - 2", {}, {}, T(4)},
        {"8 / 2 / 2", {}, {}, T(2)},
        {"1 + 2 * 3", {}, {}, T(7)},
        {"-(2 + 3) * 2", {}, {}, T(-10)},
        {"(a > b) ? a : b", ab, {T(3), T(5)}, T(5)},
        {"if (a > b) {a} else {b}", ab, {T(7), T(5)}, T(7)},
        {"if a > b a else b", ab, {T(3), T(5)}, T(5)},
        {"a > b ? a : b", ab, {T(3), T(5)}, T(5)},
        {"true ? 1 : 2", {}, {}, T(1)},
        {"false ? 1 : 2", {}, {}, T(2)},
        {"((a > b)) ? 1 : 2", ab, {T(7), T(5)}, T(1)},
        {"NOT (a > b) ? 1 : 2", ab, {T(7), T(5)}, T(2)},
        {"if (a > b) {a}", ab, {T(7), T(5)}, T(0), kInvalid, true},
        {"if (a + 1) * 2 > b {1} else {2}", ab, {T(7), T(5)}, T(0), kInvalid, true},
        {"if (a > b) {if (a > b) {1} else {2}} else {3}", ab, {T(7), T(5)}, T(0), kInvalid, true},
        {"1 + (a > b ? a : b)", ab, {T(7), T(5)}, T(1)},
        {"pi", {"pi"}, {T(3)}, T(3)},  // no named constants, no functions of one argument
        {"e + 1", {"e"}, {T(1)}, T(2)},
        {"abs(x)", {"x"}, {T(3)}, T(0), kInvalid, true},
        {"abs(a)", {"a"}, {T(3)}, T(3)},  // the variable a, the rest unread
        {"2 ** 3", {}, {}, T(2)},  // no power operator
        {"max(a, b)", ab, {T(3), T(5)}, T(5)},
        {"MAX(a,b)", ab, {T(3), T(5)}, T(5)},
        {"Max( a , b )", ab, {T(3), T(5)}, T(5)},
        {"min(a, b)", ab, {T(3), T(5)}, T(3)},
        {"max(a)", ab, {T(3), T(5)}, T(0), kInvalid, true},
        {"max(a, b, c)", ab, {T(3), T(5)}, T(0), kInvalid, true},
        {"max(a)", {"max", "a"}, {T(9), T(3)}, T(9)},
        {"abc", {"a", "ab"}, {T(1), T(2)}, T(2)},  // the longest bound name that is a prefix
        {"INTENSITY * 2", {"Intensity"}, {T(3)}, T(6)},
        {"a + q", {"a"}, {T(4)}, T(4)},
        {"q", {}, {}, T(0), kInvalid, true},
        {"IF (a > b) {a} ELSE {b}", ab, {T(3), T(5)}, T(0), kInvalid, true},
        {"", {}, {}, T(0), kInvalid, true},
        {"  \t ", {}, {}, T(0), kInvalid, true},
        {"1 2", {}, {}, T(1)},
        {"1 +\n\t2", {}, {}, T(3)},
        {"1 + 2", {"a", "b"}, {T(1)}, T(3), kCount},
        {"a + 1", {"a", "b"}, {T(1)}, T(0), kInvalid, true},  // the parse failure wins
        {std::string(300, '(') + "1" + std::string(300, ')'), {}, {}, T(0), kInvalid, true},
        {"\xC3\xA9 * 2", {"\xC3\xA9"}, {T(2)}, T(4)},
        {"\xC3\xA9 * 2", {"\xC3\x89"}, {T(2)}, T(0), kInvalid, true},
    };
}

template <typename T>
std::vector<Case<T>> SimpleIntegerCases() {
    constexpr T lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    const std::vector<std::string> ab = {"a", "b"};
    const bool isShort = sizeof(T) == 2;
    return {
        {"7 / 2", {}, {}, T(3)},
        {"-7 / 2", {}, {}, T(-3)},
        {"7 / 0", {}, {}, T(0)},
        {"a / b", ab, {lo, T(-1)}, lo},
        {"a + 1", {"a"}, {hi}, lo},
        {"a - 1", {"a"}, {lo}, hi},
        {"-a", {"a"}, {lo}, lo},
        {"a * b", ab, {hi, T(2)}, T(-2)},
        {"max(a, b)", ab, {T(-3), T(-5)}, T(-3)},
        {"1.5", {}, {}, T(1)},
        {"-1.5", {}, {}, T(-1)},
        {"2.5e1", {}, {}, T(25)},
        {".5", {}, {}, T(0)},
        {"1e2", {}, {}, T(100)},
        {"12.34e1", {}, {}, T(123)},
        {"1.0000000000", {}, {}, T(1)},  // read by value, whatever the number of digits
        {"1e-99999", {}, {}, T(0)},
        {"0e99999", {}, {}, T(0)},
        {"1e99999999999", {}, {}, T(1)},  // an exponent beyond int is no exponent: "e..." is left
        {"nan", {}, {}, T(0)},
        {"-INF", {}, {}, T(0)},
        {"nan(x", {}, {}, T(0), kInvalid, true},
        {"5e", {}, {}, T(5)},
        {"- 5", {}, {}, T(-5)},
        {isShort ? "32767" : "2147483647", {}, {}, hi},
        {isShort ? "-32768" : "-2147483648", {}, {}, lo},
        {isShort ? "32768" : "2147483648", {}, {}, T(0), kInvalid, true},
        {isShort ? "1e5" : "1e10", {}, {}, T(0), kInvalid, true},
        {isShort ? "4e4" : "3e9", {}, {}, T(0), kInvalid, true},
        {isShort ? "1 + 32768" : "1 + 2147483648", {}, {}, T(1)},
        {"99999999999999999999999", {}, {}, T(0), kInvalid, true},
        {"1e4 / 3", {}, {}, T(3333)},
    };
}

template <typename T>
std::vector<Case<T>> SimpleRealCases() {
    const std::vector<std::string> ab = {"a", "b"};
    return {
        {"7 / 2", {}, {}, T(3.5)},
        {"1 / 0", {}, {}, Inf<T>()},
        {"0 / 0", {}, {}, ComputedNaN<T>()},
        {"-a", {"a"}, {T(0)}, -T(0)},
        {"nan", {}, {}, NaN<T>()},
        {"1.5", {}, {}, T(1.5)},
        {"max(a, b)", ab, {NaN<T>(), T(1)}, NaN<T>()},
        {"max(a, b)", ab, {T(1), NaN<T>()}, T(1)},
        {"min(a, b)", ab, {T(1), NaN<T>()}, T(1)},
        {"a != a ? 1 : 2", {"a"}, {NaN<T>()}, T(1)},
        {"1e400 + 2", {}, {}, T(0), kInvalid, true},
    };
}

TEST(FormulaSimpleGrammar, Short) {
    Check<int16_t, false>(SimpleCommonCases<int16_t>());
    Check<int16_t, false>(SimpleIntegerCases<int16_t>());
    // short divides in 32 bits and is cut back.
    Check<int16_t, false>({{"a / b", {"a", "b"}, {int16_t(-32768), int16_t(-1)}, int16_t(-32768)},
                           {"a * 2", {"a"}, {int16_t(20000)}, int16_t(-25536)}});
}
TEST(FormulaSimpleGrammar, Int) {
    Check<int32_t, false>(SimpleCommonCases<int32_t>());
    Check<int32_t, false>(SimpleIntegerCases<int32_t>());
}
TEST(FormulaSimpleGrammar, Float) {
    Check<float, false>(SimpleCommonCases<float>());
    Check<float, false>(SimpleRealCases<float>());
}
TEST(FormulaSimpleGrammar, Double) {
    Check<double, false>(SimpleCommonCases<double>());
    Check<double, false>(SimpleRealCases<double>());
}

}  // namespace
