#pragma once
// The evaluable form of a parsed formula. The grammars do not compute while they parse: their
// semantic actions record a tree of nodes, which is then laid out as a postfix program that a
// small stack machine runs once per point. The tree is parsed once per read; each point only
// runs the program with its own values, which gives what parsing the text for that point would.
//
// The arithmetic of every value type is the one the grammars define: IEEE for float and double;
// for short and int, +, -, * and negation wrap (they are computed in unsigned arithmetic), a
// division by zero yields 0 and the smallest value divided by -1 yields the smallest value.
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace zubpc::formula {

enum class Op : uint8_t {
    kConstant,
    kVariable,
    kNegate,
    kAdd,
    kSubtract,
    kMultiply,
    kDivide,
    kPower,
    // One-argument functions of the full grammar.
    kAbs,
    kAcos,
    kAsin,
    kAtan,
    kCeil,
    kFloor,
    kCos,
    kSin,
    kTan,
    kCosh,
    kSinh,
    kTanh,
    kExp,
    kLog,
    kLog10,
    kSqrt,
    // Two-argument functions.
    kAtan2,
    kMax,
    kMin,
    // Conditions (their values are 1 and 0) and the selection of a conditional.
    kGreater,
    kLess,
    kGreaterEqual,
    kLessEqual,
    kEqual,
    kNotEqual,
    kTrue,
    kFalse,
    kNot,
    kSelect,
};

// How many operands an operation takes from the stack.
constexpr int OperandCount(Op op) {
    switch (op) {
        case Op::kConstant:
        case Op::kVariable:
        case Op::kTrue:
        case Op::kFalse:
            return 0;
        case Op::kNegate:
        case Op::kNot:
            return 1;
        case Op::kSelect:
            return 3;
        default:
            return op >= Op::kAbs && op <= Op::kSqrt ? 1 : 2;
    }
}

// The tree the grammars build. Nodes of alternatives that failed stay in it unreferenced.
template <typename T>
struct Tree {
    struct Node {
        Op op;
        int32_t operand[3];  // child nodes, or the value slot of a variable
        T constant;
    };
    std::vector<Node> nodes;

    int32_t Add(Op op, int32_t a = -1, int32_t b = -1, int32_t c = -1, T constant = T(0)) {
        nodes.push_back(Node{op, {a, b, c}, constant});
        return static_cast<int32_t>(nodes.size() - 1);
    }
};

template <typename T>
struct Arithmetic {
    // short and int wrap: the operands are taken as 32-bit unsigned values and the result is cut
    // back to the type, so no signed overflow happens.
    static T Add(T a, T b) {
        if constexpr (std::is_integral_v<T>) return static_cast<T>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
        else return a + b;
    }
    static T Subtract(T a, T b) {
        if constexpr (std::is_integral_v<T>) return static_cast<T>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
        else return a - b;
    }
    static T Multiply(T a, T b) {
        if constexpr (std::is_integral_v<T>) return static_cast<T>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
        else return a * b;
    }
    static T Negate(T a) {
        if constexpr (std::is_integral_v<T>) return static_cast<T>(0u - static_cast<uint32_t>(a));
        else return -a;  // flips the sign bit, also of a NaN
    }
    static T Divide(T a, T b) {
        if constexpr (std::is_integral_v<T>) {
            if (b == 0) return 0;
            // short divides in 32 bits and is cut back, so -32768 / -1 gives -32768 there too.
            if constexpr (sizeof(T) < sizeof(int32_t)) return static_cast<T>(int32_t{a} / int32_t{b});
            else if (a == std::numeric_limits<T>::min() && b == -1) return a;
            else return a / b;
        } else {
            return a / b;
        }
    }
};

// A postfix program over the value slots of one set of names.
template <typename T>
class Program {
public:
    // Lays out the tree below `root`; the tree is walked without recursion.
    void Build(const Tree<T>& tree, int32_t root);
    bool IsEmpty() const { return m_code.empty(); }

    // The value for one point; `values` holds one value per slot.
    T Evaluate(const T* values) {
        T* sp = m_stack.data();
        for (const Instruction& in : m_code) sp = Step(in, sp, values);
        return sp[-1];
    }

private:
    struct Instruction {
        Op op;
        int32_t slot;
        T constant;
    };

    static T Truth(bool b) { return b ? T(1) : T(0); }
    static T Unary(Op op, T x);
    static T Binary(Op op, T a, T b);

    static T* Step(const Instruction& in, T* sp, const T* values) {
        switch (OperandCount(in.op)) {
            case 0:
                *sp = in.op == Op::kConstant ? in.constant : in.op == Op::kVariable ? values[in.slot] : Truth(in.op == Op::kTrue);
                return sp + 1;
            case 1:
                sp[-1] = Unary(in.op, sp[-1]);
                return sp;
            case 2:
                sp[-2] = Binary(in.op, sp[-2], sp[-1]);
                return sp - 1;
            default:
                sp[-3] = sp[-3] != T(0) ? sp[-2] : sp[-1];
                return sp - 2;
        }
    }

    std::vector<Instruction> m_code;
    std::vector<T> m_stack;
};

template <typename T>
void Program<T>::Build(const Tree<T>& tree, int32_t root) {
    m_code.clear();
    // Post-order walk: a node is emitted once all its operands are.
    struct Visit {
        int32_t node;
        int next;
    };
    std::vector<Visit> pending{{root, 0}};
    size_t depth = 0, deepest = 0;
    while (!pending.empty()) {
        Visit& v = pending.back();
        const auto& node = tree.nodes[static_cast<size_t>(v.node)];
        if (v.next < OperandCount(node.op)) {
            const int32_t child = node.operand[v.next++];
            pending.push_back({child, 0});
            continue;
        }
        m_code.push_back({node.op, node.op == Op::kVariable ? node.operand[0] : -1, node.constant});
        depth = depth + 1 - static_cast<size_t>(OperandCount(node.op));
        if (depth > deepest) deepest = depth;
        pending.pop_back();
    }
    m_stack.assign(deepest + 1, T(0));
}

template <typename T>
T Program<T>::Unary(Op op, T x) {
    if (op == Op::kNegate) return Arithmetic<T>::Negate(x);
    if (op == Op::kNot) return Truth(x == T(0));
    if constexpr (std::is_same_v<T, float>) {
        switch (op) {
            case Op::kAbs: return std::fabs(x);  // clears the sign bit, a NaN stays a NaN
            case Op::kAcos: return ::acosf(x);
            case Op::kAsin: return ::asinf(x);
            case Op::kAtan: return ::atanf(x);
            case Op::kCeil: return ::ceilf(x);
            case Op::kFloor: return ::floorf(x);
            case Op::kCos: return ::cosf(x);
            case Op::kSin: return ::sinf(x);
            case Op::kTan: return ::tanf(x);
            case Op::kCosh: return ::coshf(x);
            case Op::kSinh: return ::sinhf(x);
            case Op::kTanh: return ::tanhf(x);
            case Op::kExp: return ::expf(x);
            case Op::kLog: return ::logf(x);
            case Op::kLog10: return ::log10f(x);
            case Op::kSqrt: return ::sqrtf(x);
            default: break;
        }
    } else if constexpr (std::is_same_v<T, double>) {
        switch (op) {
            case Op::kAbs: return std::fabs(x);
            case Op::kAcos: return ::acos(x);
            case Op::kAsin: return ::asin(x);
            case Op::kAtan: return ::atan(x);
            case Op::kCeil: return ::ceil(x);
            case Op::kFloor: return ::floor(x);
            case Op::kCos: return ::cos(x);
            case Op::kSin: return ::sin(x);
            case Op::kTan: return ::tan(x);
            case Op::kCosh: return ::cosh(x);
            case Op::kSinh: return ::sinh(x);
            case Op::kTanh: return ::tanh(x);
            case Op::kExp: return ::exp(x);
            case Op::kLog: return ::log(x);
            case Op::kLog10: return ::log10(x);
            case Op::kSqrt: return ::sqrt(x);
            default: break;
        }
    }
    return x;  // the integer grammars have no functions of one argument
}

template <typename T>
T Program<T>::Binary(Op op, T a, T b) {
    switch (op) {
        case Op::kAdd: return Arithmetic<T>::Add(a, b);
        case Op::kSubtract: return Arithmetic<T>::Subtract(a, b);
        case Op::kMultiply: return Arithmetic<T>::Multiply(a, b);
        case Op::kDivide: return Arithmetic<T>::Divide(a, b);
        case Op::kMax: return b > a ? b : a;  // the first argument unless the second is greater
        case Op::kMin: return b < a ? b : a;
        case Op::kGreater: return Truth(a > b);
        case Op::kLess: return Truth(a < b);
        case Op::kGreaterEqual: return Truth(a >= b);
        case Op::kLessEqual: return Truth(a <= b);
        case Op::kEqual: return Truth(a == b);
        case Op::kNotEqual: return Truth(a != b);
        default: break;
    }
    if constexpr (std::is_same_v<T, float>) {
        if (op == Op::kPower) return ::powf(a, b);
        if (op == Op::kAtan2) return ::atan2f(a, b);
    } else if constexpr (std::is_same_v<T, double>) {
        if (op == Op::kPower) return ::pow(a, b);
        if (op == Op::kAtan2) return ::atan2(a, b);
    }
    return a;  // the integer grammars have no power and no arc tangent
}

}  // namespace zubpc::formula
