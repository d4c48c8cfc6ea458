#pragma once
// The base of work that tiles a cloud into columns over the x-y plane. A planar-tiles dispatch
// hands it one x-y tile at a time with the nodes that cover it; it filters each node's records to
// those inside the tile, hands that tile batch to the subclass's OnTile, and when OnTile answers
// S_OK writes back what the subclass changed (every byte of a record but its position).
//
// A point belongs to the tile when xmin <= x < xmax (or x == xmax where xmax is the batch's largest
// x, so the last tiles keep their upper edge), and the same on y.
#include "cloud/dispatcher.h"
#include "core/zubpc_export.h"

class ZUBPC_API ZubPCHeightMapDispatcher : public ZubPCSampleDispatcher {
public:
    ZubPCHeightMapDispatcher();
    ZubPCHeightMapDispatcher(const ZubPCHeightMapDispatcher& other);
    ZubPCHeightMapDispatcher& operator=(const ZubPCHeightMapDispatcher& other);
    ~ZubPCHeightMapDispatcher() override;

    // Whole batches are never expected: ZUBPCOPERATOR_E_UNEXPECTED.
    HRESULT Dispatch(Batch batch) override;
    // The tile filter: OnTile's answer, or ZUBPCOPERATOR_E_OUTOFMEMORY when a filtered copy cannot
    // be allocated. `selection` gets one vector per batch tuple with one flag per record of its
    // node (empty for a tuple without points), set for the records inside the tile.
    HRESULT DispatchSample(Batch batch, Tile tile, Selection& selection) override;
};
