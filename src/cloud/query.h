#pragma once
// The query interface. A query selects points of a cloud: it tells how a node's box relates to the
// selected region, so that walks skip or take whole nodes, and whether one point's attributes
// satisfy it. Queries are reference counted and shared between threads, so the point and node
// tests read only the query's own fields; mutable per-node state lives in node accelerators, each
// used by one thread.
#include <atomic>
#include <cstdint>
#include <vector>

#include "cloud/point_cloud_node.h"
#include "core/zubpc_export.h"
#include "host/hresult.h"
#include "host/unicode_string.h"

class ZUBPC_API ZubPCIQuery {
public:
    // How the query combines with the expression it is appended to.
    enum BitwiseOperator : uint32_t { ZUBPC_AND = 0, ZUBPC_OR = 1, ZUBPC_XOR = 2, ZUBPC_NOT = 3 };
    // Evaluation cost, lower is cheaper: geometric tests 0, sub-sampling 1, attribute tests 2.
    using Cost = uint32_t;
    enum ClassifyResult : uint32_t {
        ZUBPC_CLASS_INSIDE = 0,   // every point of the node satisfies the query
        ZUBPC_CLASS_OUTSIDE = 1,  // none does
        ZUBPC_CLASS_PARTIAL = 2,  // undecided
    };
    // The kind of a query; client queries may answer values of their own.
    enum Descriptor : uint32_t {
        ZUBPC_QUERY = 0,
        ZUBPC_INSIDE_BOX = 1,
        ZUBPC_INSIDE_ORIENTED_BOX = 2,
        ZUBPC_INSIDE_2D_BOX = 3,
        ZUBPC_INSIDE_SPHERE = 4,
        ZUBPC_INSIDE_FRUSTUM = 5,
        ZUBPC_ORIENTED_PLANE = 11,
        ZUBPC_SUB_SAMPLING = 12,
        ZUBPC_ALL_POINTS = 14,
        ZUBPC_NO_POINTS = 15,
    };

    // State a query prepares for one node (made by MakeNodeAccelerator, owned by whoever asked for
    // it). It is initialised once, on its first test, through the query's evaluator entry points.
    class ZUBPC_API NodeAccelerator {
    public:
        NodeAccelerator(const ZubPointCloudNode& node, std::vector<JexUnicodeString> metaNames);
        NodeAccelerator(const NodeAccelerator&) = delete;
        NodeAccelerator& operator=(const NodeAccelerator&) = delete;

        virtual ~NodeAccelerator();
        virtual bool Satisfy(const char* data, uint32_t size);
        virtual bool Satisfy(const char* const* data, const uint32_t* sizes);
        virtual HRESULT Initialize() = 0;

        const ZubPointCloudNode& GetNode() const { return m_node; }
        const std::vector<JexUnicodeString>& GetMetaNames() const { return m_metaNames; }
        bool IsInitialized() const { return m_initialized; }

    private:
        friend class ZubPCIQuery;
        // Initialises on first use; false when that failed (the accelerator stays uninitialised).
        bool EnsureInitialized();

        ZubPointCloudNode m_node;
        std::vector<JexUnicodeString> m_metaNames;
        bool m_initialized = false;
    };

    // Both start with one reference, held by the creator, and cost 2.
    ZubPCIQuery(std::vector<JexUnicodeString> metaNames, BitwiseOperator op);
    ZubPCIQuery(const char* metaName, BitwiseOperator op);
    ZubPCIQuery(const ZubPCIQuery&) = delete;
    ZubPCIQuery& operator=(const ZubPCIQuery&) = delete;

    virtual HRESULT Reset();
    virtual Descriptor GetDescriptor() const;
    virtual bool Satisfy(const char* data, uint32_t size) const;
    // One pointer and one size per metadata of the query, in the order of its names.
    virtual bool Satisfy(const char* const* data, const uint32_t* sizes) const;
    virtual ClassifyResult ClassifyNode(const double* min, const double* max) const;
    virtual ClassifyResult ClassifyNode(const ZubPointCloudNode& node) const;
    virtual NodeAccelerator* MakeNodeAccelerator(const ZubPointCloudNode& node) const;

protected:
    // Queries delete themselves through Release.
    virtual ~ZubPCIQuery();
    void SetCost(Cost cost) { m_cost = cost; }

public:
    // Both answer the count after the change; Release deletes the query when it reaches 0.
    uint32_t AddRef();
    uint32_t Release();

    BitwiseOperator GetOperator() const { return m_operator; }
    Cost GetCost() const { return m_cost; }
    // An empty name for an index past the list.
    const JexUnicodeString& GetMetaName(uint32_t index) const;
    uint32_t GetNumberOfMetadata() const { return static_cast<uint32_t>(m_metaNames.size()); }

    // The evaluators' entry points: the query's own tests without an accelerator, else the
    // accelerator's, initialised on first use (a failed initialisation answers false).
    bool Satisfy(const char* data, uint32_t size, NodeAccelerator* accelerator) const;
    bool Satisfy(const char* const* data, const uint32_t* sizes, NodeAccelerator* accelerator) const;

private:
    std::vector<JexUnicodeString> m_metaNames;
    BitwiseOperator m_operator;
    Cost m_cost = 2;
    std::atomic<uint32_t> m_refs{1};
};

// A query on "DEF_POSITION" alone, whose point tests take three floats or three doubles.
class ZUBPC_API ZubPCIPositionQuery : public ZubPCIQuery {
public:
    // The position variant of the accelerator: its pointer-array test dispatches on the size of
    // "DEF_POSITION" (12 float, 24 double); any other first metadata answers false.
    class ZUBPC_API NodeAccelerator : public ZubPCIQuery::NodeAccelerator {
    public:
        explicit NodeAccelerator(const ZubPointCloudNode& node);
        using ZubPCIQuery::NodeAccelerator::Satisfy;
        bool Satisfy(const char* const* data, const uint32_t* sizes) override;
        virtual bool Satisfy(const float* position);
        virtual bool Satisfy(const double* position);
    };

    explicit ZubPCIPositionQuery(BitwiseOperator op);

    using ZubPCIQuery::ClassifyNode;
    using ZubPCIQuery::Satisfy;
    // Looks at the first metadata only: 12 bytes are three floats, 24 three doubles.
    bool Satisfy(const char* const* data, const uint32_t* sizes) const override;
    ClassifyResult ClassifyNode(const ZubPointCloudNode& node) const override = 0;
    virtual bool Satisfy(const double* position) const = 0;
    virtual bool Satisfy(const float* position) const = 0;

protected:
    ~ZubPCIPositionQuery() override;
    // ClassifyNode(min, max) of the node's bounding box; partial when the node has none.
    ClassifyResult ClassifyNodeBox(const ZubPointCloudNode& node) const;
};

namespace zubpc {
// The name of the positions metadata.
inline constexpr const char* kPositionMetaName = "DEF_POSITION";
}  // namespace zubpc
