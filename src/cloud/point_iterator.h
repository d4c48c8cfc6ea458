#pragma once
// Random-access iterators over one attribute of a cloud's points. An iterator is a position in the
// sequence of points that a dispatch of the cloud delivers (every point of the shown version, or
// only those the cloud's queries select) plus the metadata name it reads. Dereferencing finds the
// node of the position through the dispatch engine and answers a pointer to the value in the
// iterator's own copy of that node's column; the pointer stays valid until the iterator moves to a
// point of another node or is destroyed. Every failure answers null: an empty iterator, a name
// that is not registered, a position outside the sequence, a failed dispatch, a cloud that is gone
// (iterators hold its liveness token) or a dereference from inside a walk of the same cloud.
//
// An iterator is not shared between threads. There is no comparison operator: compare positions.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud/liveness_token.h"
#include "core/zubpc_export.h"
#include "host/hresult.h"
#include "host/uuid.h"

class ZubPointCloudImpl;

// The position, the node list and the cached column of one iterator.
class ZUBPC_API ZubPCIteratorCore {
public:
    struct NodeEntry {
        int32_t depth = 0;
        uint64_t code = 0;
        uint64_t id = 0;
        uint64_t pointCount = 0;
        uint64_t firstPoint = 0;
    };

    uint64_t Position() const { return m_position; }
    const std::string& GetMetaDataName() const { return m_name; }
    bool IsEmpty() const { return m_impl == nullptr; }

    // S_OK when the node list is current, S_FALSE when it was computed again, a failure otherwise
    // (then the lists are empty).
    HRESULT ComputeInfos();

protected:
    ZubPCIteratorCore() = default;
    ZubPCIteratorCore(const ZubPointCloudImpl* impl, const char* name, uint64_t position);
    const char* Dereference();

    uint64_t m_position = 0;
    std::vector<NodeEntry> m_nodes;
    std::vector<uint64_t> m_cumulative;  // node k: the points of nodes 0 to k
    std::vector<char> m_values;          // the cached node's column
    JexUuid m_stamp;                     // the cloud's state stamp when the list was computed
    uint64_t m_cachedNode = ~uint64_t{0};
    uint64_t m_valueSize = 0;
    std::string m_name;
    const ZubPointCloudImpl* m_impl = nullptr;
    std::shared_ptr<ZubPCLivenessToken> m_liveness;

private:
    HRESULT ReadNode(const NodeEntry& entry);
};

// Stepping changes the position only; copies carry the caches along.
template <typename Derived, typename Pointer>
class ZubPCIteratorBase : public ZubPCIteratorCore {
public:
    Derived& operator++() { return Move(1); }
    Derived& operator--() { return Move(-1); }
    Derived operator++(int) {
        Derived copy(self());
        Move(1);
        return copy;
    }
    Derived operator--(int) {
        Derived copy(self());
        Move(-1);
        return copy;
    }
    Derived& operator+=(int64_t n) { return Move(n); }
    Derived& operator-=(int64_t n) { return Move(-n); }

protected:
    using ZubPCIteratorCore::ZubPCIteratorCore;
    Derived& self() { return static_cast<Derived&>(*this); }
    const Derived& self() const { return static_cast<const Derived&>(*this); }
    Derived& Move(int64_t n) {
        m_position += static_cast<uint64_t>(n);  // positions before 0 wrap past the end
        return self();
    }
};

template <typename Derived, typename Pointer>
class ZubPCIteratorFacade : public ZubPCIteratorBase<Derived, Pointer> {
public:
    Pointer operator*() { return const_cast<Pointer>(this->Dereference()); }
    Derived operator+(int64_t n) const {
        Derived copy(this->self());
        copy += n;
        return copy;
    }
    Derived operator-(int64_t n) const {
        Derived copy(this->self());
        copy -= n;
        return copy;
    }

protected:
    using ZubPCIteratorBase<Derived, Pointer>::ZubPCIteratorBase;
};

class ZUBPC_API ZubPCPointIterator : public ZubPCIteratorFacade<ZubPCPointIterator, char*> {
public:
    ZubPCPointIterator() = default;
    ZubPointCloudImpl* GetImpl() const { return const_cast<ZubPointCloudImpl*>(m_impl); }

private:
    friend class ZubPointCloudImpl;
    ZubPCPointIterator(ZubPointCloudImpl* impl, const char* name, uint64_t position)
        : ZubPCIteratorFacade(impl, name, position) {}
};

class ZUBPC_API ZubPCConstPointIterator : public ZubPCIteratorFacade<ZubPCConstPointIterator, const char*> {
public:
    ZubPCConstPointIterator() = default;
    const ZubPointCloudImpl* GetImpl() const { return m_impl; }

private:
    friend class ZubPointCloudImpl;
    ZubPCConstPointIterator(const ZubPointCloudImpl* impl, const char* name, uint64_t position)
        : ZubPCIteratorFacade(impl, name, position) {}
};
