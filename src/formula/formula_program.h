#pragma once
// The evaluable form of a parsed formula. The grammars do not compute while they parse: their
// semantic actions record a tree of nodes, which is then laid out as a postfix program that a
// small stack machine runs once per point. The tree is parsed once per read; each point only
// runs the program with its own values, which gives what parsing the text for that point would.
//
// The arithmetic of every value type is the one the grammars define: IEEE for float and double;
// for short and int, +, -, * and negation wrap (they are computed in unsigned arithmetic), a
// division by zero yields 0 and the smallest value divided by -1 yields the smallest value.
#include <algorithm>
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

// A postfix program over the value slots of one set of names. It runs on a batch of points at a
// time: each instruction is applied to every point of the batch before the next one, so that its
// dispatch is paid once per batch. Every operation is per point, so the results are those of
// evaluating the points one by one.
template <typename T>
class Program {
public:
    static constexpr size_t kBatch = 256;

    // Lays out the tree below `root`; the tree is walked without recursion.
    void Build(const Tree<T>& tree, int32_t root);
    bool IsEmpty() const { return m_code.empty(); }

    // The values of `count` points (at most kBatch): slots[k][i] is slot k's value at point i.
    void Run(const T* const* slots, size_t count, T* results);
    // The value for one point; `values` holds one value per slot.
    T Evaluate(const T* values);

private:
    struct Instruction {
        Op op;
        int32_t slot;
        T constant;
    };

    static T Truth(bool b) { return b ? T(1) : T(0); }
    template <typename F>
    static void Map(T* a, size_t n, F f) {
        for (size_t i = 0; i < n; ++i) a[i] = f(a[i]);
    }
    template <typename F>
    static void Map(T* a, const T* b, size_t n, F f) {
        for (size_t i = 0; i < n; ++i) a[i] = f(a[i], b[i]);
    }
    static void Unary(Op op, T* a, size_t n);
    static void Binary(Op op, T* a, const T* b, size_t n);

    std::vector<Instruction> m_code;
    std::vector<T> m_rows;  // the stack, kBatch values per level
    std::vector<const T*> m_single;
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
    int32_t slots = 0;
    while (!pending.empty()) {
        Visit& v = pending.back();
        const auto& node = tree.nodes[static_cast<size_t>(v.node)];
        if (v.next < OperandCount(node.op)) {
            const int32_t child = node.operand[v.next++];
            pending.push_back({child, 0});
            continue;
        }
        const int32_t slot = node.op == Op::kVariable ? node.operand[0] : -1;
        m_code.push_back({node.op, slot, node.constant});
        if (slot + 1 > slots) slots = slot + 1;
        depth = depth + 1 - static_cast<size_t>(OperandCount(node.op));
        if (depth > deepest) deepest = depth;
        pending.pop_back();
    }
    m_rows.assign((deepest + 1) * kBatch, T(0));
    m_single.assign(static_cast<size_t>(slots), nullptr);
}

template <typename T>
void Program<T>::Run(const T* const* slots, size_t count, T* results) {
    T* top = m_rows.data();  // the next free row
    for (const Instruction& in : m_code) {
        switch (OperandCount(in.op)) {
            case 0:
                if (in.op == Op::kVariable) std::copy_n(slots[in.slot], count, top);
                else std::fill_n(top, count, in.op == Op::kConstant ? in.constant : Truth(in.op == Op::kTrue));
                top += kBatch;
                break;
            case 1:
                Unary(in.op, top - kBatch, count);
                break;
            case 2:
                Binary(in.op, top - 2 * kBatch, top - kBatch, count);
                top -= kBatch;
                break;
            default: {
                T* c = top - 3 * kBatch;
                const T* a = top - 2 * kBatch;
                const T* b = top - kBatch;
                for (size_t i = 0; i < count; ++i) c[i] = c[i] != T(0) ? a[i] : b[i];
                top -= 2 * kBatch;
            }
        }
    }
    std::copy_n(top - kBatch, count, results);
}

template <typename T>
T Program<T>::Evaluate(const T* values) {
    for (size_t k = 0; k < m_single.size(); ++k) m_single[k] = values + k;
    T result = T(0);
    Run(m_single.data(), 1, &result);
    return result;
}

template <typename T>
void Program<T>::Unary(Op op, T* a, size_t n) {
    if (op == Op::kNegate) return Map(a, n, Arithmetic<T>::Negate);
    if (op == Op::kNot) return Map(a, n, [](T x) { return Truth(x == T(0)); });
    if constexpr (std::is_floating_point_v<T>) {
        // The std overloads of float are the single-precision functions (acosf, ...).
        switch (op) {
            case Op::kAbs: Map(a, n, [](T x) { return std::fabs(x); }); return;  // clears the sign bit
            case Op::kAcos: Map(a, n, [](T x) { return std::acos(x); }); return;
            case Op::kAsin: Map(a, n, [](T x) { return std::asin(x); }); return;
            case Op::kAtan: Map(a, n, [](T x) { return std::atan(x); }); return;
            case Op::kCeil: Map(a, n, [](T x) { return std::ceil(x); }); return;
            case Op::kFloor: Map(a, n, [](T x) { return std::floor(x); }); return;
            case Op::kCos: Map(a, n, [](T x) { return std::cos(x); }); return;
            case Op::kSin: Map(a, n, [](T x) { return std::sin(x); }); return;
            case Op::kTan: Map(a, n, [](T x) { return std::tan(x); }); return;
            case Op::kCosh: Map(a, n, [](T x) { return std::cosh(x); }); return;
            case Op::kSinh: Map(a, n, [](T x) { return std::sinh(x); }); return;
            case Op::kTanh: Map(a, n, [](T x) { return std::tanh(x); }); return;
            case Op::kExp: Map(a, n, [](T x) { return std::exp(x); }); return;
            case Op::kLog: Map(a, n, [](T x) { return std::log(x); }); return;
            case Op::kLog10: Map(a, n, [](T x) { return std::log10(x); }); return;
            case Op::kSqrt: Map(a, n, [](T x) { return std::sqrt(x); }); return;
            default: break;
        }
    }
    // the integer grammars have no functions of one argument
}

template <typename T>
void Program<T>::Binary(Op op, T* a, const T* b, size_t n) {
    switch (op) {
        case Op::kAdd: return Map(a, b, n, Arithmetic<T>::Add);
        case Op::kSubtract: return Map(a, b, n, Arithmetic<T>::Subtract);
        case Op::kMultiply: return Map(a, b, n, Arithmetic<T>::Multiply);
        case Op::kDivide: return Map(a, b, n, Arithmetic<T>::Divide);
        case Op::kMax: return Map(a, b, n, [](T x, T y) { return y > x ? y : x; });  // the first unless the second is greater
        case Op::kMin: return Map(a, b, n, [](T x, T y) { return y < x ? y : x; });
        case Op::kGreater: return Map(a, b, n, [](T x, T y) { return Truth(x > y); });
        case Op::kLess: return Map(a, b, n, [](T x, T y) { return Truth(x < y); });
        case Op::kGreaterEqual: return Map(a, b, n, [](T x, T y) { return Truth(x >= y); });
        case Op::kLessEqual: return Map(a, b, n, [](T x, T y) { return Truth(x <= y); });
        case Op::kEqual: return Map(a, b, n, [](T x, T y) { return Truth(x == y); });
        case Op::kNotEqual: return Map(a, b, n, [](T x, T y) { return Truth(x != y); });
        default: break;
    }
    if constexpr (std::is_floating_point_v<T>) {
        if (op == Op::kPower) return Map(a, b, n, [](T x, T y) { return std::pow(x, y); });
        if (op == Op::kAtan2) return Map(a, b, n, [](T x, T y) { return std::atan2(x, y); });
    }
    // the integer grammars have no power and no arc tangent
}

}  // namespace zubpc::formula
