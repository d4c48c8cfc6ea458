#pragma once
// Tests the point records of one node against a boolean tree, point by point. For each node the
// caller prepares the tree's queries once (InitializeQueries: record offsets, string flags and the
// queries' node accelerators), then evaluates each record. AND and OR run their cheaper operand
// first and skip the other when the first decides. The evaluator and its tree belong to one thread.
#include <cstdint>

#include "cloud/boolean_ast.h"
#include "core/metadata_info.h"
#include "core/string_repository.h"
#include "host/hresult.h"

class ZubPointCloudImpl;

class ZubPCBooleanExpressionEvaluator {
public:
    // Nothing is owned: the cloud's string repository, the layout of the records and the tree must
    // outlive the evaluator.
    ZubPCBooleanExpressionEvaluator(const ZubPointCloudImpl& cloud, const ZubPCMetaDataInfo& layout,
                                    ZubPCBooleanAST* tree);
    ZubPCBooleanExpressionEvaluator(const ZubPCStringRepository& strings, const ZubPCMetaDataInfo& layout,
                                    ZubPCBooleanAST* tree);
    virtual ~ZubPCBooleanExpressionEvaluator();

    // Replaces every query node's prepared data by data for `node`. ZUBPCQUERY_E_NO_BOOLEAN_AST
    // without a tree, ZUBPCQUERY_E_NO_QUERY for a query node without query,
    // ZUBPCQUERY_E_MISSING_METADATA for a metadata the layout lacks.
    HRESULT InitializeQueries(const ZubPointCloudNode& node);
    // The record at points + index x stride (in size_t). Never fails: anything missing (a node
    // not prepared, a query that reads no metadata, a string index past the repository) makes the
    // point fail. String metadata reach the query as the string's characters, zero-terminated, with
    // its length in bytes as the size.
    bool EvaluateExpression(const char* points, uint32_t index, uint32_t stride);

protected:
    HRESULT InitializeQueries(ZubPCBooleanAST* tree, const ZubPointCloudNode& node);
    bool EvaluateExpression(ZubPCBooleanAST* tree, const char* points, uint32_t index, uint32_t stride);

private:
    HRESULT PrepareQuery(ZubPCBooleanASTQueryVal& node, const ZubPointCloudNode& cloudNode);
    bool EvaluateQuery(ZubPCBooleanASTQueryVal& node, const char* record);

    const ZubPCStringRepository& m_strings;
    const ZubPCMetaDataInfo& m_layout;
    ZubPCBooleanAST* m_tree;
};
