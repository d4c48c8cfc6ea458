/*
 * Merges two node trees, the existing cloud's and a new scan's, into one octree laid over the
 * scan's Morton grid, then turns the updated part of it into node records. Create fits the
 * existing root into that grid and builds the overlay from the root down, giving each node one
 * index into either cache and using the relation of the cells to decide where to split. Leaves
 * that have been rewritten go to Refit, which marks their ancestors and recomputes counts, colours
 * and boxes from the bottom up. CollectRecords comes after it, because it relies on the Modified
 * marks and writes the ids as they then stand. Nodes link to each other by raw pointers, while the
 * overlay's node list owns them.
 */
#include "update/update_overlay.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "cloud/node_cache.h"
#include "core/byte_io.h"
#include "core/observers.h"
#include "core/result_codes.h"

namespace {

// Three interleaved 20-bit coordinates fill 60 bits, so an axis has 2^20 cells and the whole grid
// 2^60 codes.
constexpr uint64_t kGridCells = uint64_t{1} << 20;
constexpr uint64_t kGridCodes = uint64_t{1} << 60;  // every code of the grid lies below this

// Codes a node of this depth spans; 0 outside -1 to 19 (no such node).
uint64_t Span(int32_t depth) {
    // The depth test also keeps the shift within 0 to 60: depth -1 spans 2^60 codes, depth 0 spans
    // 2^57, depth 19 a single code.
    if (depth < -1 || depth > morton::kMaxDepth) return 0;
    return uint64_t{1} << (57 - 3 * depth);
}

// The order of the tests matters: code >= base comes before the unsigned subtraction, which would
// otherwise wrap. A depth without a span contains nothing.
bool Contains(uint64_t base, int32_t depth, uint64_t code) {
    const uint64_t span = Span(depth);
    return span != 0 && code >= base && code - base < span;
}

// Shifts written out, so that no amount reaches the width of the word.
uint64_t ShiftRight(uint64_t v, int amount) { return amount >= 64 ? 0 : v >> amount; }

// The octant, below a node of depth `depth`, of a code inside it.
uint32_t OctantBelow(uint64_t code, int32_t depth) {
    // Depth -1 reads the top three bits (shift 57), depth 18 the lowest three (shift 0). The depth
    // must not exceed 18, since a depth-19 cell has no octants and the shift would be negative.
    return static_cast<uint32_t>(ShiftRight(code, 3 * (18 - depth)) & 7);
}

}  // namespace

namespace zubpc {

// Moves a cell from the grid of seed and level A to that of B: each coordinate is taken relative
// to seed A, scaled by the level difference and added to seed B. The depth shifts by the same
// difference. It returns false, with the outputs untouched, when the cell or its new depth falls
// outside the target grid.
bool ConvertMortonCode(uint64_t code, int32_t depth, uint64_t seedA, int32_t levelA, uint64_t seedB,
                       int32_t levelB, uint64_t& outCode, int32_t& outDepth) {
    if (depth < -1 || depth > morton::kMaxDepth || code >= kGridCodes) return false;
    const int64_t k = int64_t{levelB} - levelA;
    if (k == 0) {
        outCode = code;
        outDepth = depth;
        return true;
    }
    const int64_t newDepth = depth + k;
    // With both depths held between -1 and 19, the level difference is at most 20 either way,
    // which bounds the shift by m further down.
    if (newDepth < -1 || newDepth > morton::kMaxDepth) return false;
    uint32_t c[3], sa[3], sb[3];
    morton::Decode(code, &c[0], &c[1], &c[2]);
    morton::Decode(seedA, &sa[0], &sa[1], &sa[2]);
    morton::Decode(seedB, &sb[0], &sb[1], &sb[2]);
    uint32_t out[3];
    for (int a = 0; a < 3; ++a) {
        uint64_t v = 0;
        if (k > 0) {
            // A higher target level means coarser cells, so several source cells fall into one.
            // With k = 1, coordinate 13, seed A 8 and seed B 4, this gives floor(5 / 2 + 4) = 6.
            // The floor also rounds offsets below the seed downwards: coordinate 7 gives
            // floor(3.5) = 3. The range test is written so that it would refuse a NaN too.
            const double f = std::floor(std::ldexp(double(c[a]) - double(sa[a]), static_cast<int>(-k)) + double(sb[a]));
            if (!(f >= 0.0 && f < double(kGridCells))) return false;
            v = static_cast<uint64_t>(f);
        } else {
            // A coordinate below the seed wraps to a huge value and is refused below.
            const uint64_t rel = uint64_t{c[a]} - sa[a];
            const int64_t m = -k;
            // Tests the range before shifting, so that no high bits are lost. With m = 1,
            // coordinate 13, seed A 8 and seed B 4, the offset 5 becomes 10 and the result 14. An
            // offset of 0 passes for each m, as shifting it leaves 0.
            if (rel != 0 && (m >= 20 || rel >= (kGridCells >> m))) return false;
            v = (rel << m) + sb[a];
        }
        if (v >= kGridCells) return false;
        out[a] = static_cast<uint32_t>(v);
    }
    outCode = morton::Encode(out[0], out[1], out[2]);
    outDepth = static_cast<int32_t>(newDepth);
    return true;
}

}  // namespace zubpc

// ---- ZubPCUpdOverlayNode ----

ZubPCUpdOverlayNode::ZubPCUpdOverlayNode(ZubPCUpdOverlayNode&& o) noexcept
    : Id(o.Id), ParentId(o.ParentId), Parent(o.Parent), Code(o.Code), Depth(o.Depth), Octant(o.Octant),
      FirstPoint(o.FirstPoint), PointCount(o.PointCount), Empty(o.Empty), ExistingIndex(o.ExistingIndex),
      NewIndex(o.NewIndex), Modified(o.Modified), Loadable(o.Loadable), StreamName(std::move(o.StreamName)) {
    std::copy(std::begin(o.ChildIds), std::end(o.ChildIds), ChildIds);
    std::copy(std::begin(o.Children), std::end(o.Children), Children);
    std::copy(std::begin(o.Color), std::end(o.Color), Color);
    std::copy(std::begin(o.Min), std::end(o.Min), Min);
    std::copy(std::begin(o.Max), std::end(o.Max), Max);
    // Neighbours hold raw pointers to the old address, so the parent's slot and the children's
    // back links are redirected here. The slot is changed only if it really pointed to the moved
    // node.
    if (Parent && Octant < 8 && Parent->Children[Octant] == &o) Parent->Children[Octant] = this;
    for (ZubPCUpdOverlayNode* c : Children)
        if (c) c->Parent = this;
    // Cutting the source's links leaves the moved-to object as the only one of the two still tied
    // into the tree.
    o.Parent = nullptr;
    std::fill(std::begin(o.Children), std::end(o.Children), nullptr);
}

// The inverted box is the neutral start for min and max: the first point or child box replaces
// both bounds on each axis.
void ZubPCUpdOverlayNode::ResetBox() {
    for (int a = 0; a < 3; ++a) {
        Min[a] = std::numeric_limits<double>::max();
        Max[a] = -std::numeric_limits<double>::max();
    }
    Empty = 1;
}

void ZubPCUpdOverlayNode::Reset() {
    Id = ParentId = kNone;
    std::fill(std::begin(ChildIds), std::end(ChildIds), kNone);
    Parent = nullptr;
    std::fill(std::begin(Children), std::end(Children), nullptr);
    Code = kNone;
    Depth = -1;
    Octant = 0xFF;
    FirstPoint = kNone;
    PointCount = 0;
    std::fill(std::begin(Color), std::end(Color), 0u);
    ResetBox();
    ExistingIndex = NewIndex = kNone;
    Modified = 1;
    Loadable = 1;
    StreamName.clear();
}

// Links both directions and copies the ids as they are at this moment; CollectRecords refreshes
// them, since Refit can change an id later. A null child, or one made for another octant, empties
// the slot instead.
void ZubPCUpdOverlayNode::SetChild(ZubPCUpdOverlayNode* child, uint8_t octant) {
    if (octant >= 8) return;
    if (child && child->Octant == octant) {
        Children[octant] = child;
        ChildIds[octant] = child->Id;
        child->Parent = this;
        child->ParentId = Id;
    } else {
        ClearChild(octant);
    }
}

// Only unlinks; the child stays alive in the overlay's node list. Its back link is dropped only if
// it still names this node, so a child that has been attached elsewhere keeps its new parent.
void ZubPCUpdOverlayNode::ClearChild(uint8_t octant) {
    if (octant >= 8) return;
    if (Children[octant] && Children[octant]->Parent == this) Children[octant]->Parent = nullptr;
    Children[octant] = nullptr;
    ChildIds[octant] = kNone;
}

bool ZubPCUpdOverlayNode::IsLeaf() const {
    return std::none_of(std::begin(Children), std::end(Children), [](const ZubPCUpdOverlayNode* c) { return c; });
}

void ZubPCUpdOverlayNode::AddToBox(const double (&p)[3]) {
    for (int a = 0; a < 3; ++a) {
        Min[a] = std::min(Min[a], p[a]);
        Max[a] = std::max(Max[a], p[a]);
    }
    Empty = 0;
}

// Rebuilds the node's summary from its direct children, so they must be up to date first.
// FirstPoint and StreamName come from the first child that has a first point.
void ZubPCUpdOverlayNode::Aggregate() {
    FirstPoint = kNone;
    Loadable = 1;
    PointCount = 0;
    std::fill(std::begin(Color), std::end(Color), 0u);
    ResetBox();
    uint32_t children = 0;
    for (const ZubPCUpdOverlayNode* c : Children) {
        if (!c) continue;
        ++children;
        if (FirstPoint == kNone) {
            FirstPoint = c->FirstPoint;
            StreamName = c->StreamName;
        } else if (Loadable) {
            // The node stays loadable only while the children form one unbroken run in the same
            // stream. Children at 100 with 50 points and at 150 with 30 do; a third one at 200
            // breaks the run, as 100 + 80 is 180. Once cleared, the flag stays cleared.
            Loadable = FirstPoint + PointCount == c->FirstPoint && StreamName == c->StreamName;
        }
        PointCount += c->PointCount;
        for (int k = 0; k < 4; ++k) Color[k] += c->Color[k];
        for (int a = 0; a < 3; ++a) {
            Min[a] = std::min(Min[a], c->Min[a]);
            Max[a] = std::max(Max[a], c->Max[a]);
        }
        Empty = 0;
    }
    // The colour is the plain mean over the children, whatever their point counts, rounded down:
    // 10, 20 and 25 give 18. The test avoids dividing by zero on a node without children.
    if (children)
        for (uint32_t& k : Color) k /= children;
}

// Takes over the summary of an unchanged node, hence Modified = 0. The id is not set here;
// MarkSide assigns it right after the call.
void ZubPCUpdOverlayNode::InitFromCacheNode(uint64_t firstPoint, uint64_t pointCount, const uint8_t (&color)[4],
                                            const double (&min)[3], const double (&max)[3], bool loadable) {
    FirstPoint = firstPoint;
    PointCount = pointCount;
    for (int k = 0; k < 4; ++k) Color[k] = color[k];
    ResetBox();
    // A box inverted on all three axes is the mark of a node without points; it keeps the reset
    // box and Empty = 1.
    if (!(min[0] > max[0] && min[1] > max[1] && min[2] > max[2])) {
        std::copy(min, min + 3, Min);
        std::copy(max, max + 3, Max);
        Empty = 0;
    }
    Modified = 0;
    Loadable = loadable ? 1 : 0;
    StreamName.clear();
}

// Serialises in a fixed field order. Links are judged by the pointers rather than the stored ids,
// so an id left over from a cleared link is not written.
void ZubPCUpdOverlayNode::ToRecord(uint8_t* out) const {
    std::vector<uint8_t> bytes;
    bytes.reserve(kRecordSize);
    zubpc::ByteWriter w(bytes);
    w.U64(Id);
    w.U64(Parent ? ParentId : kNone);
    for (int o = 0; o < 8; ++o) w.U64(Children[o] ? ChildIds[o] : Id);  // a missing child names the node
    w.U64(FirstPoint);
    w.U64(PointCount);
    w.U64(Code);
    w.U32(static_cast<uint32_t>(Depth));
    for (uint32_t c : Color) w.U8(static_cast<uint8_t>(c & 0xFF));
    for (double v : Min) w.F64(v);
    for (double v : Max) w.F64(v);
    // The fields add up to 160 bytes (20 of eight bytes, then the depth and four colour bytes);
    // kRecordSize has to agree with that sum, as exactly that many bytes are copied.
    std::memcpy(out, bytes.data(), kRecordSize);
}

// ---- ZubPCUpdOverlay ----

HRESULT ZubPCUpdOverlay::Create(const ZubNodeCache* existing, uint64_t existingSeed, int32_t existingLevel,
                                const ZubNodeCache* scan, uint64_t scanSeed, int32_t scanLevel,
                                const morton::MortonFunctorWithSeed<uint64_t, double>& functor) {
    // Both checks come before Reset, so an overlay built earlier survives these two failures.
    if (!existing || !scan) return ZUBPCUPDATER_E_NO_NODE_CACHE;
    uint64_t frameCode = 0;
    int32_t frameDepth = -1;
    // Code 0 at depth -1 is the existing tree's root; its image is the cell that root occupies in
    // the scan's grid. With the scan two levels above the existing tree, the frame depth is 1. A
    // scan level below the existing one would need a depth under -1 and is refused.
    if (!zubpc::ConvertMortonCode(0, -1, existingSeed, existingLevel, scanSeed, scanLevel, frameCode, frameDepth))
        return ZUBPCUPDATER_E_MORTON_CONVERSION_FAIL;
    Reset();
    m_frameCode = frameCode;
    m_frameDepth = static_cast<uint32_t>(frameDepth);
    m_functor = functor;
    m_existing = existing;
    m_new = scan;
    // The maps need their full size before CreateNode runs, because MarkSide writes to them by
    // cache index.
    m_existingMap.assign(existing->GetNodeCount(), nullptr);
    m_newMap.assign(scan->GetNodeCount(), nullptr);
    m_root = CreateNode(nullptr, 255);
    // A failure deep in the recursion leaves a partly built tree behind, which Reset discards.
    if (!m_root) {
        Reset();
        return ZUBPCUPDATER_E_OVERLAY_CREATION_FAIL;
    }
    return S_OK;
}

// Destroys the nodes, so any node pointer obtained earlier becomes invalid. The observer is kept.
void ZubPCUpdOverlay::Reset() {
    m_root = nullptr;
    m_existing = m_new = nullptr;
    m_existingMap.clear();
    m_newMap.clear();
    m_leaves.clear();
    m_nodes.clear();
    m_frameDepth = ~uint32_t{0};
    m_frameCode = 0;
}

// Moves the owning pointers and not the nodes, so node addresses and the links between nodes stay
// valid.
void ZubPCUpdOverlay::AdoptNodes(NodeStorage& nodes) {
    for (auto& n : nodes) m_nodes.push_back(std::move(n));
    nodes.clear();
}

// Expresses a cache node as code and depth in the overlay's grid. Nodes that have no tree entry
// are looked up by depth and code and reported as appended; a depth below -1 means the index names
// no node.
bool ZubPCUpdOverlay::CacheCell(uint64_t index, const ZubNodeCache* cache, uint64_t codeOffset, uint32_t depthOffset,
                                uint64_t& code, int32_t& depth, bool& appended) const {
    if (!cache || index == ZubPCUpdOverlayNode::kNone) return false;
    uint64_t entryCode = 0;
    int32_t entryDepth = -1;
    ZubNodeCache::NodeEntry e;
    if (cache->GetNodeEntry(index, e)) {
        entryCode = e.code;
        entryDepth = e.depth;
        appended = false;
    } else {
        entryDepth = cache->GetNodeDepth(index);
        if (entryDepth < -1) return false;
        entryCode = cache->GetCode(index);
        appended = true;
    }
    // The frame's depth offset: all ones (the new-scan side) is -1, the codes then stay unshifted.
    const int32_t d = static_cast<int32_t>(depthOffset);
    // The existing root (depth -1) must land on the frame's own depth, which gives the + 1. With
    // frame depth 1, an entry of depth 0 becomes depth 2 and its code moves right by 6 bits.
    depth = entryDepth + 1 + d;
    uint64_t c = ShiftRight(entryCode, 3 * (d + 1));
    const int maskBit = 57 - 3 * d;
    // At frame depth 19 the whole existing tree shrinks into one grid cell, so no bits are left
    // for the entry's own code.
    if (maskBit <= 0) {
        c = codeOffset;
    } else if (maskBit < 64) {
        // The low bits locate the node inside the frame, the bits above them come from the frame's
        // code. Frame depth 1 leaves 54 low bits, frame depth -1 all 60.
        const uint64_t low = (uint64_t{1} << maskBit) - 1;
        c = (c & low) | (codeOffset & ~low);
    }
    code = c;
    return true;
}

// Compares the node's cell with a cache node's cell by testing containment both ways; if both
// hold, the cells are the same. An index that cannot be resolved counts as disjoint, without the
// appended flag.
uint32_t ZubPCUpdOverlay::Classify(const ZubPCUpdOverlayNode& node, uint64_t index, const ZubNodeCache* cache,
                                   uint64_t codeOffset, uint32_t depthOffset) const {
    uint64_t c = 0;
    int32_t d = 0;
    bool appended = false;
    if (!CacheCell(index, cache, codeOffset, depthOffset, c, d, appended)) return kDisjoint;
    const uint32_t flag = appended ? uint32_t{kAppended} : 0u;
    const bool nodeInside = d <= node.Depth && Contains(c, d, node.Code);
    const bool cacheInside = node.Depth <= d && Contains(node.Code, node.Depth, c);
    if (cacheInside) return (nodeInside ? kSame : kInsideNode) | flag;
    if (nodeInside) return kCacheContains | flag;
    return kDisjoint;
}

uint32_t ZubPCUpdOverlay::ClassifyExisting(const ZubPCUpdOverlayNode& node) const {
    return Classify(node, node.ExistingIndex, m_existing, m_frameCode, m_frameDepth);
}

uint32_t ZubPCUpdOverlay::ClassifyNew(const ZubPCUpdOverlayNode& node) const {
    // The overlay uses the scan's own grid, so this offset leaves the scan's codes and depths as
    // they are.
    return Classify(node, node.NewIndex, m_new, 0, ~uint32_t{0});
}

// An exact match does not count as covered: such a node has its own counterpart in the existing
// tree. Covered means that it lies strictly inside an existing cell, or that its existing node is
// an appended one.
bool ZubPCUpdOverlay::IsCoveredByExisting(const ZubPCUpdOverlayNode& node) const {
    const uint32_t r = ClassifyExisting(node);
    return r == kCacheContains || (r & kAppended);
}

// Uses the same notion of covered as IsCoveredByExisting, but reports a disjoint cell as an error
// and leaves both outputs unset in that case.
HRESULT ZubPCUpdOverlay::ClassifyForSlicing(const ZubPCUpdOverlayNode& node, bool& appended, bool& covered) const {
    const uint32_t r = ClassifyExisting(node);
    if (r == kDisjoint) return ZUBPCUPDATER_E_MORTON_INCONSISTENCY;
    appended = (r & kAppended) != 0;
    covered = (r & ~uint32_t{kAppended}) == kCacheContains || appended;
    return S_OK;
}

// Tells in which octant of the node its existing cell lies, or all ones if the index cannot be
// resolved. The answer is meaningful only when that cell is deeper than the node, a relation the
// caller has to establish.
uint32_t ZubPCUpdOverlay::ChildOctantOf(const ZubPCUpdOverlayNode& node) const {
    if (!m_existing || node.ExistingIndex >= m_existing->GetNodeCount()) return ~uint32_t{0};
    uint64_t c = 0;
    int32_t d = 0;
    bool appended = false;
    if (!CacheCell(node.ExistingIndex, m_existing, m_frameCode, m_frameDepth, c, d, appended)) return ~uint32_t{0};
    return OctantBelow(c, node.Depth);
}

// Tells whether the existing tree can hold points in the node's cell. Only a strictly containing
// existing cell needs a closer look at its children.
HRESULT ZubPCUpdOverlay::NeedsExistingSide(const ZubPCUpdOverlayNode& node, bool& needed) const {
    const uint32_t r = ClassifyExisting(node);
    if (r != kCacheContains) {
        needed = r != kDisjoint;
        return S_OK;
    }
    ZubNodeCache::NodeEntry e;
    uint64_t c = 0;
    int32_t d = 0;
    bool appended = false;
    if (!m_existing->GetNodeEntry(node.ExistingIndex, e) ||
        !CacheCell(node.ExistingIndex, m_existing, m_frameCode, m_frameDepth, c, d, appended))
        return ZUBPCUPDATER_E_INVALID_NODE_ID;
    const bool anyChild = std::any_of(std::begin(e.childOffset), std::end(e.childOffset), [](uint32_t o) { return o; });
    // A containing leaf may have points anywhere in its cell. An inner node counts only if it has
    // a child in the octant where this node lies; offset 0 there means that this part is empty.
    needed = !anyChild || e.childOffset[OctantBelow(node.Code, d)] != 0;
    return S_OK;
}

uint64_t ZubPCUpdOverlay::ChildIndex(const ZubNodeCache* cache, uint64_t index, uint8_t octant) const {
    ZubNodeCache::NodeEntry e;
    // Children come before their parent in the cache, at a distance given by the offset: index 40
    // with offset 3 leads to 37.
    if (!cache || octant >= 8 || !cache->GetNodeEntry(index, e)) return ZubPCUpdOverlayNode::kNone;
    // Offset 0 (no child there) keeps the node itself, which then contains the cell.
    return index - e.childOffset[octant];
}

// Handles one tree's share of a new node: copies or maps an exact match, marks the octants in
// which this tree goes deeper, and reports whether the tree ends here or above. A disjoint cell
// marks nothing and still succeeds.
bool ZubPCUpdOverlay::MarkSide(ZubPCUpdOverlayNode& n, bool existingSide, bool (&marked)[8], bool& leafOfSide) {
    const ZubNodeCache* cache = existingSide ? m_existing : m_new;
    const uint64_t index = existingSide ? n.ExistingIndex : n.NewIndex;
    const uint32_t r = existingSide ? ClassifyExisting(n) : ClassifyNew(n);
    leafOfSide = false;
    if (r & kAppended) return false;  // a node of the appended part cannot be placed in the tree
    ZubNodeCache::NodeEntry e;
    if (r == kSame || r == kCacheContains) {
        if (!cache->GetNodeEntry(index, e)) return false;
        const bool anyChild = std::any_of(std::begin(e.childOffset), std::end(e.childOffset), [](uint32_t o) { return o; });
        leafOfSide = !anyChild;
    }
    if (r == kSame) {
        if (existingSide) {
            // Existing data is copied only on an exact match. The new side just records the
            // mapping, so it does not overwrite what was copied from the existing tree.
            n.InitFromCacheNode(e.firstPoint, e.pointCount, e.color, e.min, e.max, cache->IsLoadableNode(index));
            n.Id = cache->GetNodeZubId(index);  // the record index, not the cache's own id
            m_existingMap[index] = &n;
        } else {
            m_newMap[index] = &n;
        }
        for (int o = 0; o < 8; ++o)
            if (e.childOffset[o]) marked[o] = true;
    } else if (r == kInsideNode) {
        uint64_t c = 0;
        int32_t d = 0;
        bool appended = false;
        if (existingSide ? !CacheCell(index, cache, m_frameCode, m_frameDepth, c, d, appended)
                         : !CacheCell(index, cache, 0, ~uint32_t{0}, c, d, appended))
            return false;
        // A cache cell deeper than this node lies in exactly one of its octants, so one mark is
        // enough to lead the recursion towards it.
        marked[OctantBelow(c, n.Depth)] = true;
    }
    return true;
}

// Builds the subtree for one cell, depth first and in octant order, which also puts the leaf list
// in Morton order. A null result passes up through all levels to Create.
ZubPCUpdOverlayNode* ZubPCUpdOverlay::CreateNode(ZubPCUpdOverlayNode* parent, uint8_t octant) {
    if (!m_existing || !m_new) return nullptr;  // not created
    // Each node is allocated on its own, so the reference n stays valid while the recursion grows
    // the list.
    m_nodes.push_back(std::make_unique<ZubPCUpdOverlayNode>());
    ZubPCUpdOverlayNode& n = *m_nodes.back();
    if (parent) {
        if (octant >= 8 || parent->Depth >= morton::kMaxDepth) return nullptr;
        // Each side's index follows the descent: an exact match steps down to its child, while a
        // larger or deeper cell is carried along unchanged. A deeper cell thus reaches every child
        // made, and those it does not lie in see it as disjoint. Appended nodes end the build.
        for (const bool existingSide : {true, false}) {
            const uint64_t index = existingSide ? parent->ExistingIndex : parent->NewIndex;
            const uint32_t r = existingSide ? ClassifyExisting(*parent) : ClassifyNew(*parent);
            uint64_t childIndex = ZubPCUpdOverlayNode::kNone;
            if (r == kSame)
                childIndex = ChildIndex(existingSide ? m_existing : m_new, index, octant);
            else if (r == kCacheContains || r == kInsideNode)
                childIndex = index;
            else if (r != kDisjoint)
                return nullptr;
            (existingSide ? n.ExistingIndex : n.NewIndex) = childIndex;
        }
        n.Octant = octant;
        // Each level fills the next three bits from the top: octant 5 under the root gives 5 <<
        // 57, octant 3 below that adds 3 << 54. The depth check above keeps the shift from going
        // negative.
        n.Code = parent->Code | (uint64_t{octant} << (3 * (18 - parent->Depth)));
        n.Depth = parent->Depth + 1;
    } else {
        n.ExistingIndex = m_existing->GetRootNode().GetId();
        n.NewIndex = m_new->GetRootNode().GetId();
        n.Octant = 0xFF;
        n.Code = 0;
        n.Depth = -1;
    }
    bool marked[8] = {};
    bool existingLeaf = false, newLeaf = false;
    if (!MarkSide(n, true, marked, existingLeaf) || !MarkSide(n, false, marked, newLeaf)) return nullptr;
    // Taken before the marks are widened, so a leaf is split only if the other tree has marked
    // something. All eight octants are then created, so that the leaf's points have a cell
    // wherever they lie.
    const bool any = std::any_of(std::begin(marked), std::end(marked), [](bool b) { return b; });
    // A depth-19 cell is one grid cell: it is never split.
    if (!any || n.Depth >= morton::kMaxDepth) {
        m_leaves.push_back(&n);
        return &n;
    }
    // A leaf of one tree is split where the other tree has finer nodes.
    if (existingLeaf || newLeaf) std::fill(std::begin(marked), std::end(marked), true);
    for (uint8_t o = 0; o < 8; ++o) {
        if (!marked[o]) continue;
        ZubPCUpdOverlayNode* child = CreateNode(&n, o);
        if (!child) return nullptr;
        n.SetChild(child, o);
    }
    return &n;
}

// Works bottom-up, since Aggregate reads the children's finished values. Leaves return at once and
// keep what was written to them.
void ZubPCUpdOverlay::RefitSubtree(ZubPCUpdOverlayNode& node) {
    if (node.IsLeaf()) return;
    for (uint8_t o = 0; o < 8; ++o) {
        ZubPCUpdOverlayNode* c = node.Children[o];
        if (!c) continue;
        RefitSubtree(*c);
        // A rewritten child without points (all pruned or matched) is no node of the new version.
        if (c->Modified && c->PointCount == 0) node.ClearChild(o);
    }
    if (!node.IsLeaf()) {
        node.Aggregate();
        return;
    }
    // All children were dropped, so the node is emptied as well; with a point count of 0, its own
    // parent can drop it in turn if it is marked modified.
    node.FirstPoint = ZubPCUpdOverlayNode::kNone;
    node.PointCount = 0;
    std::fill(std::begin(node.Color), std::end(node.Color), 0u);
    node.ResetBox();
    node.StreamName.clear();
}

// Prepares the tree after the written nodes have received their points. Their ancestors no longer
// match any stored node, so each is marked and loses its id. An empty list gives S_FALSE and a
// total of 0; a null entry stops the loop with earlier ancestors already marked.
HRESULT ZubPCUpdOverlay::Refit(const std::vector<ZubPCUpdOverlayNode*>& written, uint64_t& total) {
    total = 0;
    if (written.empty()) return S_FALSE;
    if (!m_root) return ZUBPCUPDATER_E_INVALID_OVERLAY;
    for (ZubPCUpdOverlayNode* p : written) {
        if (!p) return ZUBPCUPDATER_E_INVALID_OVERLAY;
        for (ZubPCUpdOverlayNode* a = p->Parent; a; a = a->Parent) {
            a->Modified = 1;
            a->Id = ZubPCUpdOverlayNode::kNone;
        }
        total += p->PointCount;
        if (m_observer) m_observer->Update(1);
    }
    // An unmarked root means that no written node hangs below it, which is an error only if there
    // are points to place.
    if (m_root->Modified)
        RefitSubtree(*m_root);
    else if (total > 0)
        return ZUBPCUPDATER_E_HIERARCHY_REFIT_FAIL;
    return S_OK;
}

// Appends records in post-order, children before their parent, and returns how many were added: a
// node with two recorded leaves gives 3. An unmodified node that is not covered ends the descent,
// as neither it nor its subtree needs a new record. Ids must be final before the call.
uint64_t ZubPCUpdOverlay::CollectRecords(ZubPCUpdOverlayNode& node, std::vector<uint8_t>& records) {
    if (!node.Modified && !IsCoveredByExisting(node)) return 0;
    uint64_t count = 0;
    for (uint8_t o = 0; o < 8; ++o) {
        if (ZubPCUpdOverlayNode* c = node.Children[o]) {
            // Refreshes the id links in both directions even if the child adds no record, because
            // ids may have changed since SetChild copied them.
            node.ChildIds[o] = c->Id;
            c->ParentId = node.Id;
            count += CollectRecords(*c, records);
        } else {
            node.ChildIds[o] = node.Id;
        }
    }
    // The position is taken after the recursion, which has grown the buffer, and the pointer only
    // after the resize, which may move the data.
    const size_t at = records.size();
    records.resize(at + ZubPCUpdOverlayNode::kRecordSize);
    node.ToRecord(records.data() + at);
    if (m_observer) m_observer->Update(1);
    return count + 1;
}

// Compares boxes around points, not octree cells. A node box of volume 200 with children of 60 and
// 50 passes, as 110 >= 100. A flat or empty node has volume 0 and passes as well.
bool ZubPCUpdOverlay::ChildrenFillHalf(const ZubPCUpdOverlayNode& node) const {
    auto volume = [](const ZubPCUpdOverlayNode& n) {
        if (n.Empty) return 0.0;
        return (n.Max[0] - n.Min[0]) * (n.Max[1] - n.Min[1]) * (n.Max[2] - n.Min[2]);
    };
    double sum = 0.0;
    for (const ZubPCUpdOverlayNode* c : node.Children)
        if (c) sum += volume(*c);
    return sum >= 0.5 * volume(node);
}
