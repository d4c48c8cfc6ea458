#pragma once
// Boolean expressions over queries: a tree of constants, queries, NOT and binary AND / OR / XOR
// nodes. Every node owns its children and a query node holds one reference to its query, so a
// tree is deleted through its root; trees are copied only with Clone, never by copy construction.
// A tree can be simplified for a node or a box: query nodes that classify it wholly inside or
// outside become constants and the constants fold away by the truth table.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cloud/query.h"
#include "core/zubpc_export.h"
#include "host/hresult.h"

enum ZubPCBooleanValue : uint32_t { ZUBPC_BOOLEAN_UNKNOWN = 0, ZUBPC_BOOLEAN_TRUE = 1, ZUBPC_BOOLEAN_FALSE = 2 };

class ZUBPC_API ZubPCBooleanAST {
public:
    enum ExpressionType : uint32_t {
        ZUBPC_SIMPLE_VAL = 0,
        ZUBPC_QUERY_VAL = 1,
        ZUBPC_UNARY_NOT_OP = 2,
        ZUBPC_BINARY_OP = 3,
    };
    using RemovedSet = std::set<ZubPCBooleanAST*>;
    using QueryList = std::vector<std::pair<ZubPCIQuery::BitwiseOperator, ZubPCIQuery*>>;

    ZubPCBooleanAST(const ZubPCBooleanAST&) = delete;
    ZubPCBooleanAST& operator=(const ZubPCBooleanAST&) = delete;

    virtual ~ZubPCBooleanAST();
    // Appends the postfix text, every token followed by one blank.
    virtual HRESULT AppendToString(std::string& out) const = 0;
    // Detaches the node and its subtree (every link inside it is cut) and collects all of its nodes,
    // so that the caller deletes each one on its own.
    virtual void Remove(RemovedSet& removed);
    virtual HRESULT ReplaceChild(ZubPCBooleanAST* oldChild, ZubPCBooleanAST* newChild);
    // Reports the node's value for the box or node and folds what is settled. `slot` is the place
    // that refers to this node (its parent's child field or the caller's root); a node that goes
    // away writes its replacement, or null, there, and the nodes taken out go to `removed`.
    virtual HRESULT Simplify(const double* min, const double* max, ZubPCBooleanValue& value, RemovedSet& removed,
                             ZubPCBooleanAST*& slot) = 0;
    virtual HRESULT Simplify(const ZubPointCloudNode* node, ZubPCBooleanValue& value, RemovedSet& removed,
                             ZubPCBooleanAST*& slot) = 0;
    // Appends (operator, query) for every query node, left before right.
    virtual HRESULT AddToList(QueryList& list) const = 0;
    virtual bool IsSimpleVal() const { return false; }
    virtual bool IsQueryVal() const { return false; }
    virtual bool IsUnaryNotOp() const { return false; }
    virtual bool IsBinaryOp() const { return false; }
    // A deep copy: queries are shared with a new reference each, prepared data is not copied.
    // Null when memory runs out.
    virtual ZubPCBooleanAST* Clone() const = 0;
    // The same structure over the same query objects; operand order matters.
    virtual bool Equivalent(const ZubPCBooleanAST* other) const = 0;

    uint32_t GetCost() const { return m_cost; }
    ExpressionType GetType() const { return m_type; }
    ZubPCBooleanAST* GetParent() const { return m_parent; }
    void SetParent(ZubPCBooleanAST* parent) { m_parent = parent; }

protected:
    // How one simplification classifies its query nodes: by a box or by a node.
    struct Classifier {
        const double* min = nullptr;
        const double* max = nullptr;
        const ZubPointCloudNode* node = nullptr;
        bool byNode = false;
    };

    ZubPCBooleanAST(ExpressionType type, uint32_t cost) : m_cost(cost), m_type(type) {}
    void SetCost(uint32_t cost) { m_cost = cost; }
    // Simplifies `child` (held in `field`) with the classifier's form of Simplify.
    static HRESULT SimplifyChild(const Classifier& how, ZubPCBooleanAST*& field, ZubPCBooleanValue& value,
                                 RemovedSet& removed);
    // Takes this node out with what is left below it and empties its slot.
    void Settle(RemovedSet& removed, ZubPCBooleanAST*& slot);

private:
    uint32_t m_cost;
    ZubPCBooleanAST* m_parent = nullptr;
    ExpressionType m_type;
};

// A constant: unknown, true or false.
class ZUBPC_API ZubPCBooleanASTSimpleVal : public ZubPCBooleanAST {
public:
    explicit ZubPCBooleanASTSimpleVal(ZubPCBooleanValue value) : ZubPCBooleanAST(ZUBPC_SIMPLE_VAL, 0), m_value(value) {}

    HRESULT AppendToString(std::string& out) const override;
    HRESULT Simplify(const double* min, const double* max, ZubPCBooleanValue& value, RemovedSet& removed,
                     ZubPCBooleanAST*& slot) override;
    HRESULT Simplify(const ZubPointCloudNode* node, ZubPCBooleanValue& value, RemovedSet& removed,
                     ZubPCBooleanAST*& slot) override;
    HRESULT AddToList(QueryList& list) const override { return S_FALSE; }
    bool IsSimpleVal() const override { return true; }
    ZubPCBooleanAST* Clone() const override;
    bool Equivalent(const ZubPCBooleanAST* other) const override;

    ZubPCBooleanValue GetValue() const { return m_value; }

private:
    HRESULT SimplifyValue(ZubPCBooleanValue& value, RemovedSet& removed, ZubPCBooleanAST*& slot);

    ZubPCBooleanValue m_value;
};

// One query, of which the node holds a reference, and the data prepared for evaluating it on the
// points of one node.
class ZUBPC_API ZubPCBooleanASTQueryVal : public ZubPCBooleanAST {
public:
    // Per metadata of the query, in the order of its names: the pointer filled per point, the
    // size handed to the query, the offset in the point record and whether it is string metadata.
    class ZUBPC_API BooleanExpressionQueryData {
    public:
        BooleanExpressionQueryData(ZubPCIQuery::NodeAccelerator* accelerator, uint32_t metadataCount);
        BooleanExpressionQueryData(const BooleanExpressionQueryData&) = delete;
        BooleanExpressionQueryData& operator=(const BooleanExpressionQueryData&) = delete;
        ~BooleanExpressionQueryData();

        std::unique_ptr<ZubPCIQuery::NodeAccelerator> accelerator;  // may be null
        std::vector<const char*> data;
        std::vector<uint32_t> sizes;
        std::vector<uint32_t> offsets;
        std::vector<uint8_t> isString;
    };

    // Takes a reference to the query (none for null).
    explicit ZubPCBooleanASTQueryVal(ZubPCIQuery* query);
    ~ZubPCBooleanASTQueryVal() override;

    HRESULT AppendToString(std::string& out) const override;
    HRESULT Simplify(const double* min, const double* max, ZubPCBooleanValue& value, RemovedSet& removed,
                     ZubPCBooleanAST*& slot) override;
    HRESULT Simplify(const ZubPointCloudNode* node, ZubPCBooleanValue& value, RemovedSet& removed,
                     ZubPCBooleanAST*& slot) override;
    HRESULT AddToList(QueryList& list) const override;
    bool IsQueryVal() const override { return true; }
    ZubPCBooleanAST* Clone() const override;
    bool Equivalent(const ZubPCBooleanAST* other) const override;

    ZubPCIQuery* GetQuery() const { return m_query; }
    ZubPCIQuery* GetQueryFast() const { return m_query; }
    BooleanExpressionQueryData* GetData() const { return m_data.get(); }
    // Takes the data over and deletes what it replaces.
    void SetData(BooleanExpressionQueryData* data) { m_data.reset(data); }

private:
    HRESULT SimplifyClass(const Classifier& how, ZubPCBooleanValue& value, RemovedSet& removed,
                          ZubPCBooleanAST*& slot);

    ZubPCIQuery* m_query;
    std::unique_ptr<BooleanExpressionQueryData> m_data;
};

// NOT of its child, which it owns.
class ZUBPC_API ZubPCBooleanASTUnaryNotOp : public ZubPCBooleanAST {
public:
    explicit ZubPCBooleanASTUnaryNotOp(ZubPCBooleanAST* child);
    ~ZubPCBooleanASTUnaryNotOp() override;

    HRESULT AppendToString(std::string& out) const override;
    void Remove(RemovedSet& removed) override;
    HRESULT ReplaceChild(ZubPCBooleanAST* oldChild, ZubPCBooleanAST* newChild) override;
    HRESULT Simplify(const double* min, const double* max, ZubPCBooleanValue& value, RemovedSet& removed,
                     ZubPCBooleanAST*& slot) override;
    HRESULT Simplify(const ZubPointCloudNode* node, ZubPCBooleanValue& value, RemovedSet& removed,
                     ZubPCBooleanAST*& slot) override;
    HRESULT AddToList(QueryList& list) const override;
    bool IsUnaryNotOp() const override { return true; }
    ZubPCBooleanAST* Clone() const override;
    bool Equivalent(const ZubPCBooleanAST* other) const override;

    ZubPCBooleanAST* GetChild() const { return m_child; }

private:
    HRESULT SimplifyBy(const Classifier& how, ZubPCBooleanValue& value, RemovedSet& removed, ZubPCBooleanAST*& slot);

    ZubPCBooleanAST* m_child;
};

// AND, OR or XOR of its two children, which it owns.
class ZUBPC_API ZubPCBooleanASTBinaryOp : public ZubPCBooleanAST {
public:
    ZubPCBooleanASTBinaryOp(ZubPCBooleanAST* left, ZubPCBooleanAST* right, ZubPCIQuery::BitwiseOperator op);
    ~ZubPCBooleanASTBinaryOp() override;

    HRESULT AppendToString(std::string& out) const override;
    void Remove(RemovedSet& removed) override;
    HRESULT ReplaceChild(ZubPCBooleanAST* oldChild, ZubPCBooleanAST* newChild) override;
    HRESULT Simplify(const double* min, const double* max, ZubPCBooleanValue& value, RemovedSet& removed,
                     ZubPCBooleanAST*& slot) override;
    HRESULT Simplify(const ZubPointCloudNode* node, ZubPCBooleanValue& value, RemovedSet& removed,
                     ZubPCBooleanAST*& slot) override;
    HRESULT AddToList(QueryList& list) const override;
    bool IsBinaryOp() const override { return true; }
    ZubPCBooleanAST* Clone() const override;
    bool Equivalent(const ZubPCBooleanAST* other) const override;

    ZubPCBooleanAST* GetLeftChild() const { return m_left; }
    ZubPCBooleanAST* GetRightChild() const { return m_right; }
    void GetChildren(ZubPCBooleanAST*& left, ZubPCBooleanAST*& right) const {
        left = m_left;
        right = m_right;
    }
    ZubPCIQuery::BitwiseOperator GetOperator() const { return m_operator; }
    // The left child when it is strictly cheaper, else the right one (inline: the evaluator asks
    // for every point).
    ZubPCBooleanAST* GetCheaperChild() const {
        if (!m_left || !m_right) return m_left ? m_left : m_right;
        return m_left->GetCost() < m_right->GetCost() ? m_left : m_right;
    }
    ZubPCBooleanAST* GetMoreExpensiveChild() const {
        if (!m_left || !m_right) return m_left ? m_left : m_right;
        return m_left->GetCost() < m_right->GetCost() ? m_right : m_left;
    }

private:
    // What the truth table makes of the node once both children have their values.
    enum class Outcome { kTrue, kFalse, kUnchanged, kLeft, kRight, kNotLeft, kNotRight, kInvalid };
    Outcome Decide(ZubPCBooleanValue left, ZubPCBooleanValue right) const;
    HRESULT SimplifyBy(const Classifier& how, ZubPCBooleanValue& value, RemovedSet& removed, ZubPCBooleanAST*& slot);
    // Puts `replacement` (a child of this node, or a new node over one) in this node's place.
    HRESULT ReplaceSelf(ZubPCBooleanAST* replacement, RemovedSet& removed, ZubPCBooleanAST*& slot);
    void UpdateCost();

    ZubPCBooleanAST* m_left;
    ZubPCBooleanAST* m_right;
    ZubPCIQuery::BitwiseOperator m_operator;
};
