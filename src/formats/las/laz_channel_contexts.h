#pragma once
// The per-scanner-channel state of a layered item after the point item: one context per channel,
// each with its own models and the item bytes its predictions start from.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace zublas {

// How the items of a layered chunk follow the scanner channel. Writers of the third coder version
// hand the other items the point's channel only on a point where it changed (0 on every other
// point), and an item that returns to a context it has used keeps predicting from, and updating,
// the values of the context it comes from; the fourth version switches everything with the
// channel. Decoders must mirror what the writer did.
enum class LazChannelSwitching { Version3, Version4 };

template <class Models>
class LazChannelContexts {
public:
    // make(): fresh models for a context; size: bytes of the item.
    template <class Make>
    LazChannelContexts(LazChannelSwitching switching, size_t size, Make make)
        : m_switching(switching), m_size(size), m_make(std::move(make)) {}

    // The chunk's first record opens the context of its channel.
    void start(uint32_t context, const uint8_t* first) {
        m_current = context & 3;
        open(m_current, first);
        m_last = m_values[m_current].data();
    }

    // Chooses the context of the next record from the one the point item handed on.
    void select(uint32_t context) {
        context &= 3;
        uint8_t* previous = m_values[m_current].data();
        m_last = previous;
        if (context == m_current) return;
        m_current = context;
        if (!m_models[context]) {
            open(context, previous);
            m_last = m_values[context].data();
        } else if (m_switching == LazChannelSwitching::Version4) {
            m_last = m_values[context].data();
        }
    }

    Models& models() { return *m_models[m_current]; }
    // The item bytes the next record is predicted from; the decoder stores the record there.
    uint8_t* last() { return m_last; }

private:
    void open(uint32_t context, const uint8_t* from) {
        m_models[context] = m_make();
        m_values[context].assign(from, from + m_size);
    }

    LazChannelSwitching m_switching;
    size_t m_size;
    std::function<std::unique_ptr<Models>()> m_make;
    std::array<std::unique_ptr<Models>, 4> m_models;
    std::array<std::vector<uint8_t>, 4> m_values;
    uint32_t m_current = 0;
    uint8_t* m_last = nullptr;
};

}  // namespace zublas
