#pragma once
// Building, listing, trimming and classifying boolean query expressions as a whole. A tree built by
// appending leans left: the first query is its deepest left leaf, and listing it gives back the
// appended (operator, query) pairs, with AND for the first.
#include <utility>
#include <vector>

#include "cloud/boolean_ast.h"

// Combines a new query node (taking a reference) with the tree by the query's operator: an empty
// tree becomes the node, or NOT(node); a tree T becomes T op node, or T AND NOT(node).
// ZUBPCQUERY_E_NO_QUERY for a null query.
ZUBPC_API HRESULT AppendQueryToExpression(ZubPCIQuery* query, ZubPCBooleanAST*& tree);
// Takes out the first node of the query (depth first, left before right) with the NOT nodes above
// it; the other operand of the binary node above them takes that node's place. S_FALSE when the
// tree is empty or does not hold the query.
ZUBPC_API HRESULT RemoveQueryFromExpression(ZubPCIQuery* query, ZubPCBooleanAST*& tree);
// The class of a node against the expression, worked out on a clone (the tree is never changed):
// an empty tree is inside, a tree that cannot be settled partial.
ZUBPC_API ZubPCIQuery::ClassifyResult ClassifyExpression(const ZubPCBooleanAST* tree, const ZubPointCloudNode& node);
// Starts from an empty tree and appends every non-null query, with its own operator or the one
// given beside it. Whatever `tree` held before is not deleted.
ZUBPC_API HRESULT CreateBooleanExpressionFromQueries(const std::vector<ZubPCIQuery*>& queries, ZubPCBooleanAST*& tree);
ZUBPC_API HRESULT CreateBooleanExpressionFromQueries(
    const std::vector<std::pair<ZubPCIQuery::BitwiseOperator, ZubPCIQuery*>>& queries, ZubPCBooleanAST*& tree);
// Appends the tree's queries (without taking references). ZUBPCQUERY_E_NO_BOOLEAN_AST for a null
// tree.
ZUBPC_API HRESULT ListQueriesFromBooleanExpression(const ZubPCBooleanAST* tree, std::vector<ZubPCIQuery*>& queries);
ZUBPC_API HRESULT ListQueriesFromBooleanExpression(
    const ZubPCBooleanAST* tree, std::vector<std::pair<ZubPCIQuery::BitwiseOperator, ZubPCIQuery*>>& queries);
