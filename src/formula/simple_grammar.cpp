// The simple grammar's instances: short, int, float and double.
#include "formula/formula_grammar.h"

namespace zubpc::formula {

template bool Compile<int16_t, false>(const std::string&, const std::vector<std::string>&, Program<int16_t>&);
template bool Compile<int32_t, false>(const std::string&, const std::vector<std::string>&, Program<int32_t>&);
template bool Compile<float, false>(const std::string&, const std::vector<std::string>&, Program<float>&);
template bool Compile<double, false>(const std::string&, const std::vector<std::string>&, Program<double>&);

}  // namespace zubpc::formula
