#pragma once
// The two formula grammars, as one Spirit Qi grammar: the full one (real arithmetic with "**",
// functions of one and two arguments and named constants) and the simple one (the four operators,
// max and min). Both have the same conditionals and conditions. Included only by the files that
// instantiate the grammars.
//
// Their semantic actions build a tree (see formula_program.h) instead of computing values, so that
// a formula is parsed once and evaluated per point. Alternatives are tried in order and the first
// that matches wins (Qi's ordered choice); a matched rule is never retried another way.
//
// Bytes above 127 are compared as they are: names are lower-cased only from A to Z (never through
// a character table), and the skipper tests "is ASCII" before it classifies a byte.
#include <boost/phoenix/bind.hpp>
#include <boost/phoenix/core.hpp>
#include <boost/phoenix/function.hpp>
#include <boost/phoenix/operator.hpp>
#include <boost/spirit/include/qi.hpp>
#include <boost/spirit/include/qi_copy.hpp>
#include <limits>
#include <numbers>
#include <string>
#include <type_traits>
#include <vector>

#include "formula/formula_compile.h"
#include "formula/formula_program.h"

namespace zubpc::formula {

namespace qi = boost::spirit::qi;
namespace phx = boost::phoenix;

using Iterator = const char*;
using Skipper = qi::ascii::space_type;

// Lower-cases A to Z only.
struct LowerAscii {
    char operator()(char c) const { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
};

// A symbol table looked up without regard to the case of A to Z; its keys are lower case.
template <typename V>
using Table = qi::symbols<char, V, qi::tst<char, V>, LowerAscii>;

// Records nodes into the tree from semantic actions.
template <typename T>
struct Emit {
    Tree<T>* tree;
    int32_t operator()(Op op) const { return tree->Add(op); }
    int32_t operator()(Op op, int32_t a) const { return tree->Add(op, a); }
    int32_t operator()(Op op, int32_t a, int32_t b) const { return tree->Add(op, a, b); }
    int32_t operator()(Op op, int32_t a, int32_t b, int32_t c) const { return tree->Add(op, a, b, c); }
};
template <typename T>
struct EmitConstant {
    Tree<T>* tree;
    int32_t operator()(T value) const { return tree->Add(Op::kConstant, -1, -1, -1, value); }
};
template <typename T>
struct EmitVariable {
    Tree<T>* tree;
    int32_t operator()(int32_t slot) const { return tree->Add(Op::kVariable, slot); }
};

// An integer literal: Qi's real-number syntax (sign, digits, point, fraction, exponent; nan and
// inf in any case), read by value into T.
template <typename T>
bool ReadLiteral(const boost::iterator_range<Iterator>& text, T& value) {
    int64_t v = 0;
    if (!ReadIntegerLiteral(std::string_view(text.begin(), static_cast<size_t>(text.size())),
                            std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v))
        return false;
    value = static_cast<T>(v);
    return true;
}

template <typename T, bool Full>
class FormulaGrammar : public qi::grammar<Iterator, int32_t(), Skipper> {
public:
    FormulaGrammar(Tree<T>& tree, const std::vector<std::string>& names, size_t textLength)
        : FormulaGrammar::base_type(start), m_emit(Emit<T>{&tree}), m_constant(EmitConstant<T>{&tree}),
          m_variable(EmitVariable<T>{&tree}) {
        FillTables(names, textLength);
        DefineNumber();
        DefineArithmetic();
        DefineConditions();
    }

    bool TooDeep() const { return m_tooDeep; }

private:
    using Rule = qi::rule<Iterator, int32_t(int), Skipper>;

    // Names longer than the text can never match and are not bound.
    void FillTables(const std::vector<std::string>& names, size_t textLength) {
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i].empty() || names[i].size() > textLength) continue;
            std::string lower(names[i]);
            for (char& c : lower) c = LowerAscii()(c);
            m_variables.at(lower) = static_cast<int32_t>(i);
        }
        m_functions2.add("max", Op::kMax)("min", Op::kMin);
        if constexpr (Full) {
            m_functions2.add("atan2", Op::kAtan2)("pow", Op::kPower);
            m_functions1.add("abs", Op::kAbs)("acos", Op::kAcos)("asin", Op::kAsin)("atan", Op::kAtan)(
                "ceil", Op::kCeil)("floor", Op::kFloor)("cos", Op::kCos)("sin", Op::kSin)("tan", Op::kTan)(
                "cosh", Op::kCosh)("sinh", Op::kSinh)("tanh", Op::kTanh)("exp", Op::kExp)("log", Op::kLog)(
                "log10", Op::kLog10)("sqrt", Op::kSqrt);
            m_constants.add("digits", T(std::numeric_limits<T>::digits))(
                "digits10", T(std::numeric_limits<T>::digits10))("e", std::numbers::e_v<T>)(
                "epsilon", std::numeric_limits<T>::epsilon())("pi", std::numbers::pi_v<T>);
        }
    }

    void DefineNumber() {
        using qi::_1;
        using qi::_val;
        // Qi's real parsers leave the position past a literal they refuse (an exponent beyond the
        // type's); in a sequence a failed literal gives its text back, as every failed alternative.
        if constexpr (std::is_same_v<T, float>) {
            m_number = qi::eps >> qi::float_;
        } else if constexpr (std::is_same_v<T, double>) {
            m_number = qi::eps >> qi::double_;
        } else {
            // Stored expressions are deep copies: Qi expressions refer to their temporaries.
            const auto digit = qi::copy(qi::char_('0', '9'));
            const auto n = qi::copy(qi::lit('n') | 'N');
            const auto i = qi::copy(qi::lit('i') | 'I');
            // As Qi reads nan: a bracket after it must be closed.
            const auto nan = qi::copy(n >> (qi::lit('a') | 'A') >> n >> (('(' >> *(qi::char_ - ')') >> ')') | !qi::lit('(')));
            const auto inf = qi::copy(i >> n >> (qi::lit('f') | 'F') >>
                                      -(i >> n >> i >> (qi::lit('t') | 'T') >> (qi::lit('y') | 'Y')));
            // The exponent is Qi's int parser, as in its real-number parser: without digits, or
            // with too many, the "e" is left unread.
            const auto decimal =
                qi::copy(((+digit >> -('.' >> *digit)) | ('.' >> +digit)) >> -((qi::lit('e') | 'E') >> qi::int_));
            m_number = qi::lexeme[qi::raw[-(qi::lit('+') | '-') >> (decimal | nan | inf)]]
                                 [qi::_pass = phx::bind(&ReadLiteral<T>, _1, _val)];
        }
    }

    void DefineArithmetic() {
        using qi::_1;
        using qi::_2;
        using qi::_3;
        using qi::_r1;
        using qi::_val;
        expression = term(_r1)[_val = _1] >> *(('+' >> term(_r1)[_val = m_emit(Op::kAdd, _val, _1)]) |
                                               ('-' >> term(_r1)[_val = m_emit(Op::kSubtract, _val, _1)]));
        Rule& operand = Full ? factor : primary;
        term = operand(_r1)[_val = _1] >> *(('*' >> operand(_r1)[_val = m_emit(Op::kMultiply, _val, _1)]) |
                                            ('/' >> operand(_r1)[_val = m_emit(Op::kDivide, _val, _1)]));
        // The factor after "**" takes all further steps itself: a chain groups to the right.
        factor = primary(_r1)[_val = _1] >> *("**" >> factor(_r1 + 1)[_val = m_emit(Op::kPower, _val, _1)]);
        const auto common = qi::copy(m_number[_val = m_constant(_1)] | ('(' >> expression(_r1 + 1) >> ')')[_val = _1] |
                                     ('-' >> primary(_r1 + 1))[_val = m_emit(Op::kNegate, _1)] |
                                     ('+' >> primary(_r1 + 1))[_val = _1]);
        // A function name counts only with its bracket and arguments; else the text is tried as
        // a constant or a variable.
        const auto call2 = qi::copy((m_functions2 >> '(' >> expression(_r1 + 1) >> ',' >> expression(_r1 + 1) >>
                                     ')')[_val = m_emit(_1, _2, _3)]);
        const auto variable = qi::copy(m_variables[_val = m_variable(_1)]);
        if constexpr (Full) {
            const auto call1 = qi::copy((m_functions1 >> '(' >> expression(_r1 + 1) >> ')')[_val = m_emit(_1, _2)]);
            primary = Enter() >> (common | call1 | call2 | m_constants[_val = m_constant(_1)] | variable);
        } else {
            primary = Enter() >> (common | call2 | variable);
        }
    }

    void DefineConditions() {
        using qi::_1;
        using qi::_2;
        using qi::_3;
        using qi::_r1;
        using qi::_val;
        const auto compare = [&](const char* op, Op kind) {
            return qi::copy((expression(_r1) >> qi::lit(op) >> expression(_r1))[_val = m_emit(kind, _1, _2)]);
        };
        condition = Enter() >> (qi::lit("true")[_val = m_emit(Op::kTrue)] | qi::lit("false")[_val = m_emit(Op::kFalse)] |
                                ('(' >> condition(_r1 + 1) >> ')')[_val = _1] |
                                ((qi::lit('!') | "NOT" | "not") >> condition(_r1 + 1))[_val = m_emit(Op::kNot, _1)] |
                                compare(">", Op::kGreater) | compare("<", Op::kLess) | compare(">=", Op::kGreaterEqual) |
                                compare("<=", Op::kLessEqual) | compare("==", Op::kEqual) | compare("!=", Op::kNotEqual));
        // Each bracket of the "if" form is optional on its own and taken whenever it stands there.
        conditional = (condition(_r1) >> '?' >> expression(_r1) >> ':' >> expression(_r1))[_val = m_emit(Op::kSelect, _1, _2, _3)] |
                      (qi::lit("if") >> -qi::lit('(') >> condition(_r1) >> -qi::lit(')') >> -qi::lit('{') >>
                       expression(_r1) >> -qi::lit('}') >> "else" >> -qi::lit('{') >> expression(_r1) >>
                       -qi::lit('}'))[_val = m_emit(Op::kSelect, _1, _2, _3)];
        // A conditional first, so that a comparison before "?" makes a conditional, not a prefix.
        start = conditional(0)[_val = _1] | expression(0)[_val = _1];
    }

    // Fails every rule once the nesting bound was passed, so the parse ends quickly.
    auto Enter() { return qi::copy(qi::eps(phx::bind(&FormulaGrammar::Within, this, qi::_r1))); }
    bool Within(int depth) {
        if (depth > kMaxNesting) m_tooDeep = true;
        return !m_tooDeep;
    }

    qi::rule<Iterator, int32_t(), Skipper> start;
    Rule expression, term, factor, primary, conditional, condition;
    qi::rule<Iterator, T(), Skipper> m_number;
    Table<Op> m_functions1, m_functions2;
    Table<T> m_constants;
    Table<int32_t> m_variables;
    phx::function<Emit<T>> m_emit;
    phx::function<EmitConstant<T>> m_constant;
    phx::function<EmitVariable<T>> m_variable;
    bool m_tooDeep = false;
};

}  // namespace zubpc::formula

// The two grammars.
namespace complete_grammar {
template <typename T>
using grammar = zubpc::formula::FormulaGrammar<T, true>;
}
template <typename T>
using simple_grammar = zubpc::formula::FormulaGrammar<T, false>;

namespace zubpc::formula {

template <typename T, bool Full>
bool Compile(const std::string& text, const std::vector<std::string>& names, Program<T>& program) {
    Tree<T> tree;
    std::conditional_t<Full, complete_grammar::grammar<T>, simple_grammar<T>> grammar(tree, names, text.size());
    Iterator first = text.data();
    int32_t root = -1;
    if (!qi::phrase_parse(first, text.data() + text.size(), grammar, qi::ascii::space, root) || grammar.TooDeep())
        return false;
    program.Build(tree, root);
    return true;
}

}  // namespace zubpc::formula
