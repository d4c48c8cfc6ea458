// What a walk reads and writes: the requested metadata completed with what the queries read,
// checked against the cloud and the page cache's layout, and the stream lock over them.
#include <string>
#include <vector>

#include "cloud/accelerator_impl.h"
#include "cloud/boolean_expression.h"
#include "core/result_codes.h"

namespace {
bool Lists(const ZubPCTraverser::RequestedData& list, const std::string& name) {
    for (const auto& [listed, flags] : list)
        if (listed == name) return true;
    return false;
}

// Appends {name, 13} for each metadata of each query of the expression that the list lacks.
HRESULT AddQueryMetadata(const ZubPCBooleanAST* expression, ZubPCTraverser::RequestedData& list) {
    if (!expression) return S_OK;
    std::vector<ZubPCIQuery*> queries;
    ZUB_RETURN_IF_FAILED(ListQueriesFromBooleanExpression(expression, queries));
    for (const ZubPCIQuery* query : queries) {
        for (uint32_t m = 0; m < query->GetNumberOfMetadata(); ++m) {
            const std::string& name = query->GetMetaName(m).str();
            if (!Lists(list, name)) list.emplace_back(name, zubpc::STREAM_SHARED_READER);
        }
    }
    return S_OK;
}
}  // namespace

int32_t ZubPCAcceleratorImpl::SelectRequestedMetadata(RequestedData requested, const ZubPCBooleanAST* cloudExpression,
                                                      const ZubPCBooleanAST* ownExpression,
                                                      const ZubPCMetaDataInfo& cacheLayout,
                                                      const ZubPCMetaDataInfo& cloudLayout,
                                                      const zubpc::TraversalConfig& config,
                                                      const std::function<void(const RequestedData&)>& store) {
    ZUB_RETURN_IF_FAILED(AddQueryMetadata(cloudExpression, requested));
    ZUB_RETURN_IF_FAILED(AddQueryMetadata(ownExpression, requested));
    if (requested.empty()) return ZUBPCOPERATOR_E_NO_REQUESTED_METADATA;
    for (const auto& [name, flags] : requested) {
        if (!cloudLayout.IsRegistered(name)) return ZUBPCOPERATOR_E_UNREGISTERED_METADATA;
        // Positions are never written back: an edit of them would be lost without a word.
        if (name == zubpc::kPositionMetaName && (flags & zubpc::STREAM_WRITE))
            return ZUBPCOPERATOR_E_METADATA_ACCESSDENIED;
    }
    if (store) store(requested);
    if (config.exactLayout && requested.size() != cacheLayout.GetMetaDataCount()) return 1;
    for (size_t i = 0; i < requested.size(); ++i) {
        const std::string& name = requested[i].first;
        if (!cacheLayout.IsRegistered(name)) return 1;
        if (config.exactLayout && name != cacheLayout.GetMetaDataName(static_cast<uint32_t>(i))) return 1;
    }
    return 0;
}

ZubPCMultiStreamsUniqueLock ZubPCAcceleratorImpl::MakeStreamLocks(ZubPCIDataRepository* repository,
                                                                  const RequestedData& requested) {
    std::vector<ZubPCMultiStreamsUniqueLock::Entry> entries(requested.begin(), requested.end());
    return ZubPCMultiStreamsUniqueLock(repository, entries);
}
