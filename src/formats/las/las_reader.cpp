#include "formats/las/las_reader.h"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>

#include "formats/las/las_file.h"
#include "formats/las/las_record_source.h"
#include "host/task_order.h"

LASreader::LASreader() = default;
LASreader::~LASreader() { waitAhead(); }

bool LASreader::open(const std::string& path, unsigned threads, std::string& error) {
    m_file = std::make_unique<zublas::LasFile>();
    if (!m_file->open(path, error)) return false;
    if (!header.read(*m_file, error)) return false;
    uint64_t points = header.get_number_of_point_records();
    m_source = zublas::LasRecordSource::Create(*m_file, header, points, error);
    if (!m_source) return false;
    npoints = static_cast<int64_t>(points);
    p_count = 0;
    m_threads = threads == 0 ? static_cast<unsigned>(tbb::info::default_concurrency()) : threads;
    // No more than the process lets oneTBB have: an arena asking for more only warns.
    m_threads = std::min<unsigned>(
        m_threads, static_cast<unsigned>(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)));
    // Uncompressed records are only copied: one thread reads the next blocks while the current
    // ones are served, more would hold more blocks for nothing.
    if (!header.compression) m_threads = std::min(m_threads, 2u);
    if (m_threads > 1) m_arena = std::make_unique<tbb::task_arena>(static_cast<int>(m_threads));
    return true;
}

void LASreader::decode(Window& w, size_t first, size_t count) {
    w.first = first;
    w.blocks.resize(count);
    w.errors.assign(count, std::string());
    auto loadOne = [&](size_t i) {
        if (!m_source->load(first + i, w.blocks[i], w.errors[i])) w.blocks[i].clear();
    };
    if (count == 1 || !m_arena) {
        for (size_t i = 0; i < count; ++i) loadOne(i);
        return;
    }
    zub::TaskOrder loop;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 1), loop.Tasks([&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i) loadOne(i);
    }));
    loop.Joined();
}

void LASreader::startAhead(size_t first, size_t count) {
    m_aheadRunning = true;
    m_aheadValid = true;
    m_aheadOrder.Start();
    m_arena->execute([&] {
        m_group.run(m_aheadOrder.Tasks([this, first, count] { decode(m_ahead, first, count); }));
    });
}

void LASreader::waitAhead() {
    if (!m_aheadRunning) return;
    m_arena->execute([&] { m_group.wait(); });
    m_aheadOrder.Joined();
    m_aheadRunning = false;
}

bool LASreader::loadWindow(size_t firstBlock) {
    // Serially one block; in parallel as many blocks as there are threads, so each thread
    // decodes one chunk, and the next as many are decoded while these are served. After a
    // seek one block is enough: random access should not decode chunks it skips.
    const size_t available = m_source->blockCount() - firstBlock;
    const size_t n = std::min<size_t>(m_sequential ? m_threads : 1, available);
    waitAhead();
    if (m_aheadValid && m_ahead.first == firstBlock) {
        std::swap(m_window, m_ahead);
    } else if (m_arena && n > 1) {
        m_arena->execute([&] { decode(m_window, firstBlock, n); });
    } else {
        decode(m_window, firstBlock, n);
    }
    m_aheadValid = false;  // its buffers stay for reuse
    // Blocks before a damaged one are served first, so serial and parallel reads give the
    // same points before the error.
    for (size_t i = 0; i < m_window.blocks.size(); ++i)
        if (!m_window.errors[i].empty()) {
            m_window.blocks.resize(i);
            if (i == 0) {
                m_error = m_window.errors[i];
                return false;
            }
            m_pendingError = m_window.errors[i];
            return true;
        }
    const size_t next = firstBlock + m_window.blocks.size();
    if (m_arena && m_sequential && next < m_source->blockCount())
        startAhead(next, std::min<size_t>(m_threads, m_source->blockCount() - next));
    return true;
}

const std::vector<uint8_t>* LASreader::currentBlock() {
    if (!m_source || p_count >= npoints || has_error()) return nullptr;
    if (m_inBlock >= m_source->blockPoints(m_block)) {
        ++m_block;
        m_inBlock = 0;
        m_sequential = true;
    }
    if (m_block < m_window.first || m_block >= m_window.first + m_window.blocks.size()) {
        if (!m_pendingError.empty()) {
            m_error = m_pendingError;
            return nullptr;
        }
        if (!loadWindow(m_block)) return nullptr;
    }
    return &m_window.blocks[m_block - m_window.first];
}

bool LASreader::read_point() {
    const std::vector<uint8_t>* records = currentBlock();
    if (!records) return false;
    point.load(records->data() + m_inBlock * header.point_data_record_length, header);
    ++m_inBlock;
    ++p_count;
    return true;
}

uint64_t LASreader::read_records(uint8_t* out, uint64_t max) {
    const uint64_t length = header.point_data_record_length;
    uint64_t copied = 0;
    while (copied < max) {
        const std::vector<uint8_t>* records = currentBlock();
        if (!records) break;
        const uint64_t left = std::min<uint64_t>(m_source->blockPoints(m_block) - m_inBlock,
                                                 static_cast<uint64_t>(npoints - p_count));
        const uint64_t n = std::min(max - copied, left);
        std::copy_n(records->data() + m_inBlock * length, n * length, out + copied * length);
        m_inBlock += n;
        p_count += static_cast<int64_t>(n);
        copied += n;
    }
    return copied;
}

bool LASreader::reads_directly() const { return m_source && !header.compression; }

uint64_t LASreader::claim_records(uint64_t max, uint64_t& first) {
    first = static_cast<uint64_t>(p_count);
    if (!reads_directly() || has_error() || p_count >= npoints) return 0;
    const uint64_t n = std::min<uint64_t>(max, static_cast<uint64_t>(npoints - p_count));
    p_count += static_cast<int64_t>(n);
    return n;
}

bool LASreader::read_claimed(uint64_t first, uint64_t n, uint8_t* out) const {
    const uint64_t length = header.point_data_record_length;
    if (!reads_directly() || first + n > static_cast<uint64_t>(npoints)) return false;
    return m_file->read(header.offset_to_point_data + first * length, out, static_cast<size_t>(n * length));
}

bool LASreader::seek(int64_t p_index) {
    if (!m_source || p_index < 0 || p_index > npoints) return false;
    waitAhead();
    m_aheadValid = false;
    p_count = p_index;
    m_pendingError.clear();
    m_error.clear();
    m_window.blocks.clear();
    m_sequential = false;
    if (p_index == npoints) return true;
    m_block = m_source->findBlock(static_cast<uint64_t>(p_index));
    m_inBlock = static_cast<uint64_t>(p_index) - m_source->blockFirst(m_block);
    return true;
}

void LASreader::close() {
    waitAhead();
    m_window.blocks.clear();
    m_ahead.blocks.clear();
    m_source.reset();
    m_file.reset();
}

void LASreadOpener::set_file_name(const char* file_name) {
    m_fileName = file_name ? file_name : "";
    m_pending = !m_fileName.empty();
}

bool LASreadOpener::active() const { return m_pending; }

LASreader* LASreadOpener::open() {
    m_error.clear();
    if (!m_pending) {
        m_error = "no file name to open";
        return nullptr;
    }
    m_pending = false;
    std::unique_ptr<LASreader> reader(new LASreader());
    if (!reader->open(m_fileName, m_threads, m_error)) {
        m_error = m_fileName + ": " + m_error;
        return nullptr;
    }
    return reader.release();
}
