#pragma once
// The formula of a dynamic attribute as text, and its evaluation for one set of variable values:
// ZubPCFormulaStringExpression by the full grammar (float and double), and
// ZubPCSimpleFormulaStringExpression by the simple grammar (short, int, float and double), which
// the dynamic metadata container uses when an attribute of another type takes part.
//
// Each call parses the text anew and keeps nothing, so calls are independent and objects may be
// used on different threads at once; an object's text must not change during a call on it. A text
// that does not parse is written, with a line break, to the standard output.
#include <cstdint>
#include <string>
#include <vector>

#include "core/zubpc_export.h"
#include "host/hresult.h"

class ZUBPC_API ZubPCFormulaStringExpression {
public:
    ZubPCFormulaStringExpression() = default;
    ZubPCFormulaStringExpression(const ZubPCFormulaStringExpression&) = default;
    ZubPCFormulaStringExpression& operator=(const ZubPCFormulaStringExpression&) = default;
    virtual ~ZubPCFormulaStringExpression();

    void SetInputString(const std::string& text) { m_text = text; }

    // Evaluates the text with names[i] (compared without regard to case) standing for values[i],
    // for T float or double. Always writes `result` (0 when the text does not parse). Codes: S_OK;
    // ZUBPCCONTAINER_E_INVALIDARG when the counts differ (nothing is bound; the text is still
    // evaluated); ZUBPCCONTAINER_E_INVALID_FORMULA when it does not parse and the counts matched.
    template <typename T>
    HRESULT Parse(std::vector<std::string>& names, std::vector<T>& values, T& result);

private:
    std::string m_text;
};

class ZUBPC_API ZubPCSimpleFormulaStringExpression {
public:
    ZubPCSimpleFormulaStringExpression() = default;
    ZubPCSimpleFormulaStringExpression(const ZubPCSimpleFormulaStringExpression&) = default;
    ZubPCSimpleFormulaStringExpression& operator=(const ZubPCSimpleFormulaStringExpression&) = default;
    virtual ~ZubPCSimpleFormulaStringExpression();

    void SetInputString(const std::string& text) { m_text = text; }

    // As Parse, for T short (int16_t), int (int32_t), float or double, with every operation in T;
    // a text that does not parse answers ZUBPCCONTAINER_E_INVALID_FORMULA also when the counts differ.
    template <typename T>
    HRESULT SimpleParse(std::vector<std::string>& names, std::vector<T>& values, T& result) const;

private:
    std::string m_text;
};

extern template ZUBPC_API HRESULT ZubPCFormulaStringExpression::Parse<float>(std::vector<std::string>&,
                                                                             std::vector<float>&, float&);
extern template ZUBPC_API HRESULT ZubPCFormulaStringExpression::Parse<double>(std::vector<std::string>&,
                                                                              std::vector<double>&, double&);
extern template ZUBPC_API HRESULT ZubPCSimpleFormulaStringExpression::SimpleParse<int16_t>(
    std::vector<std::string>&, std::vector<int16_t>&, int16_t&) const;
extern template ZUBPC_API HRESULT ZubPCSimpleFormulaStringExpression::SimpleParse<int32_t>(
    std::vector<std::string>&, std::vector<int32_t>&, int32_t&) const;
extern template ZUBPC_API HRESULT ZubPCSimpleFormulaStringExpression::SimpleParse<float>(
    std::vector<std::string>&, std::vector<float>&, float&) const;
extern template ZUBPC_API HRESULT ZubPCSimpleFormulaStringExpression::SimpleParse<double>(
    std::vector<std::string>&, std::vector<double>&, double&) const;
