#pragma once
// Reading LAS and LAZ files: an opener hands out a reader for a file name; the reader holds
// the header and the current point, read one by one or after a seek. A reader reading a
// compressed file from start to end decodes several chunks at once on oneTBB threads.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "formats/las/las_header.h"
#include "formats/las/las_point.h"
#include "host/task_order.h"

namespace zublas {
class LasFile;
class LasRecordSource;
}  // namespace zublas

class LASreader {
public:
    ~LASreader();
    LASreader(const LASreader&) = delete;
    LASreader& operator=(const LASreader&) = delete;

    LASheader header;
    LASpoint point;
    // Number of points in the file, and of points read (the index of the next point).
    int64_t npoints = 0;
    int64_t p_count = 0;

    // Reads the next point into `point`. False at the end of the points or on damage (then
    // has_error() is true and get_error() says what).
    bool read_point();
    // Copies the next records, up to `max` (point data record length bytes each), into `out`
    // instead of reading them as points one by one; the number copied. 0 at the end of the
    // points or on damage (then has_error() is true), as read_point would answer false.
    uint64_t read_records(uint8_t* out, uint64_t max);
    // Uncompressed files only (reads_directly()): their records are read straight from the file,
    // by any thread and several at once. claim_records hands out the next points in file order
    // as read_records would, at most `max` and 0 at the end, without copying them: `first` is the
    // index of the first. read_claimed copies the records of the points [first, first + n) into
    // `out`; false when the file cannot be read there.
    bool reads_directly() const;
    uint64_t claim_records(uint64_t max, uint64_t& first);
    bool read_claimed(uint64_t first, uint64_t n, uint8_t* out) const;
    // Makes the point with this index the next one read.
    bool seek(int64_t p_index);
    void close();

    double get_x() const { return point.get_x(); }
    double get_y() const { return point.get_y(); }
    double get_z() const { return point.get_z(); }

    bool has_error() const { return !m_error.empty(); }
    const std::string& get_error() const { return m_error; }

private:
    friend class LASreadOpener;
    // Decoded blocks first, first + 1, ... and the damage met in each.
    struct Window {
        size_t first = 0;
        std::vector<std::vector<uint8_t>> blocks;
        std::vector<std::string> errors;
    };

    LASreader();
    bool open(const std::string& path, unsigned threads, std::string& error);
    bool loadWindow(size_t firstBlock);
    void decode(Window& w, size_t first, size_t count);
    void startAhead(size_t first, size_t count);
    void waitAhead();
    // The block of the next point in the window, loading the window when needed; null at the end
    // of the points or on damage.
    const std::vector<uint8_t>* currentBlock();

    std::unique_ptr<zublas::LasFile> m_file;
    std::unique_ptr<zublas::LasRecordSource> m_source;
    std::unique_ptr<tbb::task_arena> m_arena;
    unsigned m_threads = 1;
    Window m_window;           // the blocks being served
    Window m_ahead;            // the next blocks, decoded while the current ones are served
    tbb::task_group m_group;   // runs the decoding of m_ahead; only it touches m_ahead meanwhile
    zub::TaskOrder m_aheadOrder;  // orders that decoding between this thread and the group's
    bool m_aheadRunning = false;
    bool m_aheadValid = false;  // m_ahead holds (or is decoding) the blocks from m_ahead.first
    size_t m_block = 0;      // block of the next point
    uint64_t m_inBlock = 0;  // index of the next point inside it
    bool m_sequential = true;  // reading on from the start or a block boundary, not just after a seek
    std::string m_pendingError;  // damage met ahead of the points served so far
    std::string m_error;
};

class LASreadOpener {
public:
    void set_file_name(const char* file_name);
    // True while a file name is set and not yet opened.
    bool active() const;
    // A new reader (the caller deletes it), or null with get_error() telling why.
    LASreader* open();
    // Threads for decoding chunks; 0 (the default) uses every processor, 1 decodes serially.
    void set_decode_threads(unsigned threads) { m_threads = threads; }
    const std::string& get_error() const { return m_error; }

private:
    std::string m_fileName;
    bool m_pending = false;
    unsigned m_threads = 0;
    std::string m_error;
};
