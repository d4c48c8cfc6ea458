#pragma once
// Parsing a formula text into its evaluable form, by the full grammar (float and double) or the
// simple grammar (short, int, float and double), and the one-shot evaluation that both expression
// classes offer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result_codes.h"
#include "formula/formula_program.h"
#include "host/hresult.h"

namespace zubpc::formula {

// Nesting deeper than this (brackets, signs, negations, "**" chains, function arguments) makes a
// formula invalid: formulas come from stored chunks and must not exhaust the parser's stack.
constexpr int kMaxNesting = 256;

// Parses `text` with name i bound to value slot i (names compared without regard to the case of A
// to Z; a later name of the same lower-case form wins). False when no prefix of the text forms a
// formula or when the formula nests deeper than kMaxNesting; `program` is then left as it was.
template <typename T, bool Full>
bool Compile(const std::string& text, const std::vector<std::string>& names, Program<T>& program);

extern template bool Compile<float, true>(const std::string&, const std::vector<std::string>&, Program<float>&);
extern template bool Compile<double, true>(const std::string&, const std::vector<std::string>&, Program<double>&);
extern template bool Compile<int16_t, false>(const std::string&, const std::vector<std::string>&, Program<int16_t>&);
extern template bool Compile<int32_t, false>(const std::string&, const std::vector<std::string>&, Program<int32_t>&);
extern template bool Compile<float, false>(const std::string&, const std::vector<std::string>&, Program<float>&);
extern template bool Compile<double, false>(const std::string&, const std::vector<std::string>&, Program<double>&);

// The report of a formula that does not parse: its text and a line break on the standard output.
void ReportUnparsed(const std::string& text);

// The value of an integer literal of the simple grammar (its text already matched the literal
// syntax): all digits taken as one integer, scaled by the power of ten that the exponent less the
// number of fraction digits gives and truncated toward zero; "nan" and "inf" read 0. False when
// the value lies outside [lowest, highest]. No power of ten is ever computed beyond the digits.
bool ReadIntegerLiteral(std::string_view text, int64_t lowest, int64_t highest, int64_t& value);

// One evaluation for one set of values. Names and values of different counts bind nothing and
// answer ZUBPCCONTAINER_E_INVALIDARG, also after a successful parse. A text that does not parse is
// reported and gives 0 with ZUBPCCONTAINER_E_INVALID_FORMULA, which the full grammar answers only
// when the counts matched and the simple grammar always.
template <typename T, bool Full>
HRESULT ParseOnce(const std::string& text, const std::vector<std::string>& names, const std::vector<T>& values,
                  T& result) {
    const bool counted = names.size() == values.size();
    const HRESULT binding = counted ? S_OK : ZUBPCCONTAINER_E_INVALIDARG;
    Program<T> program;
    result = T(0);
    if (!Compile<T, Full>(text, counted ? names : std::vector<std::string>{}, program)) {
        ReportUnparsed(text);
        return Full && FAILED(binding) ? binding : ZUBPCCONTAINER_E_INVALID_FORMULA;
    }
    result = program.Evaluate(values.data());
    return binding;
}

}  // namespace zubpc::formula
