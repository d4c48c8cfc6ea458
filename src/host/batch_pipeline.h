#pragma once
// A oneTBB pipeline over batches that keeps their order: a serial stage fills each batch, a
// parallel stage works on it, and a last serial stage takes the batches in the order in which
// they were filled. The batches are made as the pipeline needs them (at most `tokens`) and
// circulate, so their buffers are allocated once.
//
// Each stage hands its batch on with a release store that the next stage acquires, and each
// serial stage runs under a mutex of its own: oneTBB's own hand-overs are invisible to
// ThreadSanitizer, these are not, and they cost nothing next to a batch's work.
#include <tbb/parallel_pipeline.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "host/hresult.h"

namespace zub {

template <typename Batch>
class BatchPipeline {
public:
    // fill(Batch&) -> HRESULT: S_OK passes the batch on, S_FALSE ends the input (the batch is not
    // passed on), a failure stops the pipeline. work(Batch&) runs on any thread, several batches
    // at once. deliver(Batch&) -> HRESULT takes the batches in order; a failure stops the
    // pipeline. The first failure is the result; batches in flight after it are not delivered.
    // E_OUTOFMEMORY when a batch cannot be made or a stage runs out of memory.
    template <typename Fill, typename Work, typename Deliver>
    static HRESULT Run(size_t tokens, Fill&& fill, Work&& work, Deliver&& deliver) {
        BatchPipeline pipeline;
        return pipeline.Execute(tokens == 0 ? 1 : tokens, fill, work, deliver);
    }

private:
    struct Slot {
        Batch batch{};
        std::atomic<int> stage{0};
        void HandOn(int next) { stage.store(next, std::memory_order_release); }
        void TakeOver() const { (void)stage.load(std::memory_order_acquire); }
    };

    template <typename Fill, typename Work, typename Deliver>
    HRESULT Execute(size_t tokens, Fill& fill, Work& work, Deliver& deliver) {
        try {
            auto first = [&](tbb::flow_control& fc) -> Slot* {
                std::lock_guard<std::mutex> lock(m_filling);
                Slot* slot = Failed() ? nullptr : Take();
                if (!slot) {
                    fc.stop();
                    return nullptr;
                }
                const HRESULT hr = fill(slot->batch);
                if (hr != S_OK) {
                    if (FAILED(hr)) SetFailure(hr);
                    Give(slot);
                    fc.stop();
                    return nullptr;
                }
                slot->HandOn(1);
                return slot;
            };
            auto middle = [&](Slot* slot) -> Slot* {
                slot->TakeOver();
                if (!Failed()) work(slot->batch);
                slot->HandOn(2);
                return slot;
            };
            auto last = [&](Slot* slot) {
                slot->TakeOver();
                {
                    std::lock_guard<std::mutex> lock(m_delivering);
                    if (!Failed()) {
                        const HRESULT hr = deliver(slot->batch);
                        if (FAILED(hr)) SetFailure(hr);
                    }
                }
                Give(slot);
            };
            tbb::parallel_pipeline(tokens,
                                   tbb::make_filter<void, Slot*>(tbb::filter_mode::serial_in_order, first) &
                                       tbb::make_filter<Slot*, Slot*>(tbb::filter_mode::parallel, middle) &
                                       tbb::make_filter<Slot*, void>(tbb::filter_mode::serial_in_order, last));
        } catch (const std::bad_alloc&) {
            SetFailure(E_OUTOFMEMORY);
        }
        // Every slot came back through the free list, whose mutex orders the stages' work before this.
        std::lock_guard<std::mutex> lock(m_free);
        return m_failure.load();
    }

    Slot* Take() {
        std::lock_guard<std::mutex> lock(m_free);
        if (!m_idle.empty()) {
            Slot* slot = m_idle.back();
            m_idle.pop_back();
            return slot;
        }
        m_slots.push_back(std::make_unique<Slot>());
        return m_slots.back().get();
    }
    void Give(Slot* slot) {
        std::lock_guard<std::mutex> lock(m_free);
        m_idle.push_back(slot);
    }
    bool Failed() const { return FAILED(m_failure.load()); }
    void SetFailure(HRESULT hr) {
        HRESULT expected = S_OK;
        m_failure.compare_exchange_strong(expected, hr);
    }

    // The serial stages' own state passes from thread to thread under these.
    std::mutex m_filling;
    std::mutex m_delivering;
    std::mutex m_free;
    std::vector<std::unique_ptr<Slot>> m_slots;
    std::vector<Slot*> m_idle;
    std::atomic<HRESULT> m_failure{S_OK};
};

}  // namespace zub
