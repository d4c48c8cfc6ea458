// The full grammar's instances: float and double.
#include "formula/formula_grammar.h"

namespace zubpc::formula {

template bool Compile<float, true>(const std::string&, const std::vector<std::string>&, Program<float>&);
template bool Compile<double, true>(const std::string&, const std::vector<std::string>&, Program<double>&);

}  // namespace zubpc::formula
