#include "cloud/boolean_expression_evaluator.h"

#include <cstring>
#include <new>
#include <string>

#include "cloud/point_cloud_impl.h"
#include "core/result_codes.h"

using QueryData = ZubPCBooleanASTQueryVal::BooleanExpressionQueryData;

ZubPCBooleanExpressionEvaluator::ZubPCBooleanExpressionEvaluator(const ZubPointCloudImpl& cloud,
                                                                 const ZubPCMetaDataInfo& layout, ZubPCBooleanAST* tree)
    : ZubPCBooleanExpressionEvaluator(cloud.GetStringRepository(), layout, tree) {}

ZubPCBooleanExpressionEvaluator::ZubPCBooleanExpressionEvaluator(const ZubPCStringRepository& strings,
                                                                 const ZubPCMetaDataInfo& layout, ZubPCBooleanAST* tree)
    : m_strings(strings), m_layout(layout), m_tree(tree) {}

ZubPCBooleanExpressionEvaluator::~ZubPCBooleanExpressionEvaluator() = default;

HRESULT ZubPCBooleanExpressionEvaluator::InitializeQueries(const ZubPointCloudNode& node) {
    return InitializeQueries(m_tree, node);
}

bool ZubPCBooleanExpressionEvaluator::EvaluateExpression(const char* points, uint32_t index, uint32_t stride) {
    return EvaluateExpression(m_tree, points, index, stride);
}

HRESULT ZubPCBooleanExpressionEvaluator::InitializeQueries(ZubPCBooleanAST* tree, const ZubPointCloudNode& node) {
    if (!tree) return ZUBPCQUERY_E_NO_BOOLEAN_AST;
    switch (tree->GetType()) {
        case ZubPCBooleanAST::ZUBPC_SIMPLE_VAL: return S_FALSE;
        case ZubPCBooleanAST::ZUBPC_QUERY_VAL: return PrepareQuery(*static_cast<ZubPCBooleanASTQueryVal*>(tree), node);
        case ZubPCBooleanAST::ZUBPC_UNARY_NOT_OP:
            return InitializeQueries(static_cast<ZubPCBooleanASTUnaryNotOp*>(tree)->GetChild(), node);
        case ZubPCBooleanAST::ZUBPC_BINARY_OP: {
            auto* binary = static_cast<ZubPCBooleanASTBinaryOp*>(tree);
            ZUB_RETURN_IF_FAILED(InitializeQueries(binary->GetLeftChild(), node));
            return InitializeQueries(binary->GetRightChild(), node);
        }
    }
    return ZUBPCQUERY_E_INVALID_BOOLEAN_AST;
}

HRESULT ZubPCBooleanExpressionEvaluator::PrepareQuery(ZubPCBooleanASTQueryVal& node, const ZubPointCloudNode& cloudNode) {
    const ZubPCIQuery* query = node.GetQuery();
    if (!query) return ZUBPCQUERY_E_NO_QUERY;
    const uint32_t count = query->GetNumberOfMetadata();
    for (uint32_t k = 0; k < count; ++k)
        if (!m_layout.IsRegistered(query->GetMetaName(k).str())) return ZUBPCQUERY_E_MISSING_METADATA;
    auto* data = new (std::nothrow) QueryData(query->MakeNodeAccelerator(cloudNode), count);
    if (!data) return E_OUTOFMEMORY;
    for (uint32_t k = 0; k < count; ++k) {
        const std::string& name = query->GetMetaName(k).str();
        data->sizes[k] = m_layout.GetMetaDataSize(name);
        data->offsets[k] = m_layout.GetMetaDataOffset(name);
        // A string value is a u32 index into the repository.
        data->isString[k] = m_strings.IsRegistered(name.c_str()) && data->sizes[k] >= sizeof(uint32_t) ? 1 : 0;
    }
    node.SetData(data);
    return S_OK;
}

bool ZubPCBooleanExpressionEvaluator::EvaluateExpression(ZubPCBooleanAST* tree, const char* points, uint32_t index,
                                                         uint32_t stride) {
    if (!tree) return false;
    switch (tree->GetType()) {
        case ZubPCBooleanAST::ZUBPC_SIMPLE_VAL:
            return static_cast<ZubPCBooleanASTSimpleVal*>(tree)->GetValue() == ZUBPC_BOOLEAN_TRUE;
        case ZubPCBooleanAST::ZUBPC_QUERY_VAL:
            // In size_t: one buffer may hold more than 4 GiB of records.
            return points && EvaluateQuery(*static_cast<ZubPCBooleanASTQueryVal*>(tree),
                                           points + static_cast<size_t>(index) * stride);
        case ZubPCBooleanAST::ZUBPC_UNARY_NOT_OP:
            return !EvaluateExpression(static_cast<ZubPCBooleanASTUnaryNotOp*>(tree)->GetChild(), points, index, stride);
        case ZubPCBooleanAST::ZUBPC_BINARY_OP: break;
        default: return false;
    }
    auto* binary = static_cast<ZubPCBooleanASTBinaryOp*>(tree);
    ZubPCBooleanAST* first = binary->GetCheaperChild();
    ZubPCBooleanAST* second = binary->GetMoreExpensiveChild();
    switch (binary->GetOperator()) {
        case ZubPCIQuery::ZUBPC_AND:
            return EvaluateExpression(first, points, index, stride) && EvaluateExpression(second, points, index, stride);
        case ZubPCIQuery::ZUBPC_OR:
            return EvaluateExpression(first, points, index, stride) || EvaluateExpression(second, points, index, stride);
        case ZubPCIQuery::ZUBPC_XOR: {
            const bool a = EvaluateExpression(first, points, index, stride);
            return a != EvaluateExpression(second, points, index, stride);
        }
        default: return false;
    }
}

bool ZubPCBooleanExpressionEvaluator::EvaluateQuery(ZubPCBooleanASTQueryVal& node, const char* record) {
    const ZubPCIQuery* query = node.GetQuery();
    QueryData* data = node.GetData();
    if (!query || !data) return false;
    // A query that reads nothing has no value to be given: the point fails.
    const size_t count = data->data.size();
    if (count == 0) return false;
    for (size_t k = 0; k < count; ++k) {
        const char* value = record + data->offsets[k];
        if (data->isString[k]) {
            // The record holds the string's index; the query gets the characters and their length.
            uint32_t stringIndex = 0;
            std::memcpy(&stringIndex, value, sizeof stringIndex);
            const std::string* text = m_strings.GetStringPtr(stringIndex);
            if (!text) return false;
            data->data[k] = text->c_str();
            data->sizes[k] = static_cast<uint32_t>(text->size());
        } else {
            data->data[k] = value;
        }
    }
    ZubPCIQuery::NodeAccelerator* accelerator = data->accelerator.get();
    if (query->Satisfy(data->data.data(), data->sizes.data(), accelerator)) return true;
    return query->Satisfy(data->data[0], data->sizes[0], accelerator);
}
