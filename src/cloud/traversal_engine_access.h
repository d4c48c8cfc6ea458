#pragma once
// What only the traversal engines write into a traverser when a walk begins: the cloud's box and
// precision, the record layout the callbacks see, the node-intersection expressions and the
// cache-initialised flag. Clients never call these.
#include "cloud/double_dispatcher.h"
#include "cloud/traverser.h"

class ZubPCTraversalEngineAccess {
public:
    static void SetPointCloudInfo(ZubPCTraverser& t, const JexMathBox& box, zubpc::CoordinateSystem system) {
        t.m_cloudBox = box;
        t.m_coordinateSystem = system;
    }
    static void SetTraversalMetaData(ZubPCTraverser& t, const ZubPCMetaDataInfo* layout) {
        t.SetTraversalMetaData(layout);
    }
    // The node-intersection expression: the cloud's expression AND the traverser's own queries.
    static void PrependQueriesForNodeIntersection(ZubPCTraverser& t, const ZubPCBooleanAST* cloudExpression) {
        t.PrependQueriesForNodeIntersection(cloudExpression);
    }
    static const ZubPCBooleanAST* GetNodeIntersectionExpression(const ZubPCTraverser& t) {
        return t.m_side.nodeIntersection.get();
    }
    static bool IsCacheInitialized(const ZubPCTraverser& t) { return t.m_cacheInitialised; }
    static void SetCacheInitialized(ZubPCTraverser& t) { t.m_cacheInitialised = true; }

    static void SetOtherTraversalMetaData(ZubPCDoubleDispatcher& d, const ZubPCMetaDataInfo* layout) {
        d.SetOtherTraversalMetaData(layout);
    }
    static void PrependOtherQueriesForNodeIntersection(ZubPCDoubleDispatcher& d,
                                                       const ZubPCBooleanAST* otherCloudExpression) {
        d.PrependOtherQueriesForNodeIntersection(otherCloudExpression);
    }
    static const ZubPCBooleanAST* GetOtherNodeIntersectionExpression(const ZubPCDoubleDispatcher& d) {
        return d.m_other.nodeIntersection.get();
    }
};
