#pragma once
// What walks and selection changes ask of the cloud's LOD cache, the cache that fills a viewer's
// levels of detail on a worker thread of its own. The LOD cache implements this interface and the
// accelerator implementation holds it (not owned) from the moment the cache exists; until then every
// step that would use it is left out.
//
// The accelerator implementation composes the steps:
// - around the choice of a walk's metadata: Lock ... Unlock, so that the worker does not read the
//   page cache's layout meanwhile;
// - before a writing walk: Lock, Abort, Wait, SetSuspended(true), Unlock;
// - after it, on every path: Lock, Reset, SetSuspended(false), Unlock;
// - DirtyAllNodes: Lock, Reset, Unlock; RemoveQuery (AbortLODCache): Lock, Abort, Wait, Unlock;
// - every node marked dirty: AddNode.
#include "cloud/point_cloud_node.h"
#include "host/hresult.h"

class ZubPCLODCacheControl {
public:
    virtual ~ZubPCLODCacheControl() = default;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    // Stops the load under way; Wait returns once the worker is idle.
    virtual HRESULT Abort() = 0;
    virtual HRESULT Wait() = 0;
    // Forgets every entry: they are loaded again on request.
    virtual HRESULT Reset() = 0;
    // The suspended mark: while set the viewer does not use the cache.
    virtual void SetSuspended(bool suspended) = 0;
    // A node whose visible points changed.
    virtual void AddNode(const ZubPointCloudNode& node) = 0;
    // Whether entries the viewer asked for are still to be loaded.
    virtual bool NeedsUpdate() const = 0;
};

// Holds the LOD cache's lock for a scope; nothing without a LOD cache.
class ZubPCLODCacheLock {
public:
    explicit ZubPCLODCacheLock(ZubPCLODCacheControl* control) : m_control(control) {
        if (m_control) m_control->Lock();
    }
    ~ZubPCLODCacheLock() {
        if (m_control) m_control->Unlock();
    }
    ZubPCLODCacheLock(const ZubPCLODCacheLock&) = delete;
    ZubPCLODCacheLock& operator=(const ZubPCLODCacheLock&) = delete;

private:
    ZubPCLODCacheControl* m_control;
};

// The LOD cache's suspension during a writing walk or dispatch: its background build is stopped
// before the walk edits records, and the cache is reset and resumed after it, on every path.
class ZubPCLODCacheSuspension {
public:
    explicit ZubPCLODCacheSuspension(ZubPCLODCacheControl* control) : m_control(control) {}
    ~ZubPCLODCacheSuspension() { Resume(); }
    ZubPCLODCacheSuspension(const ZubPCLODCacheSuspension&) = delete;
    ZubPCLODCacheSuspension& operator=(const ZubPCLODCacheSuspension&) = delete;

    HRESULT Suspend() {
        if (!m_control) return S_FALSE;
        ZubPCLODCacheLock lock(m_control);
        HRESULT hr = m_control->Abort();
        if (SUCCEEDED(hr)) hr = m_control->Wait();
        m_control->SetSuspended(true);
        m_suspended = true;
        return hr;
    }
    HRESULT Resume() {
        if (!m_suspended) return S_FALSE;
        m_suspended = false;
        ZubPCLODCacheLock lock(m_control);
        const HRESULT hr = m_control->Reset();
        m_control->SetSuspended(false);
        return hr;
    }

private:
    ZubPCLODCacheControl* m_control;
    bool m_suspended = false;
};
