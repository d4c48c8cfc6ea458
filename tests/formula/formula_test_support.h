#pragma once
// One evaluation of a formula by either grammar, as the tests of both grammars and of the formula
// columns call it.
#include <string>
#include <vector>

#include "formula/formula_expression.h"

namespace zubtest {

// Parse (the full grammar) or SimpleParse (the simple one) of `formula` for one set of values.
template <typename T, bool Full>
HRESULT ParseWith(const std::string& formula, std::vector<std::string> names, std::vector<T> values, T& result) {
    if constexpr (Full) {
        ZubPCFormulaStringExpression e;
        e.SetInputString(formula);
        return e.Parse(names, values, result);
    } else {
        ZubPCSimpleFormulaStringExpression e;
        e.SetInputString(formula);
        return e.SimpleParse(names, values, result);
    }
}

}  // namespace zubtest
