// Reading a formula column: the names and types of its formula; its inputs, read block by block
// through clones of their columns and converted to the evaluation type; and the formula, parsed
// once and evaluated point by point.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/chunk_codec.h"
#include "formula/dynamic_metadata_container.h"
#include "formula/dynamic_metadata_source.h"
#include "formula/formula_compile.h"

namespace {

using MetaType = ZubPCDynamicMetaDataContainer::MetaType;

// Points read and evaluated at a time, so that a read's scratch stays a few MiB whatever its count.
constexpr uint64_t kBlockPoints = 65536;
// How deep formula columns that read formula columns may nest.
constexpr size_t kMaxNestedReads = 32;
const char* const kPositionName = "DEF_POSITION";

// The formula columns being read on this thread, outermost first.
thread_local std::vector<std::string> t_reading;

// Marks a column as being read while it is: a formula that reaches a column being read (its own,
// or one that reads it) is a cycle, and is refused like a chain deeper than kMaxNestedReads.
class ReadingMark {
public:
    explicit ReadingMark(const std::string& name) {
        if (t_reading.size() >= kMaxNestedReads || std::find(t_reading.begin(), t_reading.end(), name) != t_reading.end())
            return;
        t_reading.push_back(name);
        m_marked = true;
    }
    ~ReadingMark() {
        if (m_marked) t_reading.pop_back();
    }
    ReadingMark(const ReadingMark&) = delete;
    ReadingMark& operator=(const ReadingMark&) = delete;
    bool Marked() const { return m_marked; }

private:
    bool m_marked = false;
};

bool IsPositionComponent(const std::string& name) {
    return name == "DEF_POSITION_X" || name == "DEF_POSITION_Y" || name == "DEF_POSITION_Z";
}

bool IsWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Characters that end a word of the formula: its operators, brackets and separators, and white space.
bool IsNameSeparator(char c) {
    return IsWhiteSpace(c) || std::string_view("(){}+-*/><=!,?:").find(c) != std::string_view::npos;
}

// Calls `take` with every non-empty run of characters between separators.
template <typename Separator, typename Take>
void ForEachWord(const std::string& text, Separator isSeparator, Take take) {
    std::string word;
    for (char c : text) {
        if (!isSeparator(c)) {
            word += c;
        } else if (!word.empty()) {
            take(word);
            word.clear();
        }
    }
    if (!word.empty()) take(word);
}

// The column of an attribute: the cloud's, or with `lod` the one of its levels of detail.
HRESULT FindColumn(const ZubPCDynamicMetaDataSource& source, const std::string& name, bool lod,
                   ZubPCMetaDataContainer*& out) {
    out = nullptr;
    if (lod) return source.FindLODMetaDataContainer(name, out);
    out = source.FindMetaDataContainer(name);
    return out ? S_OK : ZUBPCCONTAINER_E_METADATA_NOT_FOUND;
}

// A reader of its own over a column, never the shared one positioned; positions as stored.
HRESULT OpenReader(const ZubPCMetaDataContainer& column, std::unique_ptr<ZubPCMetaDataContainer>& out) {
    std::unique_ptr<ZubPCContainer> clone(column.Clone());
    auto* reader = dynamic_cast<ZubPCMetaDataContainer*>(clone.get());
    if (!reader) return ZUBPCCONTAINER_E_CLONING_FAIL;
    clone.release();
    out.reset(reader);
    if (auto* positions = dynamic_cast<ZubPCStaticPositionsContainer*>(reader)) {
        positions->SetCastToFloat(false);
        positions->SetTranslate(false);
    }
    return S_OK;
}

// One column read per block, and the formula's names that take their values from it.
struct Column {
    std::unique_ptr<ZubPCMetaDataContainer> reader;
    uint64_t stride = 0;  // bytes per point
    std::vector<uint8_t> bytes;
};
struct Input {
    size_t column;
    uint64_t offset;  // of the value within a point's bytes
    MetaType type;
};
struct Plan {
    std::vector<Column> columns;
    std::vector<Input> inputs;  // one per name, in the names' order
};

HRESULT AddColumn(const ZubPCDynamicMetaDataSource& source, const std::string& name, bool lod, Plan& plan) {
    ZubPCMetaDataContainer* found = nullptr;
    ZUB_RETURN_IF_FAILED(FindColumn(source, name, lod, found));
    Column column;
    ZUB_RETURN_IF_FAILED(OpenReader(*found, column.reader));
    column.stride = column.reader->GetDataSize();
    plan.columns.push_back(std::move(column));
    return S_OK;
}

// The columns behind the names; the three position components share one read of the positions.
HRESULT MakePlan(const ZubPCDynamicMetaDataSource& source, bool lod, const std::vector<std::string>& names,
                 const std::vector<MetaType>& types, Plan& plan) {
    std::vector<std::string> columnNames;
    for (size_t i = 0; i < names.size(); ++i) {
        const bool component = IsPositionComponent(names[i]);
        const std::string name = component ? kPositionName : names[i];
        const size_t c = static_cast<size_t>(std::find(columnNames.begin(), columnNames.end(), name) - columnNames.begin());
        if (c == columnNames.size()) {
            ZUB_RETURN_IF_FAILED(AddColumn(source, name, lod, plan));
            columnNames.push_back(name);
        }
        const uint64_t stride = plan.columns[c].stride;
        const uint64_t size = component ? stride / 3 : stride;
        // A listed type of another size than the column's values would be read across them.
        if (size == 0 || (component && stride % 3) || ZubPCDynamicMetaDataContainer::GetMetaTypeSize(types[i]) != size)
            return ZUBPCCONTAINER_E_BAD_METADATA_SIZE;
        const uint64_t offset = component ? static_cast<uint64_t>(names[i].back() - 'X') * size : 0;
        plan.inputs.push_back({c, offset, types[i]});
    }
    return S_OK;
}

// Truncation toward zero; values that no 32-bit integer holds, NaNs among them, give the smallest
// one, as the processor's conversion does.
int32_t TruncateToInt32(double v) {
    return v > -2147483649.0 && v < 2147483648.0 ? static_cast<int32_t>(v) : std::numeric_limits<int32_t>::min();
}

// Integers and reals convert by value to float and double; to short and int, integers keep their
// low bits (signed ones sign-extended) and reals are truncated to 32 bits first.
template <typename T, typename S>
T ConvertValue(S v) {
    if constexpr (std::is_floating_point_v<T> || std::is_integral_v<S>) return static_cast<T>(v);
    else return static_cast<T>(TruncateToInt32(static_cast<double>(v)));
}

// One input's values of a block, converted. MakePlan checked that each value lies within the
// bytes of its point.
template <typename T, typename S>
void ConvertInput(const Column& column, const Input& input, uint64_t n, T* values) {
    const uint8_t* p = column.bytes.data() + input.offset;
    for (uint64_t i = 0; i < n; ++i, p += column.stride) {
        S v;
        std::memcpy(&v, p, sizeof(S));
        values[i] = ConvertValue<T>(v);
    }
}

template <typename T>
void ConvertInput(const Column& column, const Input& input, uint64_t n, T* values) {
    switch (input.type) {
        case MetaType::UCHAR: return ConvertInput<T, uint8_t>(column, input, n, values);
        case MetaType::CHAR: return ConvertInput<T, int8_t>(column, input, n, values);
        case MetaType::USHORT: return ConvertInput<T, uint16_t>(column, input, n, values);
        case MetaType::SHORT: return ConvertInput<T, int16_t>(column, input, n, values);
        case MetaType::UNSIGNED: return ConvertInput<T, uint32_t>(column, input, n, values);
        case MetaType::INT: return ConvertInput<T, int32_t>(column, input, n, values);
        case MetaType::FLOAT: return ConvertInput<T, float>(column, input, n, values);
        case MetaType::DOUBLE: return ConvertInput<T, double>(column, input, n, values);
    }
}

// Reads the inputs of one block; `first` is the block's first point.
HRESULT ReadBlock(Plan& plan, uint64_t first, uint64_t n) {
    for (Column& c : plan.columns) {
        c.bytes.resize(static_cast<size_t>(n * c.stride));
        c.reader->Seek(first);
        ZUB_RETURN_IF_FAILED(c.reader->Read(c.bytes.data(), n));
    }
    return S_OK;
}

// Evaluates `count` points from `first` into `out`, sizeof(T) bytes each. The formula is parsed
// once the first block's inputs are in; a text that does not parse ends the read as it would end
// at its first point.
template <typename T, bool Full>
HRESULT Compute(Plan& plan, const std::string& formula, const std::vector<std::string>& names, uint64_t first,
                uint64_t count, uint8_t* out) {
    using Program = zubpc::formula::Program<T>;
    Program program;
    const size_t width = plan.inputs.size();
    std::vector<T> values;  // a block's inputs, name after name
    std::vector<const T*> slots(width);
    T results[Program::kBatch];
    for (uint64_t done = 0; done < count;) {
        const size_t n = static_cast<size_t>(std::min(kBlockPoints, count - done));
        ZUB_RETURN_IF_FAILED(ReadBlock(plan, first + done, n));
        if (program.IsEmpty() && !zubpc::formula::Compile<T, Full>(formula, names, program)) {
            zubpc::formula::ReportUnparsed(formula);
            return ZUBPCCONTAINER_E_INVALID_FORMULA;
        }
        values.resize(n * width);
        for (size_t k = 0; k < width; ++k)
            ConvertInput(plan.columns[plan.inputs[k].column], plan.inputs[k], n, values.data() + k * n);
        for (size_t j = 0; j < n; j += Program::kBatch) {
            const size_t m = std::min(Program::kBatch, n - j);
            for (size_t k = 0; k < width; ++k) slots[k] = values.data() + k * n + j;
            program.Run(slots.data(), m, results);
            std::memcpy(out + (done + j) * sizeof(T), results, m * sizeof(T));
        }
        done += n;
    }
    return S_OK;
}

}  // namespace

HRESULT ZubPCDynamicMetaDataContainer::ExtractMetaDatasInFormula(std::vector<std::string>& names) const {
    names.clear();
    if (m_formula.empty()) return ZUBPCCONTAINER_E_INVALID_FORMULA;
    if (m_valueSize == 0) return ZUBPCCONTAINER_E_BAD_METADATA_SIZE;
    if (!m_source) return ZUBPCCONTAINER_E_INVALID_POINT_CLOUD;
    ForEachWord(m_formula, IsNameSeparator, [&](const std::string& word) {
        const bool known = IsPositionComponent(word) || m_source->FindMetaDataContainer(word);
        if (known && std::find(names.begin(), names.end(), word) == names.end()) names.push_back(word);
    });
    return S_OK;
}

HRESULT ZubPCDynamicMetaDataContainer::ExtractMetaDatasTypes(std::vector<MetaType>& types) const {
    types.clear();
    if (m_typeList.empty()) return ZUBPCCONTAINER_E_METADATA_NOT_FOUND;
    ForEachWord(m_typeList, IsWhiteSpace, [&](const std::string& word) {
        MetaType type = UCHAR;
        GetMetaTypeOfWord(word, type);
        types.push_back(type);
    });
    return S_OK;
}

HRESULT ZubPCDynamicMetaDataContainer::Read(void* destination, uint64_t count) {
    if (m_formula.empty()) return ZUBPCCONTAINER_E_INVALID_FORMULA;
    if (m_valueSize == 0) return ZUBPCCONTAINER_E_BAD_METADATA_SIZE;
    if (!m_source) return ZUBPCCONTAINER_E_INVALID_POINT_CLOUD;
    if (!destination) return ZUBPCCONTAINER_E_INVALID_BUFFER;
    uint64_t bytes = 0;
    if (!zubpc::CheckedMultiply(count, m_valueSize, bytes) || Tell() + count < Tell()) return ZUBPCCONTAINER_E_INVALIDARG;
    std::vector<std::string> names;
    ZUB_RETURN_IF_FAILED(ExtractMetaDatasInFormula(names));
    std::vector<MetaType> types;
    // Types pair with names by position; a formula without names needs none.
    if (!names.empty()) ZUB_RETURN_IF_FAILED(ExtractMetaDatasTypes(types));
    if (types.size() < names.size()) return ZUBPCCONTAINER_E_METADATA_NOT_FOUND;
    ReadingMark mark(GetNameString());
    if (!mark.Marked()) return ZUBPCCONTAINER_E_INVALID_FORMULA;
    Plan plan;
    ZUB_RETURN_IF_FAILED(MakePlan(*m_source, m_lod, names, types, plan));
    auto* out = static_cast<uint8_t*>(destination);
    // short and int always use the simple grammar of their type: the full one yields only reals.
    switch (m_metaType) {
        case SHORT: return Compute<int16_t, false>(plan, m_formula, names, Tell(), count, out);
        case INT: return Compute<int32_t, false>(plan, m_formula, names, Tell(), count, out);
        case FLOAT:
            return IsSimpleParse(types) ? Compute<float, false>(plan, m_formula, names, Tell(), count, out)
                                        : Compute<float, true>(plan, m_formula, names, Tell(), count, out);
        case DOUBLE:
            return IsSimpleParse(types) ? Compute<double, false>(plan, m_formula, names, Tell(), count, out)
                                        : Compute<double, true>(plan, m_formula, names, Tell(), count, out);
        default: return ZUBPCCONTAINER_E_BAD_METADATA_SIZE;
    }
}

HRESULT ZubPCDynamicMetaDataContainer::ReadMetadata(std::string_view name, uint64_t first, uint64_t count,
                                                    void* out) const {
    if (!m_source) return ZUBPCCONTAINER_E_INVALID_POINT_CLOUD;
    if (!out) return ZUBPCCONTAINER_E_INVALID_BUFFER;
    ZubPCMetaDataContainer* column = nullptr;
    ZUB_RETURN_IF_FAILED(FindColumn(*m_source, std::string(name), m_lod, column));
    std::unique_ptr<ZubPCMetaDataContainer> reader;
    ZUB_RETURN_IF_FAILED(OpenReader(*column, reader));
    reader->Seek(first);
    return reader->Read(out, count);
}
