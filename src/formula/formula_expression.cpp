#include "formula/formula_expression.h"

#include "formula/formula_compile.h"

ZubPCFormulaStringExpression::~ZubPCFormulaStringExpression() = default;
ZubPCSimpleFormulaStringExpression::~ZubPCSimpleFormulaStringExpression() = default;

template <typename T>
HRESULT ZubPCFormulaStringExpression::Parse(std::vector<std::string>& names, std::vector<T>& values, T& result) {
    static_assert(std::is_floating_point_v<T>);
    return zubpc::formula::ParseOnce<T, true>(m_text, names, values, result);
}

template <typename T>
HRESULT ZubPCSimpleFormulaStringExpression::SimpleParse(std::vector<std::string>& names, std::vector<T>& values,
                                                        T& result) const {
    return zubpc::formula::ParseOnce<T, false>(m_text, names, values, result);
}

template ZUBPC_API HRESULT ZubPCFormulaStringExpression::Parse<float>(std::vector<std::string>&, std::vector<float>&,
                                                                      float&);
template ZUBPC_API HRESULT ZubPCFormulaStringExpression::Parse<double>(std::vector<std::string>&,
                                                                       std::vector<double>&, double&);
template ZUBPC_API HRESULT ZubPCSimpleFormulaStringExpression::SimpleParse<int16_t>(std::vector<std::string>&,
                                                                                    std::vector<int16_t>&,
                                                                                    int16_t&) const;
template ZUBPC_API HRESULT ZubPCSimpleFormulaStringExpression::SimpleParse<int32_t>(std::vector<std::string>&,
                                                                                    std::vector<int32_t>&,
                                                                                    int32_t&) const;
template ZUBPC_API HRESULT ZubPCSimpleFormulaStringExpression::SimpleParse<float>(std::vector<std::string>&,
                                                                                  std::vector<float>&, float&) const;
template ZUBPC_API HRESULT ZubPCSimpleFormulaStringExpression::SimpleParse<double>(std::vector<std::string>&,
                                                                                   std::vector<double>&,
                                                                                   double&) const;
